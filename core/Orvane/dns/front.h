// The resolver front: the one place through which the rest of the engine reaches DNS.
//
// It holds what the configuration installs (the resolvers, the enhancer, the DNS service, the
// hosts table and a few switches) and offers the lookups every dialing part calls: hosts table
// first, then IP literals, then the installed resolver, else the system resolver. It also serves
// DNS on a stream or a single packet through the installed service (the TUN listener's hijack,
// the dns outbound), converts IP4P addresses for the dialer and keeps the DNS server addresses
// the system client must skip.
//
// Every slot is one reference (or flag) swapped whole; a reader takes a copy under a short lock,
// so it sees the old or the new value, never a mix inside one slot.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "component/dialer/resolver.h"
#include "component/hosts/hosts.h"
#include "component/trie/domain.h"
#include "dns/resolver.h"

namespace orvane::dns {

// One entry of the hosts table: addresses, or another name (an alias).
struct HostValue {
  bool IsDomain = false;
  std::vector<netip::Addr> IPs;  // IPv4-mapped addresses stored as IPv4
  std::string Domain;            // at least one dot, none at either end
  // One of the addresses, picked at random; "value type is error" for an alias.
  Result<netip::Addr> RandIP() const;
  friend bool operator==(const HostValue&, const HostValue&) = default;
};

// "value is empty", "invalid domain", or the parse error of the first value that is no address
// when several are given.
Result<HostValue> NewHostValue(const std::vector<std::string>& values);
Result<HostValue> NewHostValueByDomain(std::string_view domain);

// The configuration's hosts table: patterns of the domain trie mapped to entries.
class HostsTable {
 public:
  Status Insert(std::string_view pattern, HostValue v) {
    return trie_.Insert(pattern, std::move(v));
  }
  const component::trie::DomainTrie<HostValue>& Trie() const { return trie_; }

 private:
  component::trie::DomainTrie<HostValue> trie_;
};
using HostsTablePtr = std::shared_ptr<const HostsTable>;

// Aliases followed by one search at most; a longer chain is taken for a loop.
inline constexpr int kMaxHostsAliasChain = 16;

// What the enhancer tells the rest of the engine (the tunnel, the TUN listener, the external
// controller) about fake addresses and the names behind mapped addresses.
class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool FakeIPEnabled() const = 0;
  virtual std::optional<std::string> FindHostByIP(const netip::Addr& ip) const = 0;
  virtual Status FlushFakeIP() const = 0;
  virtual void InsertHostByIP(const netip::Addr& ip, const std::string& host) const = 0;
  virtual bool IsExistFakeIP(const netip::Addr& ip) const = 0;
  virtual bool IsFakeBroadcastIP(const netip::Addr& ip) const = 0;
  virtual bool IsFakeIP(const netip::Addr& ip) const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual void StoreFakePoolState() const = 0;
};
using EnhancerPtr = std::shared_ptr<const Enhancer>;

// Answers one DNS question through the configured chain (hosts, fake IP, mapping, resolver).
class Service {
 public:
  virtual ~Service() = default;
  virtual Task<Result<Msg>> ServeMsg(const context::Context& ctx, const Msg& request) const = 0;
  // The answer ServeMsg would give when it needs no waiting (local answers, fresh cache hits),
  // else nothing; servers use it to answer without starting a task.
  virtual std::optional<Result<Msg>> TryServeMsg(const context::Context& ctx,
                                                 const Msg& request) const {
    return std::nullopt;
  }
  // TryServeMsg for a UDP server: the reply's wire form when the service keeps one (`wire`,
  // exactly what packing the answer for UDP would give), else the answer TryServeMsg gives.
  struct UdpAnswer {
    Bytes wire;
    std::optional<Result<Msg>> msg;
  };
  virtual UdpAnswer TryServeUdp(const context::Context& ctx, const Msg& request) const {
    return {{}, TryServeMsg(ctx, request)};
  }
};
using ServicePtr = std::shared_ptr<const Service>;

const Error& ErrIPv6Disabled();   // "ipv6 disabled"
const Error& ErrValueEmpty();     // "value is empty"
const Error& ErrInvalidDomain();  // "invalid domain"
const Error& ErrValueType();      // "value type is error"

// DISABLE_SYSTEM_HOSTS: "1", "t", "T", "true", "TRUE", "True" are true.
bool ParseBoolEnv(const char* value);

// The SERVFAIL reply to a request: its id and flags, its first question, no records.
Msg ServFailReply(const Msg& request);
// Drops the records that do not fit in `size` bytes (answers first kept, then authority, then
// additional; the OPT record stays), sets the truncated flag when any was dropped.
void Truncate(Msg& m, size_t size);
// The UDP size a request allows: its OPT record's class, at least 512; 512 without OPT.
size_t RequestUdpSize(const Msg& request);

class ResolverFront final : public component::dialer::Resolver,
                            public std::enable_shared_from_this<ResolverFront> {
 public:
  struct Options {
    // Required: the system's hosts file. Whether it is read is up to the switches:
    // use-system-hosts (SetUseSystemHosts) and DISABLE_SYSTEM_HOSTS.
    std::shared_ptr<component::hosts::SystemHosts> system_hosts;
    // DISABLE_SYSTEM_HOSTS, read once at start.
    bool system_hosts_disabled = ParseBoolEnv(std::getenv("DISABLE_SYSTEM_HOSTS"));
  };
  // Throws std::invalid_argument without the system resolver or the system hosts file
  // ("resolver front: no system resolver given", "resolver front: no system hosts file given").
  ResolverFront(ResolverPtr system, Options o);

  // Slots the configuration apply step fills (none: DNS disabled).
  void Install(std::shared_ptr<const Resolvers> r);
  std::shared_ptr<const Resolvers> Installed() const;
  void SetEnhancer(EnhancerPtr e);
  EnhancerPtr GetEnhancer() const;
  void SetService(ServicePtr s);
  ServicePtr GetService() const;
  void SetHosts(HostsTablePtr h);
  HostsTablePtr GetHosts() const;
  void SetDisableIPv6(bool v) { ipv6_off_.store(v); }
  bool DisableIPv6() const { return ipv6_off_.load(); }
  void SetUseSystemHosts(bool v) { use_system_hosts_.store(v); }
  void SetIP4PConvert(bool v) { ip4p_.store(v); }

  const ResolverPtr& System() const { return system_; }
  // The main resolver when installed and usable, else the system resolver.
  ResolverPtr Default() const;
  // The proxy-server resolver when it has clients, else Default().
  ResolverPtr ProxyServer() const;
  // The direct resolver when it has clients, else Default().
  ResolverPtr Direct() const;

  // Hosts search: the alias walk over the table, then the system hosts file. An entry returned
  // with found false is an alias whose target has no entry.
  std::pair<std::optional<HostValue>, bool> SearchHosts(std::string_view domain,
                                                        bool want_domain) const;

  // Lookups; r may be null or unusable, then the system resolver answers names.
  Task<Result<std::vector<netip::Addr>>> LookupIPWithResolver(const context::Context& ctx,
                                                              const std::string& host,
                                                              ResolverPtr r);
  Task<Result<std::vector<netip::Addr>>> LookupIPv4WithResolver(const context::Context& ctx,
                                                                const std::string& host,
                                                                ResolverPtr r);
  Task<Result<std::vector<netip::Addr>>> LookupIPv6WithResolver(const context::Context& ctx,
                                                                const std::string& host,
                                                                ResolverPtr r);
  Task<Result<netip::Addr>> ResolveIPWithResolver(const context::Context& ctx,
                                                  const std::string& host, ResolverPtr r);
  Task<Result<netip::Addr>> ResolveIPPrefer6WithResolver(const context::Context& ctx,
                                                         const std::string& host, ResolverPtr r);

  // The installed enhancer's reverse lookup.
  std::optional<std::string> FindHostByIP(const netip::Addr& ip) const;
  // IP4P: an address in 2001::/32 carries an IPv4 address (bytes 12-15) and a port (10-11).
  netip::AddrPort LookupIP4P(const netip::AddrPort& ap) const;

  // The installed service's answer; "couldn't find ip" without one.
  Task<Result<Msg>> ServeMsg(const context::Context& ctx, const Msg& request) const;
  // One packed request in, one packed reply out (SERVFAIL when the chain fails). max_size > 0
  // truncates to the smaller of it and the request's UDP size. A request that does not parse
  // gets no reply (the unpack error).
  Task<Result<Bytes>> RelayDnsPacket(const context::Context& ctx, std::span<const uint8_t> request,
                                     size_t max_size) const;
  // DNS over a stream (2-byte length in front of each message) until the peer stops, a read
  // fails, a length exceeds 16 KiB or a read times out; the connection is closed on return.
  Task<Status> RelayDnsConn(const context::Context& ctx, net::ConnPtr conn,
                            clock::Duration read_timeout) const;

  void ClearCache() const;
  void ResetConnection() const;

  void AddSystemDnsBlacklist(const std::vector<std::string>& addrs);
  void RemoveSystemDnsBlacklist(const std::vector<std::string>& addrs);
  bool IsSystemDnsBlacklisted(const std::vector<std::string>& addrs) const;

  // component::dialer::Resolver: the front with the default resolver (Default()): rule matching
  // and the destinations the tunnel and the outbounds resolve.
  Task<Result<std::vector<netip::Addr>>> LookupIP(const context::Context& ctx,
                                                  const std::string& host,
                                                  component::dialer::Family family) override;
  // The front as a dialer resolver with ProxyServer() (proxy servers' names) or Direct() (the
  // destinations of direct connections), each chosen at the time of the lookup. They hold the
  // front weakly: the installed resolvers' dialers may hold them.
  component::dialer::ResolverPtr ProxyServerResolver();
  component::dialer::ResolverPtr DirectResolver();
  // The front as a dialer resolver that asks r (the upstream clients' own resolver).
  component::dialer::ResolverPtr ForResolver(ResolverPtr r);

 private:
  ResolverPtr system_;
  Options opts_;
  mutable std::mutex mu_;
  std::shared_ptr<const Resolvers> installed_;
  EnhancerPtr enhancer_;
  ServicePtr service_;
  HostsTablePtr hosts_;
  std::atomic<bool> ipv6_off_{false};
  std::atomic<bool> use_system_hosts_{false};
  std::atomic<bool> ip4p_{false};
  mutable std::mutex blacklist_mu_;
  std::set<std::string, std::less<>> blacklist_;
};
using ResolverFrontPtr = std::shared_ptr<ResolverFront>;

}  // namespace orvane::dns
