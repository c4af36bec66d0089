/*
 * Builds the out-of-line parts of the futures on Qt's event loop: work queued for a later turn,
 * the text of a stored exception, the log line for a failure nobody observed, and a sleep that
 * ends when the clock completes a future.
 */
#include "app/corelink/desktop/async.h"

#include "app/common/common.h"
#include "app/common/scheduling.h"

#include <fmt/format.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>

namespace velora::app {

void post(std::function<void()> fn) {
  // Queued even when the caller is already on the application's thread, so fn never runs inside
  // post().
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [fn = std::move(fn)]() mutable { fn(); }, Qt::QueuedConnection);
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

void reportUnhandled(const std::exception_ptr& e) {
  // The trace is taken here and not in the posted lambda, where the stack would show the event
  // loop instead of the code that dropped the failure.
  std::string line = "exception: " + errorText(e) + " stack: " + common::stackTrace();
  if (!QCoreApplication::instance()) {  // no loop (any more): at once
    common::log(line, common::LogLevel::warning);
    return;
  }
  post([line = std::move(line)] { common::log(line, common::LogLevel::warning); });
}

QCoro::Task<void> sleepFor(Clock& clock, Duration d) {
  Completer<void> c;
  clock.schedule(d, [c]() mutable { c.complete(); });
  co_await c.future();
}

}  // namespace velora::app
