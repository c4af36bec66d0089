// The engine's own DNS service: the enhancer (fake-IP pools, the fake-ip filter and the map of
// real addresses back to the names they were resolved for), the handler chain that answers one
// question (hosts table, fake IPs, the mapping, the resolver), and the DNS server that serves the
// chain on the dns section's listen address over UDP and TCP.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/lru/lru.h"
#include "common/utils/uuid.h"
#include "component/fakeip/pool.h"
#include "constant/kinds.h"
#include "dns/front.h"
#include "dns/resolver.h"

namespace orvane::dns::server {

using constant::DNSMode;

struct EnhancerOptions {
  bool ipv6 = false;  // the dns section's ipv6 and-ed with the general switch
  DNSMode mode = DNSMode::kNormal;
  component::fakeip::PoolPtr pool;   // fake-ip mode only
  component::fakeip::PoolPtr pool6;  // kept only with ipv6
  std::shared_ptr<const component::fakeip::Skipper> skipper;
  int64_t fake_ip_ttl = 1;  // seconds; 0 or less gives 1
  bool use_hosts = false;
};

class ResolverEnhancer final : public Enhancer {
 public:
  explicit ResolverEnhancer(const EnhancerOptions& o);

  bool FakeIPEnabled() const override { return mode_ == DNSMode::kFakeIP; }
  std::optional<std::string> FindHostByIP(const netip::Addr& ip) const override;
  Status FlushFakeIP() const override;
  void InsertHostByIP(const netip::Addr& ip, const std::string& host) const override;
  bool IsExistFakeIP(const netip::Addr& ip) const override;
  bool IsFakeBroadcastIP(const netip::Addr& ip) const override;
  bool IsFakeIP(const netip::Addr& ip) const override;
  bool MappingEnabled() const override {
    return mode_ == DNSMode::kFakeIP || mode_ == DNSMode::kMapping;
  }
  void StoreFakePoolState() const override;
  // Carries the previous enhancer's mapping and fake-IP pool contents into this one.
  void PatchFrom(const ResolverEnhancer& previous);

  bool IPv6() const { return ipv6_; }
  DNSMode Mode() const { return mode_; }
  bool UseHosts() const { return use_hosts_; }
  uint32_t FakeIPTTL() const { return fake_ip_ttl_; }
  const component::fakeip::PoolPtr& Pool() const { return pool_; }
  const component::fakeip::PoolPtr& Pool6() const { return pool6_; }
  const std::shared_ptr<const component::fakeip::Skipper>& Skipper() const { return skipper_; }

 private:
  using Mapping = lru::LruCache<netip::Addr, std::string>;
  bool ipv6_;
  DNSMode mode_;
  bool use_hosts_;
  component::fakeip::PoolPtr pool_, pool6_;
  std::shared_ptr<const component::fakeip::Skipper> skipper_;
  uint32_t fake_ip_ttl_ = 1;
  std::unique_ptr<Mapping> mapping_;  // absent in normal mode
};
using ResolverEnhancerPtr = std::shared_ptr<ResolverEnhancer>;

// What one served message carries through the chain.
struct DnsContext {
  context::Context ctx;
  utils::UUID id;  // a random version-4 UUID per message (its text only when a line shows it)
  std::string tp;  // which step answered: "raw", "fakeip", "host"
};

// The composed chain: hosts (with use-hosts), fake IP (fake-ip mode), mapping (any mode but
// normal), then the resolver.
class Handler {
 public:
  Handler(ResolverPtr resolver, std::shared_ptr<const ResolverEnhancer> enhancer,
          std::shared_ptr<const ResolverFront> front);
  Task<Result<Msg>> Handle(DnsContext& ctx, const Msg& request) const;
  // The same chain run without waiting: an answer when no step had to wait (the resolver step
  // only from a fresh cache hit), else nothing. Every step is safe to run again afterwards
  // through Handle (the same name gets the same fake address, mappings are stored again).
  std::optional<Result<Msg>> TryHandle(DnsContext& ctx, const Msg& request) const;
  // Whether the chain is the resolver step alone (no hosts, fake IP or mapping step).
  bool ResolverOnly() const { return steps_.size() == 1; }
  // The resolver step of TryHandle on its own, for a ResolverOnly chain: the fresh stored
  // answer, nothing when the step must wait. The step's answers other than cache hits (the
  // empty AAAA with IPv6 off) are left to TryHandle: `handled` is false for them.
  std::optional<Resolver::FreshHit> TryFreshHit(const Msg& request, bool* handled) const;
  // The answer TryHandle gives for that hit, before the service adds its OPT record.
  Msg ServeHit(const Resolver::FreshHit& hit, const Msg& request) const;

 private:
  enum class Step { kHosts, kFakeIP, kMapping, kResolver };
  Task<Result<Msg>> Run(size_t at, DnsContext& ctx, const Msg& r) const;
  Task<Result<Msg>> Hosts(size_t at, DnsContext& ctx, const Msg& r) const;
  Task<Result<Msg>> FakeIP(size_t at, DnsContext& ctx, const Msg& r) const;
  Task<Result<Msg>> Mapping(size_t at, DnsContext& ctx, const Msg& r) const;
  Task<Result<Msg>> Resolve(DnsContext& ctx, const Msg& r) const;
  std::optional<Result<Msg>> TryRun(size_t at, DnsContext& ctx, const Msg& r) const;
  // The steps' own work, shared by both runs.
  std::optional<Msg> HostsLocal(DnsContext& ctx, const Msg& r, std::optional<Msg>* alias) const;
  enum class FakeDecision { kNext, kEmpty, kAnswer };
  FakeDecision FakeLocal(DnsContext& ctx, const Msg& r, Msg* out) const;
  void RecordMapping(const Msg& r, const Msg& answer) const;
  void FinishResolved(const Msg& r, Msg& answer) const;
  void FinishAlias(const Msg& r, const std::string& domain, Msg& answer) const;

  ResolverPtr resolver_;
  std::shared_ptr<const ResolverEnhancer> enhancer_;
  std::shared_ptr<const ResolverFront> front_;
  std::vector<Step> steps_;
};

// "at least one question is required"
const Error& ErrNoQuestion();

class ChainService final : public Service {
 public:
  explicit ChainService(std::shared_ptr<const Handler> h) : h_(std::move(h)) {}
  Task<Result<Msg>> ServeMsg(const context::Context& ctx, const Msg& request) const override;
  std::optional<Result<Msg>> TryServeMsg(const context::Context& ctx,
                                         const Msg& request) const override;
  // Fresh cache hits of a chain that is only the resolver come from a per-thread wire form of
  // the stored answer, packed once and patched per query (id, TTLs).
  UdpAnswer TryServeUdp(const context::Context& ctx, const Msg& request) const override;

 private:
  std::shared_ptr<const Handler> h_;
};

// The server on the dns section's listen address.
class Server {
 public:
  struct Options {
    // Loops that serve: one UDP socket per loop (port shared through SO_REUSEPORT); TCP
    // connections on the first.
    std::vector<boost::asio::any_io_executor> executors;
    // Queries answered at once over UDP, all sockets together; more are dropped unanswered, so
    // a flood towards a dead upstream holds at most this many waiting tasks.
    size_t max_inflight = 1024;
    // Open TCP connections; more are closed at once.
    size_t max_tcp_conns = 256;
    // A TCP connection with no complete query for this long is closed.
    std::chrono::seconds tcp_idle = std::chrono::seconds(10);
    clock::ClockPtr clock;  // the idle limit's (required)
  };
  explicit Server(Options o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves `service` on `address` ("host:port"). The same address with a service only swaps the
  // service; anything else stops the running sockets first. An empty address or no service
  // leaves the server stopped.
  void ReCreateServer(const std::string& address, ServicePtr service);
  const std::string& Address() const { return address_; }
  // Bound addresses once listening (for tests and logs).
  std::optional<netip::AddrPort> UDPAddr() const;
  std::optional<netip::AddrPort> TCPAddr() const;
  // Queries dropped because max_inflight was reached; the most ever in flight at once.
  uint64_t Dropped() const;
  uint64_t PeakInflight() const;

 private:
  struct Running;
  void Stop();
  Options opts_;
  std::string address_;
  std::shared_ptr<Running> running_;
};

}  // namespace orvane::dns::server
