/*
 * Runs each delayed callback through a single-shot QTimer, kept by id until it fires, is cancelled
 * or the clock is destroyed, which drops pending callbacks.
 */
#include "app/common/qt/qt_clock.h"

#include <QTimer>
#include <algorithm>
#include <limits>

namespace velora::common {

QtClock::QtClock() { elapsed_.start(); }

QtClock::~QtClock() { qDeleteAll(timers_); }

Clock::Duration QtClock::now() const { return Duration(elapsed_.elapsed()); }

Clock::TimerId QtClock::schedule(Duration delay, std::function<void()> fn) {
  const TimerId id = next_++;
  auto* timer = new QTimer;
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, [this, id, fn = std::move(fn)] {
    // Taken out before fn runs, so cancelling this id from within fn does nothing; deleteLater,
    // because the timer is still emitting its signal.
    if (QTimer* t = timers_.take(id)) t->deleteLater();
    fn();
  });
  timers_.insert(id, timer);
  // QTimer takes int milliseconds; a negative delay becomes 0.
  const int64_t ms = std::clamp<int64_t>(delay.count(), 0, std::numeric_limits<int>::max());
  timer->start(static_cast<int>(ms));
  return id;
}

void QtClock::cancel(TimerId id) {
  if (QTimer* t = timers_.take(id)) {
    t->stop();
    t->deleteLater();
  }
}

}  // namespace velora::common
