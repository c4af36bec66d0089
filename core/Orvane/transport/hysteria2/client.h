// The Hysteria 2 client: one QUIC connection at a time, authenticated by an HTTP/3 request, that
// carries proxied TCP streams (one QUIC stream each) and UDP sessions (QUIC datagrams). The
// first dial after the connection ended (or after Close) makes a new one.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "transport/http3/conn.h"
#include "transport/hysteria2/protocol.h"
#include "transport/quic/api/quic.h"

namespace orvane::transport::hysteria2 {

// "hysteria2: client closed": a dial after Close.
const Error& ErrClientClosed();

using net::Task;

struct Dialed {
  quic::ConnectionPtr conn;
  net::PacketConnPtr pc;  // closed with the connection; may be null
};

struct ClientConfig {
  // Opens one QUIC connection to the server (TLS and obfuscation are the dialer's).
  std::function<Task<Result<Dialed>>(const context::Context&)> dial;
  std::string auth;
  uint64_t send_bps = 0;  // 0: the connection keeps its own congestion control (bbr below)
  uint64_t recv_bps = 0;  // announced to the server; 0: unknown
  size_t udp_mtu = kDefaultUDPMTU;
  // Installs BBR on a connection that got no fixed send rate.
  std::function<void(quic::Connection&)> bbr;
};

// What the server answered at authentication.
struct AuthInfo {
  bool udp = false;
  CCRX server_rx;
  bool brutal = false;     // this side sends with Brutal
  uint64_t brutal_bps = 0;
};

class UDPSession;

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientConfig config) : cfg_(std::move(config)) {}
  ~Client();

  // A stream to address ("host:port"); the request goes out with the first write (or before the
  // first read), and the server's refusal shows at the first read.
  Task<Result<net::ConnPtr>> DialTCP(const context::Context& ctx, const std::string& address);
  // A UDP session; fails with "UDP disabled by server" when the server refused UDP.
  Task<Result<net::PacketConnPtr>> ListenUDP(const context::Context& ctx);
  // Ends the client for good: the current connection is dropped with cause as its reason and
  // later dials fail with "hysteria2: client closed".
  void Close(std::string_view cause);

  // The last authentication's answer (for tests and diagnostics).
  std::optional<AuthInfo> LastAuth() const;

 private:
  friend class UDPSession;
  struct State {
    quic::ConnectionPtr conn;
    net::PacketConnPtr pc;
    http3::ConnectionPtr h3;
    AuthInfo auth;
    std::mutex mu;
    std::map<uint32_t, std::shared_ptr<UDPSession>> sessions;
    bool dead = false;
  };
  using StatePtr = std::shared_ptr<State>;

  // One connection attempt, shared by every dial that arrives while it runs.
  struct Attempt {
    std::mutex mu;
    std::optional<Result<StatePtr>> result;
    std::vector<std::shared_ptr<async::Channel<int>>> waiters;
  };

  Task<Result<StatePtr>> Get(const context::Context& ctx);
  static Task<void> Establish(std::shared_ptr<Client> self, std::shared_ptr<Attempt> a,
                              context::Context ctx);
  static Task<Result<int>> Wait(std::shared_ptr<async::Channel<int>> ch);
  Task<Result<StatePtr>> Connect(const context::Context& ctx);
  static Task<void> ReceiveLoop(StatePtr st);
  static void Kill(const StatePtr& st, std::string_view reason);
  // The connection ended (its receive task saw it go) or was dropped.
  static bool Dead(const StatePtr& st);
  void Drop(const StatePtr& st);

  ClientConfig cfg_;
  mutable std::mutex mu_;
  StatePtr state_;
  std::shared_ptr<Attempt> attempt_;
  bool closed_ = false;  // guarded by mu_
  std::optional<AuthInfo> last_auth_;
  std::atomic<uint32_t> next_session_{1};
};

}  // namespace orvane::transport::hysteria2
