// The real clock: monotonic time from the start of the clock and Qt's precise timers, whose
// callbacks run on the thread that owns the clock (the application's event loop). The program's
// root makes one and hands it to everything that waits.
#pragma once

#include <QElapsedTimer>
#include <QHash>

#include "app/common/clock.h"

class QTimer;

namespace velora::common {

class QtClock final : public Clock {
 public:
  QtClock();
  ~QtClock() override;
  QtClock(const QtClock&) = delete;
  QtClock& operator=(const QtClock&) = delete;

  Duration now() const override;
  TimerId schedule(Duration delay, std::function<void()> fn) override;
  void cancel(TimerId id) override;

 private:
  QElapsedTimer elapsed_;
  TimerId next_ = 1;
  QHash<TimerId, QTimer*> timers_;
};

}  // namespace velora::common
