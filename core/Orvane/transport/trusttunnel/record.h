// The byte formats of the TrustTunnel channels that are not plain streams.
//
// A UDP association ("_udp2") carries length-prefixed datagram records in both bodies of its
// CONNECT exchange; the two directions have different headers. ICMP echo ("_icmp") carries fixed
// 23-byte requests and 22-byte replies. Every address is 16 bytes: IPv4 as 12 zero bytes and its
// four bytes, IPv6 unchanged. All integers are big-endian.
//
//   client -> server: u32 length (= 37 + N + payload), 16 zero bytes, u16 0, 16-byte destination,
//                     u16 destination port, u8 N, N bytes of application name, payload
//   server -> client: u32 length (= 36 + payload), 16-byte source, u16 source port, 18 zero
//                     bytes, payload
//
// The readers take bytes from any source through a read function; a record that does not read
// whole, or whose length field is impossible, fails, and the stream is then off its record
// boundaries, so the caller ends the channel.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"

namespace orvane::transport::trusttunnel {

using net::Task;

// The pseudo hosts of the non-stream channels.
inline constexpr std::string_view kUDPHost = "_udp2";
inline constexpr std::string_view kICMPHost = "_icmp";
inline constexpr std::string_view kCheckHost = "_check";
// The application name the client puts in its datagram records.
inline constexpr std::string_view kAppName = "orvane";

inline constexpr size_t kServerHeader = 40;
inline constexpr size_t kClientFixedHeader = 41;
// The room a writer leaves in front of a payload so that the header fits there.
inline constexpr size_t kClientFrontHeadroom = kClientFixedHeader + 255;
inline constexpr size_t kServerFrontHeadroom = kServerHeader;
// The largest payload a record may announce: one UDP datagram. A longer length field is refused
// before anything is allocated for it.
inline constexpr size_t kMaxPayload = 65535;

inline constexpr size_t kPingRequestSize = 23;
inline constexpr size_t kPingReplySize = 22;

// Reads at least one byte, or fails (ErrEOF at the end).
using ReadFn = std::function<Task<Result<size_t>>(std::span<uint8_t>)>;

// Reads exactly b.size() bytes; ErrUnexpectedEOF when the source ends part-way, ErrEOF when it
// ends before the first byte.
Task<Status> ReadFull(const ReadFn& read, std::span<uint8_t> b);

// The 16-byte address form.
std::array<uint8_t, 16> PaddingIP(const netip::Addr& a);
netip::Addr Parse16BytesIP(std::span<const uint8_t, 16> b);

// "only support IP".
const Error& ErrOnlyIP();

// The header of a client record for a payload of payload_size bytes to dst.
Result<std::vector<uint8_t>> ClientRecordHeader(const netip::AddrPort& dst, size_t payload_size,
                                                std::string_view app = kAppName);
// The header of a server record for a payload from src.
Result<std::vector<uint8_t>> ServerRecordHeader(const netip::AddrPort& src, size_t payload_size);

struct Datagram {
  netip::AddrPort addr;  // destination (client record) or source (server record)
  std::vector<uint8_t> payload;
};

// The server's reader of client records, and the client's reader of server records. An address
// is returned as it was on the wire (an IPv4-mapped one stays mapped).
Task<Result<Datagram>> ReadClientRecord(const ReadFn& read);
Task<Result<Datagram>> ReadServerRecord(const ReadFn& read);

struct PingRequest {
  uint16_t id = 0;
  netip::Addr dst;
  uint16_t seq = 0;
  uint8_t ttl = 0;
  uint16_t data_size = 0;
};
struct PingReply {
  uint16_t id = 0;
  netip::Addr src;
  uint8_t type = 0;
  uint8_t code = 0;
  uint16_t seq = 0;
};

// A request or reply needs an IP address; anything else is refused.
Result<std::array<uint8_t, kPingRequestSize>> EncodePingRequest(const PingRequest& p);
Result<std::array<uint8_t, kPingReplySize>> EncodePingReply(const PingReply& p);
PingRequest DecodePingRequest(std::span<const uint8_t, kPingRequestSize> b);
PingReply DecodePingReply(std::span<const uint8_t, kPingReplySize> b);
Task<Result<PingRequest>> ReadPingRequest(const ReadFn& read);
Task<Result<PingReply>> ReadPingReply(const ReadFn& read);

}  // namespace orvane::transport::trusttunnel
