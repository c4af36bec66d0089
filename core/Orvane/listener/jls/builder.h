// The JLS layer of the server inbounds: the server settings built once from the inbound's
// `jls-config` record (with a certificate of its own made at every start), with fallback
// connections that go through the tunnel.
#pragma once

#include "common/clock/clock.h"
#include "constant/tunnel.h"
#include "listener/config/server.h"
#include "transport/jls/jls.h"

namespace orvane::listener::jls {

// The settings of the layer; the errors are those of the server settings.
Result<transport::jls::ServerConfigPtr> New(constant::TunnelPtr tunnel, const config::JLSSettings& s,
                                            clock::ClockPtr clock);

// Runs the server handshake on an accepted connection within timeout (null: the connection
// failed it, or was relayed to the fallback site; it is then closed). The layer's user is found
// with transport::jls::UserFromConn.
net::Task<net::ConnPtr> Handshake(net::ConnPtr conn, transport::jls::ServerConfigPtr cfg,
                                  std::chrono::milliseconds timeout);

}  // namespace orvane::listener::jls
