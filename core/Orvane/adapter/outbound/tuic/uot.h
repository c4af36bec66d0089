// UDP over TCP, versions 1 and 2 (non-connect form), as the tuic outbound's udp-over-stream uses
// it: a stream to the version's marker host carries datagrams framed with their own address;
// version 2 first sends a request naming the destination.
#pragma once

#include <string>

#include "common/net/conn.h"

namespace orvane::adapter::outbound {

// "sp.udp-over-tcp.arpa" (1) or "sp.v2.udp-over-tcp.arpa" (2).
std::string UoTMagicHost(int version);

net::PacketConnPtr NewUoTPacketConn(net::ConnPtr stream, int version, netip::NetAddrPtr destination);

}  // namespace orvane::adapter::outbound
