#include "listener/anytls/inbound.h"

namespace orvane::listener::anytls {

namespace S = structure;

const S::Fields& AnyTLSOption::StructureFields() {
  using O = AnyTLSOption;
  static const S::Fields f = {
      S::Embed<&O::base>("BaseOption"),
      S::Field<&O::users>("Users", R"(inbound:"users,omitempty")"),
      S::Field<&O::certificate>("Certificate", R"(inbound:"certificate,omitempty")"),
      S::Field<&O::private_key>("PrivateKey", R"(inbound:"private-key,omitempty")"),
      S::Field<&O::client_auth_type>("ClientAuthType", R"(inbound:"client-auth-type,omitempty")"),
      S::Field<&O::client_auth_cert>("ClientAuthCert", R"(inbound:"client-auth-cert,omitempty")"),
      S::Field<&O::ech_key>("EchKey", R"(inbound:"ech-key,omitempty")"),
      S::Field<&O::shadow_tls>("ShadowTLS", R"(inbound:"shadow-tls,omitempty")"),
      S::Field<&O::res_tls>("ResTLS", R"(inbound:"res-tls,omitempty")"),
      S::Field<&O::jls_config>("JLSConfig", R"(inbound:"jls-config,omitempty")"),
      S::Field<&O::allow_insecure>("AllowInsecure", R"(inbound:"allow-insecure,omitempty")"),
      S::Field<&O::padding_scheme>("PaddingScheme", R"(inbound:"padding-scheme,omitempty")"),
  };
  return f;
}

AnyTLSServer BuildServer(const AnyTLSOption& o, std::string listen) {
  return {.enable = true,
          .listen = std::move(listen),
          .users = o.users,
          .certificate = o.certificate,
          .private_key = o.private_key,
          .client_auth_type = o.client_auth_type,
          .client_auth_cert = o.client_auth_cert,
          .ech_key = o.ech_key,
          .shadow_tls = o.shadow_tls.Build(),
          .res_tls = o.res_tls.Build(),
          .jls_config = o.jls_config.Build(),
          .allow_insecure = o.allow_insecure,
          .padding_scheme = o.padding_scheme};
}

std::string OptionToString(const AnyTLSOption& o) {
  return inbound::ServerOptionText(o.base, BuildServer(o, "").String());
}

void Register(inbound::InboundTypes& types) {
  inbound::AddServerListener<Listener>(types, "anytls", AnyTLSOption{}, "AnyTLS", BuildServer,
                                       CheckServer);
}

}  // namespace orvane::listener::anytls
