// The Hysteria 2 realm rendezvous server: a small HTTP/1.1 API (HTTPS with a certificate) under
// /v1/ where Hysteria 2 servers behind NAT register a realm name with their public UDP addresses,
// keep it alive with heartbeats and listen to an event stream, and where clients ask to reach a
// realm: the client's addresses go to the registered server as a "punch" event, the server's
// fresh addresses (or, after 10 s, the registered ones) go back to the client. No proxy traffic
// passes; the tunnel is never used.
//
// All state is in memory and bounded: MaxRealms sessions, MaxRealmsPerIP per client address, 8
// addresses per list, 16 queued events and 16 waiting connect attempts per session, 4096-byte
// request bodies. Sessions live 60 s from their registration or last heartbeat; a reaper on the
// engine's clock removes the expired ones every second.
//
// Tokens: the realm token is compared in constant time; session tokens (16 random bytes) are kept
// only as their SHA-256 digests, so that looking one up reveals nothing of the stored ones.
// A heartbeat acknowledgement is queued only while an event stream is open and only when none is
// waiting already, so acknowledgements nobody reads cannot crowd out punch events. A session has
// one current event stream: a newer stream replaces the older one, which ends, so that no punch
// goes to a stream its server no longer reads.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/inbound/inbound.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "constant/tunnel.h"
#include "hub/route/server.h"
#include "listener/stream/stream.h"

namespace re2 {
class RE2;
}

namespace orvane::listener::realm {

using adapter::inbound::Additions;
using net::Task;

inline constexpr std::chrono::seconds kSessionTTL{60};
inline constexpr std::chrono::seconds kConnectWait{10};
inline constexpr std::chrono::seconds kReapPeriod{1};
inline constexpr std::chrono::seconds kEventWriteTimeout{10};
inline constexpr size_t kMaxBody = 4096;
inline constexpr size_t kMaxAddresses = 8;
inline constexpr size_t kEventQueue = 16;
inline constexpr size_t kMaxPending = 16;
inline constexpr const char* kDefaultNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";

// The settings record the server takes; its text form is its JSON text.
struct Hysteria2RealmServer {
  bool enable = false;
  std::string listen;  // TCP addresses separated by ","
  std::string token;   // empty: nobody may register or connect
  int64_t max_realms = 0;         // <= 0: no limit
  int64_t max_realms_per_ip = 0;  // <= 0: no limit
  std::string trusted_proxy_header;
  std::string realm_name_pattern;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  std::vector<std::string> alpn;  // carried, not offered: the API speaks HTTP/1.1
  std::string String() const;
};

struct Session;

// The realm state and its HTTP API, without sockets: the listener serves it on its TCP
// listeners; tests and the fuzz target serve it on pipes.
class Service final : public hub::route::Handler,
                      public std::enable_shared_from_this<Service> {
 public:
  // Fails with "invalid realm name pattern %q: %v" when the pattern does not compile.
  static Result<std::shared_ptr<Service>> New(const Hysteria2RealmServer& cfg,
                                              clock::ClockPtr clock);
  ~Service() override;

  size_t BodyLimit(const hub::route::Request&) const override { return kMaxBody; }
  Task<void> TooLarge(hub::route::Request& req, hub::route::Response& res) override;
  Task<void> Serve(hub::route::Request& req, hub::route::Response& res) override;

  // Removes the sessions whose time has passed; the number removed.
  size_t Reap();
  // Removes every session (their event streams and waiting connects end).
  void Shutdown();
  size_t Sessions() const;
  const clock::ClockPtr& Clock() const { return clock_; }

 private:
  Service() = default;
  using SessionPtr = std::shared_ptr<Session>;
  struct Call;
  Task<void> Answer(hub::route::Request& req, hub::route::Response& res, bool body_over);

  Task<void> Register(Call& c);
  Task<void> Deregister(Call& c);
  Task<void> Heartbeat(Call& c);
  Task<void> Events(Call& c);
  Task<void> Connect(Call& c);
  Task<void> ConnectResponse(Call& c, const std::string& nonce);

  bool RealmTokenOK(std::string_view bearer) const;
  // The live session of the bearer token for realm, or null.
  SessionPtr Lookup(std::string_view bearer, const std::string& realm);
  // Under mu_.
  void RemoveLocked(const SessionPtr& s);
  std::string ClientIP(const hub::route::Request& req, const hub::route::Response& res) const;

  clock::ClockPtr clock_;
  std::unique_ptr<re2::RE2> pattern_;
  std::string token_digest_;  // SHA-256 of the realm token; empty when there is none
  int64_t max_realms_ = 0, max_realms_per_ip_ = 0;
  std::string proxy_header_;

  mutable std::mutex mu_;
  std::map<std::string, SessionPtr> realms_;
  std::map<std::string, SessionPtr> sessions_;  // by SHA-256 of the session token
  std::map<std::string, int64_t> ip_counts_;
};
using ServicePtr = std::shared_ptr<Service>;

class Listener final : public constant::MultiAddrListener {
 public:
  // The tunnel and the additions are accepted like every server inbound's and not used.
  static Result<std::shared_ptr<Listener>> New(const Env& env,
                                               const adapter::inbound::ListenConfig& lc,
                                               const Hysteria2RealmServer& cfg,
                                               constant::TunnelPtr tunnel, Additions additions);
  ~Listener() override;
  std::vector<net::NetAddrPtr> AddrList() const override;
  // Closes the TCP listeners, the connections they serve and the reaper; every session ends.
  Status Close() override;
  std::string Config() const override { return config_.String(); }
  const ServicePtr& Api() const { return service_; }

 private:
  Listener() = default;
  Hysteria2RealmServer config_;
  ServicePtr service_;
  std::shared_ptr<hub::route::Server> http_;
  std::vector<stream::ListenerPtr> listeners_;
  context::CancelFunc stop_reaper_;
  std::atomic<bool> closed_{false};
};
using ListenerPtr = std::shared_ptr<Listener>;

// The checks of request fields, exposed for tests and the fuzz target. Each gives the error text
// of the API, or "" when the value is fine.
std::string ValidateAddresses(const std::vector<std::string>& addresses);
std::string ValidateHexField(std::string_view name, std::string_view value, size_t length);

}  // namespace orvane::listener::realm
