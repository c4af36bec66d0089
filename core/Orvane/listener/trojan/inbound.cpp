#include "listener/trojan/inbound.h"

namespace orvane::listener::trojan {

namespace S = structure;

const S::Fields& TrojanUserOption::StructureFields() {
  static const S::Fields f = {
      S::Field<&TrojanUserOption::username>("Username", R"(inbound:"username,omitempty")"),
      S::Field<&TrojanUserOption::password>("Password", R"(inbound:"password")"),
  };
  return f;
}

const S::Fields& TrojanSSOptionOption::StructureFields() {
  static const S::Fields f = {
      S::Field<&TrojanSSOptionOption::enabled>("Enabled", R"(inbound:"enabled,omitempty")"),
      S::Field<&TrojanSSOptionOption::method>("Method", R"(inbound:"method,omitempty")"),
      S::Field<&TrojanSSOptionOption::password>("Password", R"(inbound:"password,omitempty")"),
  };
  return f;
}

const S::Fields& TrojanOption::StructureFields() {
  static const S::Fields f = {
      S::Embed<&TrojanOption::base>("BaseOption"),
      S::Field<&TrojanOption::users>("Users", R"(inbound:"users")"),
      S::Field<&TrojanOption::ws_path>("WsPath", R"(inbound:"ws-path,omitempty")"),
      S::Field<&TrojanOption::grpc_service_name>("GrpcServiceName",
                                                 R"(inbound:"grpc-service-name,omitempty")"),
      S::Field<&TrojanOption::certificate>("Certificate", R"(inbound:"certificate,omitempty")"),
      S::Field<&TrojanOption::private_key>("PrivateKey", R"(inbound:"private-key,omitempty")"),
      S::Field<&TrojanOption::client_auth_type>("ClientAuthType",
                                                R"(inbound:"client-auth-type,omitempty")"),
      S::Field<&TrojanOption::client_auth_cert>("ClientAuthCert",
                                                R"(inbound:"client-auth-cert,omitempty")"),
      S::Field<&TrojanOption::ech_key>("EchKey", R"(inbound:"ech-key,omitempty")"),
      S::Field<&TrojanOption::allow_insecure>("AllowInsecure",
                                              R"(inbound:"allow-insecure,omitempty")"),
      S::Field<&TrojanOption::shadow_tls>("ShadowTLS", R"(inbound:"shadow-tls,omitempty")"),
      S::Field<&TrojanOption::res_tls>("ResTLS", R"(inbound:"res-tls,omitempty")"),
      S::Field<&TrojanOption::jls_config>("JLSConfig", R"(inbound:"jls-config,omitempty")"),
      S::Field<&TrojanOption::reality_config>("RealityConfig",
                                              R"(inbound:"reality-config,omitempty")"),
      S::Field<&TrojanOption::mux_option>("MuxOption", R"(inbound:"mux-option,omitempty")"),
      S::Field<&TrojanOption::ss_option>("SSOption", R"(inbound:"ss-option,omitempty")"),
  };
  return f;
}

config::TrojanServer BuildServer(const TrojanOption& o, std::string listen) {
  config::TrojanServer s{.enable = true,
                         .listen = std::move(listen),
                         .ws_path = o.ws_path,
                         .grpc_service_name = o.grpc_service_name,
                         .certificate = o.certificate,
                         .private_key = o.private_key,
                         .client_auth_type = o.client_auth_type,
                         .client_auth_cert = o.client_auth_cert,
                         .ech_key = o.ech_key,
                         .allow_insecure = o.allow_insecure,
                         .shadow_tls = o.shadow_tls.Build(),
                         .res_tls = o.res_tls.Build(),
                         .jls_config = o.jls_config.Build(),
                         .reality_config = o.reality_config.Build(),
                         .mux_option = o.mux_option.Build(),
                         .ss_option = {.enabled = o.ss_option.enabled,
                                       .method = o.ss_option.method,
                                       .password = o.ss_option.password}};
  for (const auto& u : o.users) s.users.push_back({u.username, u.password});
  return s;
}

std::string OptionToString(const TrojanOption& o) {
  return inbound::ServerOptionText(o.base, BuildServer(o, "").String());
}

void Register(inbound::InboundTypes& types) {
  inbound::AddServerListener<Listener>(types, "trojan", TrojanOption{}, "Trojan", BuildServer,
                                       CheckServer);
}

}  // namespace orvane::listener::trojan
