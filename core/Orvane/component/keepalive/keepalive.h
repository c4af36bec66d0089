// TCP keep-alive settings applied to every outgoing dial and every listener of the engine.
#pragma once

#include <atomic>
#include <chrono>

#include "common/errors/error.h"

namespace orvane::component::keepalive {

// Written by the configuration apply (keep-alive-idle, keep-alive-interval in seconds;
// disable-keep-alive).
void SetKeepAliveIdle(std::chrono::seconds s);
void SetKeepAliveInterval(std::chrono::seconds s);
void SetDisableKeepAlive(bool v);
std::chrono::seconds KeepAliveIdle();
std::chrono::seconds KeepAliveInterval();
bool DisableKeepAlive();

struct Config {
  bool enable = false;
  std::chrono::seconds idle{0};      // 0: the socket layer's default
  std::chrono::seconds interval{0};  // 0: the socket layer's default
  int count = 0;                     // 0: the socket layer's default; -1: not set at all
};

// The parameter set from the current settings (enabled, idle, interval, count 0 or -1).
Config KeepAliveConfig();

// Applies the current settings to a TCP socket: with keep-alive disabled SO_KEEPALIVE is
// switched off; otherwise it is switched on and the non-zero idle and interval are set.
Status ApplyToSocket(int fd);
Status ApplyConfig(int fd, const Config& c, bool disable);

}  // namespace orvane::component::keepalive
