#include "transport/tuic/types/association.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace orvane::transport::tuic {

AssociationConn::AssociationConn(AssociationOptions o) : o_(std::move(o)) {
  o_.clock = clock::Require(o_.clock, "tuic packet conn");
}

Status AssociationConn::SetReadDeadline(net::TimePoint t) {
  read_deadline_.store(t);
  return Ok();
}

std::shared_ptr<PacketQueue> AssociationConn::TakeInput() {
  std::lock_guard lk(input_mu_);
  return std::exchange(o_.input, nullptr);
}

Task<Result<Bytes>> AssociationConn::NextCommand() {
  using namespace boost::asio::experimental::awaitable_operators;
  std::shared_ptr<PacketQueue> input;
  {
    std::lock_guard lk(input_mu_);
    input = o_.input;
  }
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
  if (!raw) co_return Fail(QueueEnded());
  co_return raw;
}

Task<Result<size_t>> AssociationConn::SendPacket(std::span<const uint8_t> command, size_t n) {
  if (o_.mode == UdpRelayMode::kNative) {
    if (auto s = o_.conn->SendDatagram(command); !s) co_return Fail(s.error());
    co_return n;
  }
  auto s = co_await SendOnUniStream(*o_.conn, command);
  if (!s) co_return Fail(s.error());
  co_return n;
}

Task<Result<net::ReadFromResult>> AssociationConn::ReadFrom(std::span<uint8_t> b) {
  auto p = co_await ReadPayload();
  if (!p) co_return Fail(p.error());
  const size_t n = std::min(b.size(), p->data.size());
  std::copy_n(p->data.begin(), n, b.begin());
  co_return net::ReadFromResult{n, p->addr.UDPAddr()};
}

Task<Result<net::Datagram>> AssociationConn::WaitReadFrom() {
  auto p = co_await ReadPayload();
  if (!p) co_return Fail(p.error());
  net::Datagram d;
  d.data = buf::Buffer::New(std::max<size_t>(p->data.size(), 1));
  auto dst = d.data.Extend(p->data.size());
  std::copy(p->data.begin(), p->data.end(), dst.begin());
  d.addr = p->addr.UDPAddr();
  co_return d;
}

Task<Result<size_t>> AssociationConn::WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) {
  if (b.size() > 65535 || Oversized(b.size())) co_return Fail(quic::ErrDatagramTooLarge());
  if (closed_.load()) co_return Fail(net::ErrClosed());
  if (o_.write_closed && o_.write_closed->load()) {
    (void)Close();
    co_return Fail(net::ErrClosed());
  }
  auto to = Address::FromNetAddr(addr);
  if (!to) {
    if (o_.defer_conn) o_.defer_conn(o_.conn, to.error());
    co_return Fail(to.error());
  }
  auto r = co_await Write(b, std::move(*to));
  if (o_.defer_conn) o_.defer_conn(o_.conn, r ? Error() : r.error());
  co_return r;
}

Task<Result<size_t>> AssociationPacket::WriteBack(std::span<const uint8_t> b,
                                                  const net::NetAddrPtr& addr) {
  if (!addr) co_return Fail("tuic: reply without a source address");
  co_return co_await pc_->WriteTo(b, *addr);
}

}  // namespace orvane::transport::tuic
