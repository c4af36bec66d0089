// Go-style contexts: a cancellation tree with deadlines and typed values.
//
// A Context is a cheap copyable handle. Background() is never cancelled. WithCancel, WithDeadline
// and WithTimeout make a child that is cancelled when its cancel function is called, when its
// deadline passes, or when its parent is cancelled; WithValue makes a child that carries one typed
// value. Err() is nil while the context is live, then "context canceled" or "context deadline
// exceeded" (a timeout error) for good.
//
// Deadlines are points on the context's clock (inherited from the parent; Background() is on the
// system clock, WithClock changes it for a subtree). They are observed, not polled: Err() checks
// the clock, and whoever waits on a context
// (Done(), a Bridge, Run) arms a timer for the deadline on its own executor, so no thread of its
// own serves contexts. Cancellation may come from any thread; waiters are resumed on their own
// executors.
//
// Asio bridge: Run(ctx, op) awaits op with Asio per-operation cancellation wired to ctx; Bridge
// gives a cancellation slot for one operation at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/clock/clock.h"
#include "common/errors/error.h"

namespace orvane::context {

namespace asio = boost::asio;
using TimePoint = clock::TimePoint;

// The two errors a context ends with.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded", a timeout error

// Key of a typed value. Keys compare by identity: define one per purpose, usually as a static.
template <class T>
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
};

namespace detail {
class Node;
}

class Context;
// Cancels the context it belongs to (with "context canceled"). Safe to call many times and from
// any thread; later calls do nothing.
using CancelFunc = std::function<void()>;

class Context {
 public:
  // A Context made by default is Background().
  Context();

  // The first error this context ended with, or nil while it is live.
  Error Err() const;
  bool IsDone() const { return static_cast<bool>(Err()); }
  // The earliest deadline of this context and its ancestors.
  std::optional<TimePoint> Deadline() const;
  // The clock its deadlines are on.
  const clock::ClockPtr& Clock() const;

  // Completes when the context is done (at once when it already is). The wait itself can be
  // cancelled through its Asio cancellation slot (then it completes early).
  asio::awaitable<void> Done() const;

  // The value stored under key by this context or its nearest ancestor that has one.
  template <class T>
  const T* Value(const Key<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Registers fn to run once when the context is done (at once, in the caller, when it already
  // is). fn runs on the thread that cancels, outside any lock: it must be short and must not
  // block; post to an executor for anything more. The returned handle unregisters on destruction.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : node_(std::move(o.node_)), id_(std::exchange(o.id_, 0)) {}
    Registration& operator=(Registration&& o) noexcept;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<detail::Node> node_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void(const Error&)> fn) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  template <class T>
  friend Context WithValue(const Context&, const Key<T>&, T);
  friend Context WithClock(const Context&, clock::ClockPtr);
  friend void CancelAtDeadline(const Context&);

  explicit Context(std::shared_ptr<detail::Node> n) : node_(std::move(n)) {}
  const void* FindValue(const void* key) const;
  static Context MakeValue(const Context& parent, const void* key, std::shared_ptr<const void> v);

  std::shared_ptr<detail::Node> node_;
};

// The root context: never cancelled, no deadline, no values.
Context Background();

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends, with "context deadline exceeded", at d (or at its parent's deadline when
// that is earlier). A deadline already past gives a child that is done at once.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint d);
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, clock::Duration t) {
  return WithDeadline(parent, parent.Clock()->Now() + t);
}
// A child whose deadlines, and those of its descendants, are points on c. It is meant for roots
// (the engine's, a test's): a deadline of the parent is not carried below it.
Context WithClock(const Context& parent, clock::ClockPtr c);

template <class T>
Context WithValue(const Context& parent, const Key<T>& key, T value) {
  return Context::MakeValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Marks the context done with "context deadline exceeded" when its deadline has passed. Waiters
// call this from their deadline timers.
void CancelAtDeadline(const Context& ctx);

// Links one context to Asio's per-operation cancellation on one executor: when the context ends
// (cancel, parent, or deadline — a timer on ex is armed for the deadline while the bridge lives),
// a terminal cancellation is emitted on ex into the slot that Slot() gives. Use it for one
// operation at a time; it must be made, used and destroyed on ex's thread.
class Bridge {
 public:
  Bridge(const Context& ctx, const asio::any_io_executor& ex);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  asio::cancellation_slot Slot() { return signal_->slot(); }
  // Binds the slot to a completion token.
  template <class Token>
  auto Bind(Token&& t) {
    return asio::bind_cancellation_slot(Slot(), std::forward<Token>(t));
  }

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
  Context::Registration reg_;
  clock::TimerPtr timer_;
};

// Calls tick every period on clock until ctx ends (the first call one period from now). Ticks are
// kept on the period's grid: a slow tick does not push the later ones back.
asio::awaitable<void> Every(clock::ClockPtr clock, Context ctx, std::chrono::nanoseconds period,
                            std::function<asio::awaitable<void>()> tick);

// Awaits op on the current executor with cancellation wired to ctx. When ctx ends before op
// completes, op is cancelled (its Asio operations see a terminal cancellation) and the result is
// ctx.Err(), whatever op returned. When ctx is already done, op is not started.
template <class T>
asio::awaitable<Result<T>> Run(const Context& ctx, asio::awaitable<Result<T>> op) {
  if (auto e = ctx.Err()) co_return Fail(e);
  auto ex = co_await asio::this_coro::executor;
  Bridge bridge(ctx, ex);
  auto [ep, r] =
      co_await asio::co_spawn(ex, std::move(op), bridge.Bind(asio::as_tuple(asio::use_awaitable)));
  if (auto e = ctx.Err()) co_return Fail(e);
  if (ep) std::rethrow_exception(ep);
  co_return std::move(r);
}

}  // namespace orvane::context
