// The ShadowTLS server: relays a client's TLS handshake to a real TLS server (the handshake
// server), decides from the version's evidence whether the peer is a genuine client, and either
// returns the data connection or hands the whole connection to the handshake server (fallback),
// so that a prober only ever talks to a real site.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/netip/hostport.h"
#include "common/netip/netip.h"
#include "transport/shadowtls/records.h"

namespace orvane::transport::shadowtls {

struct User {
  std::string name;
  std::string password;
};

using DialFunc = std::function<Task<Result<net::ConnPtr>>(
    const context::Context& ctx, const std::string& network, const std::string& address)>;
// Looks a host name up (the wildcard server-name check); unset: names are refused.
using ResolveFunc = std::function<Task<Result<std::vector<netip::Addr>>>(
    const context::Context& ctx, const std::string& host)>;

struct HandshakeConfig {
  std::string server;  // "host:port"
  DialFunc dial;
  bool valid() const { return !server.empty() && dial; }
  Task<Result<net::ConnPtr>> Dial(const context::Context& ctx) const;
};

// When the client's own server name is the handshake server (version 3).
enum class WildcardSNI : int { kOff = 0, kAuthed = 1, kAll = 2 };

struct ServerConfig {
  int64_t version = 0;
  std::string password;
  std::vector<User> users;
  HandshakeConfig handshake;
  std::optional<std::map<std::string, HandshakeConfig>> handshake_for_server_name;
  bool strict_mode = false;
  WildcardSNI wildcard_sni = WildcardSNI::kOff;
  clock::ClockPtr clock;
  ResolveFunc resolve;
};
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

Result<ServerConfigPtr> NewServerConfig(
    int64_t version, std::string password, std::vector<User> users, HandshakeConfig handshake,
    const std::optional<std::map<std::string, HandshakeConfig>>& handshake_for_server_name,
    bool strict_mode, int wildcard_sni, clock::ClockPtr clock, ResolveFunc resolve = nullptr);

// Runs the version's server side. The fallback outcome is "shadow-tls: connection relayed to
// fallback" (unless the relay itself failed), returned once the relayed session has ended. The
// caller closes conn after an error.
Task<Result<net::ConnPtr>> Server(const context::Context& ctx, net::ConnPtr conn,
                                  const ServerConfig* config);

// The user that a version 3 handshake authenticated, found down the connection's wrappers.
std::optional<std::string> UserFromConn(net::ConnPtr conn);

// Parts exposed for tests and the fuzz target.
Result<std::string> ExtractServerName(std::span<const uint8_t> record);
Result<const User*> VerifyClientHello(std::span<const uint8_t> record,
                                      const std::vector<User>& users);
// The handshake server for a version 3 client (wildcard names are checked and pinned to the
// address they resolved to).
Task<Result<HandshakeConfig>> SelectV3Handshake(const context::Context& ctx,
                                                const ServerConfig& cfg,
                                                const std::string& server_name, bool authed);

class AuthenticatedConn final : public net::ForwardingConn {
 public:
  AuthenticatedConn(net::ConnPtr c, std::string user)
      : ForwardingConn(std::move(c), net::BufferPath::kForward), user_(std::move(user)) {}
  const std::string& user() const { return user_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::string user_;
};

}  // namespace orvane::transport::shadowtls
