// TCP keep-alive parameters applied to every outgoing dial and every listener of the engine.
#pragma once

#include <chrono>

#include "common/errors/error.h"

namespace orvane::component::keepalive {

struct Config {
  bool enable = false;
  std::chrono::seconds idle{0};      // 0: the socket layer's default
  std::chrono::seconds interval{0};  // 0: the socket layer's default
  int count = 0;                     // 0: the socket layer's default; -1: not set at all
};

// The parameter set of the configuration's keep-alive-idle and keep-alive-interval (enabled,
// count 0 or -1 where the system takes no probe count). The values live in the engine's dial
// settings.
Config KeepAliveConfig(std::chrono::seconds idle, std::chrono::seconds interval);

// Applies a parameter set to a TCP socket: with keep-alive disabled SO_KEEPALIVE is switched off;
// otherwise it is switched on and the non-zero idle and interval are set.
Status ApplyConfig(int fd, const Config& c, bool disable);

}  // namespace orvane::component::keepalive
