// QUIC packet headers of versions 1 and 2: parsing of the parts that header protection leaves
// readable, and writing of headers with their packet numbers in the clear (protection is applied
// afterwards by the protect package).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/errors/error.h"

namespace orvane::transport::quic::wire {

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersion2 = 0x6b3343cf;
inline constexpr size_t kMaxConnectionIdLength = 20;
inline constexpr size_t kRetryTagLength = 16;

// A datagram that does not hold a packet this endpoint can read.
const Error& ErrMalformedPacket();

enum class PacketType { kInitial, kZeroRtt, kHandshake, kRetry, kVersionNegotiation, kOneRtt };

bool IsSupportedVersion(uint32_t version);

// The two type bits of a long header for a packet type, which differ between the versions.
uint8_t LongTypeBits(uint32_t version, PacketType type);

// What a header shows before header protection is removed. For long headers with a payload,
// packet_end is where this packet ends inside the datagram (more packets may follow it); for
// short headers it is the datagram's end.
struct Header {
  PacketType type = PacketType::kOneRtt;
  uint32_t version = 0;  // 0 for version negotiation and short headers
  std::span<const uint8_t> dcid;
  std::span<const uint8_t> scid;
  std::span<const uint8_t> token;     // Initial token, Retry token
  std::span<const uint8_t> versions;  // Version Negotiation: 4 bytes per version
  std::span<const uint8_t> retry_tag;
  size_t pn_offset = 0;   // where the (protected) packet number starts
  size_t packet_end = 0;  // bytes of this packet from the datagram's start
};

// Parses the first packet of a datagram. short_dcid_len is the length of this endpoint's own
// connection IDs, which short headers do not carry. A long header of a version other than 1 and 2
// parses only as far as its connection IDs (type kInitial is then meaningless), so the caller
// can answer with version negotiation; such a header is refused when its connection IDs exceed
// 255 bytes, which cannot happen, and accepted up to that.
Result<Header> ParseHeader(std::span<const uint8_t> datagram, size_t short_dcid_len);

// Writes a long header for an Initial, 0-RTT or Handshake packet whose packet number takes
// pn_len bytes and whose protected payload (frames plus AEAD tag) takes payload_len bytes.
// Returns the offset of the packet number.
size_t AppendLongHeader(std::vector<uint8_t>& out, uint32_t version, PacketType type,
                        std::span<const uint8_t> dcid, std::span<const uint8_t> scid,
                        std::span<const uint8_t> token, uint64_t pn, size_t pn_len,
                        size_t payload_len);

// Writes a short header; returns the offset of the packet number.
size_t AppendShortHeader(std::vector<uint8_t>& out, std::span<const uint8_t> dcid, uint64_t pn,
                         size_t pn_len, bool key_phase, bool spin);

// Writes a Retry packet without its integrity tag; first_byte_low fills the four unused bits.
void AppendRetryWithoutTag(std::vector<uint8_t>& out, uint32_t version,
                           std::span<const uint8_t> dcid, std::span<const uint8_t> scid,
                           std::span<const uint8_t> token, uint8_t first_byte_low = 0);

// Writes a Version Negotiation packet; unused fills the seven free bits of the first byte.
void AppendVersionNegotiation(std::vector<uint8_t>& out, std::span<const uint8_t> dcid,
                              std::span<const uint8_t> scid, std::span<const uint32_t> versions,
                              uint8_t unused = 0);

}  // namespace orvane::transport::quic::wire
