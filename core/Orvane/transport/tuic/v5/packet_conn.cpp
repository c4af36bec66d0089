/*
 * Moves the payloads of one association in and out of Packet commands. Write picks datagrams or
 * streams by relay mode, and tries again with fragments sized to the path when the connection
 * finds a datagram too large. ReadPayload feeds queued commands to the Defragger until one
 * completes a packet; the Defragger keeps partial packets in bags by packet id under its own lock.
 * Close takes effect once, and later calls return the stored result.
 */
#include "transport/tuic/v5/packet_conn.h"

#include <openssl/rand.h>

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
  // A total of 0 or 1 means the packet is already whole, so it passes through without the lock or
  // a bag.
  if (p.frag_total < 2) return p;
  // Keeps the index into frags below in range: of 3 fragments, ids 0 to 2 are valid and 3 is
  // dropped.
  if (p.frag_id >= p.frag_total) return std::nullopt;
  std::lock_guard lk(mu_);
  const auto now = clock_->Now();
  auto it = bags_.find(p.pkt_id);
  // Packet ids come round again, so an expired bag is thrown away here lest its old fragments mix
  // with a new packet's.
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
  // True for a new bag, which has no slots yet, and for a fragment that claims another total. In
  // the second case the collection starts over: a bag holding 2 of 3 that receives a fragment of 4
  // ends up with 4 slots and a count of 1.
  if (bag.frags.size() != p.frag_total) {
    bag.frags.assign(p.frag_total, std::nullopt);
    const uint8_t id = p.frag_id;
    bag.frags[id] = std::move(p);
    bag.count = 1;
    return std::nullopt;
  }
  // The first copy of a fragment wins. A duplicate does not raise count, though it has already
  // renewed the bag's last time.
  if (bag.frags[p.frag_id]) return std::nullopt;
  const uint8_t id = p.frag_id;
  bag.frags[id] = std::move(p);
  if (++bag.count < bag.frags.size()) return std::nullopt;
  // Fragment 0 is the base because SendFragmented puts the address in that one only.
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

PacketConn::PacketConn(AssociationOptions o)
    : AssociationConn(std::move(o)), defrag_(o_.clock) {}

PacketConn::~PacketConn() = default;

Task<Result<AssociationConn::Payload>> PacketConn::ReadPayload() {
  for (;;) {
    auto raw = co_await NextCommand();
    if (!raw) co_return Fail(raw.error());
    Reader rd(*raw);
    auto p = v5::ReadPacket(rd);
    if (!p) co_return Fail(p.error());
    if (auto whole = defrag_.Feed(std::move(*p))) {
      co_return Payload{std::move(whole->data), std::move(whole->addr)};
    }
  }
}

Status PacketConn::SendFragmented(quic::Connection& conn, const Packet& p, size_t f) {
  // Guards the division below; Write passes 0 when the path has no room beyond the overhead.
  if (f == 0) return Fail(Errorf("tuic: fragment size too small for a packet of %d bytes", p.data.size()));
  // Rounds up: 3000 bytes at f = 1168 make 3 fragments, of 1168, 1168 and 664 bytes.
  const size_t total = (p.data.size() + f - 1) / f;
  // frag_total is a single byte on the wire. A payload of 65535 bytes therefore needs f to be at
  // least 257.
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

Task<Result<size_t>> PacketConn::Write(std::span<const uint8_t> b, Address to) {
  Packet p;
  p.assoc_id = static_cast<uint16_t>(o_.assoc_id);
  p.pkt_id = RandomU16();
  p.size = static_cast<uint16_t>(b.size());
  p.addr = std::move(to);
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
      // Uses the limit as it is now: a maximum of 1200 leaves 1200 - 29 = 1171 data bytes per
      // fragment.
      const size_t max = o_.conn->State().max_datagram_payload;
      s = SendFragmented(*o_.conn, p, max > kPacketOverhead ? max - kPacketOverhead : 0);
    }
    if (!s) co_return Fail(s.error());
    co_return b.size();
  }
  Bytes enc;
  enc.reserve(p.BytesLen());
  WritePacket(enc, p);
  co_return co_await SendPacket(enc, b.size());
}

Status PacketConn::Close() {
  std::call_once(close_once_, [this] {
    // Set before the input is closed, so that a reader woken by the closing gets ErrClosed from
    // QueueEnded.
    closed_.store(true);
    Error err;
    if (auto input = TakeInput()) {
      input->Close();
      Bytes b;
      WriteDissociate(b, static_cast<uint16_t>(o_.assoc_id));
      // The Dissociate goes out in the background: Close does not wait for stream credit.
      auto conn = o_.conn;
      auto defer = o_.defer_conn;
      // The lambda holds conn, the bytes and defer itself and not this, since the PacketConn may
      // be gone before the task ends.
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
