#include "listener/realm/inbound.h"

namespace orvane::listener::realm {

namespace S = structure;

const S::Fields& Hysteria2RealmServerOption::StructureFields() {
  using O = Hysteria2RealmServerOption;
  static const S::Fields f = {
      S::Embed<&O::base>("BaseOption"),
      S::Field<&O::token>("Token", R"(inbound:"token")"),
      S::Field<&O::max_realms>("MaxRealms", R"(inbound:"max-realms,omitempty")"),
      S::Field<&O::max_realms_per_ip>("MaxRealmsPerIP", R"(inbound:"max-realms-per-ip,omitempty")"),
      S::Field<&O::trusted_proxy_header>("TrustedProxyHeader",
                                         R"(inbound:"trusted-proxy-header,omitempty")"),
      S::Field<&O::realm_name_pattern>("RealmNamePattern",
                                       R"(inbound:"realm-name-pattern,omitempty")"),
      S::Embed<&Hysteria2RealmServerOption::server>("ServerOptions"),
      S::Field<&O::alpn>("ALPN", R"(inbound:"alpn,omitempty")"),
  };
  return f;
}

Hysteria2RealmServer BuildServer(const Hysteria2RealmServerOption& o, std::string listen) {
  Hysteria2RealmServer s{.enable = true,
          .listen = std::move(listen),
          .token = o.token,
          .max_realms = o.max_realms,
          .max_realms_per_ip = o.max_realms_per_ip,
          .trusted_proxy_header = o.trusted_proxy_header,
          .realm_name_pattern = o.realm_name_pattern,
          .alpn = o.alpn};
  o.server.CopyTo(s);
  return s;
}

std::string OptionToString(const Hysteria2RealmServerOption& o) {
  return inbound::ServerOptionText(o.base, BuildServer(o, "").String());
}

}  // namespace orvane::listener::realm

namespace orvane::listener {

void RegisterHysteria2Realm(inbound::InboundTypes& types) {
  using namespace realm;
  Hysteria2RealmServerOption defaults;
  defaults.max_realms = 65536;
  defaults.max_realms_per_ip = 4;
  defaults.realm_name_pattern = kDefaultNamePattern;
  defaults.alpn = {"h2", "http/1.1"};
  inbound::AddServerListener<Listener>(types, "hysteria2-realm", std::move(defaults),
                                       "Hysteria2_Realm", BuildServer);
}

}  // namespace orvane::listener
