#include "listener/trusttunnel/inbound.h"

namespace orvane::listener::trusttunnel {

namespace S = structure;

const S::Fields& TrustTunnelOption::StructureFields() {
  using O = TrustTunnelOption;
  static const S::Fields f = {
      S::Embed<&O::base>("BaseOption"),
      S::Field<&O::users>("Users", R"(inbound:"users,omitempty")"),
      S::Field<&O::certificate>("Certificate", R"(inbound:"certificate")"),
      S::Field<&O::private_key>("PrivateKey", R"(inbound:"private-key")"),
      S::Field<&O::client_auth_type>("ClientAuthType", R"(inbound:"client-auth-type,omitempty")"),
      S::Field<&O::client_auth_cert>("ClientAuthCert", R"(inbound:"client-auth-cert,omitempty")"),
      S::Field<&O::ech_key>("EchKey", R"(inbound:"ech-key,omitempty")"),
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
                      .certificate = o.certificate,
                      .private_key = o.private_key,
                      .client_auth_type = o.client_auth_type,
                      .client_auth_cert = o.client_auth_cert,
                      .ech_key = o.ech_key,
                      .network = o.network,
                      .congestion_controller = o.congestion_controller,
                      .cwnd = o.cwnd,
                      .bbr_profile = o.bbr_profile};
  for (const auto& u : o.users) s.users[u.username] = u.password;
  return s;
}

std::string OptionToString(const TrustTunnelOption& o) {
  return inbound::ServerOptionText(o.base, BuildServer(o, "").String());
}

void Register(inbound::InboundTypes& types) {
  inbound::AddServerListener<Listener>(types, "trusttunnel", TrustTunnelOption{}, "TrustTunnel",
                                       BuildServer, CheckServer);
}

}  // namespace orvane::listener::trusttunnel
