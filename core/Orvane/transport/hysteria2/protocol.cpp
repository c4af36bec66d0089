#include "transport/hysteria2/protocol.h"

#include <openssl/rand.h>

#include <charconv>

#include "transport/quic/wire/varint.h"

namespace orvane::transport::hysteria2 {

namespace wire = transport::quic::wire;

namespace {

uint64_t RandomBelow(uint64_t n) {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return n == 0 ? 0 : v % n;
}

size_t RandomLength(size_t min, size_t max) {
  return max <= min ? min : min + static_cast<size_t>(RandomBelow(max - min));
}

// A varint-prefixed field of at most limit bytes.
ParseState LengthPrefixed(wire::Reader& r, size_t limit, std::span<const uint8_t>* out) {
  auto n = r.Varint();
  if (!n) return ParseState::kIncomplete;
  if (*n > limit) return ParseState::kMalformed;
  auto b = r.Bytes(static_cast<size_t>(*n));
  if (!b) return ParseState::kIncomplete;
  *out = *b;
  return ParseState::kComplete;
}

}  // namespace

std::string RandomPaddingText(size_t min, size_t max) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s(RandomLength(min, max), '\0');
  Bytes r(s.size());
  if (!r.empty()) RAND_bytes(r.data(), static_cast<int>(r.size()));
  for (size_t i = 0; i < s.size(); ++i) s[i] = kAlphabet[r[i] % kAlphabet.size()];
  return s;
}

Bytes RandomPadding(size_t min, size_t max) {
  Bytes b(RandomLength(min, max));
  if (!b.empty()) RAND_bytes(b.data(), static_cast<int>(b.size()));
  return b;
}

Bytes EncodeTCPRequest(std::string_view address) {
  Bytes out;
  wire::Writer w(out);
  const Bytes pad = RandomPadding(64, 512);
  w.Varint(kFrameTypeTCPRequest);
  w.Varint(address.size());
  w.Bytes({reinterpret_cast<const uint8_t*>(address.data()), address.size()});
  w.Varint(pad.size());
  w.Bytes(pad);
  return out;
}

Bytes EncodeTCPResponse(bool ok, std::string_view message) {
  Bytes out;
  wire::Writer w(out);
  const Bytes pad = RandomPadding(128, 1024);
  w.U8(ok ? 0 : 1);
  w.Varint(message.size());
  w.Bytes({reinterpret_cast<const uint8_t*>(message.data()), message.size()});
  w.Varint(pad.size());
  w.Bytes(pad);
  return out;
}

ParseState ParseTCPRequest(std::span<const uint8_t> in, bool with_type, TCPRequest* out) {
  wire::Reader r(in);
  if (with_type) {
    auto t = r.Varint();
    if (!t) return ParseState::kIncomplete;
    if (*t != kFrameTypeTCPRequest) return ParseState::kMalformed;
  }
  std::span<const uint8_t> addr, pad;
  if (auto s = LengthPrefixed(r, kMaxAddressLength, &addr); s != ParseState::kComplete) return s;
  if (auto s = LengthPrefixed(r, kMaxPaddingLength, &pad); s != ParseState::kComplete) return s;
  out->address.assign(addr.begin(), addr.end());
  out->consumed = r.Pos();
  return ParseState::kComplete;
}

ParseState ParseTCPResponse(std::span<const uint8_t> in, TCPResponse* out) {
  wire::Reader r(in);
  auto status = r.U8();
  if (!status) return ParseState::kIncomplete;
  std::span<const uint8_t> msg, pad;
  if (auto s = LengthPrefixed(r, kMaxMessageLength, &msg); s != ParseState::kComplete) return s;
  if (auto s = LengthPrefixed(r, kMaxPaddingLength, &pad); s != ParseState::kComplete) return s;
  out->ok = *status == 0;
  out->message.assign(msg.begin(), msg.end());
  out->consumed = r.Pos();
  return ParseState::kComplete;
}

size_t UDPMessage::HeaderSize() const {
  return 4 + 2 + 1 + 1 + wire::VarintSize(address.size()) + address.size();
}

Bytes UDPMessage::Pack() const {
  Bytes out;
  out.reserve(HeaderSize() + data.size());
  wire::Writer w(out);
  w.U32(session_id);
  w.U16(packet_id);
  w.U8(frag_id);
  w.U8(frag_count);
  w.Varint(address.size());
  w.Bytes({reinterpret_cast<const uint8_t*>(address.data()), address.size()});
  w.Bytes(data);
  return out;
}

std::optional<UDPMessage> UnpackUDPMessage(std::span<const uint8_t> in) {
  wire::Reader r(in);
  UDPMessage m;
  auto sid = r.U32();
  auto pid = r.U16();
  auto fid = r.U8();
  auto cnt = r.U8();
  if (!sid || !pid || !fid || !cnt) return std::nullopt;
  if (*cnt == 0 || *fid >= *cnt) return std::nullopt;
  std::span<const uint8_t> addr;
  if (LengthPrefixed(r, kMaxAddressLength, &addr) != ParseState::kComplete) return std::nullopt;
  m.session_id = *sid;
  m.packet_id = *pid;
  m.frag_id = *fid;
  m.frag_count = *cnt;
  m.address.assign(addr.begin(), addr.end());
  auto rest = r.Rest();
  m.data.assign(rest.begin(), rest.end());
  return m;
}

Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t max_size,
                                               uint16_t packet_id) {
  std::vector<UDPMessage> out;
  const size_t header = m.HeaderSize();
  if (header + m.data.size() <= max_size) {
    UDPMessage one = m;
    one.packet_id = 0;
    one.frag_id = 0;
    one.frag_count = 1;
    out.push_back(std::move(one));
    return out;
  }
  if (max_size <= header) return Fail("hysteria2: no room for a UDP fragment's payload");
  const size_t per = max_size - header;
  const size_t count = (m.data.size() + per - 1) / per;
  if (count > 255) return Fail("hysteria2: UDP message needs more than 255 fragments");
  for (size_t i = 0; i < count; ++i) {
    UDPMessage f;
    f.session_id = m.session_id;
    f.packet_id = packet_id;
    f.frag_id = static_cast<uint8_t>(i);
    f.frag_count = static_cast<uint8_t>(count);
    f.address = m.address;
    const size_t from = i * per, to = std::min(m.data.size(), from + per);
    f.data.assign(m.data.begin() + static_cast<ptrdiff_t>(from),
                  m.data.begin() + static_cast<ptrdiff_t>(to));
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.frag_count <= 1) return m;
  if (m.frag_id >= m.frag_count) return std::nullopt;
  if (m.packet_id != packet_id_ || frags_.size() != m.frag_count) {
    packet_id_ = m.packet_id;
    frags_.assign(m.frag_count, std::nullopt);
    count_ = 0;
    size_ = 0;
  }
  auto& slot = frags_[m.frag_id];
  if (slot) return std::nullopt;  // a duplicate
  if (size_ + m.data.size() > kMaxUDPPayload) {
    frags_.clear();
    count_ = size_ = 0;
    return std::nullopt;
  }
  size_ += m.data.size();
  slot = std::move(m);
  if (++count_ < frags_.size()) return std::nullopt;
  UDPMessage whole = std::move(*frags_[0]);
  whole.frag_id = 0;
  whole.frag_count = 1;
  whole.data.reserve(size_);
  for (size_t i = 1; i < frags_.size(); ++i) {
    whole.data.insert(whole.data.end(), frags_[i]->data.begin(), frags_[i]->data.end());
  }
  frags_.clear();
  count_ = size_ = 0;
  return whole;
}

CCRX ParseCCRX(std::string_view v) {
  CCRX r;
  if (v == "auto") {
    r.automatic = true;
    return r;
  }
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc() && p == v.data() + v.size()) r.bps = n;
  return r;
}

}  // namespace orvane::transport::hysteria2
