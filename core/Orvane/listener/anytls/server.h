// The AnyTLS server: AnyTLS sessions on every TCP address of its record, behind certificate TLS
// (or plain TCP when the record allows it). Each connection starts with the authentication block
// (the SHA-256 of a user's password, a 16-bit padding length and that much padding), then carries
// one session; each stream names its target as a SOCKS address and is handed to the tunnel through
// the server-handler bridge, tagged with the user.
//
// A connection with an unknown digest, or one that does not send the whole block within the
// handshake deadline, is closed without an answer. The block may arrive in any number of reads.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "constant/tunnel.h"
#include "listener/bridge/bridge.h"
#include "listener/config/server.h"
#include "listener/stream/stream.h"
#include "transport/anytls/padding.h"

namespace orvane::listener::anytls {

using adapter::inbound::Additions;

inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// The settings record the server takes; its text form is its JSON text.
struct AnyTLSServer {
  bool enable = false;
  std::string listen;
  std::map<std::string, std::string> users;  // user name -> password
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  config::ShadowTLSSettings shadow_tls;
  config::ResTLS res_tls;
  config::JLSSettings jls_config;
  bool allow_insecure = false;
  std::string padding_scheme;
  std::string String() const;
};

// What one accepted connection is checked against and served with.
struct Keys {
  std::map<std::string, std::string, std::less<>> users;  // raw SHA-256 digest -> user name
  transport::anytls::PaddingHolderPtr padding;
};

class Listener final : public constant::MultiAddrListener {
 public:
  // Without additions the connections are tagged "DEFAULT-ANYTLS".
  static Result<std::shared_ptr<Listener>> New(const Env& env,
                                               const adapter::inbound::ListenConfig& lc,
                                               const AnyTLSServer& cfg, constant::TunnelPtr tunnel,
                                               Additions additions);
  ~Listener() override;
  std::vector<net::NetAddrPtr> AddrList() const override;
  Status Close() override;
  std::string Config() const override { return config_.String(); }

 private:
  Listener() = default;
  AnyTLSServer config_;
  std::vector<stream::ListenerPtr> listeners_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// Serves one accepted connection to its end and closes it. Exposed for tests and the fuzz target.
net::Task<void> HandleConn(net::ConnPtr conn, std::shared_ptr<const Keys> keys,
                           bridge::ListenerHandlerPtr handler, Additions additions,
                           clock::ClockPtr clock,
                           std::chrono::milliseconds handshake_timeout = kHandshakeTimeout);

// The settings New refuses before it opens anything (client-auth without a certificate, more
// than one security layer, a padding scheme that does not parse, no layer without
// allow-insecure), with the same reasons.
Status CheckServer(const AnyTLSServer& cfg);

}  // namespace orvane::listener::anytls
