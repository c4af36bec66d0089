// The one bounded wait of the tests for a condition that another thread or process makes true.
// Conditions that the test's own manual clock or loop decides are not polled: advance the clock,
// or run the loop, instead.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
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

// The calling thread's id in the kernel, for ThreadAsleep.
inline pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether the thread `tid` of this process sleeps in the kernel, in a blocking wait (a lock, a
// condition, a poll of its sockets), as /proc tells; false for a running or runnable thread and
// one that has ended. A test that checks that a wait holds first waits until the waiting thread
// is asleep in it: then a wait that wrongly ends has ended, on a machine of any speed.
inline bool ThreadAsleep(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // "tid (name) S ...": the name may hold anything, the state follows its last parenthesis.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

}  // namespace orvane::testsupport
