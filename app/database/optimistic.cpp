/*
 * Keeps one process-wide notifier behind a mutex, hands back the old one when it is replaced, and
 * reports a failed write to the log first.
 */
#include "app/database/optimistic.h"

#include <mutex>

#include "app/common/common.h"

namespace velora::database {

namespace {
std::mutex& notifierMutex() {
  static std::mutex mu;
  return mu;
}
Notifier& notifierSlot() {
  static Notifier n;
  return n;
}
}  // namespace

Notifier setNotifier(Notifier n) {
  std::lock_guard lock(notifierMutex());
  std::swap(notifierSlot(), n);
  return n;
}

void reportOptimisticFailure(const orvane::Error& err, std::string_view stack) {
  common::log("Optimistic database write failed: " + common::compactError(err) + ", " +
                  std::string(stack),
              common::LogLevel::warning);
  Notifier n;
  {
    // Copying under the lock and calling after its release lets the callback itself call
    // setNotifier without deadlock.
    std::lock_guard lock(notifierMutex());
    n = notifierSlot();
  }
  if (n) n("error", "Failed to save the change; it has been rolled back");
}

}  // namespace velora::database
