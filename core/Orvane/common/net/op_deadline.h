// The deadline of one direction (read or write) of a connection, enforced per operation.
//
// Around each operation: Begin() arms a timer for the deadline (if any) and returns the
// cancellation slot that the operation must be bound to; the caller's own cancellation (the
// coroutine's slot) is forwarded into it as well. End() disarms and says why the operation was
// cancelled, if it was. Set() may run while an operation waits: a later deadline re-arms the timer,
// a past one cancels the operation at once, the zero time removes the deadline.
// Used on the connection's executor only.
#pragma once

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <memory>

#include "common/clock/clock.h"
#include "common/net/conn.h"

namespace orvane::net {

class OpDeadline {
 public:
  enum class Reason { kNone, kDeadline, kCanceled };

  // The timer is made when a deadline is first armed: most connections never set one, and an
  // idle connection holds two of these.
  explicit OpDeadline(const Executor& ex, clock::ClockPtr clock)
      : clock_(std::move(clock)), ex_(ex) {}
  ~OpDeadline() {
    if (alive_) *alive_ = nullptr;
  }
  OpDeadline(const OpDeadline&) = delete;
  OpDeadline& operator=(const OpDeadline&) = delete;

  void Set(TimePoint t);
  TimePoint Get() const { return at_; }
  // Whether a deadline is set and has passed.
  bool Expired() const { return at_ != TimePoint{} && clock_->Now() >= at_; }
  // The clock the deadline is a point on.
  const clock::ClockPtr& Clock() const { return clock_; }

  // outer: the calling coroutine's cancellation slot (may be unconnected).
  asio::cancellation_slot Begin(asio::cancellation_slot outer);
  Reason End();
  // Cancels the pending operation now (used by Close on pipes).
  void Abort() { signal_.emit(asio::cancellation_type::terminal); }

 private:
  void Arm();
  void CancelTimer() {
    if (timer_) timer_->Cancel();
  }

  clock::ClockPtr clock_;
  Executor ex_;
  clock::TimerPtr timer_;
  asio::cancellation_signal signal_;
  asio::cancellation_slot outer_;
  TimePoint at_{};
  bool active_ = false;
  Reason reason_ = Reason::kNone;
  uint64_t gen_ = 0;
  // A timer wait that completed just before this object went away still runs its handler: the
  // handler checks this first.
  std::shared_ptr<OpDeadline*> alive_;
};

// Sets the deadline d of conn on the connection's executor, where its operations run; the posted
// work keeps conn alive.
template <class C>
Status SetOpDeadline(std::shared_ptr<C> conn, OpDeadline C::*d, TimePoint t) {
  auto ex = conn->GetExecutor();
  asio::dispatch(ex, [conn = std::move(conn), d, t] { ((*conn).*d).Set(t); });
  return Ok();
}

// Closes conn's socket on its executor, which cancels the operations pending there.
template <class C, class Socket>
void CloseSocketOn(std::shared_ptr<C> conn, Socket C::*sock) {
  auto ex = conn->GetExecutor();
  asio::dispatch(ex, [conn = std::move(conn), sock] {
    boost::system::error_code ec;
    ((*conn).*sock).close(ec);
  });
}

}  // namespace orvane::net
