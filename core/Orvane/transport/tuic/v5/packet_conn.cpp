#include "transport/tuic/v5/packet_conn.h"

#include <openssl/rand.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/runtime/runtime.h"

namespace orvane::transport::tuic::v5 {

namespace {

uint16_t RandomU16() {
  uint16_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

}  // namespace

// Defragger

std::optional<Packet> Defragger::Feed(Packet p) {
  if (p.frag_total < 2) return p;
  if (p.frag_id >= p.frag_total) return std::nullopt;
  std::lock_guard lk(mu_);
  const auto now = clock_->Now();
  auto it = bags_.find(p.pkt_id);
  if (it != bags_.end() && now - it->second.last > ttl_) {
    bags_.erase(it);
    it = bags_.end();
  }
  if (it == bags_.end()) {
    if (bags_.size() >= max_bags_) {
      // Expired bags go first; then the one idle longest.
      auto oldest = bags_.begin();
      for (auto i = bags_.begin(); i != bags_.end();) {
        if (now - i->second.last > ttl_) {
          i = bags_.erase(i);
          continue;
        }
        if (i->second.last < oldest->second.last) oldest = i;
        ++i;
      }
      if (bags_.size() >= max_bags_ && oldest != bags_.end()) bags_.erase(oldest);
    }
    it = bags_.emplace(p.pkt_id, Bag{}).first;
  }
  Bag& bag = it->second;
  bag.last = now;
  if (bag.frags.size() != p.frag_total) {
    bag.frags.assign(p.frag_total, std::nullopt);
    const uint8_t id = p.frag_id;
    bag.frags[id] = std::move(p);
    bag.count = 1;
    return std::nullopt;
  }
  if (bag.frags[p.frag_id]) return std::nullopt;
  const uint8_t id = p.frag_id;
  bag.frags[id] = std::move(p);
  if (++bag.count < bag.frags.size()) return std::nullopt;
  Packet out = std::move(*bag.frags[0]);
  for (size_t i = 1; i < bag.frags.size(); ++i) {
    out.data.insert(out.data.end(), bag.frags[i]->data.begin(), bag.frags[i]->data.end());
  }
  out.size = static_cast<uint16_t>(out.data.size());
  out.frag_total = 1;
  out.frag_id = 0;
  bags_.erase(it);
  return out;
}

size_t Defragger::Pending() const {
  std::lock_guard lk(mu_);
  return bags_.size();
}

// PacketConn

PacketConn::PacketConn(PacketConnOptions o)
    : o_(std::move(o)), defrag_(clock::Require(o_.clock, "tuic packet conn")) {
}

PacketConn::~PacketConn() = default;

Status PacketConn::SetReadDeadline(net::TimePoint t) {
  read_deadline_.store(t);
  return Ok();
}

Task<Result<Packet>> PacketConn::ReadPacket() {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    auto input = o_.input;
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
    if (!raw) co_return Fail(closed_.load() ? net::ErrClosed() : net::ErrClosedPipe());
    Reader rd(*raw);
    auto p = v5::ReadPacket(rd);
    if (!p) co_return Fail(p.error());
    if (auto whole = defrag_.Feed(std::move(*p))) co_return std::move(*whole);
  }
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

Status PacketConn::SendFragmented(quic::Connection& conn, const Packet& p, size_t f) {
  if (f == 0) return Fail(Errorf("tuic: fragment size too small for a packet of %d bytes", p.data.size()));
  const size_t total = (p.data.size() + f - 1) / f;
  if (total > 255) {
    return Fail(Errorf("tuic: a packet of %d bytes needs more than 255 fragments of %d bytes",
                       p.data.size(), f));
  }
  Bytes b;
  b.reserve(kPacketOverhead + f);
  for (size_t i = 0; i < total; ++i) {
    Packet frag;
    frag.assoc_id = p.assoc_id;
    frag.pkt_id = p.pkt_id;
    frag.frag_total = static_cast<uint8_t>(total);
    frag.frag_id = static_cast<uint8_t>(i);
    const size_t off = i * f;
    const size_t n = std::min(f, p.data.size() - off);
    frag.size = static_cast<uint16_t>(n);
    if (i == 0) {
      frag.addr = p.addr;
    } else {
      frag.addr.type = Address::kNone;
    }
    frag.data.assign(p.data.begin() + static_cast<std::ptrdiff_t>(off),
                     p.data.begin() + static_cast<std::ptrdiff_t>(off + n));
    b.clear();
    WritePacket(b, frag);
    if (auto s = conn.SendDatagram(b); !s) return s;
  }
  return Ok();
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) {
  if (b.size() > 65535) co_return Fail(quic::ErrDatagramTooLarge());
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
  p.pkt_id = RandomU16();
  p.size = static_cast<uint16_t>(b.size());
  p.addr = std::move(*a);
  p.data.assign(b.begin(), b.end());
  if (o_.mode == UdpRelayMode::kNative) {
    Status s;
    if (o_.max_packet_size < b.size()) {
      s = SendFragmented(*o_.conn, p, o_.max_packet_size);
    } else {
      Bytes enc;
      enc.reserve(p.BytesLen());
      WritePacket(enc, p);
      s = o_.conn->SendDatagram(enc);
    }
    // Larger than one datagram carries on this path now: fragments that fit it.
    if (!s && Is(s.error(), quic::ErrDatagramTooLarge())) {
      const size_t max = o_.conn->State().max_datagram_payload;
      s = SendFragmented(*o_.conn, p, max > kPacketOverhead ? max - kPacketOverhead : 0);
    }
    if (!s) co_return Fail(s.error());
    co_return b.size();
  }
  Bytes enc;
  enc.reserve(p.BytesLen());
  WritePacket(enc, p);
  auto s = co_await SendOnUniStream(*o_.conn, enc);
  if (!s) co_return Fail(s.error());
  co_return b.size();
}

Status PacketConn::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true);
    Error err;
    if (auto input = std::exchange(o_.input, nullptr)) {
      input->Close();
      Bytes b;
      WriteDissociate(b, o_.assoc_id);
      // The Dissociate goes out in the background: Close does not wait for stream credit.
      auto conn = o_.conn;
      auto defer = o_.defer_conn;
      runtime::Spawn(conn->GetExecutor(), [conn, b = std::move(b), defer]() -> Task<void> {
        auto s = co_await SendOnUniStream(*conn, b);
        if (defer) defer(conn, s ? Error() : s.error());
      }, "tuic dissociate");
    } else if (o_.defer_conn) {
      o_.defer_conn(o_.conn, Error());
    }
    if (o_.close_defer) std::exchange(o_.close_defer, nullptr)();
    close_result_ = err ? Status(Fail(err)) : Ok();
  });
  return close_result_;
}

}  // namespace orvane::transport::tuic::v5
