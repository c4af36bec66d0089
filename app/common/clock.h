// The application's clock: the current time and one-shot timers. Everything in the app that
// waits (debounces, schedules, animation frames) takes a Clock, so tests drive it by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace velora::common {

class Clock {
 public:
  using Duration = std::chrono::milliseconds;
  using TimerId = uint64_t;

  virtual ~Clock() = default;
  // Monotonic time since an arbitrary origin.
  virtual Duration now() const = 0;
  // Runs fn once, delay from now, on the clock's thread. Answers an id for cancel (never 0).
  virtual TimerId schedule(Duration delay, std::function<void()> fn) = 0;
  // Forgets a timer that has not fired; unknown or fired ids are ignored.
  virtual void cancel(TimerId id) = 0;
};

// A clock that moves only when told to. Timers fire in order of their due time (ties in order
// of scheduling), each with now() set to its due time.
class ManualClock final : public Clock {
 public:
  Duration now() const override { return now_; }
  TimerId schedule(Duration delay, std::function<void()> fn) override;
  void cancel(TimerId id) override;

  // Moves time forward by d, firing every timer that falls due on the way, including timers
  // scheduled by those timers.
  void advance(Duration d);
  size_t pending() const { return timers_.size(); }

 private:
  Duration now_{0};
  TimerId next_ = 1;
  // (due, id) -> callback; ids grow, so equal due times keep their scheduling order.
  std::map<std::pair<Duration, TimerId>, std::function<void()>> timers_;
};

}  // namespace velora::common
