// The lifecycle's rules on a scripted pipe library, scripted launchers and a manual clock.
#include "app/corelink/desktop/lifecycle.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include "app/corelink/testing/app_testing.h"

namespace velora::app {
namespace {

using namespace std::chrono_literals;
using testing::drain;

// The stop future is already completed when it is returned, so stopping costs no clock time, and
// the counter lets a test prove that a process was stopped exactly once.
class FakeLease final : public CoreProcessLease {
 public:
  FakeLease(std::string session, qint64 pid) : session_(std::move(session)), pid_(pid) {}
  std::string sessionId() const override { return session_; }
  qint64 pid() const override { return pid_; }
  CoreProcessOwner owner() const override { return CoreProcessOwner::direct; }
  Future<CoreProcessStopResult> stop(Duration) override {
    ++stops;
    return Future<CoreProcessStopResult>::value(CoreProcessStopResult{true, true});
  }
  int stops = 0;

 private:
  std::string session_;
  qint64 pid_;
};

// Starts "processes" with pids 100, 101, ...; each start waits for `gate` when one is set.
class FakeLauncher final : public CoreProcessLauncher {
 public:
  // The lease is recorded before the gate is awaited, so a test can already find it in leases
  // while the launch is still held back.
  QCoro::Task<CoreProcessLeasePtr> start(QString, std::string sessionId) override {
    auto lease = std::make_shared<FakeLease>(sessionId, 100 + static_cast<qint64>(leases.size()));
    leases.push_back(lease);
    if (gate) {
      // The local copy keeps the future alive in the coroutine frame while it is suspended, even
      // if a test changes gate meanwhile.
      auto g = *gate;
      co_await g;
    }
    co_return lease;
  }
  std::optional<Future<void>> gate;
  std::vector<std::shared_ptr<FakeLease>> leases;
};

// Four bytes, little-endian, the layout the real bridge uses: pid 100 becomes 64 00 00 00.
QByteArray pidPayload(quint32 pid) {
  QByteArray b(4, '\0');
  qToLittleEndian(pid, b.data());
  return b;
}

// The lifecycle holds a reference to the clock, and its callbacks reach the bridge and launcher
// through this. It is therefore declared last, so that it is built after them and destroyed before
// them.
struct Rig {
  Rig()
      : lifecycle(
            "p", [this] { return std::make_shared<IPCCoreTransport>("p", bridge, clock); },
            [this]() -> QCoro::Task<CoreProcessLauncherPtr> {
              CoreProcessLauncherPtr l = launcher;
              co_return l;
            },
            clock) {}
  void connect(quint32 pid) {
    // A push is only posted, so without the drain the lifecycle would not have seen the connection
    // when this returns.
    bridge.push(kIpcConnected, pidPayload(pid));
    drain();
  }
  ManualClock clock;
  FakeNativeBridge bridge;
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  DesktopCoreLifecycle lifecycle;
};

// Gives the failure's code, or "none" when the request ended normally. Any other exception type
// escapes and fails the test.
std::string failureOf(const Future<CoreLifecycleResult>& f, std::string* cause = nullptr) {
  try {
    f.get();
  } catch (const DesktopCoreFailure& e) {
    if (cause) *cause = errorText(e.cause());
    return e.code();
  }
  return "none";
}

// The second request has the same target and is newer, so it takes over the launch in progress: it
// is applied and the first ends as coalesced.
TEST(DesktopCoreLifecycle, TwoStartsLaunchOneCore) {
  Rig rig;
  auto first = rig.lifecycle.start();
  drain();
  auto second = rig.lifecycle.start();
  drain();
  rig.connect(100);
  ASSERT_TRUE(second.isCompleted());
  EXPECT_EQ(first.get().outcome, CoreLifecycleOutcome::coalesced);
  EXPECT_EQ(second.get().outcome, CoreLifecycleOutcome::applied);
  EXPECT_EQ(rig.launcher->leases.size(), 1u);
  // With the core already running, a start is applied without a launch, hence still one lease.
  auto third = rig.lifecycle.start();
  drain();
  EXPECT_EQ(third.get().outcome, CoreLifecycleOutcome::applied);
  EXPECT_EQ(rig.launcher->leases.size(), 1u);
  EXPECT_EQ(rig.lifecycle.state().phase, DesktopCorePhase::running);
}

// The stop arrives while the launcher is still held, when the lifecycle has no lease it could stop
// yet.
TEST(DesktopCoreLifecycle, AStopDuringALaunchStopsTheLaunchedProcess) {
  Rig rig;
  Completer<void> gate;
  rig.launcher->gate = gate.future();
  auto start = rig.lifecycle.start();
  drain();
  auto stop = rig.lifecycle.stop();
  drain();
  // Opening the gate hands over a process that is no longer wanted. It must still be stopped once,
  // or it would be left running; the start is superseded, not coalesced, because the newer target
  // differs.
  gate.complete();
  drain();
  ASSERT_TRUE(stop.isCompleted());
  EXPECT_EQ(stop.get().outcome, CoreLifecycleOutcome::applied);
  EXPECT_EQ(start.get().outcome, CoreLifecycleOutcome::superseded);
  EXPECT_EQ(rig.launcher->leases.at(0)->stops, 1);
  EXPECT_EQ(rig.lifecycle.state().phase, DesktopCorePhase::idle);
}

// One limit of 10 seconds, the default coreConnect, spans both steps: 8 s for the launch plus
// 1.999 s of waiting is 9.999 s and still pending, and one more millisecond ends it. A limit
// counted from the launcher's return would last until 18 s.
TEST(DesktopCoreLifecycle, ConnectionLimitCoversLaunchAndConnection) {
  Rig rig;
  Completer<void> gate;
  rig.launcher->gate = gate.future();
  auto start = rig.lifecycle.start();
  drain();
  rig.clock.advance(8s);  // the launcher takes 8 seconds
  gate.complete();
  drain();
  rig.clock.advance(1999ms);
  drain();
  EXPECT_FALSE(start.isCompleted());
  rig.clock.advance(1ms);
  drain();
  ASSERT_TRUE(start.isCompleted());
  std::string cause;
  EXPECT_EQ(failureOf(start, &cause), "start_failed");
  EXPECT_NE(cause.find("Core transport connection timed out"), std::string::npos);
  // A failed start does not leave its launched process behind.
  EXPECT_EQ(rig.launcher->leases.at(0)->stops, 1);
  EXPECT_EQ(rig.lifecycle.state().phase, DesktopCorePhase::failed);
}

// The peer connects before there is a lease whose pid it could be compared with, so the connection
// has to be remembered until the launcher returns.
TEST(DesktopCoreLifecycle, ACoreThatConnectsBeforeItsLauncherReturnsIsAccepted) {
  Rig rig;
  Completer<void> gate;
  rig.launcher->gate = gate.future();
  auto start = rig.lifecycle.start();
  drain();
  rig.connect(100);
  gate.complete();
  drain();
  EXPECT_EQ(start.get().outcome, CoreLifecycleOutcome::applied);
  EXPECT_EQ(rig.lifecycle.state().session->connectionGeneration, 1);
}

TEST(DesktopCoreLifecycle, APeerWithoutPidIsNotTrusted) {
  Rig rig;
  auto start = rig.lifecycle.start();
  drain();
  // An empty payload is what the real bridge sends when the peer's pid is unknown. It counts as a
  // mismatch, not as a missing check.
  rig.bridge.push(kIpcConnected);
  drain();
  std::string cause;
  EXPECT_EQ(failureOf(start, &cause), "peer_pid_mismatch");
  EXPECT_EQ(cause, "Bad state: Expected Core PID 100, connected null");
  EXPECT_EQ(rig.launcher->leases.at(0)->stops, 1);
}

TEST(DesktopCoreLifecycle, CloseSupersedesAFailingStartAndLaterRequestsFail) {
  Rig rig;
  auto start = rig.lifecycle.start();
  drain();
  auto close = rig.lifecycle.close();
  drain();
  // The timeout alone would give start_failed, but a newer request exists by now, so the start
  // reports superseded and the close goes on to its end.
  rig.clock.advance(10s);  // the start's connection wait runs out
  drain();
  ASSERT_TRUE(close.isCompleted());
  EXPECT_EQ(close.get().outcome, CoreLifecycleOutcome::applied);
  EXPECT_EQ(start.get().outcome, CoreLifecycleOutcome::superseded);
  EXPECT_EQ(rig.lifecycle.state().phase, DesktopCorePhase::closed);
  // No drain is needed here: a closed lifecycle refuses the request at once.
  auto later = rig.lifecycle.start();
  EXPECT_EQ(failureOf(later), "lifecycle_closed");
  EXPECT_TRUE(rig.lifecycle.close() == close);
}

TEST(DesktopCoreLifecycle, ALostCoreIsOneFailureAndAStaleConnectionGetsAFreshTransport) {
  Rig rig;
  std::vector<std::string> failures;
  // Destroyed before failures and rig, which removes the connection, so a signal sent while the
  // rig is torn down cannot reach a dead vector.
  QObject ctx;
  QObject::connect(&rig.lifecycle, &DesktopCoreLifecycle::failed, &ctx,
                   [&](DesktopCoreFailurePtr f) { failures.push_back(f->code()); });
  auto start = rig.lifecycle.start();
  drain();
  rig.connect(100);
  ASSERT_EQ(start.get().outcome, CoreLifecycleOutcome::applied);
  rig.bridge.push(kIpcDisconnected);
  // Arrives after the loss has been handled and must not be published as a second failure.
  rig.bridge.push(kIpcError, "late");
  drain();
  EXPECT_EQ(failures, std::vector<std::string>{"unexpected_disconnect"});
  EXPECT_EQ(rig.lifecycle.state().phase, DesktopCorePhase::failed);
  EXPECT_EQ(rig.launcher->leases.size(), 1u);
  EXPECT_EQ(rig.launcher->leases[0]->stops, 1);  // the background stop

  // A stopped core whose connection is still reported open: the next start uses a new transport.
  auto again = rig.lifecycle.start();
  drain();
  rig.connect(101);
  ASSERT_EQ(again.get().outcome, CoreLifecycleOutcome::applied);
  // Counted from here because the earlier start and loss have already used the bridge.
  const size_t serversBefore = rig.bridge.starts.size();
  const int stopsBefore = rig.bridge.stops;
  auto stop = rig.lifecycle.stop();
  drain();
  ASSERT_EQ(stop.get().outcome, CoreLifecycleOutcome::applied);
  // The fake lease reports a stop without any disconnect frame from the pipe, so the server itself
  // has to be stopped to get rid of the open connection.
  EXPECT_EQ(rig.bridge.stops, stopsBefore + 1);
  auto third = rig.lifecycle.start();
  drain();
  EXPECT_EQ(rig.bridge.starts.size(), serversBefore + 1);
  rig.connect(102);
  EXPECT_EQ(third.get().outcome, CoreLifecycleOutcome::applied);
  // The requested stop is not an unexpected loss, so the count stays at one.
  EXPECT_EQ(failures.size(), 1u);
}

}  // namespace
}  // namespace velora::app
