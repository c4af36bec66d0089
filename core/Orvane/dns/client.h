// Upstream DNS clients: the contract every transport honours, the record of one configured
// upstream, the factory that turns records into clients, the two parameter wrappers (record-type
// blocking and client subnet), the fixed-rcode client, the plain UDP/TCP client and the
// concurrent exchange over a client list that the resolver and the system client share.
//
// Clients reach their upstreams through a dialer made for them by the `ClientEnv` they are built
// with (directly through the engine's dialer, or through an outbound), so nothing here reads a
// global.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/dialer.h"
#include "common/netip/netip.h"
#include "common/clock/clock.h"
#include "component/ca/ca.h"
#include "dns/msg/msg.h"

namespace orvane::dns {

template <class T>
using Task = boost::asio::awaitable<T>;

// One process-wide span that bounds every upstream batch, flight and background refresh.
inline constexpr std::chrono::seconds kDnsTimeout{5};

class Client;
using ClientPtr = std::shared_ptr<Client>;

// dnsClient: one query over one transport.
class Client {
 public:
  virtual ~Client() = default;
  // Names the upstream in log lines and error texts.
  virtual std::string Address() const = 0;
  // Sends one query; never changes `m`.
  virtual Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& m) = 0;
  // Drops reusable connections.
  virtual void ResetConnection() {}
  // The wrapped client of a wrapper, else null.
  virtual ClientPtr Unwrap() const { return nullptr; }
  // Whether this is a bare fixed-rcode client (the batch answers from it at once).
  virtual bool IsRcode() const { return false; }
};

// The record of one configured upstream.
struct NameServer {
  std::string Net;
  std::string Addr;
  std::shared_ptr<const void> ProxyAdapter;  // the outbound to dial through, or null
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;
};
bool Equal(const NameServer& a, const NameServer& b);
// Equal but for the parameters that only the wrappers read.
bool TransportEqual(const NameServer& a, const NameServer& b);

// A boolean parameter is true only for the exact text "true".
bool ParamTrue(const std::map<std::string, std::string>& params, const std::string& key);

class Resolver;
using ResolverPtr = std::shared_ptr<Resolver>;

// Counts replies refused as malformed or oversized (never cached, never handed on).
struct ClientStats {
  std::atomic<uint64_t> bad_replies{0};
};

class TailscaleRegistry;
class SystemServers;

// What clients are built with. `dialer` makes the dialer of one upstream: `host_resolver`
// resolves the upstream's host name (null: the upstream is an IP literal or the dialer's own
// resolver is to be used), the record chooses direct or through an outbound.
struct ClientEnv {
  std::function<net::DialerPtr(ResolverPtr host_resolver, const NameServer& ns)> dialer;
  std::shared_ptr<ClientStats> stats = std::make_shared<ClientStats>();
  std::shared_ptr<TailscaleRegistry> tailscale;
  std::shared_ptr<SystemServers> system_servers;
  clock::ClockPtr clock;
  // The engine's trust pool for DoT, DoH and DoQ servers (required for them: without it their
  // queries fail with "tls: no trust pool given").
  component::ca::TrustStorePtr trust;
};
using ClientEnvPtr = std::shared_ptr<const ClientEnv>;

// transform: one client per record, each passed through RewrapClient.
std::vector<ClientPtr> Transform(const std::vector<NameServer>& servers, ResolverPtr resolver,
                                 const ClientEnvPtr& env);
// Strips every wrapper, then wraps with client subnet and type blocking as params ask.
ClientPtr RewrapClient(ClientPtr c, const std::map<std::string, std::string>& params);
ClientPtr WrapClientWithDisableTypes(ClientPtr c, const std::map<std::string, std::string>& params);
ClientPtr WrapClientWithEdns0Subnet(ClientPtr c, const std::map<std::string, std::string>& params);
// Adds or (with override) replaces the client-subnet option; whether the message changed.
bool SetEdns0Subnet(Msg& m, const netip::Prefix& prefix, bool override_existing);

// "success", "format_error", "server_failure", "name_error", "not_implemented", "refused".
ClientPtr NewRCodeClient(const std::string& word);

// Plain DNS over UDP (with a TCP retry of truncated replies) or TCP, one connection per query.
ClientPtr NewClient(const std::string& addr, ResolverPtr resolver, const std::string& net,
                    const NameServer& ns, const ClientEnvPtr& env);

// DNS over TLS with up to eight idle connections reused ("disable-reuse": one per query);
// "skip-cert-verify" and "name-cert-verify" as the parameters say.
ClientPtr NewDoTClient(const std::string& addr, ResolverPtr resolver, const NameServer& ns,
                       const ClientEnvPtr& env);

// DNS over HTTPS (GET) through the engine's HTTP client; HTTP/1.1 for http URLs, HTTP/2 or
// HTTP/1.1 over TLS otherwise; HTTP/3 over one shared QUIC connection when "h3" is the only
// protocol, or with prefer-h3 when a QUIC handshake beats a TLS one.
ClientPtr NewDoHClient(const std::string& url, ResolverPtr resolver, const NameServer& ns,
                       const ClientEnvPtr& env);

// DNS over QUIC (RFC 9250): one shared connection per upstream, a stream per query;
// "skip-cert-verify" and "name-cert-verify" as the parameters say.
ClientPtr NewDoQClient(const std::string& addr, ResolverPtr resolver, const NameServer& ns,
                       const ClientEnvPtr& env);

// The servers that the DHCP server of the interface hands out, asked all at once.
ClientPtr NewDhcpClient(std::string ifname, const ClientEnvPtr& env);

// One query over an open connection: UDP (one message per datagram, replies of other ids
// ignored) or a stream (2-byte length framing). A reply that does not parse, is larger than the
// transport allows or answers another question is refused and counted in `stats`.
Task<Result<Msg>> ExchangeOverConn(net::Conn& conn, bool udp, const Msg& query,
                                   ClientStats* stats);

// The concurrent exchange over a client list: the first good answer wins, the others are
// cancelled. `cacheable` is false when a bare rcode client answered.
struct BatchResult {
  Msg msg;
  bool cacheable = true;
};
Task<Result<BatchResult>> BatchExchange(const context::Context& ctx,
                                        const std::vector<ClientPtr>& clients, const Msg& m);

// "all DNS requests failed"
const Error& ErrAllFailed();

// The DNS transports of tailscale outbounds, by outbound name; the latest registration of a name
// answers. Register gives the function that removes that registration and no other: an older
// outbound closed late leaves a newer one's transport in place, and a newer one that goes away
// (a profile only checked, never applied) gives the name back to the one still registered.
class TailscaleRegistry {
 public:
  std::function<void()> Register(const std::string& name, ClientPtr client);
  ClientPtr Find(const std::string& name) const;

 private:
  struct Entry {
    uint64_t id = 0;
    ClientPtr client;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<Entry>> entries_;  // oldest first
  std::atomic<uint64_t> next_id_{0};
};
ClientPtr NewTailscaleClient(std::string name, std::shared_ptr<TailscaleRegistry> registry);

// The operating system's DNS server addresses (address texts, in order, without duplicates).
class SystemServers {
 public:
  virtual ~SystemServers() = default;
  virtual Result<std::vector<std::string>> Read() = 0;
  // Addresses the resolver front told the system client to ignore.
  virtual bool IsBlacklisted(const std::string& addr) const { return false; }
};
// resolv.conf's "nameserver" lines (Linux); the path is a parameter so that tests give their own.
std::shared_ptr<SystemServers> NewResolvConfServers(std::string path = "/etc/resolv.conf");
// The addresses of resolv.conf text: "nameserver" lines, IPv6 zones kept, site-local fec0::/10
// skipped, duplicates dropped.
std::vector<std::string> ParseResolvConf(std::string_view text);

// The system client: queries every usable system server at once; refreshes the server list
// inside a query that finds it older than `refresh` (300 s). `default_ns` answers only when no
// system server is usable, and that is logged.
ClientPtr NewSystemClient(const ClientEnvPtr& env, std::vector<ClientPtr> default_ns = {},
                          std::chrono::seconds refresh = std::chrono::seconds(300));

}  // namespace orvane::dns
