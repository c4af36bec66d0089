// The resolver: answers DNS questions and turns host names into addresses. It decides which
// upstream clients are asked (policies, main and fallback lists, fallback filters), caches
// answers, shares one exchange among concurrent identical questions and retries failures in the
// background, a bounded number of times.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/singleflight/singleflight.h"
#include "component/dialer/resolver.h"
#include "component/trie/domain.h"
#include "constant/rule.h"
#include "dns/cache.h"
#include "dns/client.h"

namespace orvane::dns {

// One nameserver-policy entry: a domain pattern of the trie, or a matcher (geosite, rule set).
struct Policy {
  std::string Domain;
  std::shared_ptr<const constant::DomainMatcher> Matcher;
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  std::vector<dns::NameServer> DefaultNameserver;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;  // milliseconds
  std::vector<std::shared_ptr<const constant::IpMatcher>> FallbackIPFilter;
  std::vector<std::shared_ptr<const constant::DomainMatcher>> FallbackDomainFilter;
  bool FallbackLazyQuery = false;
  std::vector<Policy> NameServerPolicy;
  std::vector<Policy> ProxyServerPolicy;
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
};

// What a resolver is built with besides its configuration.
struct ResolverEnv {
  ClientEnvPtr clients;
  clock::ClockPtr clock;    // the IPv6 wait of LookupIP (required)
  NowFunc now = SystemNow;  // the caches' wall time
};

class DnsPolicy {
 public:
  virtual ~DnsPolicy() = default;
  virtual std::vector<ClientPtr> Match(std::string_view domain) const = 0;
};
using DnsPolicyPtr = std::shared_ptr<const DnsPolicy>;

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  struct Parts {
    bool ipv6 = false;
    std::chrono::milliseconds ipv6_timeout{0};
    std::vector<ClientPtr> main;
    std::vector<ClientPtr> fallback;
    std::vector<std::shared_ptr<const constant::DomainMatcher>> fallback_domain_filters;
    std::vector<std::shared_ptr<const constant::IpMatcher>> fallback_ip_filters;
    bool fallback_lazy_query = false;
    MsgCachePtr cache;
    std::vector<DnsPolicyPtr> policy;
    ResolverPtr default_resolver;
    clock::ClockPtr clock;
  };
  explicit Resolver(Parts p);

  void ClearCache();
  Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& m);
  // The answer ExchangeContext would give at once from the cache (a fresh hit, not a stale one,
  // which needs a background refresh) in two halves, for a server that keeps its own wire form
  // of stored answers: the fresh stored answer of the question (one cache read, nothing when
  // absent or stale), then the private copy to send for it (TTLs counted down, the request's id,
  // the cache-hit log line).
  struct FreshHit {
    // The cache's own link to the stored answer, valid until this thread's next cache read.
    const std::shared_ptr<const Msg>* stored = nullptr;
    WallTime expires{};
    uint32_t remaining = 0;  // whole seconds left, what the TTLs count down to
  };
  std::optional<FreshHit> FreshFromCache(const Question& q);
  Msg ServeHit(const FreshHit& hit, const Msg& m) const;
  // True when the resolver has at least one main client (it is usable).
  bool Invalid() const { return !p_.main.empty(); }
  Task<Result<std::vector<netip::Addr>>> LookupIP(const context::Context& ctx,
                                                  const std::string& host);
  Task<Result<std::vector<netip::Addr>>> LookupIPv4(const context::Context& ctx,
                                                    const std::string& host);
  Task<Result<std::vector<netip::Addr>>> LookupIPv6(const context::Context& ctx,
                                                    const std::string& host);
  Task<Result<std::vector<uint8_t>>> ResolveECH(const context::Context& ctx,
                                                const std::string& host);
  void ResetConnection();

  const Parts& GetParts() const { return p_; }
  // How many background retries of failed flights were started (the bound is per key).
  uint64_t Retries() const { return retries_.load(); }

 private:
  struct Flight;
  Task<Result<Msg>> ExchangeWithoutCache(const context::Context& ctx, const Msg& m);
  Task<Result<Msg>> IpExchange(const context::Context& ctx, const Msg& m);
  std::vector<ClientPtr> MatchPolicy(const Msg& m) const;
  bool ShouldOnlyQueryFallback(const Msg& m) const;
  Task<Result<std::vector<netip::Addr>>> LookupIPType(const context::Context& ctx,
                                                      const std::string& host, uint16_t type);
  singleflight::Group<Msg>::AsyncFn FlightFn(std::shared_ptr<Flight> flight);
  void StartRetry(const boost::asio::any_io_executor& ex, const std::string& key,
                  std::shared_ptr<Flight> flight);
  void StartRefresh(const boost::asio::any_io_executor& ex, const Msg& m);

  Parts p_;
  singleflight::Group<Msg> group_;
  std::mutex retry_mu_;
  std::set<std::string> retrying_;
  std::map<std::string, int> failed_retries_;  // background retries in a row that failed, by key
  std::atomic<uint64_t> retries_{0};
};

// The resolvers of one DNS configuration.
struct Resolvers {
  ResolverPtr Main;
  ResolverPtr ProxyResolver;   // null when not configured
  ResolverPtr DirectResolver;  // null when not configured
  void ClearCache();
  void ResetConnection();
};

Resolvers NewResolver(const Config& c, const ResolverEnv& env);

// "should have one question at least", "couldn't find ip", "no ECH config found in DNS records"
const Error& ErrNoQuestion();
const Error& ErrCouldNotFindIP();
const Error& ErrNoECH();

// The process-wide system resolver: one system client whose fallback servers are `fallback`
// (host:port texts), asked only when the system lists no usable server.
ResolverPtr NewSystemResolver(const ResolverEnv& env, const std::vector<std::string>& fallback);

// Adapts one resolver to the dialer's interface (the upstream clients' host-name lookups).
component::dialer::ResolverPtr AsDialerResolver(ResolverPtr r);

}  // namespace orvane::dns
