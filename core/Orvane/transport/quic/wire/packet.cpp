/*
 * Reads and writes the packet headers of QUIC versions 1 and 2. ParseHeader tells short from long
 * by the first byte, goes on as far as the version lets it, and records where the packet number
 * starts and the packet ends. The Append functions build the same layouts; the two for packets
 * with a payload return the packet number's offset for the later protection step. Malformed input
 * gives an error value, while arguments that fail a check throw std::logic_error.
 */
#include "transport/quic/wire/packet.h"

#include <stdexcept>

#include "transport/quic/wire/varint.h"

namespace orvane::transport::quic::wire {

const Error& ErrMalformedPacket() {
  static const Error e = Error::New("quic: malformed packet");
  return e;
}

namespace {

constexpr uint8_t kLongBit = 0x80;
constexpr uint8_t kFixedBit = 0x40;

tl::unexpected<Error> Bad() { return Fail(ErrMalformedPacket()); }

// Version 2 rotates the type bits by one, so that middleboxes do not ossify on version 1's.
PacketType TypeFromBits(uint32_t version, uint8_t bits) {
  // bits indexes the tables directly and must be 0 to 3; callers mask it or loop below 4. Versions
  // other than 2 get version 1's table, so ParseHeader checks support first. Bits 1 mean Initial
  // in version 2 but 0-RTT in version 1.
  if (version == kVersion2) {
    static constexpr PacketType kV2[] = {PacketType::kRetry, PacketType::kInitial,
                                         PacketType::kZeroRtt, PacketType::kHandshake};
    return kV2[bits];
  }
  static constexpr PacketType kV1[] = {PacketType::kInitial, PacketType::kZeroRtt,
                                       PacketType::kHandshake, PacketType::kRetry};
  return kV1[bits];
}

void AppendLongPrefix(Writer& w, uint8_t first, uint32_t version, std::span<const uint8_t> dcid,
                      std::span<const uint8_t> scid) {
  // Checked before the first write, and the limit also lets both lengths fit their single byte.
  if (dcid.size() > kMaxConnectionIdLength || scid.size() > kMaxConnectionIdLength)
    throw std::logic_error("quic: connection ID too long");
  w.U8(first);
  w.U32(version);
  w.U8(static_cast<uint8_t>(dcid.size()));
  w.Bytes(dcid);
  w.U8(static_cast<uint8_t>(scid.size()));
  w.Bytes(scid);
}

}  // namespace

bool IsSupportedVersion(uint32_t version) { return version == kVersion1 || version == kVersion2; }

uint8_t LongTypeBits(uint32_t version, PacketType type) {
  // Searches the parser's own tables, so reading and writing cannot disagree. Handshake gives 2 in
  // version 1 and 3 in version 2; kOneRtt and kVersionNegotiation are in neither table and reach
  // the throw.
  for (uint8_t bits = 0; bits < 4; ++bits)
    if (TypeFromBits(version, bits) == type) return bits;
  throw std::logic_error("quic: packet type has no long header");
}

Result<Header> ParseHeader(std::span<const uint8_t> datagram, size_t short_dcid_len) {
  Reader r(datagram);
  auto first = r.U8();
  if (!first) return Bad();
  Header h;
  if (!(*first & kLongBit)) {
    if (!(*first & kFixedBit)) return Bad();
    auto dcid = r.Bytes(short_dcid_len);
    if (!dcid) return Bad();
    h.type = PacketType::kOneRtt;
    h.dcid = *dcid;
    // This comes to 1 + short_dcid_len. A wrong length goes unnoticed if the datagram is long
    // enough, and then dcid and this offset are both wrong.
    h.pn_offset = r.Pos();
    h.packet_end = datagram.size();
    return h;
  }

  auto version = r.U32();
  if (!version) return Bad();
  h.version = *version;
  // The 20-byte limit binds versions 1 and 2 alone; for others, version 0 included, the length
  // byte may go up to 255.
  const bool known = IsSupportedVersion(h.version);
  auto dlen = r.U8();
  if (!dlen || (known && *dlen > kMaxConnectionIdLength)) return Bad();
  auto dcid = r.Bytes(*dlen);
  if (!dcid) return Bad();
  auto slen = r.U8();
  if (!slen || (known && *slen > kMaxConnectionIdLength)) return Bad();
  auto scid = r.Bytes(*slen);
  if (!scid) return Bad();
  h.dcid = *dcid;
  h.scid = *scid;

  if (h.version == 0) {
    h.type = PacketType::kVersionNegotiation;
    h.versions = r.Rest();
    // A list of 12 bytes names three versions; an empty one or one of 10 bytes is refused.
    if (h.versions.empty() || h.versions.size() % 4 != 0) return Bad();
    h.packet_end = datagram.size();
    return h;
  }
  // type keeps its default kOneRtt and pn_offset stays 0 here, so callers must look at version
  // before type.
  if (!known) {
    h.packet_end = datagram.size();
    return h;
  }
  // Tested this late because versions 1 and 2 define the bit; the packets returned above may have
  // it clear.
  if (!(*first & kFixedBit)) return Bad();
  h.type = TypeFromBits(h.version, (*first >> 4) & 0x03);

  if (h.type == PacketType::kRetry) {
    // A Retry without a token is useless to the client, which must drop it.
    if (r.Left() <= kRetryTagLength) return Bad();
    // The token has no length field: with 40 bytes left, the first 24 are token and the last 16
    // the tag.
    h.token = *r.Bytes(r.Left() - kRetryTagLength);
    h.retry_tag = *r.Bytes(kRetryTagLength);
    h.packet_end = datagram.size();
    return h;
  }
  if (h.type == PacketType::kInitial) {
    auto tlen = r.Varint();
    if (!tlen || *tlen > r.Left()) return Bad();
    h.token = *r.Bytes(*tlen);
  }
  auto length = r.Varint();
  if (!length || *length > r.Left()) return Bad();
  h.pn_offset = r.Pos();
  // The length counts from the packet number on. With pn_offset 30 and length 100 the packet ends
  // at 130, and later bytes of the datagram may hold further packets.
  h.packet_end = r.Pos() + *length;
  return h;
}

size_t AppendLongHeader(std::vector<uint8_t>& out, uint32_t version, PacketType type,
                        std::span<const uint8_t> dcid, std::span<const uint8_t> scid,
                        std::span<const uint8_t> token, uint64_t pn, size_t pn_len,
                        size_t payload_len) {
  if (type != PacketType::kInitial && type != PacketType::kZeroRtt &&
      type != PacketType::kHandshake)
    throw std::logic_error("quic: not a long header packet with a payload");
  if (pn_len < 1 || pn_len > 4) throw std::logic_error("quic: packet number length");
  Writer w(out);
  // A version 1 Handshake header with a 2-byte packet number starts with 0x80 | 0x40 | 0x20 | 0x01
  // = 0xe1.
  uint8_t first =
      kLongBit | kFixedBit | (LongTypeBits(version, type) << 4) | static_cast<uint8_t>(pn_len - 1);
  AppendLongPrefix(w, first, version, dcid, scid);
  if (type == PacketType::kInitial) {
    w.Varint(token.size());
    w.Bytes(token);
  }
  // Written before the payload exists, so the caller must append exactly payload_len bytes, or a
  // reader looks for the next packet in the wrong place.
  w.Varint(pn_len + payload_len);
  size_t pn_offset = w.Size();
  w.Uint(pn, pn_len);
  return pn_offset;
}

size_t AppendShortHeader(std::vector<uint8_t>& out, std::span<const uint8_t> dcid, uint64_t pn,
                         size_t pn_len, bool key_phase, bool spin) {
  if (pn_len < 1 || pn_len > 4) throw std::logic_error("quic: packet number length");
  Writer w(out);
  // With pn_len 2, key_phase set and spin clear this is 0x45.
  w.U8(kFixedBit | (spin ? 0x20 : 0) | (key_phase ? 0x04 : 0) | static_cast<uint8_t>(pn_len - 1));
  w.Bytes(dcid);
  size_t pn_offset = w.Size();
  w.Uint(pn, pn_len);
  return pn_offset;
}

void AppendRetryWithoutTag(std::vector<uint8_t>& out, uint32_t version,
                           std::span<const uint8_t> dcid, std::span<const uint8_t> scid,
                           std::span<const uint8_t> token, uint8_t first_byte_low) {
  Writer w(out);
  uint8_t first = kLongBit | kFixedBit | (LongTypeBits(version, PacketType::kRetry) << 4) |
                  (first_byte_low & 0x0f);
  AppendLongPrefix(w, first, version, dcid, scid);
  // No length is written, so the tag must follow directly; ParseHeader takes the last 16 bytes as
  // the tag.
  w.Bytes(token);
}

void AppendVersionNegotiation(std::vector<uint8_t>& out, std::span<const uint8_t> dcid,
                              std::span<const uint8_t> scid, std::span<const uint32_t> versions,
                              uint8_t unused) {
  Writer w(out);
  // Echoed connection IDs may be as long as the invariants allow.
  if (dcid.size() > 255 || scid.size() > 255) throw std::logic_error("quic: connection ID");
  w.U8(kLongBit | (unused & 0x7f));
  // Version 0 is what marks the packet as Version Negotiation; the first byte holds no type.
  w.U32(0);
  w.U8(static_cast<uint8_t>(dcid.size()));
  w.Bytes(dcid);
  w.U8(static_cast<uint8_t>(scid.size()));
  w.Bytes(scid);
  for (uint32_t v : versions) w.U32(v);
}

}  // namespace orvane::transport::quic::wire
