/*
 * Defers work on a clock and limits how often it runs and how much runs at once. Debouncer and
 * Throttler keep one timer id per key and run functions through applyAndReport, so a failure
 * doesn't reach the clock. TaskPool counts running tasks and hands a freed place to the oldest
 * waiter.
 */
#include "app/common/scheduling.h"

#include <exception>
#include <sstream>

#include <boost/stacktrace.hpp>

namespace velora::common {

std::string stackTrace() {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace();
  std::string s = os.str();
  if (s.size() > 4096) s.resize(4096);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

void applyAndReport(const std::string& key, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    // The stack is taken in the handler, after unwinding, so it shows who ran the function, not
    // where it threw.
    log("Scheduled task " + key + " failed: " + e.what() + ", " + stackTrace(), LogLevel::warning);
  } catch (...) {
    log("Scheduled task " + key + " failed: unknown failure, " + stackTrace(), LogLevel::warning);
  }
}

// Scheduled callbacks hold a bare this, so pending timers must be cancelled before the object
// goes.
Debouncer::~Debouncer() {
  for (const auto& [key, id] : timers_) clock_.cancel(id);
}

void Debouncer::call(const std::string& key, std::function<void()> fn, Clock::Duration delay) {
  cancel(key);
  timers_[key] = clock_.schedule(delay, [this, key, fn = std::move(fn)] {
    // Erased before fn runs, so that fn can schedule the same key anew and keep that entry.
    timers_.erase(key);
    applyAndReport(key, fn);
  });
}

void Debouncer::cancel(const std::string& key) {
  auto it = timers_.find(key);
  if (it == timers_.end()) return;
  clock_.cancel(it->second);
  timers_.erase(it);
}

Throttler::~Throttler() {
  for (const auto& [key, id] : timers_) clock_.cancel(id);
}

bool Throttler::call(const std::string& key, std::function<void()> fn, Clock::Duration duration,
                     bool fire) {
  if (timers_.count(key) != 0) return true;
  if (fire) {
    // The key is taken before fn runs, so a nested call for it is throttled.
    timers_[key] = clock_.schedule(duration, [this, key] { timers_.erase(key); });
    applyAndReport(key, fn);
  } else {
    timers_[key] = clock_.schedule(duration, [this, key, fn = std::move(fn)] {
      timers_.erase(key);
      applyAndReport(key, fn);
    });
  }
  return false;
}

void Throttler::cancel(const std::string& key) {
  auto it = timers_.find(key);
  if (it == timers_.end()) return;
  clock_.cancel(it->second);
  timers_.erase(it);
}

void TaskPool::run(Task task) {
  if (state_->running < max_ && state_->queue.empty()) {
    ++state_->running;
    start(state_, std::move(task));
    return;
  }
  state_->queue.push_back(std::move(task));
}

// The done function shares the state, not the pool, so it may be called after the pool is gone.
void TaskPool::start(std::shared_ptr<State> state, Task task) {
  auto finished = std::make_shared<bool>(false);
  Done done = [state, finished] {
    if (*finished) return;  // a second call must not free a second place
    *finished = true;
    if (!state->queue.empty()) {
      Task next = std::move(state->queue.front());
      state->queue.pop_front();
      start(state, std::move(next));  // the place passes on; the running count stays
    } else {
      --state->running;
    }
  };
  try {
    task(done);
  } catch (...) {
    // A task that throws gives up its place before the exception travels on; if it had already
    // called done, this does nothing.
    done();
    throw;
  }
}

}  // namespace velora::common
