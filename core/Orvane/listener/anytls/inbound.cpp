#include "listener/anytls/inbound.h"

namespace orvane::listener::anytls {

namespace S = structure;

const S::Fields& AnyTLSOption::StructureFields() {
  using O = AnyTLSOption;
  static const S::Fields f = {
      S::Embed<&O::base>("BaseOption"),
      S::Field<&O::users>("Users", R"(inbound:"users,omitempty")"),
      S::Embed<&AnyTLSOption::server>("ServerOptions"),
      S::Field<&O::padding_scheme>("PaddingScheme", R"(inbound:"padding-scheme,omitempty")"),
  };
  return f;
}

AnyTLSServer BuildServer(const AnyTLSOption& o, std::string listen) {
  AnyTLSServer s{.enable = true,
          .listen = std::move(listen),
          .users = o.users,
          .padding_scheme = o.padding_scheme};
  o.server.CopyTo(s);
  return s;
}

std::string OptionToString(const AnyTLSOption& o) {
  return inbound::ServerOptionText(o.base, BuildServer(o, "").String());
}

}  // namespace orvane::listener::anytls

namespace orvane::listener {

void RegisterAnyTLS(inbound::InboundTypes& types) {
  using namespace anytls;
  inbound::AddServerListener<Listener>(types, "anytls", AnyTLSOption{}, "AnyTLS", BuildServer,
                                       CheckServer);
}

}  // namespace orvane::listener
