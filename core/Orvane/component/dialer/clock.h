// The clock of the dialer's timing rules (the dual-stack tick, the fast-open life), injectable so
// that tests run on manual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/errors/error.h"

namespace orvane::component::dialer {

namespace asio = boost::asio;
using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Completes at t. Honours Asio per-operation cancellation (then fails with operation_aborted).
  virtual asio::awaitable<Status> SleepUntil(TimePoint t) = 0;
};
using ClockPtr = std::shared_ptr<Clock>;

// The steady clock of the system.
ClockPtr SystemClock();

// Time that moves only when Advance is called. Sleepers may be on any executor; Advance may be
// called from any thread and wakes every sleeper whose time has come (on its own executor).
class ManualClock final : public Clock {
 public:
  TimePoint Now() const override;
  asio::awaitable<Status> SleepUntil(TimePoint t) override;
  void Advance(Duration d);
  size_t Sleepers() const;

 private:
  struct Sleeper {
    uint64_t id;
    TimePoint at;
    asio::steady_timer* timer;
    asio::any_io_executor ex;
  };
  void Wake(uint64_t id);

  mutable std::mutex mu_;
  TimePoint now_{std::chrono::hours(1)};
  uint64_t next_id_ = 0;
  std::list<Sleeper> sleepers_;
  std::shared_ptr<ManualClock*> self_ = std::make_shared<ManualClock*>(this);
};

}  // namespace orvane::component::dialer
