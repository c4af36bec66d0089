/*
 * Maps window widths to view modes and runs the loading flag, whose stop is put off through the
 * clock until the minimum time has passed.
 */
#include "app/providers/runtime.h"

#include <cmath>

namespace velora::providers {

ViewMode viewMode(double width) {
  if (std::isnan(width)) return ViewMode::desktop;
  if (width <= 600) return ViewMode::mobile;
  if (width <= 840) return ViewMode::laptop;
  return ViewMode::desktop;
}

Loading::~Loading() {
  if (timer_) clock_.cancel(timer_);
}

void Loading::start() {
  if (timer_) clock_.cancel(timer_);
  timer_ = 0;
  startedAt_ = clock_.now();
  state_.set(true);
}

void Loading::stop() {
  if (startedAt_) {
    const auto elapsed = clock_.now() - *startedAt_;
    if (elapsed < kMinimum) {
      const auto started = *startedAt_;
      if (timer_) clock_.cancel(timer_);
      // A stop after 300 ms waits 700 ms more. A new start cancels this timer, so an earlier stop
      // cannot lower the flag of a later run.
      timer_ = clock_.schedule(kMinimum - elapsed, [this, started] {
        timer_ = 0;
        if (startedAt_ == started) state_.set(false);
      });
      return;
    }
  }
  state_.set(false);
}

}  // namespace velora::providers
