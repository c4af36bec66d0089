// The core process of the application's run: started through a launcher, proven on the pipe (the
// connected peer's pid must be the launched process's), and stopped again. Requests are numbered;
// only the newest wish is pursued, one transition at a time, by a single worker, so overlapping
// requests never start two cores or stop a core that a later request wants. An unexpected loss of
// the running core is published as a failure; the core is never restarted by the lifecycle itself.
#pragma once

#include <QObject>
#include <QString>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/corelink/desktop/async.h"
#include "app/corelink/desktop/launchers.h"
#include "app/corelink/desktop/transport.h"

namespace velora::app {

// 32 lowercase hexadecimal characters from the system's secure random source.
std::string createCoreSessionId();
// "\\.\pipe\PondelCore_" and a session identifier drawn once per run.
const QString& windowsPipeName();

enum class DesktopCorePhase { idle, starting, running, stopping, failed, closed };
const char* desktopCorePhaseName(DesktopCorePhase p);

struct DesktopCoreSession {
  std::string sessionId;
  CoreProcessLeasePtr lease;
  int connectionGeneration = 0;
  qint64 pid() const { return lease->pid(); }
  CoreProcessOwner owner() const { return lease->owner(); }
};

class DesktopCoreFailure : public std::runtime_error {
 public:
  DesktopCoreFailure(std::string code, DesktopCorePhase phase, int64_t revision,
                     const DesktopCoreSession* session = nullptr,
                     const CoreProcessLeasePtr& lease = nullptr,
                     std::optional<int> connectionGeneration = std::nullopt,
                     std::exception_ptr cause = nullptr);
  const std::string& code() const { return code_; }
  DesktopCorePhase phase() const { return phase_; }
  int64_t revision() const { return revision_; }
  const std::optional<std::string>& session() const { return session_; }
  std::optional<CoreProcessOwner> owner() const { return owner_; }
  std::optional<qint64> pid() const { return pid_; }
  std::optional<int> connectionGeneration() const { return generation_; }
  const std::exception_ptr& cause() const { return cause_; }

 private:
  static std::string describe(const DesktopCoreFailure& f);
  std::string code_;
  DesktopCorePhase phase_;
  int64_t revision_;
  std::optional<std::string> session_;
  std::optional<CoreProcessOwner> owner_;
  std::optional<qint64> pid_;
  std::optional<int> generation_;
  std::exception_ptr cause_;
  std::string text_;
};
using DesktopCoreFailurePtr = std::shared_ptr<const DesktopCoreFailure>;

struct DesktopCoreState {
  DesktopCorePhase phase = DesktopCorePhase::idle;
  std::optional<DesktopCoreSession> session;  // running
  DesktopCoreFailurePtr failure;              // failed
};

enum class CoreLifecycleOutcome { applied, coalesced, superseded };
struct CoreLifecycleResult {
  CoreLifecycleOutcome outcome = CoreLifecycleOutcome::applied;
  bool operator==(const CoreLifecycleResult&) const = default;
};

struct DesktopCoreTimeouts {
  Duration transportReady = std::chrono::seconds(10);
  Duration coreConnect = std::chrono::seconds(10);
  Duration processStop = std::chrono::seconds(10);
};

class DesktopCoreLifecycle : public QObject {
  Q_OBJECT
 public:
  using TransportFactory = std::function<IPCCoreTransportPtr()>;
  using LauncherResolver = std::function<QCoro::Task<CoreProcessLauncherPtr>()>;
  using SessionIdSource = std::function<std::string()>;

  DesktopCoreLifecycle(QString pipeName, TransportFactory transports, LauncherResolver resolver,
                       Clock& clock, DesktopCoreTimeouts timeouts = {},
                       SessionIdSource sessionIds = createCoreSessionId);
  ~DesktopCoreLifecycle() override;

  Future<CoreLifecycleResult> start();
  Future<CoreLifecycleResult> stop();
  Future<CoreLifecycleResult> restart();
  // Once; later calls share the first result.
  Future<CoreLifecycleResult> close();

  DesktopCoreTransportBinding& binding() { return *binding_; }
  const DesktopCoreState& state() const { return state_; }
  const QString& pipeName() const { return pipeName_; }

 signals:
  void stateChanged(const velora::app::DesktopCoreState& state);
  // An unexpected loss of the running core.
  void failed(velora::app::DesktopCoreFailurePtr failure);
  void streamsClosed();

 private:
  enum class Target { running, restarted, stopped, closed };
  enum class Reached { runningExisting, runningFresh, idle, closed };
  struct Intent {
    int64_t revision = 0;
    Target target = Target::stopped;
  };
  struct Command {
    Intent intent;
    Completer<CoreLifecycleResult> done;
  };
  struct SessionDisconnect {
    DesktopCoreSession session;
    bool seen = false;
    void record(int generation) {
      if (generation == session.connectionGeneration) seen = true;
    }
  };

  Future<CoreLifecycleResult> submit(Target target);
  void startWorker();
  QCoro::Task<void> work();
  QCoro::Task<Reached> reconcile(Intent intent);
  QCoro::Task<bool> startSession(Intent intent);
  QCoro::Task<void> stopSession(Intent intent, bool forClosing);
  QCoro::Task<void> releaseLease(CoreProcessLeasePtr lease, Intent intent);
  QCoro::Task<void> stopUnconfirmed(bool forClosing);
  QCoro::Task<void> backgroundStop(CoreProcessLeasePtr lease);
  template <class T>
  QCoro::Task<bool> waitWhileWanted(Future<T> f, std::optional<Duration> limit,
                                    std::string timeoutMessage);
  Reached abandon();
  bool wanted() const;
  static bool satisfies(Reached r, Target t);
  void completeCommands(Intent intent);
  void failCommands(int64_t revision, const DesktopCoreFailure& f);
  void publish(DesktopCoreState s);
  void onTransportEvent(const DesktopTransportEvent& e);
  void unexpected(const std::string& code, std::exception_ptr cause);

  QString pipeName_;
  TransportFactory transports_;
  LauncherResolver resolver_;
  Clock& clock_;
  DesktopCoreTimeouts timeouts_;
  SessionIdSource sessionIds_;
  std::unique_ptr<DesktopCoreTransportBinding> binding_;
  DesktopCoreState state_;
  std::deque<Command> pending_;
  std::optional<DesktopCoreSession> session_;
  std::shared_ptr<SessionDisconnect> watcher_;
  std::optional<Future<void>> backgroundStop_;
  CoreProcessLeasePtr unconfirmed_;
  int64_t revisions_ = 0;
  Intent latest_;
  Completer<void> wake_;
  bool workerRunning_ = false;
  bool closed_ = false;
  std::optional<Future<CoreLifecycleResult>> closing_;
  QMetaObject::Connection bindingEvents_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velora::app
