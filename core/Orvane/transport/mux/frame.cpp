/*
 * Turns smux and yamux frame headers into bytes and back, and decides which decoded headers a
 * session may accept. Encoding and decoding only move fields to fixed offsets and never fail;
 * Check is a separate step that a reader runs on the decoded header before acting on it. The two
 * wires differ in byte order, hence the two pairs of integer helpers.
 */
#include "transport/mux/frame.h"

namespace orvane::transport::mux {

const Error& ErrInvalidProtocol() {
  static const Error e = Error::New("invalid protocol");
  return e;
}

namespace {

// Writes the low n bytes of v, lowest first: 0x0102 with n = 2 becomes 02 01. Higher bytes are
// dropped silently.
void PutLE(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  // Starts at the last byte, the most significant one, so that each shift makes room for the next
  // lower byte.
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
void PutBE(uint8_t* p, uint64_t v, int n) {
  // For 0x00040000 with n = 4 the shifts are 24, 16, 8 and 0, giving 00 04 00 00.
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}
uint64_t GetBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

namespace smux {

std::array<uint8_t, kHeaderSize> Encode(const Header& h) {
  std::array<uint8_t, kHeaderSize> b{};
  b[0] = h.version;
  b[1] = h.cmd;
  PutLE(&b[2], h.length, 2);
  PutLE(&b[4], h.stream, 4);
  return b;
}

Header Decode(std::span<const uint8_t, kHeaderSize> b) {
  Header h;
  h.version = b[0];
  h.cmd = b[1];
  h.length = static_cast<uint16_t>(GetLE(&b[2], 2));
  h.stream = static_cast<uint32_t>(GetLE(&b[4], 4));
  return h;
}

Status Check(const Header& h, uint8_t version) {
  if (h.version != version) return Fail(ErrInvalidProtocol());
  switch (h.cmd) {
    case kSyn:
    case kNop:
      if (h.length != 0) return Fail(ErrInvalidProtocol());
      return Ok();
    case kFin:
    case kPsh:
      // The length is not looked at here, so a data frame may use the whole 16-bit range, 0 to
      // 65535.
      return Ok();
    case kUpd:
      if (version < 2 || h.length != kUpdateSize) return Fail(ErrInvalidProtocol());
      return Ok();
    default:
      return Fail(ErrInvalidProtocol());
  }
}

std::array<uint8_t, kUpdateSize> EncodeUpdate(const Update& u) {
  std::array<uint8_t, kUpdateSize> b{};
  PutLE(&b[0], u.consumed, 4);
  PutLE(&b[4], u.window, 4);
  return b;
}

Update DecodeUpdate(std::span<const uint8_t, kUpdateSize> b) {
  return Update{static_cast<uint32_t>(GetLE(&b[0], 4)), static_cast<uint32_t>(GetLE(&b[4], 4))};
}

}  // namespace smux

namespace yamux {

std::array<uint8_t, kHeaderSize> Encode(const Header& h) {
  std::array<uint8_t, kHeaderSize> b{};
  b[0] = h.version;
  b[1] = h.type;
  PutBE(&b[2], h.flags, 2);
  PutBE(&b[4], h.stream, 4);
  PutBE(&b[8], h.length, 4);
  return b;
}

Header Decode(std::span<const uint8_t, kHeaderSize> b) {
  Header h;
  h.version = b[0];
  h.type = b[1];
  h.flags = static_cast<uint16_t>(GetBE(&b[2], 2));
  h.stream = static_cast<uint32_t>(GetBE(&b[4], 4));
  h.length = static_cast<uint32_t>(GetBE(&b[8], 4));
  return h;
}

Status Check(const Header& h) {
  if (h.version != kVersion) return Fail(ErrInvalidProtocol());
  switch (h.type) {
    case kData:
    case kWindowUpdate:
      // Only zero or non-zero matters here; whether the stream exists is left to the session.
      if (h.stream == 0) return Fail(ErrInvalidProtocol());
      return Ok();
    case kPing:
    case kGoAway:
      if (h.stream != 0) return Fail(ErrInvalidProtocol());
      return Ok();
    default:
      return Fail(ErrInvalidProtocol());
  }
}

}  // namespace yamux

}  // namespace orvane::transport::mux
