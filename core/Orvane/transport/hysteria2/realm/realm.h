// The realm client of Hysteria 2: a server behind NAT registers its public UDP addresses with a
// rendezvous service and answers connect attempts by punching toward the client; a client asks
// the service for a realm's addresses and punches toward them; then both run the ordinary QUIC
// connection over the punched sockets.
//
// Both sides learn their public addresses with STUN (stun.h) from the socket that will carry
// QUIC, and punch with the datagram of punch.h from it. On the server the socket is shared with
// the QUIC listener (SharedSocket routes STUN and punch datagrams to the realm side); on the
// client the rendezvous runs on the socket before QUIC takes it.
//
// Timing, all on the owner's clock: a STUN query is sent up to kStunTries times, kStunRetry
// apart; a registered server sends a heartbeat every kHeartbeatPeriod (the service keeps a
// session 60 s), reopens a lost event stream after kRetryDelay, and registers again after a
// heartbeat refused with 401 or 404 (a 400 ends the realm client: the service refuses what this
// client sends).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "transport/hysteria2/realm/api.h"
#include "transport/hysteria2/realm/punch.h"
#include "transport/hysteria2/realm/stun.h"

namespace orvane::transport::hysteria2::realm {

inline constexpr std::chrono::milliseconds kStunRetry{500};
inline constexpr int kStunTries = 4;
inline constexpr std::chrono::seconds kHeartbeatPeriod{20};
inline constexpr std::chrono::seconds kRetryDelay{1};
inline constexpr std::chrono::seconds kRegisterRetry{10};
inline constexpr size_t kMaxAddresses = 8;

// Resolves a STUN server's host name (null: only IP literals are accepted).
using ResolveFunc = std::function<Task<Result<std::vector<netip::Addr>>>(const context::Context&,
                                                                        const std::string& host)>;

struct Settings {
  ApiPtr api;
  std::vector<std::string> stun_servers;  // "host:port"; the port defaults to 3478
  ResolveFunc resolve;
  clock::ClockPtr clock;
};

// Checks what can be checked before any network use: a realm name, at least one STUN server,
// each of the form host[:port].
Status ValidateSettings(const Settings& s);

// A UDP socket under a QUIC listener that hands STUN and punch datagrams to a side handler
// instead of QUIC (from the reading task; the handler must not block). WriteRaw sends past any
// layer above (obfuscation).
class SharedSocket final : public net::BasicForwardingPacketConn<net::PacketConn> {
 public:
  using Side = std::function<void(std::span<const uint8_t>, const netip::AddrPort& from)>;
  explicit SharedSocket(net::PacketConnPtr raw) : BasicForwardingPacketConn(std::move(raw)) {}
  void SetSide(Side s);
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override;
  Task<Result<size_t>> WriteRaw(std::span<const uint8_t> b, const netip::AddrPort& to);

 private:
  std::mutex mu_;
  std::shared_ptr<const Side> side_;
};

// The rendezvous of a client on pc (a fresh socket nobody else reads): STUN, connect, punch.
// Gives the server address that answered the punch. Errors: the STUN failure, the service's
// refusal ("realm connect: invalid realm token (401 invalid_token)", "realm connect: realm not
// registered (404 realm_not_found)"), a failure to reach the service, or "realm: hole punching
// timed out after 10s (server addresses ...)". pc keeps no read deadline afterwards.
Task<Result<netip::AddrPort>> ClientRendezvous(const context::Context& ctx, const Settings& s,
                                               net::PacketConn& pc);

// The realm client of one server socket: registration, heartbeats, the event stream and the
// punches. Runs on the socket's executor until Close (which deregisters, best effort).
class ServerAgent : public std::enable_shared_from_this<ServerAgent> {
 public:
  static std::shared_ptr<ServerAgent> Start(Settings s, std::shared_ptr<SharedSocket> sock);
  ~ServerAgent();
  void Close();

  // For tests and diagnostics: whether a session is registered, and how many punch attempts
  // have been answered so far.
  bool Registered() const;
  size_t Punches() const;

 private:
  struct Attempt {
    PunchKey key{};
    std::vector<netip::AddrPort> client;
    clock::TimePoint until{};
    bool answered = false;
  };
  ServerAgent(Settings s, std::shared_ptr<SharedSocket> sock);
  static Task<void> Run(std::shared_ptr<ServerAgent> self);
  static Task<void> Heartbeats(std::shared_ptr<ServerAgent> self, context::Context ctx,
                               std::string session, std::shared_ptr<std::atomic<int>> verdict,
                               std::shared_ptr<EventStreamPtr> stream);
  static Task<void> PunchTask(std::shared_ptr<ServerAgent> self, PunchNonce nonce);
  Task<Result<std::vector<std::string>>> Discover(const context::Context& ctx);
  Task<void> HandlePunch(const context::Context& ctx, const std::string& session,
                         const std::string& data);
  void OnSide(std::span<const uint8_t> b, const netip::AddrPort& from);
  void SendRaw(std::vector<uint8_t> b, netip::AddrPort to);

  Settings s_;
  std::shared_ptr<SharedSocket> sock_;
  net::Executor ex_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::map<StunTxID, std::shared_ptr<async::Channel<netip::AddrPort>>> stun_;
  std::map<PunchNonce, Attempt> attempts_;
  std::string session_;
  std::shared_ptr<EventStreamPtr> stream_;  // the current event stream; it and *stream_ under mu_
  size_t punches_ = 0;
  bool closed_ = false;
};

}  // namespace orvane::transport::hysteria2::realm
