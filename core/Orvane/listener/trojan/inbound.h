// The Trojan server as the configuration names it: the `trojan` type of `listeners`.
#pragma once

#include "listener/inbound/server_options.h"
#include "listener/trojan/server.h"

namespace orvane::listener::trojan {

struct TrojanUserOption {
  std::string username;
  std::string password;
  static const structure::Fields& StructureFields();
};

struct TrojanSSOptionOption {
  bool enabled = false;
  std::string method;
  std::string password;
  static const structure::Fields& StructureFields();
};

struct TrojanOption {
  inbound::BaseOption base;
  std::vector<TrojanUserOption> users;
  inbound::ServerOptions<inbound::kCarriers | inbound::kServerTLS | inbound::kAllowInsecure |
                         inbound::kCamouflage | inbound::kReality | inbound::kMux>
      server;
  TrojanSSOptionOption ss_option;
  static const structure::Fields& StructureFields();
};

config::TrojanServer BuildServer(const TrojanOption& o, std::string listen);
std::string OptionToString(const TrojanOption& o);

}  // namespace orvane::listener::trojan

namespace orvane::listener {

// Registers "trojan".
void RegisterTrojan(inbound::InboundTypes& types);

}  // namespace orvane::listener
