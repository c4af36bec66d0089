// Starting the core: directly as a child process, or through the helper service, with the fallback
// from the helper to a direct start; the leases through which the lifecycle learns the core's pid
// and stops it; the process probe; and the manifest that names the core digest.
#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/corelink/desktop/async.h"

namespace velora::app {

class HelperClient;

enum class CoreProcessOwner { direct, helper };
std::string coreProcessOwnerText(CoreProcessOwner o);  // "CoreProcessOwner.direct"

struct CoreProcessStopResult {
  bool stopped = false;        // this stop ended the process
  bool exitConfirmed = false;  // the process is known to have exited
  bool operator==(const CoreProcessStopResult&) const = default;
};

class CoreProcessLease {
 public:
  virtual ~CoreProcessLease() = default;
  virtual std::string sessionId() const = 0;
  virtual qint64 pid() const = 0;
  virtual CoreProcessOwner owner() const = 0;
  // Concurrent callers share one attempt; the limit is not consulted (each lease has its own).
  virtual Future<CoreProcessStopResult> stop(Duration limit) = 0;
};
using CoreProcessLeasePtr = std::shared_ptr<CoreProcessLease>;

class CoreProcessLauncher {
 public:
  virtual ~CoreProcessLauncher() = default;
  virtual QCoro::Task<CoreProcessLeasePtr> start(QString address, std::string sessionId) = 0;
};
using CoreProcessLauncherPtr = std::shared_ptr<CoreProcessLauncher>;

// A refused process start, with the operating system's error number (0 when unknown).
class ProcessException : public std::runtime_error {
 public:
  ProcessException(const std::string& executable, const std::string& message, int errorCode);
  int errorCode() const { return errorCode_; }

 private:
  int errorCode_;
};

// The child process of a direct launch.
class DirectCoreLease final : public QObject,
                              public CoreProcessLease,
                              public std::enable_shared_from_this<DirectCoreLease> {
  Q_OBJECT
 public:
  static constexpr Duration kExitWait = std::chrono::seconds(10);
  DirectCoreLease(std::string sessionId, std::unique_ptr<QProcess> process, Clock& clock);
  ~DirectCoreLease() override;

  // CoreProcessLease
  std::string sessionId() const override { return sessionId_; }
  qint64 pid() const override { return pid_; }
  CoreProcessOwner owner() const override { return CoreProcessOwner::direct; }
  Future<CoreProcessStopResult> stop(Duration limit) override;

  // Test seam: how the process is killed (default SIGKILL through QProcess).
  std::function<bool(QProcess&)> killer;

 private:
  static QCoro::Task<CoreProcessStopResult> attempt(std::shared_ptr<DirectCoreLease> self);

  std::string sessionId_;
  std::unique_ptr<QProcess> process_;
  Clock& clock_;
  qint64 pid_ = 0;
  Completer<void> exited_;
  std::optional<Future<CoreProcessStopResult>> current_;
};

class DirectCoreLauncher final : public CoreProcessLauncher {
 public:
  DirectCoreLauncher(QString corePath, Clock& clock);
  QCoro::Task<CoreProcessLeasePtr> start(QString address, std::string sessionId) override;
  const QString& corePath() const { return corePath_; }

 private:
  QString corePath_;
  Clock& clock_;
};

using ProcessProbe = std::function<QCoro::Task<bool>(qint64 pid)>;
// Whether the pid names a running process; doubt counts as alive.
QCoro::Task<bool> isProcessAlive(qint64 pid);

class HelperCoreLease final : public CoreProcessLease,
                              public std::enable_shared_from_this<HelperCoreLease> {
 public:
  HelperCoreLease(std::string sessionId, qint64 pid, HelperClient& client, ProcessProbe probe);
  std::string sessionId() const override { return sessionId_; }
  qint64 pid() const override { return pid_; }
  CoreProcessOwner owner() const override { return CoreProcessOwner::helper; }
  Future<CoreProcessStopResult> stop(Duration limit) override;

 private:
  static QCoro::Task<CoreProcessStopResult> attempt(std::shared_ptr<HelperCoreLease> self);
  std::string sessionId_;
  qint64 pid_;
  HelperClient& client_;
  ProcessProbe probe_;
  std::optional<Future<CoreProcessStopResult>> current_;
};

class HelperLauncher final : public CoreProcessLauncher {
 public:
  HelperLauncher(HelperClient& client, ProcessProbe probe = isProcessAlive);
  QCoro::Task<CoreProcessLeasePtr> start(QString address, std::string sessionId) override;

 private:
  HelperClient& client_;
  ProcessProbe probe_;
};

class FallbackCoreLauncher final : public CoreProcessLauncher {
 public:
  FallbackCoreLauncher(CoreProcessLauncherPtr helper, CoreProcessLauncherPtr direct);
  QCoro::Task<CoreProcessLeasePtr> start(QString address, std::string sessionId) override;

 private:
  CoreProcessLauncherPtr helper_;
  CoreProcessLauncherPtr direct_;
};

enum class HelperReadiness { ready, notReady, manifestMissing };
std::string helperReadinessText(HelperReadiness r);  // "HelperReadiness.ready"

class HelperLauncherResolver {
 public:
  using Readiness = std::function<QCoro::Task<HelperReadiness>()>;
  HelperLauncherResolver(CoreProcessLauncherPtr direct, CoreProcessLauncherPtr helper,
                         Readiness readiness);
  QCoro::Task<CoreProcessLauncherPtr> resolve();

 private:
  CoreProcessLauncherPtr direct_;
  CoreProcessLauncherPtr helper_;
  Readiness readiness_;
};

// manifest.json beside the application's executable.
class CoreManifest {
 public:
  // dir: the folder of the application's executable (default: the running program's folder).
  explicit CoreManifest(QString dir = {});
  // The 64 lowercase hexadecimal characters of coreSha256, or nothing; never fails.
  std::optional<std::string> readCoreSha256() const;

 private:
  QString dir_;
};

}  // namespace velora::app
