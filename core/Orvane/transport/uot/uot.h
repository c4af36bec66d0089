// UDP over TCP, versions 1 and 2: datagrams framed on a stream that the outer proxy protocol
// (shadowsocks, anytls, tuic's udp-over-stream, ...) opened to the version's marker host. The one
// codec of this framing; the outer protocols only open the stream.
//
// Version 1: both directions are back-to-back packets `ATYP ‖ address ‖ port ‖ length ‖ data`,
// with the address types 0 (IPv4), 1 (IPv6) and 2 (domain name). Version 2 first sends, once, a
// request `isConnect ‖ SOCKS address`; with isConnect 0 the packets are as in version 1, with
// isConnect 1 every packet is `length ‖ data` to and from the request's destination.
#pragma once

#include <memory>
#include <string_view>

#include "common/net/conn.h"
#include "common/netip/socks_addr.h"

namespace orvane::transport::uot {

inline constexpr std::string_view kMagicV1 = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kMagicV2 = "sp.v2.udp-over-tcp.arpa";

// "uot: ..." refusals.
const Error& ErrBadAddress();  // "uot: bad address"
const Error& ErrTooLarge();    // "uot: packet too large"

// The marker host of a version (1 or 2).
std::string_view MagicHost(int version);

// The client side: WriteTo frames a datagram for its destination, ReadFrom gives one datagram
// with its source. Version 2 sends its non-connect request naming destination before the first
// datagram. Writes are not serialised here.
net::PacketConnPtr NewClientConn(net::ConnPtr stream, int version, netip::NetAddrPtr destination);

// The server side over a stream that asked for the marker of `version`: version 2 reads its
// request first (failing with "read UoT request: ..."). ReadFrom gives one datagram with its
// destination; WriteTo frames a reply from its source.
net::Task<Result<net::PacketConnPtr>> NewServerConn(net::ConnPtr stream, int version);

// The encoded address of the per-packet form (an IPv4-mapped address as IPv4, no zone); fails for
// an address with no host or a name over 255 bytes.
Result<std::vector<uint8_t>> EncodeAddr(const net::NetAddr& a);

}  // namespace orvane::transport::uot
