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
  std::string ws_path;
  std::string grpc_service_name;
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  bool allow_insecure = false;
  inbound::ShadowTLSOption shadow_tls;
  inbound::ResTLSOption res_tls;
  inbound::JLSOption jls_config;
  inbound::RealityConfig reality_config;
  inbound::MuxOption mux_option;
  TrojanSSOptionOption ss_option;
  static const structure::Fields& StructureFields();
};

config::TrojanServer BuildServer(const TrojanOption& o, std::string listen);
std::string OptionToString(const TrojanOption& o);

// Registers "trojan".
void Register(inbound::InboundTypes& types);

}  // namespace orvane::listener::trojan
