/*
 * Computes an animation value from the time a run started instead of adding a step per frame, so
 * late or skipped frames cannot make it drift. Starting a run stores the start value, target and
 * time, schedules one timer for the end and subscribes to the ticker, which only announces
 * changes. Both hooks capture this object, so each path that ends or replaces a run goes through
 * stopTimers().
 */
#include "app/widgets/controller.h"

#include <algorithm>
#include <cmath>

#include "app/widgets/environment.h"

namespace velora::widgets {

MotionController::MotionController(QObject* parent) : QObject(parent) {}

MotionController::MotionController(KitEnvironment& env, int durationMs, int reverseMs,
                                   QObject* parent)
    : QObject(parent), env_(&env), duration_(durationMs), reverseDuration_(reverseMs) {}

MotionController::~MotionController() { stopTimers(); }

void MotionController::componentComplete() {
  bind();
  if (pendingForward_) forward();
  if (pendingReverse_) reverse();
  pendingForward_ = pendingReverse_ = false;
}

void MotionController::bind() {
  if (!env_) env_ = KitEnvironment::of(this);
}

void MotionController::setDuration(int ms) {
  if (ms == duration_) return;
  duration_ = ms;
  emit durationChanged();
}

void MotionController::setReverseDuration(int ms) {
  if (ms == reverseDuration_) return;
  reverseDuration_ = ms;
  emit reverseDurationChanged();
}

int MotionController::span(bool forward) const {
  int ms = forward || reverseDuration_ < 0 ? duration_ : reverseDuration_;
  return std::max(0, ms);
}

double MotionController::value() const {
  if (!running() || !env_) return from_;
  const int ms = span(target_ > from_);
  if (ms == 0) return target_;
  double elapsed = double((env_->clock().now() - startedAt_).count()) / ms;
  double v = target_ > from_ ? from_ + elapsed : from_ - elapsed;
  // The clock may be read past the end before the end timer has run; clamping keeps the value from
  // overshooting.
  return std::clamp(v, std::min(from_, target_), std::max(from_, target_));
}

void MotionController::forward() {
  bind();
  if (!env_) {
    pendingForward_ = true;
    return;
  }
  run(1.0);
}

void MotionController::reverse() {
  bind();
  if (!env_) {
    pendingReverse_ = true;
    return;
  }
  run(0.0);
}

void MotionController::run(double target) {
  // Must be read before from_ and target_ are overwritten, so that a run turned around midway
  // continues from where it is.
  const double current = value();
  stopTimers();
  from_ = current;
  target_ = target;
  if (current == target) {
    finish();
    return;
  }
  const bool fwd = target > current;
  const int ms = span(fwd);
  // Only the remaining distance is timed: from 0.5 to 1 at 300 ms takes 150 ms. Rounding up keeps
  // the timer from ending the run early.
  const auto remaining =
      common::Clock::Duration(static_cast<int64_t>(std::ceil(std::abs(target - current) * ms)));
  if (remaining.count() == 0) {
    finish();
    return;
  }
  startedAt_ = env_->clock().now();
  setStatus(fwd ? Forward : Reverse);
  endTimer_ = env_->clock().schedule(remaining, [this] {
    endTimer_ = 0;
    finish();
  });
  env_->ticker().subscribe(this, [this] { emit valueChanged(); });
  emit valueChanged();
}

// Also reached when a run starts at its target, so forward() at 1 emits completed() again.
void MotionController::finish() {
  stopTimers();
  from_ = target_;
  emit valueChanged();
  setStatus(target_ >= 1.0 ? Completed : Dismissed);
  if (target_ >= 1.0) {
    emit completed();
  } else {
    emit dismissed();
  }
}

void MotionController::jumpTo(double v) {
  stopTimers();
  from_ = target_ = std::clamp(v, 0.0, 1.0);
  emit valueChanged();
  // Any value below 1 counts as Dismissed, 0.4 included; neither completed() nor dismissed() is
  // emitted.
  setStatus(from_ >= 1.0 ? Completed : Dismissed);
}

void MotionController::stop() {
  if (!running()) return;
  double v = value();
  stopTimers();
  from_ = target_ = v;
  emit valueChanged();
  setStatus(v >= 1.0 ? Completed : Dismissed);
}

// Leaves the status alone, so callers must set it afterwards.
void MotionController::stopTimers() {
  if (!env_) return;
  if (endTimer_) env_->clock().cancel(endTimer_);
  endTimer_ = 0;
  env_->ticker().unsubscribe(this);
}

void MotionController::setStatus(Status s) {
  if (s == status_) return;
  status_ = s;
  emit statusChanged();
}

}  // namespace velora::widgets
