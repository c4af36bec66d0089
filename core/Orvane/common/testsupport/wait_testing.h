// The one bounded wait of the tests for a condition that another thread or process makes true.
// Conditions that the test's own manual clock or loop decides are not polled: advance the clock,
// or run the loop, instead.
#pragma once

#include <chrono>
#include <thread>

#include "common/clock/clock.h"

namespace orvane::testsupport {

// Polls `done` every `step` until it holds (true) or `limit` has passed (false, after a last
// look). The limit only guards against a hang: make it generous, a loaded machine is slow. A zero
// step yields between looks, for a condition that another thread is about to make true. The
// limit is measured on `clock` (the system's unless given).
template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
               std::chrono::milliseconds step = std::chrono::milliseconds(5),
               const clock::ClockPtr& clock = clock::System()) {
  const auto end = clock->Now() + limit;
  while (!done()) {
    if (clock->Now() >= end) return done();
    if (step.count() > 0) {
      std::this_thread::sleep_for(step);
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

}  // namespace orvane::testsupport
