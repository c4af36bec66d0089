#include "listener/vmess/inbound.h"

#include "listener/inbound/url_slot.h"
#include "log/log.h"

namespace orvane::listener::vmess {

namespace S = structure;

const S::Fields& VmessUserOption::StructureFields() {
  static const S::Fields f = {
      S::Field<&VmessUserOption::username>("Username", R"(inbound:"username,omitempty")"),
      S::Field<&VmessUserOption::uuid>("UUID", R"(inbound:"uuid")"),
      S::Field<&VmessUserOption::alter_id>("AlterID", R"(inbound:"alterId,omitempty")"),
  };
  return f;
}

const S::Fields& VmessOption::StructureFields() {
  static const S::Fields f = {
      S::Embed<&VmessOption::base>("BaseOption"),
      S::Field<&VmessOption::users>("Users", R"(inbound:"users")"),
      S::Field<&VmessOption::ws_path>("WsPath", R"(inbound:"ws-path,omitempty")"),
      S::Field<&VmessOption::grpc_service_name>("GrpcServiceName",
                                                R"(inbound:"grpc-service-name,omitempty")"),
      S::Field<&VmessOption::certificate>("Certificate", R"(inbound:"certificate,omitempty")"),
      S::Field<&VmessOption::private_key>("PrivateKey", R"(inbound:"private-key,omitempty")"),
      S::Field<&VmessOption::client_auth_type>("ClientAuthType",
                                               R"(inbound:"client-auth-type,omitempty")"),
      S::Field<&VmessOption::client_auth_cert>("ClientAuthCert",
                                               R"(inbound:"client-auth-cert,omitempty")"),
      S::Field<&VmessOption::ech_key>("EchKey", R"(inbound:"ech-key,omitempty")"),
      S::Field<&VmessOption::shadow_tls>("ShadowTLS", R"(inbound:"shadow-tls,omitempty")"),
      S::Field<&VmessOption::res_tls>("ResTLS", R"(inbound:"res-tls,omitempty")"),
      S::Field<&VmessOption::jls_config>("JLSConfig", R"(inbound:"jls-config,omitempty")"),
      S::Field<&VmessOption::reality_config>("RealityConfig",
                                             R"(inbound:"reality-config,omitempty")"),
      S::Field<&VmessOption::tlsmirror_config>("TLSMirrorConfig",
                                               R"(inbound:"tlsmirror-config,omitempty")"),
      S::Field<&VmessOption::mekya_config>("MekyaConfig", R"(inbound:"mekya-config,omitempty")"),
      S::Field<&VmessOption::mkcp_config>("MKCPConfig", R"(inbound:"mkcp-config,omitempty")"),
      S::Field<&VmessOption::mux_option>("MuxOption", R"(inbound:"mux-option,omitempty")"),
  };
  return f;
}

config::VmessServer BuildServer(const VmessOption& o, std::string listen) {
  config::VmessServer s{.enable = true,
                        .listen = std::move(listen),
                        .ws_path = o.ws_path,
                        .grpc_service_name = o.grpc_service_name,
                        .certificate = o.certificate,
                        .private_key = o.private_key,
                        .client_auth_type = o.client_auth_type,
                        .client_auth_cert = o.client_auth_cert,
                        .ech_key = o.ech_key,
                        .shadow_tls = o.shadow_tls.Build(),
                        .res_tls = o.res_tls.Build(),
                        .jls_config = o.jls_config.Build(),
                        .reality_config = o.reality_config.Build(),
                        .tlsmirror_config = o.tlsmirror_config.Build(),
                        .mekya_config = o.mekya_config.Build(),
                        .mkcp_config = o.mkcp_config.Build(),
                        .mux_option = o.mux_option.Build()};
  for (const auto& u : o.users) s.users.push_back({u.username, u.uuid, u.alter_id});
  return s;
}

std::string OptionToString(const VmessOption& o) {
  return inbound::ServerOptionText(o.base, BuildServer(o, "").String());
}

config::VmessServer FromURL(std::string_view url) {
  config::VmessServer s;
  auto u = ParseVmessURL(url);
  if (!u) return s;
  s.enable = !url.empty();
  s.listen = u->listen;
  s.users = {{u->username, u->uuid, 1}};
  return s;
}

void Register(inbound::InboundTypes& types) {
  inbound::AddServerListener<Listener>(types, "vmess", VmessOption{}, "Vmess", BuildServer,
                                       CheckServer);
  types.AddServer("vmess-config", "vmess", [] {
    return std::make_unique<inbound::UrlServerSlot<Listener, config::VmessServer>>(
        FromURL, "Vmess", &inbound::Ports::vmess_config);
  });
}

}  // namespace orvane::listener::vmess
