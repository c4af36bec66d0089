// What of an applied configuration the listeners use; the engine makes it, the root installs it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "listener/listener.h"

namespace velora::core {

// What of an applied configuration the listeners use: the fixed ports, the LAN and bind settings,
// the TUN settings, the named listeners (made by ParseListener) and the port forwards.
struct InboundConfig {
  int port = 0;
  int socks_port = 0;
  int redir_port = 0;
  int tproxy_port = 0;
  int mixed_port = 0;
  bool allow_lan = false;
  std::string bind_address = "*";
  std::vector<orvane::netip::Prefix> skip_auth_prefixes;
  std::vector<orvane::netip::Prefix> lan_allowed_ips;
  std::vector<orvane::netip::Prefix> lan_disallowed_ips;
  orvane::listener::config::Tun tun;
  std::map<std::string, orvane::constant::InboundListenerPtr> listeners;
  std::vector<orvane::listener::TunnelConfig> tunnels;
  // The fixed servers: `ss-config`, `vmess-config` and whether `tuic-server` is enabled.
  std::string ss_config;
  std::string vmess_config;
  bool tuic_server = false;
};

}  // namespace velora::core
