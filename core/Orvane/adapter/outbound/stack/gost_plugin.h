// The gost-plugin of Shadowsocks-style outbounds: the carrier upgraded to a WebSocket (optionally
// under TLS) with, by default, one smux stream inside it (transport/gost).
#pragma once

#include "adapter/outbound/stack/plugin.h"

namespace orvane::adapter::outbound::stack {

// Reads the plugin-opts of "gost-plugin" and gives its layer.
Result<Plugin> GostPlugin(const boost::json::object& opts, const PluginSettings& s);

}  // namespace orvane::adapter::outbound::stack
