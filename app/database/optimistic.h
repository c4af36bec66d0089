// Optimistic writes: the in-memory value changes at once so that watchers see it, the database
// write follows, and a failed write is undone in memory unless a newer change came meanwhile.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace velora::database {

template <class T>
using Shared = std::shared_ptr<const T>;

// Sets next, runs write, and on failure restores previous when the current value is still the
// very same next object (identity, not equality). The write's error is returned.
template <class T>
orvane::Status persistOptimistically(Shared<T> previous, Shared<T> next,
                                     const std::function<Shared<T>()>& current,
                                     const std::function<void(Shared<T>)>& apply,
                                     const std::function<orvane::Status()>& write) {
  apply(next);
  orvane::Status st = write();
  if (!st && current().get() == next.get()) apply(previous);
  return st;
}

// Shows a notice to the user; the application installs one (Qt-free here).
using Notifier = std::function<void(std::string_view level, std::string_view text)>;
Notifier setNotifier(Notifier n);

// Logs "Optimistic database write failed: <error>, <stack>" as a warning and shows the notice
// "Failed to save the change; it has been rolled back" at the error level.
void reportOptimisticFailure(const orvane::Error& err, std::string_view stack);

}  // namespace velora::database
