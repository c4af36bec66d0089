#include "tunnel/dns_dialer.h"

#include "common/net/wrap/conns.h"
#include "component/dialer/dialer.h"
#include "constant/inbound_type.h"
#include "log/log.h"

namespace orvane::tunnel {

namespace dialer = component::dialer;
using constant::Metadata;
using constant::MetadataPtr;

namespace {
constexpr std::string_view kRules = "RULES";

MetadataPtr NewMetadata(const netip::Destination& dest, bool udp) {
  auto m = std::make_shared<Metadata>();
  m->type = constant::Type::kInner;
  m->net_work = udp ? constant::NetWork::kUDP : constant::NetWork::kTCP;
  if (dest.IsFqdn()) {
    m->host = dest.fqdn;
  } else {
    m->dst_ip = dest.addr;
  }
  m->dst_port = dest.port;
  return m;
}
}  // namespace

DNSDialer::DNSDialer(TunnelPtr tunnel, dialer::ResolverPtr r, constant::ProxyAdapterPtr preset,
                     std::string proxy_name, std::vector<dialer::Option> direct)
    : tunnel_(std::move(tunnel)),
      r_(std::move(r)),
      preset_(std::move(preset)),
      proxy_name_(std::move(proxy_name)),
      direct_(std::move(direct)) {
  dialer::RequireOptions(direct_, "dns dialer");
}

Result<TunnelPtr> DNSDialer::LockTunnel() const {
  auto t = tunnel_.lock();
  if (!t) return Fail("dns dialer: tunnel is closed");
  return t;
}

Task<Status> DNSDialer::Resolve(const context::Context& ctx, Metadata& m) {
  if (m.dst_ip.IsValid()) co_return Ok();
  auto ips = co_await dialer::ResolveIP(ctx, r_, m.host, dialer::Family::kAll);
  if (!ips) co_return Fail(ips.error());
  if (ips->empty()) co_return Fail("couldn't find ip");
  m.dst_ip = ips->front();
  co_return Ok();
}

Task<Result<DNSDialer::Choice>> DNSDialer::Choose(const TunnelPtr& tunnel, const MetadataPtr& m,
                                                  bool for_dial) {
  Choice c;
  if (preset_) {
    c.proxy = preset_;
    co_return c;
  }
  if (for_dial && proxy_name_.empty()) co_return c;
  if (proxy_name_ == kRules) {
    auto d = co_await tunnel->ResolveMetadata(m);
    if (!d) co_return Fail(d.error());
    c.proxy = d->proxy;
    c.rule = d->rule;
    co_return c;
  }
  auto proxies = tunnel->Proxies();
  if (auto it = proxies->find(proxy_name_); it != proxies->end()) {
    c.proxy = it->second;
    m->special_proxy = proxy_name_;
    co_return c;
  }
  c.bind = true;
  c.interface_name = proxy_name_;
  co_return c;
}

Task<Result<net::ConnPtr>> DNSDialer::DialContext(const context::Context& ctx,
                                                  const std::string& network,
                                                  const netip::Destination& dest) {
  auto tunnel = LockTunnel();
  if (!tunnel) co_return Fail(tunnel.error());
  bool udp = network.find("tcp") == std::string::npos;
  auto m = NewMetadata(dest, udp);
  if (udp || (proxy_name_ == kRules && !preset_)) {
    if (auto st = co_await Resolve(ctx, *m); !st) co_return Fail(st.error());
  }
  auto choice = co_await Choose(*tunnel, m, true);
  if (!choice) co_return Fail(choice.error());
  auto& [proxy, rule, iface, bind] = *choice;
  std::vector<dialer::Option> opts = direct_;
  if (bind) opts.push_back(dialer::WithInterface(iface));
  if (udp) {
    if (!proxy) {
      auto target = netip::Destination::FromAddrPort(netip::AddrPort(m->dst_ip.Unmap(), m->dst_port));
      co_return co_await dialer::DialContext(ctx, network, target, std::move(opts));
    }
    if (!proxy->SupportUDP()) {
      co_return Fail(Errorf("proxy adapter [%s] UDP is not supported", proxy->Name()));
    }
    auto pc = co_await proxy->ListenPacketContext(ctx, *m);
    if (!pc) {
      Tunnel::LogMetadataErr(*m, rule, *proxy, pc.error());
      co_return Fail(pc.error());
    }
    (*tunnel)->LogMetadata(*m, rule, (*pc)->Chains());
    auto t = statistic::NewUDPTracker(*pc, &(*tunnel)->Stats(), m, rule, 0, 0, false);
    co_return std::make_shared<net::wrap::BindPacketConn>(t, m->UDPAddr());
  }
  if (!proxy) {
    opts.push_back(dialer::WithResolver(r_));
    co_return co_await dialer::DialContext(ctx, network, dest, std::move(opts));
  }
  if (proxy->IsL3Protocol(*m)) {
    if (auto st = co_await Resolve(ctx, *m); !st) co_return Fail(st.error());
    m->host.clear();
  }
  auto c = co_await proxy->DialContext(ctx, *m);
  if (!c) {
    Tunnel::LogMetadataErr(*m, rule, *proxy, c.error());
    co_return Fail(c.error());
  }
  (*tunnel)->LogMetadata(*m, rule, (*c)->Chains());
  co_return statistic::NewTCPTracker(*c, &(*tunnel)->Stats(), m, rule, 0, 0, false);
}

Task<Result<net::PacketConnPtr>> DNSDialer::ListenPacket(const context::Context& ctx,
                                                         const std::string& network,
                                                         const std::string& address,
                                                         const netip::AddrPort& raddr) {
  auto tunnel = LockTunnel();
  if (!tunnel) co_return Fail(tunnel.error());
  auto m = NewMetadata(netip::Destination::FromAddrPort(raddr), true);
  auto choice = co_await Choose(*tunnel, m, false);
  if (!choice) co_return Fail(choice.error());
  auto& [proxy, rule, iface, bind] = *choice;
  if (!proxy) {
    std::vector<dialer::Option> opts = direct_;
    if (bind && !iface.empty()) opts.push_back(dialer::WithInterface(iface));
    co_return co_await dialer::ListenPacket(ctx, network, address, raddr, std::move(opts));
  }
  if (!proxy->SupportUDP()) {
    co_return Fail(Errorf("proxy adapter [%s] UDP is not supported", proxy->Name()));
  }
  auto pc = co_await proxy->ListenPacketContext(ctx, *m);
  if (!pc) {
    Tunnel::LogMetadataErr(*m, rule, *proxy, pc.error());
    co_return Fail(pc.error());
  }
  (*tunnel)->LogMetadata(*m, rule, (*pc)->Chains());
  co_return statistic::NewUDPTracker(*pc, &(*tunnel)->Stats(), m, rule, 0, 0, false);
}

}  // namespace orvane::tunnel
