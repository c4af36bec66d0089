#include "transport/hysteria2/realm/stun.h"

#include <openssl/rand.h>

#include <algorithm>
#include <string>

#include "common/bytes/endian.h"

namespace orvane::transport::hysteria2::realm {

namespace {

std::vector<uint8_t> Header(uint16_t type, uint16_t length, const StunTxID& id) {
  std::vector<uint8_t> out;
  out.reserve(kStunHeaderSize + length);
  bytes::AppendBE16(out, type);
  bytes::AppendBE16(out, length);
  bytes::AppendBE32(out, kStunMagicCookie);
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

// The address of a (XOR-)MAPPED-ADDRESS value; xor undoes the cookie and transaction mask.
std::optional<netip::AddrPort> ReadAddress(std::span<const uint8_t> v, const StunTxID& id,
                                           bool xored) {
  if (v.size() < 4) return std::nullopt;
  const uint8_t family = v[1];
  uint16_t port = bytes::LoadBE16(v.data() + 2);
  if (xored) port ^= static_cast<uint16_t>(kStunMagicCookie >> 16);
  std::array<uint8_t, 16> mask{};
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(kStunMagicCookie >> (24 - 8 * i));
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  if (family == 0x01) {
    if (v.size() != 8) return std::nullopt;
    std::array<uint8_t, 4> a{};
    for (int i = 0; i < 4; ++i) a[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
    return netip::AddrPortFrom(netip::AddrFrom4(a), port);
  }
  if (family == 0x02) {
    if (v.size() != 20) return std::nullopt;
    std::array<uint8_t, 16> a{};
    for (int i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(v[4 + i] ^ (xored ? mask[i] : 0));
    return netip::AddrPortFrom(netip::AddrFrom16(a), port);
  }
  return std::nullopt;
}

}  // namespace

StunTxID NewStunTxID() {
  StunTxID id{};
  RAND_bytes(id.data(), static_cast<int>(id.size()));
  return id;
}

std::vector<uint8_t> EncodeBindingRequest(const StunTxID& id) {
  return Header(kStunBindingRequest, 0, id);
}

std::vector<uint8_t> EncodeBindingSuccess(const StunTxID& id, const netip::AddrPort& mapped) {
  const netip::Addr a = mapped.addr().Unmap();
  const bool v4 = a.Is4();
  const uint16_t vlen = v4 ? 8 : 20;
  std::vector<uint8_t> out = Header(kStunBindingSuccess, static_cast<uint16_t>(4 + vlen), id);
  bytes::AppendBE16(out, kStunAttrXorMappedAddress);
  bytes::AppendBE16(out, vlen);
  out.push_back(0);
  out.push_back(v4 ? 0x01 : 0x02);
  bytes::AppendBE16(out, static_cast<uint16_t>(mapped.port() ^ (kStunMagicCookie >> 16)));
  std::array<uint8_t, 16> mask{};
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(kStunMagicCookie >> (24 - 8 * i));
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  if (v4) {
    const auto b = a.As4();
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(b[i] ^ mask[i]));
  } else {
    const auto b = a.As16();
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<uint8_t>(b[i] ^ mask[i]));
  }
  return out;
}

bool LooksLikeStun(std::span<const uint8_t> b) {
  if (b.size() < kStunHeaderSize || (b[0] & 0xC0) != 0) return false;
  if (bytes::LoadBE32(b.data() + 4) != kStunMagicCookie) return false;
  const uint16_t len = bytes::LoadBE16(b.data() + 2);
  return len % 4 == 0 && kStunHeaderSize + len == b.size();
}

std::optional<StunHeader> ReadStunHeader(std::span<const uint8_t> b) {
  if (!LooksLikeStun(b)) return std::nullopt;
  StunHeader h;
  h.type = bytes::LoadBE16(b.data());
  std::copy(b.begin() + 8, b.begin() + 20, h.id.begin());
  return h;
}

Result<netip::AddrPort> ParseBindingResponse(std::span<const uint8_t> b, const StunTxID& id) {
  auto h = ReadStunHeader(b);
  if (!h) return Fail("stun: malformed message");
  if (h->id != id) return Fail("stun: answer to another transaction");
  if (h->type != kStunBindingSuccess && h->type != kStunBindingError) {
    return Fail("stun: not a binding answer");
  }
  std::optional<netip::AddrPort> xored, plain;
  std::string error;
  size_t at = kStunHeaderSize;
  while (at < b.size()) {
    if (b.size() - at < 4) return Fail("stun: malformed message");
    const uint16_t type = bytes::LoadBE16(b.data() + at);
    const uint16_t len = bytes::LoadBE16(b.data() + at + 2);
    const size_t padded = (static_cast<size_t>(len) + 3) & ~size_t{3};
    if (b.size() - at - 4 < padded) return Fail("stun: malformed message");
    auto v = b.subspan(at + 4, len);
    if (type == kStunAttrXorMappedAddress && !xored) {
      xored = ReadAddress(v, id, true);
      if (!xored) return Fail("stun: malformed XOR-MAPPED-ADDRESS");
    } else if (type == kStunAttrMappedAddress && !plain) {
      plain = ReadAddress(v, id, false);
      if (!plain) return Fail("stun: malformed MAPPED-ADDRESS");
    } else if (type == kStunAttrErrorCode && v.size() >= 4) {
      const int code = (v[2] & 0x07) * 100 + v[3];
      error = std::to_string(code) + " " +
              std::string(reinterpret_cast<const char*>(v.data()) + 4, v.size() - 4);
    }
    at += 4 + padded;
  }
  if (h->type == kStunBindingError) {
    return Fail("stun: binding refused: " + (error.empty() ? std::string("no reason") : error));
  }
  if (xored) return *xored;
  if (plain) return *plain;
  return Fail("stun: answer without a mapped address");
}

}  // namespace orvane::transport::hysteria2::realm
