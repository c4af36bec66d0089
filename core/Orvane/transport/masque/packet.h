// The wire pieces of a CONNECT-IP tunnel (RFC 9484 over the capsules of RFC 9297) that do not
// depend on the HTTP version: the capsules of address assignment and route advertisement, the
// checks of an incoming proxied packet and the preparation of an outgoing one (TTL or hop limit
// decremented, the IPv4 header checksum recomputed), and the tunnel URI: whether the template is
// the whole-tunnel form, and the authority it names.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/netip/netip.h"

namespace orvane::transport::masque {

using Bytes = std::vector<uint8_t>;

// Capsule types.
inline constexpr uint64_t kCapsuleDatagram = 0x00;
inline constexpr uint64_t kCapsuleAddressAssign = 0x01;
inline constexpr uint64_t kCapsuleAddressRequest = 0x02;
inline constexpr uint64_t kCapsuleRouteAdvertisement = 0x03;

// The longest capsule value a tunnel reads: an IP packet of the largest size and some room. A
// longer length field fails the tunnel instead of growing a buffer.
inline constexpr size_t kMaxCapsuleValue = 65535 + 64;

// HTTP datagrams of a CONNECT-IP stream start with this context ID (a whole IP packet follows).
inline constexpr uint64_t kContextIdPacket = 0;

// The protocol token of the tunnel's extended CONNECT.
inline constexpr std::string_view kConnectIpProtocol = "cf-connect-ip";

// One range of ROUTE_ADVERTISEMENT: every address from first to last (same family) for one IP
// protocol (0: any).
struct IpRange {
  netip::Addr first, last;
  uint8_t protocol = 0;
  bool operator==(const IpRange&) const = default;
};
// One address of ADDRESS_ASSIGN.
struct AssignedAddress {
  uint64_t request_id = 0;
  netip::Prefix prefix;
  bool operator==(const AssignedAddress&) const = default;
};

// The ranges this client advertises on every tunnel: all of IPv4, then all of IPv6.
std::vector<IpRange> FullRoutes();

Bytes EncodeRouteAdvertisement(const std::vector<IpRange>& ranges);
// Refuses a truncated range, an unknown IP version, a range whose start is above its end and
// ranges out of order (RFC 9484 section 4.7.3).
Result<std::vector<IpRange>> ParseRouteAdvertisement(std::span<const uint8_t> value);
Bytes EncodeAddressAssign(const std::vector<AssignedAddress>& addrs);
// Refuses a truncated entry, an unknown IP version and a prefix longer than the family.
Result<std::vector<AssignedAddress>> ParseAddressAssign(std::span<const uint8_t> value);

// The IP version in the top four bits of the first byte (0 for an empty packet).
int IpVersion(std::span<const uint8_t> packet);

// The check of a packet from the server: "connect-ip: empty packet", "connect-ip: malformed
// datagram: too short", "connect-ip: unknown IP versions: %d".
Status CheckIncomingPacket(std::span<const uint8_t> packet);

// Prepares a packet for the server in place: TTL (IPv4, with the header checksum) or hop limit
// (IPv6) one less. An empty packet passes unchanged. Refusals: "connect-ip: IPv4 packet too
// short", "connect-ip: datagram TTL too small: %d", "connect-ip: IPv6 packet too short",
// "connect-ip: datagram Hop Limit too small: %d", "connect-ip: unknown IP versions: %d". An IPv4
// packet shorter than the header its IHL field gives is refused as too short.
Status ComposeDatagram(std::span<uint8_t> packet);

// The answer of a tunnel that cannot carry packet (an outgoing IP packet) because it is longer
// than mtu: for IPv4 an ICMP "fragmentation needed" (type 3, code 4, RFC 1191) with mtu as the
// next-hop MTU, for IPv6 an ICMPv6 "packet too big" (type 2, RFC 4443) with mtu, each from the
// packet's destination to its source and quoting as much of the packet as the minimum MTU of
// its family allows (576 and 1280 bytes). Empty for a packet too short to answer.
Bytes ComposeIcmpTooBig(std::span<const uint8_t> packet, size_t mtu);

// The IPv4 header checksum (RFC 791) over the header whose length IHL gives; the checksum field
// itself is skipped. The header must be that long.
uint16_t Ipv4HeaderChecksum(std::span<const uint8_t> header);

// A URL of the tunnel: scheme, host as written (an IPv6 literal with its brackets), port as
// written (may be empty), and the path with its query ("/" when absent).
struct Url {
  std::string scheme, host, port, path;
};
// "connect-ip: IP flow forwarding not supported" for a template with variables; "invalid URI
// template" for one whose braces do not pair.
Status CheckUriTemplate(std::string_view tmpl);
// "connect-ip: failed to parse URI: <why>" when the text is no absolute http(s) URL with a host.
Result<Url> ParseUrl(std::string_view text);
// host:port for a URL without a port and with a host (":443"), else the host part as written.
std::string AuthorityFromUrl(const Url& u);

}  // namespace orvane::transport::masque
