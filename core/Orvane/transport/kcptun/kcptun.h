// The two ends of the kcptun tunnel.
//
// Client: keeps `conn` KCP sessions to one server, each with a multiplexer on top, and opens one
// stream per connection on them in round-robin order. A slot gets a new session when it has none,
// when its session ended, or when the session is older than `autoexpire` seconds; an expired
// session lives on for its streams until it ends or, `scavengettl` seconds after it expired, a
// scavenger (checking every 5 s) closes it. Sessions are made one at a time under the client's
// lock; streams are opened outside it. A session belongs to the executor of the call that made
// it; a caller on another executor gets its stream behind a wrapper that runs on that executor.
//
// Server: accepts KCP sessions on a packet connection and hands every multiplexed stream of
// every session to a handler, each in a task of its own. A stranger can replay a genuine first
// flight from any number of ports, and each replay is served as a session of its own, so the
// server bounds what strangers can hold: a session is fresh until its peer has acknowledged
// something the server sent or sent new data past what it had when accepted; at most
// `max_fresh` fresh sessions live (a new one pushes out the oldest fresh one), a fresh session
// is closed `fresh_deadline` after it was accepted, and at most `max_sessions` live in all (a new
// one pushes out the oldest fresh one, or when none is fresh the one whose peer sent nothing for
// the longest). A flood of first flights thus never pushes out a session in use.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/async/async.h"
#include "common/context/context.h"
#include "transport/kcptun/config.h"

namespace orvane::transport::kcptun {

using net::Task;

// Opens the packet connection of a new session and names the server's address.
using DialFn = std::function<Task<Result<std::pair<net::PacketConnPtr, net::NetAddrPtr>>>(
    const context::Context&)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Copies the settings and fills their defaults; dials nothing.
  static std::shared_ptr<Client> New(Config c, clock::ClockPtr clock);
  ~Client();

  // A new stream on the next slot's session (made first when the slot needs one).
  Task<Result<net::ConnPtr>> OpenStream(const context::Context& ctx, const DialFn& dial);
  // Ends the scavenger; closes no session.
  Status Close();

  const Config& Settings() const { return config_; }
  // How many sessions were made so far (each successful dial counts).
  uint64_t SessionsMade() const { return made_.load(); }

 private:
  struct Slot {
    mux::SessionPtr session;
    clock::TimePoint expiry{};
  };
  struct Retired {
    mux::SessionPtr session;
    clock::TimePoint deadline;
  };
  Client(Config c, clock::ClockPtr clock);
  Task<Result<mux::SessionPtr>> MakeSession(const context::Context& ctx, const DialFn& dial);
  Task<void> Scavenge();
  void ScavengeOnce();

  Config config_;
  clock::ClockPtr clock_;
  kcp::Options kcp_opts_;
  Status supported_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::once_flag once_;
  std::vector<Slot> muxes_;
  uint16_t numconn_ = 0;
  uint16_t rr_ = 0;
  async::Mutex conn_mu_;
  std::mutex scav_mu_;
  std::vector<Retired> retired_;
  std::atomic<uint64_t> made_{0};
};

// What strangers can make a server hold (see Server).
struct ServerLimits {
  size_t max_sessions = 4096;
  size_t max_fresh = 512;
  clock::Duration fresh_deadline = std::chrono::seconds(15);
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  using Handler = std::function<Task<void>(net::ConnPtr)>;
  using Limits = ServerLimits;
  static std::shared_ptr<Server> New(Config c, clock::ClockPtr clock, Limits limits = {});
  // Whether this build carries out the settings (Serve fails with the same error otherwise).
  const Status& Supported() const { return supported_; }

  // Runs until accepting sessions fails, and returns that error. The packet connection stays the
  // caller's.
  Task<Status> Serve(net::PacketConnPtr conn, const Handler& handler);

  // The live sessions' peers, oldest accepted first (on the packet connection's executor).
  std::vector<std::string> Peers() const;

 private:
  struct Live {
    kcp::SessionPtr session;
    clock::TimePoint accepted{};
    clock::TimePoint active{};  // last time the peer's data or acknowledgements moved
    uint32_t rcv_nxt = 0;
    bool fresh = true;
  };
  Server(Config c, clock::ClockPtr clock, Limits limits);
  Task<void> RunSession(kcp::SessionPtr s, std::shared_ptr<const Handler> handler);
  // Drops ended sessions and brings every live one's activity up to date.
  void Refresh();
  // Closes fresh sessions past their deadline.
  void Sweep();
  static Task<void> SweepLoop(std::weak_ptr<Server> weak, clock::ClockPtr clk,
                              context::Context ctx, context::CancelFunc cancel);
  // Makes room for one more session.
  void Admit(const kcp::SessionPtr& s);

  Config config_;
  clock::ClockPtr clock_;
  kcp::Options kcp_opts_;
  Status supported_;
  Limits limits_;
  std::list<Live> live_;
};

}  // namespace orvane::transport::kcptun
