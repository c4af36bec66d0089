#include "listener/trusttunnel/inbound.h"

namespace orvane::listener::trusttunnel {

namespace S = structure;

const S::Fields& TrustTunnelOption::StructureFields() {
  using O = TrustTunnelOption;
  static const S::Fields f = {
      S::Embed<&O::base>("BaseOption"),
      S::Field<&O::users>("Users", R"(inbound:"users,omitempty")"),
      S::Embed<&TrustTunnelOption::server>("ServerOptions"),
      S::Field<&O::network>("Network", R"(inbound:"network,omitempty")"),
      S::Field<&O::congestion_controller>("CongestionController",
                                          R"(inbound:"congestion-controller,omitempty")"),
      S::Field<&O::cwnd>("CWND", R"(inbound:"cwnd,omitempty")"),
      S::Field<&O::bbr_profile>("BBRProfile", R"(inbound:"bbr-profile,omitempty")"),
  };
  return f;
}

TrustTunnelServer BuildServer(const TrustTunnelOption& o, std::string listen) {
  TrustTunnelServer s{.enable = true,
                      .listen = std::move(listen),
                      .network = o.network,
                      .congestion_controller = o.congestion_controller,
                      .cwnd = o.cwnd,
                      .bbr_profile = o.bbr_profile};
  for (const auto& u : o.users) s.users[u.username] = u.password;
  o.server.CopyTo(s);
  return s;
}

std::string OptionToString(const TrustTunnelOption& o) {
  return inbound::ServerOptionText(o.base, BuildServer(o, "").String());
}

}  // namespace orvane::listener::trusttunnel

namespace orvane::listener {

void RegisterTrustTunnel(inbound::InboundTypes& types) {
  using namespace trusttunnel;
  inbound::AddServerListener<Listener>(types, "trusttunnel", TrustTunnelOption{}, "TrustTunnel",
                                       BuildServer, CheckServer);
}

}  // namespace orvane::listener
