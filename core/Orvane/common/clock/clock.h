// The engine's one clock: the monotonic time that timing rules read, the wall time that
// certificates and stamps read, and timers. Every timing rule reaches its clock through its
// owner's constructor, so that tests run on ManualClock instead of sleeping. There is no default:
// only the program's entry point picks System(); an owner built without a clock refuses to be
// built (Require).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::clock {

namespace asio = boost::asio;
using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WallTime = std::chrono::system_clock::time_point;

// One timer on one executor (like a steady timer, but on the clock that made it). It is used on
// its executor's thread only. Destroying it cancels its wait.
class Timer {
 public:
  using Handler = std::function<void(boost::system::error_code)>;
  virtual ~Timer() = default;
  // Calls fn on the timer's executor: without error at t (at once, posted, when t has passed),
  // with operation_aborted when Cancel or a newer AsyncWait comes first.
  virtual void AsyncWait(TimePoint t, Handler fn) = 0;
  virtual void Cancel() = 0;

  // Awaits t; honours Asio per-operation cancellation (then fails with operation_aborted). Await
  // it on the timer's executor.
  asio::awaitable<Status> Wait(TimePoint t);
};
using TimerPtr = std::unique_ptr<Timer>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  virtual WallTime WallNow() const = 0;
  virtual TimerPtr NewTimer(const asio::any_io_executor& ex) = 0;

  // Completes at t, on the awaiting coroutine's executor; honours per-operation cancellation.
  asio::awaitable<Status> SleepUntil(TimePoint t);
};
using ClockPtr = std::shared_ptr<Clock>;

// The system's steady and wall clocks.
const ClockPtr& System();

// The clock an owner was given; an owner built without one is a programming error, so this
// throws std::invalid_argument("<owner>: no clock given") instead of falling back to System().
ClockPtr Require(ClockPtr clock, std::string_view owner);

// Time that moves only when Advance is called. Timers may be on any executor; Advance may be
// called from any thread and completes every wait whose time has come (on its own executor).
// The wall time moves with the monotonic time from the start given.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime(std::chrono::seconds(1'800'000'000)));
  TimePoint Now() const override;
  WallTime WallNow() const override;
  TimerPtr NewTimer(const asio::any_io_executor& ex) override;
  void Advance(Duration d);
  // How many waits are pending.
  size_t Sleepers() const;
  // The times the pending waits fall due, soonest first: a test tells one wait from another by
  // its time (a read deadline from a retry pause) before it moves the clock.
  std::vector<TimePoint> Pending() const;

 private:
  class ManualTimer;
  struct Wait {
    uint64_t id;
    TimePoint at;
    asio::any_io_executor ex;
    Timer::Handler fn;
  };
  struct State {
    mutable std::mutex mu;
    TimePoint now{std::chrono::hours(1)};
    uint64_t next_id = 0;
    std::list<Wait> waits;
    // Held while Advance hands its completions to their executors (outside mu, so a completion
    // may take mu); a timer's end waits for it, so that once a context's timers are gone the
    // context may be torn down without a post still running into it.
    std::mutex posting;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  const TimePoint start_{std::chrono::hours(1)};
  const WallTime wall_start_;
};

}  // namespace orvane::clock
