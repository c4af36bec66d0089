// A wake-up point that any number of waiters on one executor share: Notify wakes every waiter
// there is, and each checks again what it waits for. A Notify with nobody waiting wakes nobody
// later, so a waiter looks at its condition first, on the executor where Notify is called.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include "common/net/conn.h"
#include "common/net/op_deadline.h"

namespace orvane::net {

class Event {
 public:
  // The timer only parks waiters: its expiry stays at the far future (moving it would wake them),
  // and it never reads the time.
  explicit Event(const Executor& ex) : timer_(ex) {
    timer_.expires_at(asio::steady_timer::time_point::max());
  }
  void Notify() { timer_.cancel(); }
  // Waits for Notify, bound to the deadline d (when given) and to the caller's cancellation; says
  // which of them ended the wait (kNone: Notify).
  Task<OpDeadline::Reason> Wait(OpDeadline* d = nullptr);

 private:
  asio::steady_timer timer_;
};

}  // namespace orvane::net
