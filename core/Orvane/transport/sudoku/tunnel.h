// The binding of the HTTP tunnel to the sudoku protocol. On the client, DialHTTPMaskTunnel opens
// the tunnel in the configured mode with the early handshake (when an upgrade step is given, which
// is also the fallback when the server's answer carries no early hello), so the connection it
// returns is already handshaken. On the server, HTTPMaskTunnelServer sorts each accepted
// connection: a tunnel stream (handed on with a configuration that skips the legacy header and
// allows the slower tunnel 15 s for the handshake), a plain connection (handed on as it was, every
// byte the sniffing read replayed), or a request answered inside the tunnel server.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "transport/sudoku/early.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/obfs/httpmask/tunnel_client.h"
#include "transport/sudoku/obfs/httpmask/tunnel_server.h"
#include "transport/sudoku/protocol.h"

namespace orvane::transport::sudoku {

// "stream", "poll", "auto" or "ws" (trimmed, any letter case).
bool IsHTTPTunnelMode(std::string_view mode);

using TunnelUpgradeFunc = std::function<Task<Result<net::ConnPtr>>(net::ConnPtr)>;

Task<Result<net::ConnPtr>> DialHTTPMaskTunnel(const context::Context& ctx, std::string server_address,
                                              const ProtocolConfig* cfg, httpmask::DialFunc dial,
                                              TunnelUpgradeFunc upgrade, clock::ClockPtr clock,
                                              component::ca::CertPoolPtr roots);

class HTTPMaskTunnelServer {
 public:
  // replay: the protector the listener's plain handshakes use, so both paths share it.
  HTTPMaskTunnelServer(const ProtocolConfig& cfg, bool pass_through_on_reject, ReplayProtectorPtr replay,
                       clock::ClockPtr clock);

  struct Wrapped {
    net::ConnPtr conn;
    ProtocolConfig cfg;
    bool done = false;
    Error err;
  };
  Task<Wrapped> WrapConn(net::ConnPtr c) const;
  bool HasTunnel() const { return ts_ != nullptr; }

 private:
  ProtocolConfig cfg_;
  std::shared_ptr<httpmask::TunnelServer> ts_;
};

}  // namespace orvane::transport::sudoku
