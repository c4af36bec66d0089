// Test support: records the engine log's lines so tests can check what was logged.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log.h"

namespace orvane::log::testing {

// Collects the engine log's events. Sync() returns once every event logged before it was read.
class LogRecorder {
 public:
  LogRecorder() : sub_(log::Subscribe()) {
    thread_ = std::thread([this] {
      while (auto ev = sub_->Receive()) {
        std::lock_guard lk(mu_);
        lines_.push_back(ev->payload);
        cv_.notify_all();
      }
    });
  }
  ~LogRecorder() {
    log::UnSubscribe(sub_);
    thread_.join();
  }
  std::vector<std::string> Sync() {
    static std::atomic<int> n{0};
    const std::string marker = "log-recorder-mark-" + std::to_string(++n);
    log::Debugln("%s", marker);
    std::unique_lock lk(mu_);
    // Lines logged after the marker (by other threads) stay for the next call.
    std::vector<std::string>::iterator at;
    cv_.wait(lk, [&] {
      at = std::find(lines_.begin(), lines_.end(), marker);
      return at != lines_.end();
    });
    std::vector<std::string> out(lines_.begin(), at);
    lines_.erase(lines_.begin(), at + 1);
    return out;
  }

  // The lines logged since the last Sync that contain part.
  std::vector<std::string> With(std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : Sync()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Waits until a line equal to `line` has been logged since the last Sync, and consumes that
  // line only (so each wait takes one occurrence, whatever the order of other threads' lines).
  // False after a minute: a guard against a hang, not a bound. With prefix set, a line that begins
  // with `line` is enough.
  bool WaitFor(const std::string& line, bool prefix = false) {
    std::unique_lock lk(mu_);
    std::vector<std::string>::iterator at;
    bool ok = cv_.wait_for(lk, std::chrono::minutes(1), [&] {
      at = std::find_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
        return prefix ? l.starts_with(line) : l == line;
      });
      return at != lines_.end();
    });
    if (ok) lines_.erase(at);
    return ok;
  }

 private:
  log::Subscription sub_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace orvane::log::testing
