// IPv4, IPv6, TCP, UDP and ICMP wire formats: parsing of packets from the outside (every length
// and checksum checked before a byte is trusted) and building of the packets the stack sends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/netip.h"

namespace orvane::component::ipstack {

using netip::Addr;
using netip::AddrPort;

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

// One IP packet: addresses, the transport protocol and its bytes (a view into the packet).
struct IPPacket {
  int version = 0;
  Addr src, dst;
  uint8_t proto = 0;
  uint8_t ttl = 0;
  std::span<const uint8_t> header;   // the IP header (with IPv6 extension headers)
  std::span<const uint8_t> payload;  // the transport segment
};

// Parses an IPv4 or IPv6 packet (version from the first nibble). Refuses fragments, bad lengths
// and a bad IPv4 header checksum. Trailing bytes past the stated length are ignored.
Result<IPPacket> ParseIP(std::span<const uint8_t> b);

// The ones'-complement sum of IP checksums, folded at the end.
uint32_t SumBytes(std::span<const uint8_t> b, uint32_t sum = 0);
uint16_t Fold(uint32_t sum);
// The sum of the pseudo header of a transport segment.
uint32_t PseudoSum(const Addr& src, const Addr& dst, uint8_t proto, size_t len);

inline constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kPSH = 0x08, kACK = 0x10;

struct SackBlock {
  uint32_t left = 0, right = 0;
};

struct TcpOptions {
  std::optional<uint16_t> mss;
  std::optional<uint8_t> wscale;
  bool sack_permitted = false;
  std::optional<std::pair<uint32_t, uint32_t>> timestamp;  // TSval, TSecr
  std::vector<SackBlock> sack;
};

struct TcpSegment {
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  TcpOptions options;
  std::span<const uint8_t> payload;
};

// Parses a TCP segment carried between src and dst; checks the checksum.
// verify_checksum false: the sender left the checksum for the receiver to trust (a segment the
// local system handed over with its checksum offloaded).
Result<TcpSegment> ParseTCP(std::span<const uint8_t> b, const Addr& src, const Addr& dst,
                            bool verify_checksum = true);

struct UdpDatagram {
  uint16_t sport = 0, dport = 0;
  std::span<const uint8_t> payload;
};
Result<UdpDatagram> ParseUDP(std::span<const uint8_t> b, const Addr& src, const Addr& dst,
                             bool verify_checksum = true);

// An echo request or reply (ICMP or ICMPv6).
struct IcmpMessage {
  uint8_t type = 0, code = 0;
  uint16_t id = 0, seq = 0;
  std::span<const uint8_t> data;  // after the 8-byte header
};
Result<IcmpMessage> ParseICMP(std::span<const uint8_t> b, int version, const Addr& src,
                              const Addr& dst);

inline constexpr uint8_t kEchoRequest4 = 8, kEchoReply4 = 0;
inline constexpr uint8_t kEchoRequest6 = 128, kEchoReply6 = 129;

// Writes an IP header for a transport segment of len bytes into out (20 or 40 bytes); returns
// the header's size.
size_t IPHeaderSize(const Addr& src);
void WriteIPHeader(uint8_t* out, const Addr& src, const Addr& dst, uint8_t proto, size_t len,
                   uint8_t ttl = 64);

// What a segment to send says (the payload is copied by the builder).
struct TcpOut {
  AddrPort src, dst;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  std::optional<uint16_t> mss;
  std::optional<uint8_t> wscale;
  bool sack_permitted = false;
  std::optional<std::pair<uint32_t, uint32_t>> timestamp;
  std::span<const SackBlock> sack;
};
// Builds a whole IP packet with a TCP segment into out (resized); the payload follows the
// header and may come in two pieces (a ring buffer's wrap).
void BuildTCP(std::vector<uint8_t>& out, const TcpOut& t, std::span<const uint8_t> p1,
              std::span<const uint8_t> p2 = {});
void BuildUDP(std::vector<uint8_t>& out, const AddrPort& src, const AddrPort& dst,
              std::span<const uint8_t> payload);
void BuildICMPEcho(std::vector<uint8_t>& out, const Addr& src, const Addr& dst, uint8_t type,
                   uint16_t id, uint16_t seq, std::span<const uint8_t> data);

}  // namespace orvane::component::ipstack
