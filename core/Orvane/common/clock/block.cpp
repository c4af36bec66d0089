#include "common/clock/block.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

namespace orvane::clock {

void BlockUntil(Clock& clock, TimePoint t) {
  if (clock.Now() >= t) return;
  // A context of its own: the timer completes on it, and the work guard keeps run() waiting for
  // clocks whose timers are not work of the context (a manual clock posts from Advance).
  asio::io_context ioc;
  auto guard = std::optional(asio::make_work_guard(ioc));
  // Declared after the context, so it ends first: a manual clock's timer waits there for an
  // Advance that is still posting into the context.
  auto timer = clock.NewTimer(ioc.get_executor());
  timer->AsyncWait(t, [&guard](boost::system::error_code) { guard.reset(); });
  ioc.run();
}

}  // namespace orvane::clock
