// mKCP: a reliable byte stream in datagrams, one segment per datagram behind an optional
// disguise header and a protection layer. This file: the settings and their derived sizes.
#pragma once

#include <cstdint>
#include <string>

#include "common/errors/error.h"

namespace orvane::transport::mkcp {

// A zero field selects its default. Derived sizes use unsigned 32-bit arithmetic in the order
// written; a TTI above 1000 is bounded to 1000 (one tick per second) so that the tick rate is
// never zero.
struct Config {
  uint32_t MTU = 0;
  uint32_t TTI = 0;
  uint32_t UplinkCapacity = 0;
  uint32_t DownlinkCapacity = 0;
  bool Congestion = false;
  uint32_t WriteBuffer = 0;
  uint32_t ReadBuffer = 0;
  std::string Seed;
  std::string Header;

  uint32_t mtu() const { return MTU ? MTU : 1350; }
  uint32_t tti() const;
  uint32_t uplinkCapacity() const { return UplinkCapacity ? UplinkCapacity : 5; }
  uint32_t downlinkCapacity() const { return DownlinkCapacity ? DownlinkCapacity : 20; }
  uint32_t writeBuffer() const { return WriteBuffer ? WriteBuffer : 2097152; }
  uint32_t sendingInFlightSize() const;
  uint32_t receivingInFlightSize() const;
  uint32_t sendingBufferSize() const { return writeBuffer() / mtu(); }
};

}  // namespace orvane::transport::mkcp
