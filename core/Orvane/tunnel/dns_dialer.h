// The dialer of the engine's DNS upstream clients: directly, through a preset outbound, through a
// named proxy, bound to a named interface, or routed by the rules ("RULES"). Connections through
// an outbound are logged like routed ones and listed in the statistics as the engine's own
// (inbound type Inner), without adding to the traffic totals.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/net/dialer.h"
#include "component/dialer/dialer.h"
#include "component/dialer/resolver.h"
#include "constant/adapters.h"
#include "tunnel/tunnel.h"

namespace orvane::tunnel {

class DNSDialer final : public net::Dialer {
 public:
  // proxy_name: "RULES" routes by the rules; a name in the proxy table uses that proxy; any other
  // name is the interface to bind to. A preset outbound wins over the name. `direct` are the
  // options of every dial made without an outbound (the engine's clock and dial settings, both
  // required: std::invalid_argument "dns dialer: no <part> given"). The tunnel is held weakly:
  // it reaches the DNS clients that hold this dialer.
  DNSDialer(TunnelPtr tunnel, component::dialer::ResolverPtr r, constant::ProxyAdapterPtr preset,
            std::string proxy_name, std::vector<component::dialer::Option> direct);

  // net::Dialer
  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                         const netip::Destination& dest) override;
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                const std::string& network,
                                                const std::string& address,
                                                const netip::AddrPort& raddr) override;

 private:
  struct Choice {
    constant::ProxyAdapterPtr proxy;
    constant::RulePtr rule;
    std::string interface_name;
    bool bind = false;
  };
  Task<Result<Choice>> Choose(const TunnelPtr& tunnel, const constant::MetadataPtr& m,
                              bool for_dial);
  Task<Status> Resolve(const context::Context& ctx, constant::Metadata& m);
  Result<TunnelPtr> LockTunnel() const;

  std::weak_ptr<Tunnel> tunnel_;
  component::dialer::ResolverPtr r_;
  constant::ProxyAdapterPtr preset_;
  std::string proxy_name_;
  std::vector<component::dialer::Option> direct_;
};

}  // namespace orvane::tunnel
