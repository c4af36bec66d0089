// The application's clock: the current time and one-shot timers. Everything in the app that
// waits (debounces, schedules, animation frames, the core link's limits) takes this one Clock,
// handed down from the program's root, so tests drive all of it with one ManualClock. The real
// clock on the Qt event loop is common::QtClock (app/common/qt).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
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

// One pending timer of a clock, for holders that keep a single timer and cancel it by hand.
// Copies name the same timer; cancelling a timer that fired or was cancelled does nothing. The
// clock must outlive the handle's last cancel.
class TimerHandle {
 public:
  TimerHandle() = default;
  TimerHandle(Clock& clock, Clock::TimerId id) : clock_(&clock), id_(id) {}
  void cancel() {
    if (clock_ && id_) clock_->cancel(std::exchange(id_, 0));
  }

 private:
  Clock* clock_ = nullptr;
  Clock::TimerId id_ = 0;
};

// The clock of an options record: a missing one is a construction error, never a silent real
// clock (which would escape the tests' manual clock).
inline Clock& requireClock(Clock* clock, const char* owner) {
  if (!clock) throw std::invalid_argument(std::string(owner) + " was built without a clock");
  return *clock;
}

// Schedules fn on clock and answers its handle.
inline TimerHandle startTimer(Clock& clock, Clock::Duration delay, std::function<void()> fn) {
  return TimerHandle(clock, clock.schedule(delay, std::move(fn)));
}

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
