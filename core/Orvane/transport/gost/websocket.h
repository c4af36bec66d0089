// The client side of the gost websocket plugin: a freshly dialled connection becomes a WebSocket
// stream (optionally over TLS, put on by a layer the caller gives), optionally with a one-stream
// smux session inside the WebSocket.
#pragma once

#include <map>
#include <string>

#include "common/httputils/httputils.h"
#include "transport/gost/relay.h"

namespace orvane::transport::gost {

struct Option {
  std::string host;
  std::string port;
  std::string path;
  std::map<std::string, std::string> headers;
  bool tls = false;
  // Puts TLS on the connection for the given server name; needed when tls is set. The caller
  // builds it from the certificate settings (and the single ALPN protocol "http/1.1").
  TLSLayer tls_layer;
  bool mux = false;
  clock::ClockPtr clock;  // required: the websocket's (the engine's clock)
};

using httputils::CanonicalHeaderKey;

// The TLS server name: the value of a Host header when the headers hold one, else host.
std::string GostTLSServerName(const Option& opt);

// The WebSocket (or, with mux, a MuxConn of one stream in a session inside it) over c. Errors of
// the TLS layer, the handshake and the session are returned unchanged; c is left to the caller.
Task<Result<net::ConnPtr>> NewGostWebsocket(const context::Context& ctx, net::ConnPtr c,
                                            const Option& opt);

}  // namespace orvane::transport::gost
