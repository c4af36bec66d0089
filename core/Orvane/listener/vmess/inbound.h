// The VMess server as the configuration names it: the `vmess` type of `listeners` and the fixed
// `vmess-config` slot (a URL "vmess://name:uuid@host:port": one user with alter id 1).
#pragma once

#include "listener/inbound/server_options.h"
#include "listener/vmess/server.h"

namespace orvane::listener::vmess {

struct VmessUserOption {
  std::string username;
  std::string uuid;
  int64_t alter_id = 0;
  static const structure::Fields& StructureFields();
};

struct VmessOption {
  inbound::BaseOption base;
  std::vector<VmessUserOption> users;
  inbound::ServerOptions<inbound::kCarriers | inbound::kServerTLS | inbound::kCamouflage |
                         inbound::kReality | inbound::kMux>
      server;
  inbound::TLSMirrorConfigOption tlsmirror_config;
  inbound::MekyaConfigOption mekya_config;
  inbound::MKCPConfigOption mkcp_config;
  static const structure::Fields& StructureFields();
};

config::VmessServer BuildServer(const VmessOption& o, std::string listen);
std::string OptionToString(const VmessOption& o);
// The settings record a `vmess-config` URL asks for: disabled when empty or not a URL.
config::VmessServer FromURL(std::string_view url);

}  // namespace orvane::listener::vmess

namespace orvane::listener {

// Registers "vmess" and `vmess-config`.
void RegisterVmess(inbound::InboundTypes& types);

}  // namespace orvane::listener
