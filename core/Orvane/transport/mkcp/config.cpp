/*
 * Bounds the tick and sizes both flight windows in segments per tick, never below eight.
 */
#include "transport/mkcp/config.h"

#include <algorithm>

namespace orvane::transport::mkcp {

uint32_t Config::tti() const { return std::min<uint32_t>(TTI ? TTI : 50, 1000); }

uint32_t Config::sendingInFlightSize() const {
  // With the defaults: 5242880 / 1350 = 3883, over 20 ticks, gives 194.
  uint32_t n = uplinkCapacity() * 1048576u / mtu() / (1000u / tti());
  return std::max<uint32_t>(8, n);
}

uint32_t Config::receivingInFlightSize() const {
  uint32_t n = downlinkCapacity() * 1048576u / mtu() / (1000u / tti());
  return std::max<uint32_t>(8, n);
}

}  // namespace orvane::transport::mkcp
