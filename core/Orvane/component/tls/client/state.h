// The state of any of the engine's TLS connections in one form: the OpenSSL-driven connection
// (component/tls), the engine's own client (browser-shaped hellos, REALITY) and its own server
// over records (server_conn.h) report their states differently; callers that only need the negotiated protocol or the peer's chain read this.
#pragma once

#include "common/net/conn.h"
#include "component/tls/tls.h"

namespace orvane::component::tls {

// The connection's state when the connection itself is one of the engine's TLS connections;
// anything else (a plain connection, or a wrapper around a TLS connection) gives the empty state:
// handshake not complete, no protocol.
ConnectionState GetTLSConnectionState(const net::ConnPtr& c);

}  // namespace orvane::component::tls
