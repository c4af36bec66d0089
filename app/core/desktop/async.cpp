#include "app/core/desktop/async.h"

#include <fmt/format.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>

namespace velora::app {

void post(std::function<void()> fn) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [fn = std::move(fn)]() mutable { fn(); }, Qt::QueuedConnection);
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

TimePoint SystemClock::now() const {
  return std::chrono::duration_cast<TimePoint>(std::chrono::steady_clock::now().time_since_epoch());
}

TimerHandle SystemClock::schedule(Duration d, std::function<void()> fn) {
  auto state = std::make_shared<TimerState>();
  // Qt's timers count whole milliseconds: round up so that a wait never ends early.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(d, Duration::zero())).count();
  auto* timer = new QTimer(QCoreApplication::instance());
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, state, fn = std::move(fn)] {
    timer->deleteLater();
    state->release = nullptr;
    if (!state->cancelled) fn();
  });
  state->release = [timer] {
    timer->stop();
    timer->deleteLater();
  };
  timer->start(static_cast<int>(std::min<qint64>(ms, std::numeric_limits<int>::max())));
  return TimerHandle(state);
}

TimerHandle ManualClock::schedule(Duration d, std::function<void()> fn) {
  auto state = std::make_shared<TimerState>();
  timers_.push_back(Entry{now_ + std::max(d, Duration::zero()), seq_++, state, std::move(fn)});
  return TimerHandle(state);
}

void ManualClock::advance(Duration d) {
  const TimePoint target = now_ + d;
  for (;;) {
    auto it = std::min_element(timers_.begin(), timers_.end(), [](const Entry& a, const Entry& b) {
      return a.due != b.due ? a.due < b.due : a.seq < b.seq;
    });
    if (it == timers_.end() || it->due > target) break;
    Entry e = std::move(*it);
    timers_.erase(it);
    now_ = std::max(now_, e.due);
    if (!e.state->cancelled) e.fn();
  }
  now_ = target;
}

size_t ManualClock::pendingTimers() const {
  return std::count_if(timers_.begin(), timers_.end(),
                       [](const Entry& e) { return !e.state->cancelled; });
}

TimeoutError::TimeoutError(const std::string& message, Duration after)
    : std::runtime_error(
          fmt::format("TimeoutException after {}ms: {}", wholeMillis(after), message)) {}

std::string errorText(const std::exception_ptr& e) {
  if (!e) return "null";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

QCoro::Task<void> sleepFor(Clock& clock, Duration d) {
  Completer<void> c;
  clock.schedule(d, [c]() mutable { c.complete(); });
  co_await c.future();
}

}  // namespace velora::app
