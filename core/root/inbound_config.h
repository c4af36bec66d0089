// What of an applied configuration the listeners use; the engine makes it, the root installs it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "listener/listener.h"

namespace velora::core {

// What of an applied configuration the listeners use: the values of the fixed top-level server
// keys (by key: "mixed-port", "ss-config", ...; an absent key is off), the LAN and bind settings,
// the TUN settings, the named listeners (made with the registry's inbound types) and the port
// forwards.
struct InboundConfig {
  boost::json::object servers;
  bool allow_lan = false;
  std::string bind_address = "*";
  std::vector<orvane::netip::Prefix> skip_auth_prefixes;
  std::vector<orvane::netip::Prefix> lan_allowed_ips;
  std::vector<orvane::netip::Prefix> lan_disallowed_ips;
  orvane::listener::config::Tun tun;
  std::map<std::string, orvane::constant::InboundListenerPtr> listeners;
  std::vector<orvane::listener::TunnelConfig> tunnels;
};

}  // namespace velora::core
