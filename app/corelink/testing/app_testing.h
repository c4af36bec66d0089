// Test helpers of the core link: running futures on the event loop, draining posted work, and
// capturing the application log.
#pragma once

#include <sys/types.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/common/clock.h"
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

// A manual clock that can be closed: after close any use is a test failure, as a use of a freed
// clock would be. For owners whose requests may outlive them and their clock.
class ClosableClock final : public common::Clock {
 public:
  Duration now() const override { return inner.now(); }
  TimerId schedule(Duration delay, std::function<void()> fn) override {
    if (closed) ADD_FAILURE() << "a timer was scheduled on a clock that is gone";
    return inner.schedule(delay, std::move(fn));
  }
  void cancel(TimerId id) override {
    if (closed) ADD_FAILURE() << "a timer was cancelled on a clock that is gone";
    inner.cancel(id);
  }
  common::ManualClock inner;
  bool closed = false;
};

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

// A system account of its own for one test (useradd), removed with the object (userdel). Not
// made when the test does not run as root: ok() tells, and why() says what to skip with.
class SecondUser {
 public:
  SecondUser();
  ~SecondUser();
  bool ok() const { return uid_ != 0; }
  std::string why() const { return why_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_, why_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

// A process of another user: forked, its groups, group and user dropped to the given ones, then
// `body` runs with the write end of a report pipe and the process ends. The body must keep to
// calls that are safe after a fork (plain system calls). Killed and reaped with the object.
class UserProcess {
 public:
  UserProcess(uid_t uid, gid_t gid, std::function<void(int report)> body);
  ~UserProcess();
  pid_t pid() const { return pid_; }
  // The next byte the process reported, waiting at most `limit` (while the event loop runs);
  // -1 when none came.
  int nextReport(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Four bytes the process reported as one number (for example a port), or -1.
  long long nextNumber(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int report_ = -1;
};

// A loopback HTTP server run by another user's process: every request whose head starts with one
// of the prefixes gets that prefix's whole reply (status line, headers and body), and the
// connection is closed. Reports 'R' for every request it answered, after a 'T' when the request
// carried a helper token. In a reply, kSessionEcho is
// replaced by the 32 characters of the request's "sessionId" (the way a server echoes it).
inline constexpr std::string_view kSessionEcho = "################################";
class ForeignHttpServer {
 public:
  ForeignHttpServer(const SecondUser& user, std::vector<std::pair<std::string, std::string>> replies);
  quint16 port() const { return port_; }
  UserProcess& process() { return *process_; }

 private:
  std::vector<std::pair<std::string, std::string>> replies_;
  std::unique_ptr<UserProcess> process_;
  quint16 port_ = 0;
};

}  // namespace velora::app::testing
