// Blocking waits on a clock, for the parts of the programs that run on threads of their own
// rather than on an executor (the pipe's connect retries, the service waits): the calling thread
// sleeps until the clock reaches the time, so that a manual clock wakes it on Advance.
#pragma once

#include "common/clock/clock.h"

namespace orvane::clock {

// Blocks the calling thread until `clock` reaches t (returns at once when t has passed).
void BlockUntil(Clock& clock, TimePoint t);
inline void BlockFor(Clock& clock, Duration d) { BlockUntil(clock, clock.Now() + d); }

}  // namespace orvane::clock
