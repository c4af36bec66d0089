// The Snell server as the configuration names it: the `snell` type of `listeners`.
#pragma once

#include "listener/inbound/server_options.h"
#include "listener/snell/server.h"

namespace orvane::listener::snell {

struct SnellObfsOption {
  std::string mode;
  std::string host;
  static const structure::Fields& StructureFields();
};

struct SnellOption {
  inbound::BaseOption base;
  std::string psk;
  int64_t version = 0;  // 0: 4, written back by the constructor
  bool udp = true;
  SnellObfsOption obfs_opts;
  inbound::ShadowTLSOption shadow_tls;
  inbound::ResTLSOption res_tls;
  inbound::JLSOption jls_config;
  static const structure::Fields& StructureFields();
};

SnellServer BuildServer(const SnellOption& o, std::string listen);
std::string OptionToString(const SnellOption& o);

}  // namespace orvane::listener::snell

namespace orvane::listener {

// Registers "snell".
void RegisterSnell(inbound::InboundTypes& types);

}  // namespace orvane::listener
