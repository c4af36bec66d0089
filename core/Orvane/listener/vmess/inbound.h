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
  std::string ws_path;
  std::string grpc_service_name;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  inbound::ShadowTLSOption shadow_tls;
  inbound::ResTLSOption res_tls;
  inbound::JLSOption jls_config;
  inbound::RealityConfig reality_config;
  inbound::TLSMirrorConfigOption tlsmirror_config;
  inbound::MekyaConfigOption mekya_config;
  inbound::MKCPConfigOption mkcp_config;
  inbound::MuxOption mux_option;
  static const structure::Fields& StructureFields();
};

config::VmessServer BuildServer(const VmessOption& o, std::string listen);
std::string OptionToString(const VmessOption& o);
// The settings record a `vmess-config` URL asks for: disabled when empty or not a URL.
config::VmessServer FromURL(std::string_view url);

// Registers "vmess" and `vmess-config`.
void Register(inbound::InboundTypes& types);

}  // namespace orvane::listener::vmess
