// The small asynchronous vocabulary of the core link: shared futures with completers, and waits
// bounded by the application's clock. Everything runs on the application's
// one event loop; completions resume their waiters through that loop, never inline, so a completer
// may be completed from inside any handler without re-entering its waiters.
#pragma once

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "app/common/clock.h"

namespace velora::app {

using Duration = common::Clock::Duration;
using TimePoint = common::Clock::Duration;  // since the clock's origin

// "Bad state: <message>".
class StateError : public std::runtime_error {
 public:
  explicit StateError(const std::string& message)
      : std::runtime_error("Bad state: " + message), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Runs fn on the event loop after what is already queued.
void post(std::function<void()> fn);

// The core link waits on the application's one clock (app/common/clock.h).
using Clock = common::Clock;
using ManualClock = common::ManualClock;
using TimerHandle = common::TimerHandle;
using common::startTimer;

// A stopwatch on a clock.
class Stopwatch {
 public:
  explicit Stopwatch(const Clock& clock) : clock_(&clock), start_(clock.now()) {}
  Duration elapsed() const { return clock_->now() - start_; }
  void reset() { start_ = clock_->now(); }

 private:
  const Clock* clock_;
  TimePoint start_;
};

// A wait that ran out: "TimeoutException after <duration>: <message>".
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError(const std::string& message, Duration after);
};

// The text of an error carried as an exception pointer.
std::string errorText(const std::exception_ptr& e);

// A failure of asynchronous work that nobody looked at: a failed future dropped without being
// awaited, read or given a completion callback. It is logged at the warning level, in a later
// turn of the event loop, as "exception: <text> stack: <trace>" (the trace of where it was
// dropped).
void reportUnhandled(const std::exception_ptr& e);

namespace detail {
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct FutureState {
  bool done = false;
  bool observed = false;  // someone awaited, read or followed the outcome
  std::optional<Stored<T>> value;
  std::exception_ptr error;
  std::vector<std::function<void()>> callbacks;

  FutureState() = default;
  FutureState(const FutureState&) = delete;
  FutureState& operator=(const FutureState&) = delete;
  ~FutureState() {
    if (done && error && !observed) reportUnhandled(error);
  }

  void finish() {
    done = true;
    auto cbs = std::move(callbacks);
    callbacks.clear();
    for (auto& cb : cbs) post(std::move(cb));
  }
};
}  // namespace detail

template <class T>
class Completer;

// A shared, awaitable result; every awaiter gets the same outcome.
template <class T>
class Future {
 public:
  Future() : s_(std::make_shared<detail::FutureState<T>>()) {}

  bool isCompleted() const { return s_->done; }
  bool operator==(const Future& o) const { return s_ == o.s_; }
  bool hasError() const {
    s_->observed = true;
    return s_->done && s_->error;
  }
  // Runs cb on the event loop once the future completes (at once posted when it already has).
  void onComplete(std::function<void()> cb) const {
    s_->observed = true;
    if (s_->done) {
      post(std::move(cb));
    } else {
      s_->callbacks.push_back(std::move(cb));
    }
  }
  // The outcome of a completed future.
  detail::Stored<T> get() const {
    if (!s_->done) throw StateError("Future is not completed");
    s_->observed = true;
    if (s_->error) std::rethrow_exception(s_->error);
    return *s_->value;
  }
  std::exception_ptr error() const {
    s_->observed = true;
    return s_->error;
  }

  static Future value(detail::Stored<T> v = {}) {
    Completer<T> c;
    c.complete(std::move(v));
    return c.future();
  }
  static Future failure(std::exception_ptr e) {
    Completer<T> c;
    c.fail(std::move(e));
    return c.future();
  }

  struct Awaiter {
    std::shared_ptr<detail::FutureState<T>> s;
    bool await_ready() const noexcept { return s->done; }
    void await_suspend(std::coroutine_handle<> h) {
      s->callbacks.push_back([h] { h.resume(); });
    }
    T await_resume() {
      s->observed = true;
      if (s->error) std::rethrow_exception(s->error);
      if constexpr (!std::is_void_v<T>) return *s->value;
    }
  };
  Awaiter operator co_await() const { return Awaiter{s_}; }

 private:
  friend class Completer<T>;
  explicit Future(std::shared_ptr<detail::FutureState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::FutureState<T>> s_;
};

// The writing side of a Future. Only the first completion counts.
template <class T>
class Completer {
 public:
  Completer() : s_(std::make_shared<detail::FutureState<T>>()) {}
  Future<T> future() const { return Future<T>(s_); }
  bool operator==(const Completer& o) const { return s_ == o.s_; }
  bool isCompleted() const { return s_->done; }
  bool complete(detail::Stored<T> v = {}) {
    if (s_->done) return false;
    s_->value = std::move(v);
    s_->finish();
    return true;
  }
  bool fail(std::exception_ptr e) {
    if (s_->done) return false;
    s_->error = std::move(e);
    s_->finish();
    return true;
  }
  template <class E>
  bool failWith(E e) {
    return fail(std::make_exception_ptr(std::move(e)));
  }

 private:
  std::shared_ptr<detail::FutureState<T>> s_;
};

// Runs the task to its end on the event loop and gives its outcome as a Future.
template <class T>
Future<T> spawn(QCoro::Task<T>&& task) {
  Completer<T> c;
  [](QCoro::Task<T> t, Completer<T> c) -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        c.complete();
      } else {
        c.complete(co_await std::move(t));
      }
    } catch (...) {
      c.fail(std::current_exception());
    }
  }(std::move(task), c);
  return c.future();
}

// Waits for f at most d on the clock; true when it completed (with a value or an error).
template <class T>
QCoro::Task<bool> waitFor(Future<T> f, Clock& clock, Duration d) {
  if (f.isCompleted()) co_return true;
  Completer<bool> race;
  f.onComplete([race]() mutable { race.complete(true); });
  auto timer = startTimer(clock, d, [race]() mutable { race.complete(false); });
  bool done = co_await race.future();
  timer.cancel();
  co_return done;
}

// Sleeps d on the clock.
QCoro::Task<void> sleepFor(Clock& clock, Duration d);

// Milliseconds of a duration, rounded down.
inline qint64 wholeMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace velora::app
