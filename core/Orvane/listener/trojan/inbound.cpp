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
      S::Embed<&TrojanOption::server>("ServerOptions"),
      S::Field<&TrojanOption::ss_option>("SSOption", R"(inbound:"ss-option,omitempty")"),
  };
  return f;
}

config::TrojanServer BuildServer(const TrojanOption& o, std::string listen) {
  config::TrojanServer s{.enable = true,
                         .listen = std::move(listen),
                         .ss_option = {.enabled = o.ss_option.enabled,
                                       .method = o.ss_option.method,
                                       .password = o.ss_option.password}};
  for (const auto& u : o.users) s.users.push_back({u.username, u.password});
  o.server.CopyTo(s);
  return s;
}

std::string OptionToString(const TrojanOption& o) {
  return inbound::ServerOptionText(o.base, BuildServer(o, "").String());
}

}  // namespace orvane::listener::trojan

namespace orvane::listener {

void RegisterTrojan(inbound::InboundTypes& types) {
  using namespace trojan;
  inbound::AddServerListener<Listener>(types, "trojan", TrojanOption{}, "Trojan", BuildServer,
                                       CheckServer);
}

}  // namespace orvane::listener
