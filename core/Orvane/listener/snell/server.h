// The Snell server: Snell streams (versions 1 to 5 as configured) on every TCP address of its
// record, optionally behind the simple-obfs http or tls server wrapper and, before anything, one
// camouflage layer (ShadowTLS, restls or JLS) that a prober never gets past. It speaks the request
// layer itself: each connect request (command 1, or 5 to keep the stream for the next request)
// goes to the tunnel as a stream whose first answer byte carries the reply 0; a request whose
// target sent nothing is answered with the error reply 101 "Remote EOF". A UDP request (command 6,
// when allowed) turns the rest of the stream into a datagram session. Ping (command 0) is
// answered with 1.
//
// A stream whose header is bad (version byte, command, empty host, UDP refused) is closed without
// an answer.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/bridge/bridge.h"
#include "listener/config/server.h"
#include "listener/stream/stream.h"

namespace orvane::listener::snell {

using adapter::inbound::Additions;

// The record the server starts from; its JSON text is Config().
struct SnellServer {
  std::string listen;  // "host:port" entries joined by ","
  std::string psk;
  int64_t version = 0;
  bool udp = false;
  std::string obfs_mode;
  std::string obfs_host;
  config::ShadowTLSSettings shadow_tls;
  config::ResTLS res_tls;
  config::JLSSettings jls_config;
  std::string String() const;
};

// What every accepted stream is served with.
struct Settings {
  std::vector<uint8_t> psk;
  int64_t version = 4;
  bool udp = false;
  std::string obfs_mode;
  clock::ClockPtr clock;
};

class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections are tagged "DEFAULT-SNELL".
  static Result<std::shared_ptr<Listener>> New(const Env& env,
                                               const adapter::inbound::ListenConfig& lc,
                                               SnellServer cfg, constant::TunnelPtr tunnel,
                                               Additions additions);
  ~Listener() override;
  std::vector<net::NetAddrPtr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;
  SnellServer config_;
  std::vector<stream::ListenerPtr> listeners_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// How long a client has for the handshake of the camouflage layer (shadow-tls, res-tls or
// jls-config).
inline constexpr std::chrono::seconds kCamouflageHandshakeTimeout{10};
// How long a client has from the accept (or the end of the camouflage layer's handshake) to the
// end of its first request header; a later request on a reused connection has no such bound.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// Serves one accepted stream to its end and closes it. Exposed for the fuzz target and tests.
net::Task<void> HandleConn(net::ConnPtr conn, std::shared_ptr<const Settings> s,
                           bridge::ListenerHandlerPtr handler, Additions additions);

}  // namespace orvane::listener::snell
