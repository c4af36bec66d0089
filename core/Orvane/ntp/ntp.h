// The engine's time: the system time corrected by the offset that the NTP service measured
// (server time minus system time; 0 means no correction). Each engine root owns one Offset and
// hands its parts a clock that carries it, so protocol layers that stamp or check times read the
// corrected wall time from the clock they were given.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "common/clock/clock.h"

namespace orvane::ntp {

// The offset of one engine; the time service writes it, the corrected clock reads it.
class Offset {
 public:
  void Set(std::chrono::nanoseconds offset) {
    ns_.store(offset.count());
    sets_.fetch_add(1);
  }
  std::chrono::nanoseconds Get() const { return std::chrono::nanoseconds(ns_.load()); }
  // How many measurements have been stored.
  uint64_t Sets() const { return sets_.load(); }

 private:
  std::atomic<int64_t> ns_{0};
  std::atomic<uint64_t> sets_{0};
};
using OffsetPtr = std::shared_ptr<Offset>;

// A clock whose wall time is base's plus the offset; its monotonic time and timers are base's.
clock::ClockPtr Corrected(clock::ClockPtr base, OffsetPtr offset);

}  // namespace orvane::ntp
