// The restls layer of the server inbounds: the server settings built once from the inbound's
// `res-tls` record, with the connections to the real site going through the tunnel.
#pragma once

#include <chrono>

#include "common/clock/clock.h"
#include "constant/tunnel.h"
#include "listener/config/server.h"
#include "transport/restls/server.h"

namespace orvane::listener::restls {

// The settings of the layer; a script that does not parse is refused here, at start, rather than
// at every handshake.
Result<transport::restls::ServerConfigPtr> New(constant::TunnelPtr tunnel, const config::ResTLS& s,
                                               clock::ClockPtr clock);

// Runs the server handshake on an accepted connection within timeout (null: the connection was
// relayed to the real site or failed; it is then closed). A fault inside the handshake is logged
// as "restls server panic: %s\n%s" and the connection closed.
net::Task<net::ConnPtr> Handshake(net::ConnPtr conn, transport::restls::ServerConfigPtr cfg,
                                  std::chrono::milliseconds timeout);

}  // namespace orvane::listener::restls
