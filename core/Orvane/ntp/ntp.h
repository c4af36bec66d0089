// The engine's clock: the system time corrected by the offset that the NTP service measured
// (server time minus system time; 0 means no correction). Protocol layers that stamp or check
// times read Now.
#pragma once

#include <chrono>

#include "common/clock/clock.h"

namespace orvane::ntp {

void SetOffset(std::chrono::nanoseconds offset);
std::chrono::nanoseconds GetOffset();

// The wall time of `clock` (default: the system's) plus the offset.
clock::WallTime Now(const clock::ClockPtr& clock = clock::System());

}  // namespace orvane::ntp
