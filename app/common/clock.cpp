/*
 * Keeps pending timers in a map ordered by due time and id, so advance can take them from the
 * front and step the time to each one in turn.
 */
#include "app/common/clock.h"

#include <algorithm>

namespace velora::common {

Clock::TimerId ManualClock::schedule(Duration delay, std::function<void()> fn) {
  TimerId id = next_++;
  timers_.emplace(std::pair{now_ + std::max(delay, Duration{0}), id}, std::move(fn));
  return id;
}

void ManualClock::cancel(TimerId id) {
  std::erase_if(timers_, [id](const auto& t) { return t.first.second == id; });
}

void ManualClock::advance(Duration d) {
  const Duration target = now_ + std::max(d, Duration{0});
  while (!timers_.empty() && timers_.begin()->first.first <= target) {
    // Taken out of the map before it runs, because the callback may schedule or cancel timers
    // itself.
    auto node = timers_.extract(timers_.begin());
    now_ = node.key().first;
    node.mapped()();
  }
  now_ = target;
}

}  // namespace velora::common
