#include "listener/shadowsocks/inbound.h"

#include "listener/inbound/url_slot.h"
#include "log/log.h"

namespace orvane::listener::shadowsocks {

namespace S = structure;

const S::Fields& ShadowSocksOption::StructureFields() {
  static const S::Fields f = {
      S::Embed<&ShadowSocksOption::base>("BaseOption"),
      S::Field<&ShadowSocksOption::password>("Password", R"(inbound:"password")"),
      S::Field<&ShadowSocksOption::cipher>("Cipher", R"(inbound:"cipher")"),
      S::Field<&ShadowSocksOption::udp>("UDP", R"(inbound:"udp,omitempty")"),
      S::Embed<&ShadowSocksOption::server>("ServerOptions"),
      S::Field<&ShadowSocksOption::kcp_tun>("KcpTun", R"(inbound:"kcp-tun,omitempty")"),
      S::Field<&ShadowSocksOption::simple_obfs>("SimpleObfs", R"(inbound:"simple-obfs,omitempty")"),
  };
  return f;
}

config::ShadowsocksServer BuildServer(const ShadowSocksOption& o, std::string listen) {
  config::ShadowsocksServer s{.enable = true,
          .listen = std::move(listen),
          .password = o.password,
          .cipher = o.cipher,
          .udp = o.udp,
          .kcp_tun = o.kcp_tun.Build(),
          .simple_obfs = o.simple_obfs.Build()};
  o.server.CopyTo(s);
  return s;
}

std::string OptionToString(const ShadowSocksOption& o) {
  return inbound::ServerOptionText(o.base, BuildServer(o, "").String());
}

config::ShadowsocksServer FromURL(std::string_view url) {
  config::ShadowsocksServer s;
  auto u = ParseSSURL(url);
  if (!u) return s;
  s.enable = !url.empty();
  s.listen = u->listen;
  s.cipher = u->method;
  s.password = u->password;
  s.udp = true;
  return s;
}

}  // namespace orvane::listener::shadowsocks

namespace orvane::listener {

void RegisterShadowSocks(inbound::InboundTypes& types) {
  using namespace shadowsocks;
  ShadowSocksOption defaults;
  defaults.udp = true;
  inbound::AddServerListener<Listener>(types, "shadowsocks", std::move(defaults), "ShadowSocks",
                                       BuildServer, CheckServer);
  types.AddServer("ss-config", "shadowsocks", [] {
    return std::make_unique<inbound::UrlServerSlot<Listener, config::ShadowsocksServer>>(
        FromURL, "ShadowSocks", &inbound::Ports::ss_config);
  });
}

}  // namespace orvane::listener
