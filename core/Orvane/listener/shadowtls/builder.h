// The ShadowTLS layer of the server inbounds: the server settings built once from the inbound's
// `shadow-tls` record, with handshake and fallback connections that go through the tunnel.
#pragma once

#include "common/clock/clock.h"
#include "constant/tunnel.h"
#include "listener/config/server.h"
#include "transport/shadowtls/server.h"

namespace orvane::listener::shadowtls {

// "all" is mode 2, "authed" mode 1, anything else 0.
int WildcardMode(const std::string& word);

// The settings of the layer; the errors are those of the server settings.
Result<transport::shadowtls::ServerConfigPtr> New(constant::TunnelPtr tunnel,
                                                  const config::ShadowTLSSettings& s,
                                                  clock::ClockPtr clock);

// Runs the server handshake on an accepted connection (null: the connection failed it; it is
// then closed). The layer's user, when it has one, is found with UserFromConn.
net::Task<net::ConnPtr> Handshake(net::ConnPtr conn, transport::shadowtls::ServerConfigPtr cfg);

}  // namespace orvane::listener::shadowtls
