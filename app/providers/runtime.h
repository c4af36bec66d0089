// Runtime state that is not stored: the loading flag that stays up at least a second, counters,
// and the view mode of the window width.
#pragma once

#include <chrono>
#include <optional>

#include "app/common/clock.h"
#include "app/providers/state.h"

namespace velora::providers {

// add: stores the value plus one and answers the previous value.
inline int64_t add(State<int64_t>& counter) {
  const int64_t previous = counter.get();
  counter.set(previous + 1);
  return previous;
}

enum class ViewMode { mobile, laptop, desktop };
// mobile up to 600, laptop up to 840, desktop otherwise (also for a width that is no number).
ViewMode viewMode(double width);

// A loading indicator that, once shown, stays at least one second.
class Loading {
 public:
  static constexpr common::Clock::Duration kMinimum = std::chrono::milliseconds(1000);
  explicit Loading(common::Clock& clock) : clock_(clock) {}
  ~Loading();
  void start();
  void stop();
  State<bool>& state() { return state_; }

 private:
  common::Clock& clock_;
  State<bool> state_{false};
  std::optional<common::Clock::Duration> startedAt_;
  common::Clock::TimerId timer_ = 0;
};

}  // namespace velora::providers
