// The client side of the HTTP tunnel's split forms: a session opened by an authorize request,
// then a stream connection whose bytes travel in downloads (GET, the server's bytes) and uploads
// (POST, the client's bytes), with a half-close request for the end of the client's data and a
// close request for the end of the session. "stream" carries raw bodies and keeps one download
// open at a time; "poll" carries lines of base64 and bounds each download to 30 s; "auto" tries
// "stream" for 3 s and falls back to "poll".
//
// Every request goes over a connection of its own from the dial operation (no kept-alive pool);
// plain HTTP only: TLS, the WebSocket form and the preconnect pool are not built, and asking for
// them fails with "httpmask: tls tunnel is not built" or "httpmask: ws tunnel is not built".
#pragma once

#include <functional>
#include <string>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"

namespace orvane::transport::sudoku::httpmask {

using DialFunc = std::function<net::Task<Result<net::ConnPtr>>(const context::Context&, std::string network,
                                                               std::string address)>;

struct TunnelDialOptions {
  std::string mode;
  bool tls_enabled = false;
  std::string host_override;
  std::string path_root;
  std::string auth_key;
  // The full sudoku client handshake, run over the finished tunnel; may be empty.
  std::function<net::Task<Result<net::ConnPtr>>(net::ConnPtr)> upgrade;
  std::string multiplex;
  DialFunc dial_context;
  clock::ClockPtr clock;  // the system clock when empty
};

struct HTTPDialTarget {
  std::string scheme, url_host, header_host, dial_address, server_name;
};
Result<HTTPDialTarget> NormalizeHTTPDialTarget(std::string_view server_address, bool tls,
                                               std::string_view host_override);

net::Task<Result<net::ConnPtr>> DialTunnel(const context::Context& ctx, std::string server_address,
                                      TunnelDialOptions o);

}  // namespace orvane::transport::sudoku::httpmask
