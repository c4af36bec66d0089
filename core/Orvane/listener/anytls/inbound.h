// The AnyTLS server as the configuration names it: the `anytls` type of `listeners`.
#pragma once

#include "listener/anytls/server.h"
#include "listener/inbound/server_options.h"

namespace orvane::listener::anytls {

struct AnyTLSOption {
  inbound::BaseOption base;
  std::map<std::string, std::string> users;
  inbound::ServerOptions<inbound::kServerTLS | inbound::kAllowInsecure | inbound::kCamouflage>
      server;
  std::string padding_scheme;
  static const structure::Fields& StructureFields();
};

AnyTLSServer BuildServer(const AnyTLSOption& o, std::string listen);
std::string OptionToString(const AnyTLSOption& o);

}  // namespace orvane::listener::anytls

namespace orvane::listener {

// Registers "anytls".
void RegisterAnyTLS(inbound::InboundTypes& types);

}  // namespace orvane::listener
