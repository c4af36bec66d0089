// Single: a slot whose function runs at most once at a time. Callers that arrive while it runs
// join that run; a finished outcome (value and error) is handed out again, without running
// anything, until the span `wait` has passed since it was stored. Reset makes the next call run
// the function again.
//
// Do blocks joiners; AsyncDo runs an awaitable function and suspends joiners without blocking
// their thread. A function that throws hands the exception to its caller and every joiner; its
// outcome is not stored and the slot is free again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/errors/error.h"

namespace orvane::singledo {

template <class T>
class Single {
 public:
  struct Outcome {
    T val{};
    orvane::Error err;
    bool shared = false;
  };
  using Fn = std::function<Result<T>()>;
  using AsyncFn = std::function<boost::asio::awaitable<Result<T>>()>;

  explicit Single(std::chrono::nanoseconds wait, clock::ClockPtr clock)
      : wait_(wait), clock_(std::move(clock)) {}

  Outcome Do(const Fn& fn) {
    auto [out, c, starter] = Enter();
    if (out) return *out;
    if (!starter) {
      c->done.BlockingWait();
      return Joined(*c);
    }
    try {
      auto r = fn();
      return Leave(c, std::move(r), nullptr);
    } catch (...) {
      Leave(c, {}, std::current_exception());
      throw;
    }
  }

  boost::asio::awaitable<Outcome> AsyncDo(AsyncFn fn) {
    auto [out, c, starter] = Enter();
    if (out) co_return *out;
    if (!starter) {
      if (!co_await c->done.Wait())
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      co_return Joined(*c);
    }
    Result<T> r;
    std::exception_ptr caught;
    try {
      r = co_await fn();
    } catch (...) {
      caught = std::current_exception();
    }
    if (caught) {
      Leave(c, {}, caught);
      std::rethrow_exception(caught);
    }
    co_return Leave(c, std::move(r), nullptr);
  }

  // How many callers wait on the call now running (0 when none runs).
  int Joiners() {
    std::lock_guard lk(mux_);
    return call_ ? call_->joiners : 0;
  }

  void Reset() {
    std::lock_guard lk(mux_);
    call_.reset();
    result_.reset();
  }

 private:
  struct Call {
    async::Latch done{1};
    T val{};
    orvane::Error err;
    std::exception_ptr panic;
    int joiners = 0;
  };
  struct Stored {
    T val;
    orvane::Error err;
    clock::TimePoint time;
  };

  clock::TimePoint Now() const { return clock_->Now(); }

  struct Entered {
    std::optional<Outcome> reused;
    std::shared_ptr<Call> call;
    bool starter = false;
  };

  // Either a reused outcome, or the call to run (starter) or to join.
  Entered Enter() {
    std::lock_guard lk(mux_);
    if (result_ && Now() - result_->time < wait_) {
      return {Outcome{result_->val, result_->err, true}, nullptr, false};
    }
    result_.reset();
    if (call_) {
      call_->joiners++;
      return {std::nullopt, call_, false};
    }
    call_ = std::make_shared<Call>();
    return {std::nullopt, call_, true};
  }

  Outcome Leave(const std::shared_ptr<Call>& c, Result<T> r, std::exception_ptr panic) {
    T val{};
    orvane::Error err;
    if (r) {
      val = std::move(*r);
    } else {
      err = r.error();
    }
    c->val = val;
    c->err = err;
    c->panic = panic;
    {
      std::lock_guard lk(mux_);
      if (call_ == c) {
        call_.reset();
        if (!panic) result_ = Stored{val, err, Now()};
      }
    }
    c->done.CountDown();
    return {std::move(val), std::move(err), false};
  }

  static Outcome Joined(const Call& c) {
    if (c.panic) std::rethrow_exception(c.panic);
    return {c.val, c.err, true};
  }

  std::mutex mux_;
  const std::chrono::nanoseconds wait_;
  clock::ClockPtr clock_;
  std::shared_ptr<Call> call_;
  std::optional<Stored> result_;
};

}  // namespace orvane::singledo
