// The HTTP carriers a VMess, VLESS or Trojan server may put between its socket (or TLS layer) and
// its protocol: a websocket route at a path and a gRPC service (gun), alone or together on one
// socket. With both, a connection that opens with the HTTP/2 preface is served as HTTP/2 (its
// calls to the service path carry streams, every other request is answered 404) and any other
// connection as HTTP/1.1 (the websocket upgrade at the path carries a stream, anything else is
// answered 404).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/conn.h"
#include "transport/xhttp/httpserver.h"

namespace orvane::listener::carrier {

using net::Task;

// Serves one carried stream.
using StreamHandler = std::function<Task<void>(net::ConnPtr)>;

struct Config {
  std::string ws_path;            // empty: no websocket carrier
  std::string grpc_service_name;  // empty: no gRPC carrier
  bool Any() const { return !ws_path.empty() || !grpc_service_name.empty(); }
};

// The TLS ALPN list of the carriers: websocket "http/1.1"; gRPC "h2"; both "h2", "http/1.1";
// neither: empty.
std::vector<std::string> Alpn(const Config& cfg);

// The websocket upgrade at path on a fresh connection; null when the client asked for anything
// else (answered with 404) or the upgrade failed.
Task<net::ConnPtr> UpgradeWebsocket(net::ConnPtr conn, const std::string& path,
                                    clock::ClockPtr clock);

// HTTP/1.1 serving options that put a websocket route at path beside another HTTP server: any
// request of a connection, the first or a later one of a kept-alive connection, that is the
// websocket upgrade at path leaves that server for the route (its stream to ws).
std::shared_ptr<const transport::xhttp::TakeOver> WebsocketBeside(std::string path, StreamHandler ws,
                                                                  clock::ClockPtr clock);

// Serves conn with the configured carriers (cfg.Any() must hold), each carried stream going to
// handle. The HTTP exchange up to the carried stream (the websocket upgrade, the HTTP/2 preface)
// must come within handshake_timeout.
Task<void> Serve(net::ConnPtr conn, Config cfg, StreamHandler handle,
                 clock::ClockPtr clock, std::chrono::milliseconds handshake_timeout);

}  // namespace orvane::listener::carrier
