// The application's two clock interfaces on one time source: the state containers and the
// scheduling utilities take a common::Clock (milliseconds, numbered timers), the core link an
// app::Clock (nanoseconds, timer handles). The bridge gives the former on top of the latter, so
// that one manual clock drives both in tests and one Qt clock both in the application.
#pragma once

#include <map>

#include "app/common/clock.h"
#include "app/core/desktop/async.h"

namespace velora::actions {

class ClockBridge final : public common::Clock {
 public:
  explicit ClockBridge(app::Clock& clock) : clock_(clock) {}
  ~ClockBridge() override {
    for (auto& [id, handle] : timers_) handle.cancel();
  }
  Duration now() const override { return std::chrono::duration_cast<Duration>(clock_.now()); }
  TimerId schedule(Duration delay, std::function<void()> fn) override {
    const TimerId id = next_++;
    timers_[id] = clock_.schedule(delay, [this, id, fn = std::move(fn)] {
      timers_.erase(id);
      fn();
    });
    return id;
  }
  void cancel(TimerId id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second.cancel();
    timers_.erase(it);
  }

 private:
  app::Clock& clock_;
  TimerId next_ = 1;
  std::map<TimerId, app::TimerHandle> timers_;
};

}  // namespace velora::actions
