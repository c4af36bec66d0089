/*
 * Implements waiting on two kinds of clock: one backed by the system clocks and an Asio steady
 * timer, one whose time moves by hand. Coroutines enter through SleepUntil, which makes a timer
 * and awaits it; Wait turns that timer's callback into a Status. Manual timers put their waits in
 * a list shared with their clock, under one mutex, and Advance or Cancel takes them out and posts
 * their handlers.
 */
#include "common/clock/clock.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <string>

namespace orvane::clock {

asio::awaitable<Status> Timer::Wait(TimePoint t) {
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [this, t](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([this](asio::cancellation_type) { Cancel(); });
        }
        // Handler is a std::function, which needs a copyable callable, while the coroutine's
        // completion handler can only be moved; the shared pointer makes the lambda copyable.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        AsyncWait(t, [h, slot](boost::system::error_code ec) mutable {
          // The slot's callback holds a raw pointer to this timer, so it is dropped before the
          // coroutine resumes and may destroy the timer.
          if (slot.is_connected()) slot.clear();
          std::move (*h)(ec);
        });
      },
      token);
  if (ec) co_return Fail(Error::FromCode(ec));
  co_return Ok();
}

asio::awaitable<Status> Clock::SleepUntil(TimePoint t) {
  // The timer lives in this coroutine's frame, so it outlasts the wait.
  auto timer = NewTimer(co_await asio::this_coro::executor);
  co_return co_await timer->Wait(t);
}

namespace {

class SteadyTimer final : public Timer {
 public:
  explicit SteadyTimer(const asio::any_io_executor& ex) : timer_(ex) {}
  void AsyncWait(TimePoint t, Handler fn) override {
    timer_.expires_at(t);  // cancels an earlier wait
    timer_.async_wait(std::move(fn));
  }
  void Cancel() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  TimerPtr NewTimer(const asio::any_io_executor& ex) override {
    return std::make_unique<SteadyTimer>(ex);
  }
};

}  // namespace

const ClockPtr& System() {
  static const ClockPtr c = std::make_shared<SystemClock>();
  return c;
}

ClockPtr Require(ClockPtr clock, std::string_view owner) {
  if (!clock) throw std::invalid_argument(std::string(owner) + ": no clock given");
  return clock;
}

// Waits live in the clock's state, so a timer may outlive its clock and the reverse.
class ManualClock::ManualTimer final : public Timer {
 public:
  ManualTimer(std::shared_ptr<State> state, asio::any_io_executor ex)
      : state_(std::move(state)), ex_(std::move(ex)) {}
  ~ManualTimer() override {
    Cancel();
    std::lock_guard wait_for_posts(state_->posting);
  }

  void AsyncWait(TimePoint t, Handler fn) override {
    // Must come before the lock below, since Cancel takes the same non-recursive mutex. The old
    // wait's abort is also posted ahead of the new wait's completion.
    Cancel();
    std::lock_guard lk(state_->mu);
    // The check and the insertion share one lock, so an Advance cannot slip between them and leave
    // a due wait in the list.
    if (state_->now >= t) {
      asio::post(ex_, [fn = std::move(fn)] { fn({}); });
      return;
    }
    // Ids start at 1, which leaves 0 to mean that nothing was armed.
    id_ = ++state_->next_id;
    state_->waits.push_back({id_, t, ex_, std::move(fn)});
  }

  void Cancel() override {
    if (!id_) return;
    Handler fn;
    {
      std::lock_guard lk(state_->mu);
      // Advance leaves id_ set when it takes a wait, so finding no match here is normal: that
      // handler is already taken and is not called a second time.
      for (auto it = state_->waits.begin(); it != state_->waits.end(); ++it) {
        if (it->id == id_) {
          fn = std::move(it->fn);
          state_->waits.erase(it);
          break;
        }
      }
    }
    id_ = 0;
    if (fn) asio::post(ex_, [fn = std::move(fn)] { fn(asio::error::operation_aborted); });
  }

 private:
  std::shared_ptr<State> state_;
  asio::any_io_executor ex_;
  uint64_t id_ = 0;
};

ManualClock::ManualClock(WallTime wall_start) : wall_start_(wall_start) {}

TimePoint ManualClock::Now() const {
  std::lock_guard lk(state_->mu);
  return state_->now;
}

WallTime ManualClock::WallNow() const {
  // After Advance(90s) Now() is 1h + 90s and start_ is 1h, so the result is wall_start_ + 90s.
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(Now() - start_);
}

TimerPtr ManualClock::NewTimer(const asio::any_io_executor& ex) {
  return std::make_unique<ManualTimer>(state_, ex);
}

size_t ManualClock::Sleepers() const {
  std::lock_guard lk(state_->mu);
  return state_->waits.size();
}

std::vector<TimePoint> ManualClock::Pending() const {
  std::vector<TimePoint> out;
  {
    std::lock_guard lk(state_->mu);
    for (const auto& w : state_->waits) out.push_back(w.at);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void ManualClock::Advance(Duration d) {
  std::list<Wait> due;
  {
    std::lock_guard lk(state_->mu);
    state_->now += d;
    for (auto it = state_->waits.begin(); it != state_->waits.end();) {
      // Taken before the splice, after which the iterator walks the due list instead.
      auto next = std::next(it);
      if (it->at <= state_->now) due.splice(due.end(), state_->waits, it);
      it = next;
    }
  }
  // In deadline order, so that waits on one executor complete in the order of their times.
  due.sort([](const Wait& a, const Wait& b) { return a.at < b.at; });
  std::lock_guard posting(state_->posting);
  for (auto& w : due) asio::post(w.ex, [fn = std::move(w.fn)] { fn({}); });
}

}  // namespace orvane::clock
