// Timing and limiting of work on the application's clock: the debouncer (run the last call after a
// quiet period), the throttler (at most one run per period), the task pool (a bounded number of
// tasks at once, the rest in order of arrival) and retry. Everything runs on the clock's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/common/clock.h"
#include "app/common/common.h"

namespace velora::common {

// The calling thread's stack as text, one numbered frame a line, cut at 4096 bytes.
std::string stackTrace();

// Runs fn; a failure is logged as a warning, "Scheduled task <key> failed: <text>, <stack>" with
// the stack of the thread that ran it, and never escapes.
void applyAndReport(const std::string& key, const std::function<void()>& fn);

class Debouncer {
 public:
  static constexpr Clock::Duration kDefaultDelay = std::chrono::milliseconds(600);
  explicit Debouncer(Clock& clock) : clock_(clock) {}
  ~Debouncer();
  // Replaces the key's pending call and starts its timer again.
  void call(const std::string& key, std::function<void()> fn,
            Clock::Duration delay = kDefaultDelay);
  void cancel(const std::string& key);
  bool pending(const std::string& key) const { return timers_.count(key) != 0; }

 private:
  Clock& clock_;
  std::map<std::string, Clock::TimerId> timers_;
};

class Throttler {
 public:
  static constexpr Clock::Duration kDefaultDelay = std::chrono::milliseconds(600);
  explicit Throttler(Clock& clock) : clock_(clock) {}
  ~Throttler();
  // true (throttled, nothing runs) while the key's timer runs. Otherwise false: with fire the
  // function runs now and the timer only frees the key, without it the timer runs it.
  bool call(const std::string& key, std::function<void()> fn,
            Clock::Duration duration = kDefaultDelay, bool fire = false);
  void cancel(const std::string& key);

 private:
  Clock& clock_;
  std::map<std::string, Clock::TimerId> timers_;
};

// At most maxConcurrent tasks run at once; later ones wait in order of arrival. A task is given a
// done function that it calls once when it ends, with success or failure alike.
class TaskPool {
 public:
  using Done = std::function<void()>;
  using Task = std::function<void(Done)>;
  explicit TaskPool(size_t maxConcurrent = 16) : max_(maxConcurrent) {}
  void run(Task task);
  size_t running() const { return state_->running; }
  size_t waiting() const { return state_->queue.size(); }

 private:
  struct State {
    size_t running = 0;
    std::deque<Task> queue;
  };
  static void start(std::shared_ptr<State> state, Task task);
  size_t max_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs task; while test(result) holds and attempts remain it waits delay and runs it again. The
// last result goes to done; a failed attempt ends the retry with its failure. With maxAttempts
// below 1 done gets "retry gave up after <n> attempts" (a time-out).
template <class T>
void retry(Clock& clock, std::function<void(std::function<void(Result<T>)>)> task,
           std::function<bool(const T&)> test, std::function<void(Result<T>)> done,
           Clock::Duration delay = std::chrono::milliseconds(200), int maxAttempts = 3) {
  if (maxAttempts < 1) {
    done(orvane::Fail(
        Error::New("retry gave up after " + std::to_string(maxAttempts) + " attempts")));
    return;
  }
  struct Run : std::enable_shared_from_this<Run> {
    Clock& clock;
    std::function<void(std::function<void(Result<T>)>)> task;
    std::function<bool(const T&)> test;
    std::function<void(Result<T>)> done;
    Clock::Duration delay;
    int left;
    Run(Clock& c) : clock(c) {}
    void attempt() {
      --left;
      task([self = this->shared_from_this()](Result<T> r) {
        if (!r || self->left <= 0 || !self->test(*r)) {
          self->done(std::move(r));
          return;
        }
        self->clock.schedule(self->delay, [self] { self->attempt(); });
      });
    }
  };
  auto run = std::make_shared<Run>(clock);
  run->task = std::move(task);
  run->test = std::move(test);
  run->done = std::move(done);
  run->delay = delay;
  run->left = maxAttempts;
  run->attempt();
}

}  // namespace velora::common
