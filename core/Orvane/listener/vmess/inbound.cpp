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
      S::Embed<&VmessOption::server>("ServerOptions"),
      S::Field<&VmessOption::tlsmirror_config>("TLSMirrorConfig",
                                               R"(inbound:"tlsmirror-config,omitempty")"),
      S::Field<&VmessOption::mekya_config>("MekyaConfig", R"(inbound:"mekya-config,omitempty")"),
      S::Field<&VmessOption::mkcp_config>("MKCPConfig", R"(inbound:"mkcp-config,omitempty")"),
  };
  return f;
}

config::VmessServer BuildServer(const VmessOption& o, std::string listen) {
  config::VmessServer s{.enable = true,
                        .listen = std::move(listen),
                        .tlsmirror_config = o.tlsmirror_config.Build(),
                        .mekya_config = o.mekya_config.Build(),
                        .mkcp_config = o.mkcp_config.Build()};
  for (const auto& u : o.users) s.users.push_back({u.username, u.uuid, u.alter_id});
  o.server.CopyTo(s);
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

}  // namespace orvane::listener::vmess

namespace orvane::listener {

void RegisterVmess(inbound::InboundTypes& types) {
  using namespace vmess;
  inbound::AddServerListener<Listener>(types, "vmess", VmessOption{}, "Vmess", BuildServer,
                                       CheckServer);
  types.AddServer("vmess-config", "vmess", [] {
    return std::make_unique<inbound::UrlServerSlot<Listener, config::VmessServer>>(
        FromURL, "Vmess", &inbound::Ports::vmess_config);
  });
}

}  // namespace orvane::listener
