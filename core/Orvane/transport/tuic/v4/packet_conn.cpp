#include "transport/tuic/v4/packet_conn.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/runtime/runtime.h"

namespace orvane::transport::tuic::v4 {

PacketConn::PacketConn(PacketConnOptions o) : o_(std::move(o)) {
  o_.clock = clock::Require(o_.clock, "tuic packet conn");
}

Status PacketConn::SetReadDeadline(net::TimePoint t) {
  read_deadline_.store(t);
  return Ok();
}

std::shared_ptr<PacketQueue> PacketConn::Input() const {
  std::lock_guard lk(input_mu_);
  return o_.input;
}

Task<Result<Packet>> PacketConn::ReadPacket() {
  using namespace boost::asio::experimental::awaitable_operators;
  auto input = Input();
  if (!input || closed_.load()) co_return Fail(net::ErrClosed());
  Result<Bytes> raw;
  const auto deadline = read_deadline_.load();
  if (deadline == net::TimePoint{}) {
    raw = co_await input->Receive();
  } else {
    if (o_.clock->Now() >= deadline) co_return Fail(net::ErrDeadlineExceeded());
    auto r = co_await (input->Receive() || o_.clock->SleepUntil(deadline));
    if (r.index() == 1) co_return Fail(net::ErrDeadlineExceeded());
    raw = std::move(std::get<0>(r));
  }
  // The queue ended under this read (the association was closed): the pipe is gone.
  if (!raw) co_return Fail(net::ErrClosedPipe());
  Reader rd(*raw);
  co_return v4::ReadPacket(rd);
}

Task<Result<net::ReadFromResult>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto p = co_await ReadPacket();
  if (!p) co_return Fail(p.error());
  const size_t n = std::min(b.size(), p->data.size());
  std::copy_n(p->data.begin(), n, b.begin());
  co_return net::ReadFromResult{n, p->addr.UDPAddr()};
}

Task<Result<net::Datagram>> PacketConn::WaitReadFrom() {
  auto p = co_await ReadPacket();
  if (!p) co_return Fail(p.error());
  net::Datagram d;
  d.data = buf::Buffer::New(std::max<size_t>(p->data.size(), 1));
  auto dst = d.data.Extend(p->data.size());
  std::copy(p->data.begin(), p->data.end(), dst.begin());
  d.addr = p->addr.UDPAddr();
  co_return d;
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) {
  if (b.size() > 65535 || (o_.mode == UdpRelayMode::kNative && b.size() > o_.max_packet_size)) {
    co_return Fail(quic::ErrDatagramTooLarge());
  }
  if (closed_.load()) co_return Fail(net::ErrClosed());
  if (o_.write_closed && o_.write_closed->load()) {
    (void)Close();
    co_return Fail(net::ErrClosed());
  }
  auto r = co_await Write(b, addr);
  if (o_.defer_conn) o_.defer_conn(o_.conn, r ? Error() : r.error());
  co_return r;
}

Task<Result<size_t>> PacketConn::Write(std::span<const uint8_t> b, const net::NetAddr& addr) {
  auto a = Address::FromNetAddr(addr);
  if (!a) co_return Fail(a.error());
  Packet p;
  p.assoc_id = o_.assoc_id;
  p.len = static_cast<uint16_t>(b.size());
  p.addr = std::move(*a);
  p.data.assign(b.begin(), b.end());
  Bytes enc;
  enc.reserve(p.BytesLen());
  WritePacket(enc, p);
  if (o_.mode == UdpRelayMode::kNative) {
    if (auto s = o_.conn->SendDatagram(enc); !s) co_return Fail(s.error());
    co_return b.size();
  }
  auto s = co_await SendOnUniStream(*o_.conn, enc);
  if (!s) co_return Fail(s.error());
  co_return b.size();
}

// The client's steps run in order: the Dissociate is sent, its result reaches defer_conn, and only
// then is the association released. Sending takes a round on the connection's executor, so the
// first Close reports what it can know at once (a connection that has already ended cannot carry
// the Dissociate); a Dissociate that then cannot be sent becomes the closing result, which every
// later Close reports.
Status PacketConn::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true);
    std::shared_ptr<PacketQueue> input;
    {
      std::lock_guard lk(input_mu_);
      input = std::exchange(o_.input, nullptr);
    }
    auto conn = o_.conn;
    auto defer = o_.defer_conn;
    auto release = std::exchange(o_.close_defer, nullptr);
    if (!input) {
      if (defer) defer(conn, Error());
      if (release) release();
      return;
    }
    input->Close();
    if (auto end = conn->Closed()) {
      const Error e = end->application ? quic::ErrApplicationClosed() : quic::ErrConnectionLost();
      close_result_->Set(Fail(e));
      if (defer) defer(conn, e);
      if (release) release();
      return;
    }
    Bytes b;
    WriteDissociate(b, o_.assoc_id);
    runtime::Spawn(
        conn->GetExecutor(),
        [conn, b = std::move(b), defer, release, result = close_result_]() -> Task<void> {
          auto s = co_await SendOnUniStream(*conn, b);
          if (!s) result->Set(Fail(s.error()));
          if (defer) defer(conn, s ? Error() : s.error());
          if (release) release();
        },
        "tuic dissociate");
  });
  return close_result_->Get();
}

}  // namespace orvane::transport::tuic::v4
