// The server's end of a VMess-family multiplexed session (Mux.Cool): the stream that follows a
// VMess or VLESS multiplexing command carries frames of many sub-connections, each a TCP stream or
// a UDP flow to its own destination. Every sub-connection the client opens is handed on as a
// stream or a packet connection; what the tunnel sends back goes out as frames of that id.
//
// Frames: `meta length u16 ‖ meta ‖ [data length u16 ‖ data]`, meta `id u16 ‖ status ‖ option ‖
// …`. Status New carries the network (1 TCP, 2 UDP) and the destination, and for UDP optionally
// the client's 8-byte global id (XUDP); Keep carries data, and for UDP may carry the datagram's
// own destination (XUDP: meta[4] == 2); End ends one id; KeepAlive is read and dropped. Option
// bit 0x01 says data follows, 0x02 marks an End as an error.
//
// A UDP reply always names its source in the Keep frame's meta, so XUDP clients see where each
// datagram came from; readers that follow the frame rules take a Keep with an address either way.
// The global id is read and not used: every flow gets its own outbound socket.
#pragma once

#include <functional>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "common/netip/socks_addr.h"

namespace orvane::transport::vmess {

struct MuxServerOptions {
  clock::ClockPtr clock;  // required: deadlines of the sub-streams
  // Each TCP sub-connection with its destination; the stream is the handler's from then on.
  std::function<net::Task<void>(net::ConnPtr stream, netip::SocksAddr destination)> stream;
  // Each UDP sub-connection with the destination its New frame named.
  std::function<net::Task<void>(net::PacketConnPtr pc, netip::SocksAddr destination)> packet;
};

// Serves the session on carrier until the carrier ends or a frame is malformed; sub-connections
// still open then are closed. Fails on a malformed frame ("mux: ...").
net::Task<Status> ServeMux(net::ConnPtr carrier, MuxServerOptions opts);

}  // namespace orvane::transport::vmess
