#include "adapter/outbound/remotedns/remotedns.h"

#include "component/proxydialer/proxydialer.h"
#include "dns/front.h"
#include "dns/nameserver.h"

namespace orvane::adapter::outbound {

namespace {

class ThroughDialer final : public net::Dialer {
 public:
  ThroughDialer(std::weak_ptr<ProxyAdapter> through, EnvironmentPtr env)
      : through_(std::move(through)), env_(std::move(env)) {}

  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                         const netip::Destination& dest) override {
    auto d = Lock();
    if (!d) co_return Fail(d.error());
    netip::Destination target = dest;
    if (dest.IsFqdn()) {
      auto ips = co_await dialer::ResolveIP(ctx, env_->default_resolver, dest, dialer::Family::kAll);
      if (!ips) co_return Fail(ips.error());
      if (ips->empty()) co_return Fail(Errorf("couldn't find ip for %s", dest.fqdn));
      target = netip::Destination::FromAddrPort(netip::AddrPort(ips->front().Unmap(), dest.port));
    }
    co_return co_await (*d)->DialContext(ctx, network, target);
  }

  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                const std::string& network,
                                                const std::string& address,
                                                const netip::AddrPort& raddr) override {
    auto d = Lock();
    if (!d) co_return Fail(d.error());
    co_return co_await (*d)->ListenPacket(ctx, network, address, raddr);
  }

 private:
  Result<std::shared_ptr<component::proxydialer::ProxyDialer>> Lock() const {
    auto p = through_.lock();
    if (!p) return Fail(net::ErrClosed());
    return std::make_shared<component::proxydialer::ProxyDialer>(std::move(p), env_->tracker);
  }

  std::weak_ptr<ProxyAdapter> through_;
  EnvironmentPtr env_;
};

// The resolver as the outbound's dials see it, with IPv6 answers off: a lookup of every family
// asks for IPv4 only, an IPv6 lookup fails at once.
class WithoutIPv6 final : public dialer::Resolver {
 public:
  explicit WithoutIPv6(dialer::ResolverPtr r) : r_(std::move(r)) {}
  Task<Result<std::vector<netip::Addr>>> LookupIP(const context::Context& ctx,
                                                  const std::string& host,
                                                  dialer::Family family) override {
    if (family == dialer::Family::kV6) co_return Fail(dns::ErrIPv6Disabled());
    co_return co_await r_->LookupIP(ctx, host, dialer::Family::kV4);
  }

 private:
  dialer::ResolverPtr r_;
};

}  // namespace

Result<std::vector<dns::NameServer>> ParseRemoteDNS(const std::vector<std::string>& texts) {
  return dns::ParseNameServer(texts, false, false);
}

net::DialerPtr DialerThrough(std::weak_ptr<ProxyAdapter> through, EnvironmentPtr env) {
  return std::make_shared<ThroughDialer>(std::move(through), std::move(env));
}

RemoteResolver NewRemoteResolver(std::vector<dns::NameServer> servers,
                                 std::weak_ptr<ProxyAdapter> through, bool ipv6,
                                 EnvironmentPtr env) {
  auto clock = env->Clock();
  auto dialer = DialerThrough(through, env);
  auto clients = std::make_shared<dns::ClientEnv>();
  clients->clock = clock;
  clients->trust = env->trust;
  clients->dialer = [dialer](dns::ResolverPtr, const dns::NameServer&) { return dialer; };
  // The records name the outbound their queries go through. The pointer owns nothing (the
  // outbound owns the resolver); records only compare it.
  const std::shared_ptr<const void> marker(std::shared_ptr<const void>(), through.lock().get());
  for (auto& s : servers) {
    s.ProxyAdapter = marker;
    s.ProxyName.clear();
  }
  dns::Config c;
  c.NameServer = std::move(servers);
  c.IPv6 = ipv6;
  dns::ResolverEnv renv;
  renv.clients = clients;
  renv.clock = clock;
  renv.now = [clock] { return clock->WallNow(); };
  RemoteResolver out;
  out.dns = dns::NewResolver(c, renv).Main;
  out.for_dial = dns::AsDialerResolver(out.dns);
  if (!ipv6) out.for_dial = std::make_shared<WithoutIPv6>(std::move(out.for_dial));
  return out;
}

bool AnyIPv6(const std::vector<netip::Prefix>& prefixes) {
  for (const auto& p : prefixes)
    if (!p.addr().Unmap().Is4()) return true;
  return false;
}

}  // namespace orvane::adapter::outbound
