// The Hysteria 2 realm rendezvous server as the configuration names it: the `hysteria2-realm`
// type of `listeners`.
#pragma once

#include "listener/inbound/server_options.h"
#include "listener/realm/server.h"

namespace orvane::listener::realm {

struct Hysteria2RealmServerOption {
  inbound::BaseOption base;
  std::string token;
  int64_t max_realms = 0;
  int64_t max_realms_per_ip = 0;
  std::string trusted_proxy_header;
  std::string realm_name_pattern;
  inbound::ServerOptions<inbound::kServerTLS> server;
  std::vector<std::string> alpn;
  static const structure::Fields& StructureFields();
};

// The settings record of an entry; listen is the base's raw address list.
Hysteria2RealmServer BuildServer(const Hysteria2RealmServerOption& o, std::string listen);
std::string OptionToString(const Hysteria2RealmServerOption& o);

}  // namespace orvane::listener::realm

namespace orvane::listener {

// Registers "hysteria2-realm" with its presets: 65536 realms, 4 per client address, the default
// realm name pattern and the application protocols "h2", "http/1.1".
void RegisterHysteria2Realm(inbound::InboundTypes& types);

}  // namespace orvane::listener
