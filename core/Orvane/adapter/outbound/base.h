// The base of every outbound: the record of name, server, kind, capabilities and dial settings
// with the default answers to the outbound operations; the dial-setting part of every option
// record and the dialer it makes; and the engine connections (NewConn, NewPacketConn) that carry
// the chain of outbounds a connection went through.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/netip/destination.h"
#include "common/netip/socks_addr.h"
#include "common/structure/structure.h"
#include "common/utils/uuid.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "component/dialer/resolver.h"
#include "component/dialer/settings.h"
#include "component/proxydialer/proxydialer.h"
#include "constant/adapters.h"
#include "constant/kinds.h"
#include "constant/metadata.h"
#include "constant/tunnel.h"

namespace orvane::component::tls::client {
class Fingerprints;
}
namespace orvane::dns {
class TailscaleRegistry;
}

namespace orvane::adapter::outbound {

namespace dialer = component::dialer;
template <class T>
using Task = boost::asio::awaitable<T>;

// The outbound side of an outbound: the engine's operations plus its dial settings and the
// resolution of UDP destinations.
class ProxyAdapter : public constant::ProxyAdapter {
 public:
  // The options of every dial to the server: the engine's settings, clock and proxy-server
  // resolver, then the outbound's own (interface, mark, IP version, fast open).
  virtual std::vector<dialer::Option> DialOptions() const = 0;
  // Makes sure m has a destination IP before packets are sent.
  virtual Task<Status> ResolveUDP(const context::Context& ctx, constant::Metadata& m) = 0;
};
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;

// Answers DNS queries for the DNS outbound: one wire-format query in, one wire-format answer out
// (a query that cannot be resolved still gets an answer, a server failure; an error means no
// answer at all). max_size above 0 truncates the answer to the smaller of it and the query's UDP
// size (datagrams); 0 leaves it whole (streams).
class DnsService {
 public:
  virtual ~DnsService() = default;
  virtual Task<Result<std::vector<uint8_t>>> Exchange(const context::Context& ctx,
                                                      std::span<const uint8_t> query,
                                                      size_t max_size) = 0;
};
using DnsServicePtr = std::shared_ptr<DnsService>;

// What outbounds use of the running engine; the composition root fills it once per
// configuration and hands it to every constructor. The engine always has the resolvers, the
// clock, the DNS service, the trackers and the dial settings: an outbound refuses to be built
// without one of them (RequireEnvironment).
struct Environment {
  // Resolves UDP destinations of outbounds.
  dialer::ResolverPtr default_resolver;
  // Resolves the destinations of DIRECT; the same pointer as default_resolver unless a separate
  // direct-host resolver is configured.
  dialer::ResolverPtr direct_resolver;
  // Resolves the names of proxy servers.
  dialer::ResolverPtr proxy_server_resolver;
  // The engine's clock: timing rules (the stalling reject), the dials' deadlines and the
  // protocols' time stamps.
  dialer::ClockPtr clock;
  // The DNS service behind the dns outbound.
  DnsServicePtr dns;
  // Connection trackers for dials through a dialer-proxy.
  component::proxydialer::TrackerPtr tracker;
  // The engine's dial settings (default interface, routing mark, keep-alive, ...).
  dialer::SettingsPtr dial_settings;
  // Performs the connects of direct dials in place of the system's sockets: a seam of tests and
  // benchmarks only, so it stays optional (the running engine never sets it).
  net::DialerPtr net_dialer;
  // The engine's trust pool, required by every TLS client an outbound makes (one built without
  // it is refused rather than quietly checked against the system's roots alone), and its path
  // record (where certificate files may be; null: inline certificates only).
  component::ca::TrustStorePtr trust;
  constant::path::RecordPtr paths;
  // The engine's browser-hello words (`client-fingerprint`), with its one "random" choice; every
  // TLS stack and plugin an outbound makes requires them (one built without them is refused
  // rather than quietly sending its own hello for a browser word).
  std::shared_ptr<component::tls::client::Fingerprints> fingerprints;
  // Where tailscale outbounds register their DNS transports for "tailscale://NAME" name
  // servers (the DNS clients' registry); null: they register nowhere.
  std::shared_ptr<dns::TailscaleRegistry> tailscale_dns;

  // The dialer options every dial of an outbound adds to its own.
  std::vector<dialer::Option> EngineOptions() const;

  const dialer::ClockPtr& Clock() const { return clock; }
};
using EnvironmentPtr = std::shared_ptr<const Environment>;

// env when it carries every required part; throws std::invalid_argument("<owner>: no <part>
// given") otherwise (an outbound built without the engine's parts is a programming error).
EnvironmentPtr RequireEnvironment(EnvironmentPtr env, std::string_view owner);

// "<owner>: no trust pool given": TLS settings made without the engine's trust pool.
Error ErrNoTrustPool(std::string_view owner);
// "<owner>: no browser-hello words given": a TLS stack or plugin made without the engine's
// browser-hello words.
Error ErrNoBrowserWords(std::string_view owner);

// An IP preference read from its configuration word (unknown words read as dual).
struct IPVersion {
  constant::DNSPrefer value = constant::DNSPrefer::kDualStack;
  Status UnmarshalText(std::string_view s) { return constant::UnmarshalText(s, value); }
};

// The dial settings at the start of every outbound option record.
struct BasicOption {
  bool tfo = false;
  bool mptcp = false;
  std::string interface_name;
  int64_t routing_mark = 0;
  IPVersion ip_version;
  std::string dialer_proxy;
  // Set by the proxy parser's options, never from the map.
  constant::TunnelPtr tunnel_for_api;
  std::string provider_name;

  static const structure::Fields& StructureFields();

  // Through the proxy named by dialer-proxy (opts then have no effect), else a plain dialer made
  // with opts.
  constant::DialerPtr NewDialer(const Environment& env, std::vector<dialer::Option> opts) const;
  constant::TunnelPtr NewTunnel() const { return tunnel_for_api; }
};

struct BaseOption {
  std::string name;
  std::string addr;
  constant::AdapterType type{};  // the first word, Direct
  std::string provider_name;
  bool udp = false;
  bool xudp = false;
  bool tfo = false;
  bool mptcp = false;
  std::string interface_name;
  int64_t routing_mark = 0;
  constant::DNSPrefer prefer = constant::DNSPrefer::kDualStack;
};

// How many dialer-proxy links one dial may pass through before it is refused: a chain that names
// itself again (a cycle, directly or through groups) would otherwise recurse without end.
inline constexpr int kMaxDialerProxyDepth = 16;
// "dialer-proxy: chain longer than 16 links through [%s], a cycle?"
Error ErrDialerProxyDepth(const std::string& name);

// "no support"
const Error& ErrNotSupport();

class Base : public ProxyAdapter, public std::enable_shared_from_this<Base> {
 public:
  // A fresh random id.
  Base(BaseOption opt, EnvironmentPtr env);
  // The given id (the built-ins PASS and PASS-RULE carry the all-zero one).
  Base(BaseOption opt, EnvironmentPtr env, utils::UUID id);

  std::string Id() const { return id_.String(); }
  constant::DNSPrefer Prefer() const { return opt_.prefer; }
  const Environment& Env() const { return *env_; }
  // The dialer the constructor set (null until then).
  const constant::DialerPtr& GetDialer() const { return dialer_; }
  void SetDialer(constant::DialerPtr d) { dialer_ = std::move(d); }

  // constant::ProxyAdapter
  std::string Addr() const override { return opt_.addr; }
  Status Close() override { return Ok(); }
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override;
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                            const constant::Metadata& m) override;
  Result<std::string> MarshalJSON() const override;
  std::string Name() const override { return opt_.name; }
  constant::ProxyInfo ProxyInfo() const override;
  bool SupportUDP() const override { return opt_.udp; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return opt_.type; }
  constant::ProxyPtr Unwrap(const constant::Metadata&, bool) override { return nullptr; }
  // ProxyAdapter
  std::vector<dialer::Option> DialOptions() const override;
  Task<Status> ResolveUDP(const context::Context& ctx, constant::Metadata& m) override;

 protected:
  std::shared_ptr<Base> Self() { return shared_from_this(); }

  BaseOption opt_;
  EnvironmentPtr env_;
  constant::DialerPtr dialer_;
  utils::UUID id_;
};

// One address of host by preference: ipv4 and ipv6 ask for that family only; ipv6-prefer takes
// an IPv6 address when there is one; dual and ipv4-prefer an IPv4 address when there is one.
Task<Result<netip::Addr>> ResolveIPWithResolver(const context::Context& ctx,
                                                const std::string& host, constant::DNSPrefer prefer,
                                                const dialer::ResolverPtr& r);
// The UDP server address of "host:port", the host resolved through the proxy-server resolver.
Task<Result<netip::AddrPort>> ResolveUDPAddr(const context::Context& ctx, const Environment& env,
                                             const std::string& address,
                                             constant::DNSPrefer prefer);

// "socks address: host longer than 255 bytes"
using netip::ErrSocksHostTooLong;
// The destination (DestinationOf) in the SOCKS address form of common/netip/socks_addr.h. A name
// longer than 255 bytes is refused rather than written with a wrapped length, and so is a
// destination with neither host nor IP (netip::ErrSocksNoHost): no peer can read back an empty
// name, so nothing is sent for it.
Result<std::vector<uint8_t>> SerializesSocksAddr(const constant::Metadata& m);

// The destination of m: its host name when it has one, else its address.
netip::Destination DestinationOf(const constant::Metadata& m);

// Whatever keeps a value referenced for as long as the connection lives (the closing wrapper of
// the proxy parser hands itself over here).
class RefHolder {
 public:
  virtual ~RefHolder() = default;
  virtual void AddRef(std::shared_ptr<const void> ref) = 0;
};

// Whether c is an operating-system socket, looking through wrappers that pass reads on unchanged.
bool IsSystemSocket(const net::ConnPtr& c);
bool IsSystemSocket(const net::PacketConnPtr& c);

// The engine stream connection of an outbound: a chain holding the outbound, working read
// deadlines (on the outbound's engine clock) for connections that are not sockets.
constant::ConnPtr NewConn(net::ConnPtr c, const Base& a);
// The same for an adapter not built on Base (a wrapper of an outbound), with the clock of its
// deadlines given.
constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& a, clock::ClockPtr clock);
// The engine packet connection of an outbound; its ResolveUDP is the outbound's.
constant::PacketConnPtr NewPacketConn(net::PacketConnPtr c, std::shared_ptr<Base> a);
constant::PacketConnPtr NewPacketConn(net::PacketConnPtr c, std::shared_ptr<ProxyAdapter> a,
                                      clock::ClockPtr clock);

}  // namespace orvane::adapter::outbound
