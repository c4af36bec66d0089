// Test helpers of the core link: running futures on the event loop, draining posted work, and
// capturing the application log.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/common/common.h"
#include "app/corelink/desktop/async.h"

namespace velora::app::testing {

// Runs the event loop until the future completes or `limit` of real time passes (then fails with
// std::runtime_error). Returns the value or rethrows the future's error.
template <class T>
detail::Stored<T> runSync(Future<T> f, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  if (!f.isCompleted()) {
    QEventLoop loop;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    f.onComplete([&loop] { loop.quit(); });
    guard.start(static_cast<int>(limit.count()));
    loop.exec();
    if (!f.isCompleted()) {
      // Let the completion callback run before the loop object goes away.
      throw std::runtime_error("runSync: the future did not complete in time");
    }
  }
  return f.get();
}

template <class T>
detail::Stored<T> runSync(QCoro::Task<T>&& task,
                          std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return runSync(spawn(std::move(task)), limit);
}

// Runs everything already posted to the event loop, and what that posts, until nothing is left.
void drain();

// Runs the event loop until cond holds or `limit` of real time passes; returns cond().
bool waitUntil(const std::function<bool()>& cond,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// Collects the application log while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Lines at the level that contain `text`.
  int count(const std::string& text, common::LogLevel level) const;
  bool contains(const std::string& text) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, common::LogLevel>> lines_;
  common::LogSink prev_;
};

// The bin folder of the build (VELORA_BIN_DIR) and a temporary folder that is removed with it.
std::string binDir();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velora::app::testing
