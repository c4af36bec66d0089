#include "component/proxydialer/proxydialer.h"

#include <boost/core/demangle.hpp>

#include "common/net/packet/packet.h"
#include "common/net/wrap/conns.h"
#include "common/netip/hostport.h"
#include "common/netip/netip.h"
#include "constant/inbound_type.h"

namespace orvane::component::proxydialer {

Task<Result<net::ConnPtr>> ProxyDialer::DialContext(const context::Context& ctx,
                                                    const std::string& network,
                                                    const netip::Destination& dest) {
  auto m = std::make_shared<constant::Metadata>();
  m->type = constant::Type::kInner;
  m->host = dest.fqdn;
  m->dst_ip = dest.IsFqdn() ? netip::Addr{} : dest.addr.Unmap();
  m->dst_port = dest.port;
  if (network.find("udp") == std::string::npos) {
    auto c = co_await proxy_->DialContext(ctx, *m);
    if (!c) co_return Fail(c.error());
    constant::ConnPtr conn = *c;
    if (statistic_) conn = statistic_->TrackConn(std::move(conn), m);
    co_return conn;
  }
  auto pc = co_await ListenPacketFor(ctx, m);
  if (!pc) co_return Fail(pc.error());
  if (!m->Resolved()) {
    // The outbound resolves the name its own way, not through the engine's resolver.
    if (auto s = co_await (*pc)->ResolveUDP(ctx, *m); !s) {
      (void)(*pc)->Close();
      co_return Fail(s.error());
    }
  }
  auto enhanced = net::packet::NewEnhancePacketConn(*pc);
  co_return std::make_shared<net::wrap::BindPacketConn>(std::move(enhanced), m->UDPAddr());
}

Task<Result<net::PacketConnPtr>> ProxyDialer::ListenPacket(const context::Context& ctx,
                                                           const std::string& network,
                                                           const std::string& address,
                                                           const netip::AddrPort& raddr) {
  if (!network.starts_with("udp")) {
    co_return Fail(Errorf("proxyDialer only support udp network, but got: %s", network));
  }
  auto m = std::make_shared<constant::Metadata>();
  m->type = constant::Type::kInner;
  m->dst_ip = raddr.addr();
  m->dst_port = raddr.port();
  auto pc = co_await ListenPacketFor(ctx, m);
  if (!pc) co_return Fail(pc.error());
  co_return net::PacketConnPtr(*pc);
}

Task<Result<constant::PacketConnPtr>> ProxyDialer::ListenPacketFor(const context::Context& ctx,
                                                                   constant::MetadataPtr m) {
  m->net_work = constant::NetWork::kUDP;
  auto pc = co_await proxy_->ListenPacketContext(ctx, *m);
  if (!pc) co_return Fail(pc.error());
  constant::PacketConnPtr out = *pc;
  if (statistic_) out = statistic_->TrackPacketConn(std::move(out), m);
  co_return out;
}

Result<std::shared_ptr<ProxyDialer>> ByNameProxyDialer::Lookup() const {
  auto* t = dynamic_cast<const Tunnel*>(tunnel_.get());
  if (!t) {
    std::string type = "<nil>";
    if (tunnel_) {
      const auto& given = *tunnel_;
      type = boost::core::demangle(typeid(given).name());
    }
    return Fail(Errorf("tunnel is invalid, must be proxydialer.Tunnel, but got: %s", type));
  }
  auto table = t->Proxies();
  if (!table) return Fail(Errorf("proxyName[%s] not found", proxy_name_));
  auto it = table->find(proxy_name_);
  if (it == table->end()) return Fail(Errorf("proxyName[%s] not found", proxy_name_));
  return std::make_shared<ProxyDialer>(it->second, statistic_);
}

Task<Result<net::ConnPtr>> ByNameProxyDialer::DialContext(const context::Context& ctx,
                                                          const std::string& network,
                                                          const netip::Destination& dest) {
  auto d = Lookup();
  if (!d) co_return Fail(d.error());
  co_return co_await (*d)->DialContext(ctx, network, dest);
}

Task<Result<net::PacketConnPtr>> ByNameProxyDialer::ListenPacket(const context::Context& ctx,
                                                                 const std::string& network,
                                                                 const std::string& address,
                                                                 const netip::AddrPort& raddr) {
  auto d = Lookup();
  if (!d) co_return Fail(d.error());
  co_return co_await (*d)->ListenPacket(ctx, network, address, raddr);
}

}  // namespace orvane::component::proxydialer
