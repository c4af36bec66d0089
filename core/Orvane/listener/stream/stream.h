// The family of local stream listeners (SOCKS, HTTP, mixed): construction from an AuthServer
// record (socket, TLS with client-certificate modes) and the accept task with the LAN and
// skip-auth rules. The members differ only in their default inbound name and connection handler.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/net/conn.h"
#include "common/runtime/runtime.h"
#include "constant/tunnel.h"
#include "component/ca/ca.h"
#include "constant/path/path.h"
#include "listener/auth/auth.h"
#include "listener/config/server.h"
#include "listener/tun/tun.h"

namespace orvane::component::tls {
struct ServerConfig;
namespace client {
class ServerTLS;
}
}
namespace orvane::listener::reality {
struct Builder;
}
namespace orvane::transport::sudoku {
class ReplayProtector;
}

namespace orvane::listener {

// What every local listener takes from the engine: the workers its tasks run on, the inbound
// settings (LAN and skip-auth lists), the shared authenticator store of the fixed ports, the
// way TUN adapters are started (null: tun::New), the clock their deadlines are on (required), the
// path record that certificate files are resolved and checked against, and the trust pool the HTTP
// proxy checks https targets with (the HTTP and mixed listeners refuse to be built without it),
// and the one record of accepted
// sudoku hellos that every sudoku listener and its HTTP tunnel check against, so that a hello
// accepted by one listener is refused by every other and by the same one after a rebuild (null:
// each sudoku listener keeps its own).
struct Env {
  runtime::WorkerPool* workers = nullptr;
  adapter::inbound::SettingsPtr settings;
  auth::AuthStorePtr default_auth_store;
  tun::Factory tun_factory;
  clock::ClockPtr clock;
  constant::path::RecordPtr paths;
  component::ca::TrustStorePtr trust;
  std::shared_ptr<transport::sudoku::ReplayProtector> sudoku_replay;
};

// The construction record of the SOCKS, HTTP and mixed listeners.
struct AuthServer {
  bool enable = false;
  std::string listen;
  auth::AuthStorePtr auth_store;  // null: the default store of Env
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  config::RealitySettings reality;  // REALITY is on when its private key is set
  std::vector<std::string> alpn;    // offered by the TLS server, in preference order
};

// Which client certificates a TLS listener asks for and checks.
enum class ClientAuth { kNone, kRequest, kRequireAny, kVerifyIfGiven, kRequireAndVerify };
ClientAuth ParseClientAuth(std::string_view word);

}  // namespace orvane::listener

namespace orvane::listener::stream {

// Runs close on ex and returns once it ran, so that a socket is really closed (its port free
// again) when a listener's Close returns. Runs it at once on ex's own thread or when ex's loop
// no longer runs.
Status CloseOn(const net::Executor& ex, const std::function<Status()>& close);

using adapter::inbound::Additions;
using net::Task;

// A client of a local listener has this long from the accept to the end of its handshake: the
// SOCKS exchange up to the request, or the head of its first HTTP request (and the TLS handshake
// before either). The connection comes to the handler with this read deadline set; the handler
// lifts it once it has what it waits for, so a stranger who connects and sends nothing, or half a
// head, holds nothing for long.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// After a failed accept (out of descriptors, out of memory) the accept task pauses before it
// tries again, kAcceptRetryFirst at first and twice as long after each further failure up to
// kAcceptRetryMost; an accept that succeeds starts over. Retrying at once would spin on the
// failure, and a connection that waits in the kernel's queue fails every try alike.
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{5};
inline constexpr std::chrono::milliseconds kAcceptRetryMost{1000};

// Serves one accepted connection to its end, on the connection's worker. The connection's read
// deadline is the end of kHandshakeTimeout.
using Handler = std::function<Task<void>(net::ConnPtr conn, constant::TunnelPtr tunnel,
                                         auth::AuthStorePtr store, const Additions& additions)>;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Opens the socket and starts the accept task. Without additions the listener uses
  // {WithInName(default_in_name), WithSpecialRules("")} and counts as a default listener.
  static Result<std::shared_ptr<Listener>> New(const Env& env,
                                               const adapter::inbound::ListenConfig& lc,
                                               const AuthServer& cfg, constant::TunnelPtr tunnel,
                                               Additions additions,
                                               const std::string& default_in_name, Handler handler);
  ~Listener();

  // The configured address text.
  const std::string& RawAddress() const { return addr_; }
  // The bound address of the live socket, e.g. "127.0.0.1:7890".
  std::string Address() const;
  // The socket's descriptor (for checks that a listener kept its socket).
  int NativeHandle() const;
  Status Close();

 private:
  Listener() = default;
  // Accepts on sock; with own_worker the connections stay on sock's worker, else they are
  // handed to the workers in turn.
  Task<void> AcceptLoop(net::ListenerPtr sock, bool own_worker);

  Env env_;
  net::ListenerPtr listener_;
  // The other sockets of listener_'s reuse-port group, with their workers (one per worker).
  std::vector<std::pair<net::ListenerPtr, net::Executor>> siblings_;
  std::string addr_;
  constant::TunnelPtr tunnel_;
  // Shared with every connection's task, not copied per connection.
  std::shared_ptr<const Additions> additions_;
  bool is_default_ = false;
  auth::AuthStorePtr store_;
  std::shared_ptr<const component::tls::client::ServerTLS> tls_;
  std::shared_ptr<const reality::Builder> reality_;  // set: every connection runs its handshake
  // Shared with every connection's task (the handler's captures are not copied per connection).
  std::shared_ptr<const Handler> handler_;
  net::Executor ex_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// The TLS settings of an AuthServer record: null when no certificate is configured (the
// client-certificate settings are still loaded, so a bad one fails the construction). The ECH
// keys are loaded only with a certificate; a listener serves them through
// component::tls::client::ServerTLS.
Result<std::shared_ptr<const component::tls::ServerConfig>> BuildTLS(
    const AuthServer& cfg, const constant::path::RecordPtr& paths, const clock::ClockPtr& clock);

// The addresses of a comma-separated `listen` value, in order (a server opens one listener each).
std::vector<std::string> SplitListen(std::string_view listen);
// The TCP addresses the listeners are bound to.
std::vector<net::NetAddrPtr> AddrsOf(const std::vector<ListenerPtr>& listeners);
// Closes every listener; the last failure, if any.
Status CloseAll(const std::vector<ListenerPtr>& listeners);

// Opens one listener per address, each from cfg with that address, all serving with handler.
// On a failure closes the ones already opened and returns that failure.
Result<std::vector<ListenerPtr>> OpenAll(const Env& env, const adapter::inbound::ListenConfig& lc,
                                         AuthServer cfg, const std::vector<std::string>& addresses,
                                         const constant::TunnelPtr& tunnel,
                                         const Additions& additions,
                                         const std::string& default_in_name,
                                         const Handler& handler);

// A UDP socket at address on ex, with address reuse on; a failure to turn reuse on is logged
// ("Failed to Reuse UDP Address: <reason>"), not returned.
Result<net::PacketConnPtr> ListenReusedUDP(const adapter::inbound::ListenConfig& lc,
                                           const net::Executor& ex, const std::string& address);
// The local addresses of the packet sockets.
std::vector<net::NetAddrPtr> PacketAddrsOf(const std::vector<net::PacketConnPtr>& sockets);

// Closes servers[i] on the worker of sockets[i], the socket it serves, then every socket on its
// own worker; the last failure of a socket, if any.
template <class ServerPtr>
Status CloseServers(const std::vector<ServerPtr>& servers,
                    const std::vector<net::PacketConnPtr>& sockets) {
  for (size_t i = 0; i < servers.size(); ++i) {
    auto s = servers[i];
    (void)CloseOn(sockets[i]->GetExecutor(), [s] {
      s->Close();
      return Ok();
    });
  }
  Status last = Ok();
  for (const auto& pc : sockets) {
    if (auto st = CloseOn(pc->GetExecutor(), [pc] { return pc->Close(); }); !st) last = st;
  }
  return last;
}

// Serves a QUIC-style server on a reused UDP socket for every address of listen, each on the
// next worker: make(socket) gives the server (a Result of ServerPtr), whose Serve then runs there
// as a task named task. sockets[i] and servers[i] belong together, as CloseServers wants them.
// The first failure is returned; what was opened before it stays in the vectors for the caller
// to close.
template <class ServerPtr, class Make>
Status ServeEachUDP(const Env& env, const adapter::inbound::ListenConfig& lc,
                    const std::string& listen, std::vector<net::PacketConnPtr>& sockets,
                    std::vector<ServerPtr>& servers, Make&& make, const char* task) {
  for (const auto& addr : SplitListen(listen)) {
    auto ex = env.workers->Next();
    auto pc = ListenReusedUDP(lc, ex, addr);
    if (!pc) return Fail(pc.error());
    sockets.push_back(*pc);
    Result<ServerPtr> s = make(*pc);
    if (!s) return Fail(s.error());
    servers.push_back(*s);
    runtime::Spawn(ex, [s = *s]() -> net::Task<void> { (void)co_await s->Serve(); }, task);
  }
  return Ok();
}

// Refuses more than one security layer of a server, naming them in order: "security modes are
// mutually exclusive: <layer>, <layer>".
Status OneSecurityLayer(const std::vector<std::string>& layers);

// The record of a server's stream listeners that may speak TLS: no authenticator of their own,
// cfg's certificate pair when has_cert, and cfg's client-certificate mode and ECH key.
template <class Server>
AuthServer TLSAuthServer(const Server& cfg, bool has_cert) {
  return {.enable = true,
          .auth_store = auth::NilAuthStore(),
          .certificate = has_cert ? cfg.certificate : "",
          .private_key = has_cert ? cfg.private_key : "",
          .client_auth_type = cfg.client_auth_type,
          .client_auth_cert = cfg.client_auth_cert,
          .ech_key = cfg.ech_key};
}

}  // namespace orvane::listener::stream
