// The client side of the HTTP tunnel's split forms: a session opened by an authorize request,
// then a stream connection whose bytes travel in downloads (GET, the server's bytes) and uploads
// (POST, the client's bytes), with a half-close request for the end of the client's data and a
// close request for the end of the session. "stream" carries raw bodies and keeps one download
// open at a time; "poll" carries lines of base64 and bounds each download to 30 s; "auto" tries
// "stream" for 3 s and falls back to "poll".
//
// Requests go over HTTP/1.1 connections kept alive between requests: a connection whose answer was
// read to its end, without "Connection: close", waits idle (at most 32, each at most 30 s, dropped
// at once when the server closes it) for the next request; otherwise a connection comes from the
// pool of connections opened ahead (preconnect.h) or is dialled anew. With TLS on, each connection
// is a TLS client for the URL host's name (checked against the trust pool it is given) that
// offers "h2" and "http/1.1":
// when the server picks "h2" the connection carries the requests of every tunnel of the transport
// as HTTP/2 streams (transport/h2), as many at once as the server allows, and a new connection is
// made only when those are taken or the connection has ended; an HTTP/2 connection without a
// request for 30 s is closed. A server that picks "http/1.1" (or nothing) gets the HTTP/1.1
// requests above. A request that fails on a reused connection before any byte of its answer
// arrived (over HTTP/2: the whole connection ended before the answer head) is sent once more on a
// new connection.
//
// A tunnel dialled by the function DialTunnel has a transport (kept-alive connections and prepared
// pool) of its own that ends with it. A TunnelClient keeps one transport for many tunnels to the
// same server, so that they share kept-alive and prepared connections; its tunnels' requests run
// on the executor the client was made on, whatever executor their users read and write from.
//
// "ws" carries the stream in WebSocket binary frames after one upgrade on the path root followed
// by "/ws"; the early handshake travels in the "ed" query parameter and its answer in the
// X-Sudoku-Early header of the 101 answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock/clock.h"
#include "component/ca/ca.h"
#include "common/context/context.h"
#include "common/net/conn.h"

namespace orvane::transport::sudoku::httpmask {

using DialFunc = std::function<net::Task<Result<net::ConnPtr>>(const context::Context&, std::string network,
                                                               std::string address)>;

// The client's half of the early handshake: the payload for the authorize request, the step that
// takes the server's answer, and the wrapping of the finished tunnel.
struct ClientEarlyHandshake {
  std::vector<uint8_t> request_payload;
  std::function<net::Task<Status>(std::vector<uint8_t>)> handle_response;
  std::function<bool()> ready;                                   // may be empty: ready
  std::function<Result<net::ConnPtr>(net::ConnPtr)> wrap_conn;   // may be empty
};

struct TunnelDialOptions {
  std::string mode;
  bool tls_enabled = false;
  std::string host_override;
  std::string path_root;
  std::string auth_key;
  // The full sudoku client handshake, run over the finished tunnel; may be empty.
  std::function<net::Task<Result<net::ConnPtr>>(net::ConnPtr)> upgrade;
  // Carried by the authorize request; when its answer completes it, the tunnel is wrapped by it
  // and upgrade is not run.
  std::optional<ClientEarlyHandshake> early_handshake;
  std::string multiplex;
  DialFunc dial_context;
  // Required by DialTunnel ("httpmask: no clock given"); a TunnelClient's dials run on its own.
  clock::ClockPtr clock;
  // The trust pool that TLS tunnels check the server against (the engine's; a TLS tunnel without
  // one is refused).
  component::ca::CertPoolPtr roots;
};

// A tunnel connection that can say when it is usable for a multiplexed session: its download and
// upload each answered, and with multiplexing "on" one prepared connection waiting.
class HTTPMaskReadyWaiter {
 public:
  virtual ~HTTPMaskReadyWaiter() = default;
  virtual net::Task<Status> WaitHTTPMaskReady(const context::Context& ctx) = 0;
};

struct HTTPDialTarget {
  std::string scheme, url_host, header_host, dial_address, server_name;
};
Result<HTTPDialTarget> NormalizeHTTPDialTarget(std::string_view server_address, bool tls,
                                               std::string_view host_override);

// The WebSocket form's target: "ws" or "wss" (a server address written as a ws:// or wss:// URL
// names its own), the URL host (the override's name and port when given), the address dialled
// (the server's host with that port), the Host header (the default port dropped) and the TLS name.
struct WSDialTarget {
  std::string scheme, url_host, header_host, dial_address, server_name;
};
Result<WSDialTarget> NormalizeWSDialTarget(std::string_view server_address, bool tls,
                                           std::string_view host_override);

net::Task<Result<net::ConnPtr>> DialTunnel(const context::Context& ctx, std::string server_address,
                                      TunnelDialOptions o);

class TunnelTransport;

// One transport for the "stream", "poll" and "auto" tunnels of many dials to one server.
class TunnelClient {
 public:
  // max_idle: the most kept-alive connections waiting at once (32 when not above 0). The client's
  // requests run on ex.
  static Result<std::shared_ptr<TunnelClient>> New(net::Executor ex, std::string_view server_address, bool tls,
                                                   std::string_view host_override, DialFunc dial, int max_idle,
                                                   clock::ClockPtr clock, component::ca::CertPoolPtr roots);
  explicit TunnelClient(std::shared_ptr<TunnelTransport> t) : t_(std::move(t)) {}

  // A tunnel in o.mode ("stream", "poll" or "auto"); the client's target, TLS flag and dial
  // operation stand for those of o.
  net::Task<Result<net::ConnPtr>> DialTunnel(const context::Context& ctx, TunnelDialOptions o);
  // Closes the kept-alive connections waiting and the prepared pool for good; the client stays
  // usable, without warm-up. Tunnels still open carry on.
  void CloseIdleConnections();
  // Kept-alive HTTP/1.1 connections waiting.
  size_t IdleConnections() const;

 private:
  std::shared_ptr<TunnelTransport> t_;
};

}  // namespace orvane::transport::sudoku::httpmask
