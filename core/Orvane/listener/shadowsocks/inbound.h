// The Shadowsocks server as the configuration names it: the `shadowsocks` type of `listeners` and
// the fixed `ss-config` slot (a URL "ss://method:password@host:port").
#pragma once

#include "listener/inbound/server_options.h"
#include "listener/shadowsocks/server.h"

namespace orvane::listener::shadowsocks {

struct ShadowSocksOption {
  inbound::BaseOption base;
  std::string password;
  std::string cipher;
  bool udp = false;
  inbound::ServerOptions<inbound::kCamouflage | inbound::kMux> server;
  inbound::KcpTunOption kcp_tun;
  inbound::SimpleObfsOption simple_obfs;
  static const structure::Fields& StructureFields();
};

// The settings record of an entry; listen is the base's raw address list.
config::ShadowsocksServer BuildServer(const ShadowSocksOption& o, std::string listen);
std::string OptionToString(const ShadowSocksOption& o);

// The settings record that an `ss-config` URL asks for: disabled when the text is empty or is not
// a URL.
config::ShadowsocksServer FromURL(std::string_view url);

}  // namespace orvane::listener::shadowsocks

namespace orvane::listener {

// Registers "shadowsocks" and `ss-config`.
void RegisterShadowSocks(inbound::InboundTypes& types);

}  // namespace orvane::listener
