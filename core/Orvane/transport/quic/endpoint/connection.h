// The QUIC client endpoint behind the quic:: interface: a Core driven by tasks on the packet
// connection's executor (one reading datagrams, one running the timers and sending), with streams
// and datagrams as the interface describes them. The connection uses its packet connection alone
// and stops reading from it once the connection has ended; closing the socket stays the caller's.
#pragma once

#include "transport/quic/api/quic.h"
#include "transport/quic/endpoint/core.h"

namespace orvane::transport::quic::endpoint {

// Dials remote over pc and completes when the handshake has (or with the error that ended it).
net::Task<Result<ConnectionPtr>> Dial(net::PacketConnPtr pc, net::NetAddrPtr remote, ClientOptions options);

}  // namespace orvane::transport::quic::endpoint
