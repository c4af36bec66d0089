// The application's core link against the real programs: the lifecycle starts VeloraCore directly
// and through VeloraHelper, proves the core on the pipe by its peer credentials, calls it, and
// reacts to its loss.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QTcpServer>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <time.h>

#include "app/common/qt/qt_clock.h"
#include "app/corelink/core_service.h"
#include "app/corelink/desktop/helper_client.h"
#include "app/corelink/desktop/launchers.h"
#include "app/corelink/desktop/lifecycle.h"
#include "app/corelink/desktop/native_bridge.h"
#include "app/corelink/desktop/rpc.h"
#include "app/corelink/testing/app_testing.h"
#include "platform/pipe/pipe.h"

extern char** environ;

namespace velora::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::binDir;
using testing::LogCapture;
using testing::runSync;
using testing::TempDir;
using testing::waitUntil;

// Counts the starts of the launcher it wraps.
class CountingLauncher final : public CoreProcessLauncher {
 public:
  explicit CountingLauncher(CoreProcessLauncherPtr inner) : inner_(std::move(inner)) {}
  QCoro::Task<CoreProcessLeasePtr> start(QString address, std::string sessionId) override {
    ++starts;
    sessions.push_back(sessionId);
    auto lease = co_await inner_->start(address, sessionId);
    co_return lease;
  }
  int starts = 0;
  std::vector<std::string> sessions;

 private:
  CoreProcessLauncherPtr inner_;
};

QString newPipeName() {
  return QStringLiteral("\\\\.\\pipe\\PondelCore_") + QString::fromStdString(createCoreSessionId());
}

class CoreLink : public ::testing::Test {
 protected:
  void build(DesktopCoreLifecycle::LauncherResolver resolver) {
    lifecycle_ = std::make_unique<DesktopCoreLifecycle>(
        pipe_, [this] { return std::make_shared<IPCCoreTransport>(pipe_, bridge_, clock_); },
        std::move(resolver), clock_);
    QObject::connect(lifecycle_.get(), &DesktopCoreLifecycle::failed,
                     [this](DesktopCoreFailurePtr f) { failures_.push_back(f); });
    rpc_ = std::make_unique<CoreRpcClient>(lifecycle_->binding(), events_, clock_);
  }
  void TearDown() override {
    if (lifecycle_) {
      try {
        runSync(lifecycle_->close());
      } catch (const std::exception& e) {
        ADD_FAILURE() << "close failed: " << e.what();
      }
    }
    if (rpc_) runSync(rpc_->close());
    testing::drain();
  }
  std::optional<json::value> call(CoreMethod m, std::optional<json::value> args = {}) {
    return runSync(rpc_->invoke(m, std::move(args), 20s));
  }

  common::QtClock clock_;
  LinuxNativeBridge bridge_;
  QString pipe_ = newPipeName();
  CoreEventManager events_;
  std::unique_ptr<DesktopCoreLifecycle> lifecycle_;
  std::unique_ptr<CoreRpcClient> rpc_;
  std::vector<DesktopCoreFailurePtr> failures_;
};

QString corePath() { return QString::fromStdString(binDir() + "/VeloraCore"); }

TEST_F(CoreLink, DirectCoreRunsIsProvenByItsPidAnswersAndItsDeathFailsPendingCallsOnce) {
  auto direct =
      std::make_shared<CountingLauncher>(std::make_shared<DirectCoreLauncher>(corePath(), clock_));
  build([direct]() -> QCoro::Task<CoreProcessLauncherPtr> { co_return direct; });

  ASSERT_EQ(runSync(lifecycle_->start()).outcome, CoreLifecycleOutcome::applied);
  ASSERT_EQ(lifecycle_->state().phase, DesktopCorePhase::running);
  const auto session = *lifecycle_->state().session;
  EXPECT_EQ(session.owner(), CoreProcessOwner::direct);
  EXPECT_EQ(session.sessionId, direct->sessions.at(0));
  const qint64 pid = session.pid();
  ASSERT_GT(pid, 0);

  EXPECT_EQ(call(CoreMethod::getIsInit), json::value(false));
  auto home = TempDir();
  EXPECT_EQ(call(CoreMethod::initBrannoc, json::object{{"home-dir", home.path()}, {"version", 1}}),
            json::value(true));
  EXPECT_EQ(call(CoreMethod::getIsInit), json::value(true));
  // A second start while running is answered at once, without a launch.
  EXPECT_EQ(runSync(lifecycle_->start()).outcome, CoreLifecycleOutcome::applied);
  EXPECT_EQ(direct->starts, 1);

  // A frozen core cannot answer, so the call is surely pending when the core dies.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  auto pending = spawn(rpc_->invoke(CoreMethod::getIsInit, std::nullopt, 60s));
  // Written, not only queued: a request still being written when the core dies fails as a send.
  ASSERT_TRUE(waitUntil([&] { return rpc_->sentCalls() == 1; }));
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  try {
    runSync(pending);
    ADD_FAILURE() << "the pending call did not fail";
  } catch (const CoreMethodException& e) {
    EXPECT_EQ(e.code(), "transport_disconnected");
    EXPECT_EQ(e.message(), "Core transport disconnected");
  }
  ASSERT_TRUE(waitUntil([&] { return !failures_.empty(); }));
  ASSERT_EQ(failures_.size(), 1u);
  EXPECT_EQ(failures_[0]->code(), "unexpected_disconnect");
  EXPECT_EQ(failures_[0]->phase(), DesktopCorePhase::running);
  EXPECT_EQ(failures_[0]->pid(), pid);
  EXPECT_EQ(lifecycle_->state().phase, DesktopCorePhase::failed);

  // The next start launches a fresh core: exactly one more launch, so none happened by itself.
  ASSERT_EQ(runSync(lifecycle_->start()).outcome, CoreLifecycleOutcome::applied);
  EXPECT_EQ(direct->starts, 2);
  EXPECT_NE(lifecycle_->state().session->pid(), pid);
  EXPECT_EQ(call(CoreMethod::getIsInit), json::value(false));
  EXPECT_EQ(failures_.size(), 1u);

  ASSERT_EQ(runSync(lifecycle_->stop()).outcome, CoreLifecycleOutcome::applied);
  EXPECT_EQ(lifecycle_->state().phase, DesktopCorePhase::idle);
}

// Launches a process that never dials the pipe, while another real core, not launched by the
// lifecycle, dials it first.
class ImpostorLauncher final : public CoreProcessLauncher {
 public:
  explicit ImpostorLauncher(Clock& clock) : clock_(clock) {}
  QCoro::Task<CoreProcessLeasePtr> start(QString address, std::string sessionId) override {
    impostor.start(corePath(), {address});
    impostor.waitForStarted();
    auto p = std::make_unique<QProcess>();
    p->start("/bin/sleep", {"60"});
    p->waitForStarted();
    launchedPid = p->processId();
    co_return std::make_shared<DirectCoreLease>(sessionId, std::move(p), clock_);
  }
  QProcess impostor;
  qint64 launchedPid = 0;
  Clock& clock_;
};

TEST_F(CoreLink, OnlyTheLaunchedProcessIsTrustedOnThePipe) {
  auto launcher = std::make_shared<ImpostorLauncher>(clock_);
  build([launcher]() -> QCoro::Task<CoreProcessLauncherPtr> { co_return launcher; });
  try {
    runSync(lifecycle_->start());
    ADD_FAILURE() << "an impostor was trusted";
  } catch (const DesktopCoreFailure& f) {
    EXPECT_EQ(f.code(), "peer_pid_mismatch");
    EXPECT_EQ(f.phase(), DesktopCorePhase::starting);
    EXPECT_EQ(f.pid(), launcher->launchedPid);
    EXPECT_EQ(errorText(f.cause()), "Bad state: Expected Core PID " +
                                        std::to_string(launcher->launchedPid) + ", connected " +
                                        std::to_string(launcher->impostor.processId()));
  }
  EXPECT_EQ(lifecycle_->state().phase, DesktopCorePhase::failed);
  // The launched process was released.
  EXPECT_FALSE(runSync(isProcessAlive(launcher->launchedPid)));
  launcher->impostor.kill();
  launcher->impostor.waitForFinished();
}

// VeloraHelper installed in a folder of its own beside the core, its manifest and the Velora
// program (a link to this test program; the helper serves root, whom the test runs as), run
// under a stand-in service manager (a notify socket), on a port of its own rather than the fixed
// one a helper installed on this machine may hold.
class HelperInstall {
 public:
  explicit HelperInstall(bool tamperCore, bool launchNow = true) {
    {
      QTcpServer probe;
      probe.listen(QHostAddress::LocalHost, 0);
      port_ = probe.serverPort();
    }
    const fs::path d = dir_.path(), bin = binDir();
    fs::copy_file(bin / "VeloraHelper", d / "VeloraHelper");
    fs::copy_file(bin / "VeloraCore", d / "VeloraCore");
    fs::copy_file(bin / "manifest.json", d / "manifest.json");
    if (tamperCore) std::ofstream(d / "VeloraCore", std::ios::app) << "tampered";
    fs::permissions(d / "VeloraHelper", fs::perms(0755));
    fs::permissions(d / "VeloraCore", fs::perms(0755));
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), d / "Velora");
    notify_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string notifyPath = (d / "notify").string();
    std::strncpy(sa.sun_path, notifyPath.c_str(), sizeof(sa.sun_path) - 1);
    ::bind(notify_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      if (!var.starts_with("NOTIFY_SOCKET=") && !var.starts_with("VELORA_HELPER_PORT="))
        envText.emplace_back(*e);
    }
    envText.push_back("NOTIFY_SOCKET=" + notifyPath);
    envText.push_back("VELORA_HELPER_PORT=" + std::to_string(port_));
    env_ = envText;
    if (launchNow) launch();
  }
  // Starts the helper as the service manager would.
  bool launch() {
    std::vector<char*> env;
    for (auto& s : env_) env.push_back(s.data());
    env.push_back(nullptr);
    std::string exe = (fs::path(dir_.path()) / "VeloraHelper").string();
    char* argv[] = {exe.data(), nullptr};
    return ::posix_spawn(&helper_, exe.c_str(), nullptr, nullptr, argv, env.data()) == 0;
  }
  ~HelperInstall() {
    if (helper_ > 0) {
      ::kill(helper_, SIGTERM);
      ::waitpid(helper_, nullptr, 0);
    }
    ::close(notify_);
  }
  QString dir() const { return QString::fromStdString(dir_.path()); }
  HelperClient::Options clientOptions() const {
    HelperClient::Options o;
    const QString d = dir();
    o.helperPath = [d] { return d + "/VeloraHelper"; };
    o.coreSha256 = [d] { return CoreManifest(d).readCoreSha256().value_or(""); };
    o.port = port_;
    o.clock = &clock_;
    return o;
  }
  pid_t pid() const { return helper_; }

 private:
  TempDir dir_;
  mutable common::QtClock clock_;
  quint16 port_ = 0;
  int notify_ = -1;
  pid_t helper_ = -1;
  std::vector<std::string> env_;
};

bool becomesReady(HelperClient& client) {
  return waitUntil([&] { return runSync(client.readiness(false)) == HelperReadiness::ready; });
}

TEST_F(CoreLink, HelperStartsTheCoreThatTheLifecycleProvesAndStops) {
  HelperInstall install(false);
  ASSERT_GT(install.pid(), 0);
  HelperClient client(install.clientOptions());
  ASSERT_TRUE(becomesReady(client));
  auto direct = std::make_shared<CountingLauncher>(
      std::make_shared<DirectCoreLauncher>(install.dir() + "/VeloraCore", clock_));
  auto helper = std::make_shared<CountingLauncher>(std::make_shared<HelperLauncher>(client));
  auto resolver = std::make_shared<HelperLauncherResolver>(
      direct, helper, [&client] { return client.readiness(); });
  build([resolver] { return resolver->resolve(); });

  ASSERT_EQ(runSync(lifecycle_->start()).outcome, CoreLifecycleOutcome::applied);
  ASSERT_EQ(lifecycle_->state().phase, DesktopCorePhase::running);
  const auto session = *lifecycle_->state().session;
  EXPECT_EQ(session.owner(), CoreProcessOwner::helper);
  EXPECT_EQ(helper->starts, 1);
  EXPECT_EQ(direct->starts, 0);
  // The helper's core is no child of ours: only the pipe's credentials tie it to the lease.
  EXPECT_TRUE(runSync(isProcessAlive(session.pid())));
  EXPECT_EQ(call(CoreMethod::initBrannoc, json::object{{"home-dir", install.dir().toStdString()}}),
            json::value(true));
  EXPECT_EQ(call(CoreMethod::getIsInit), json::value(true));

  ASSERT_EQ(runSync(lifecycle_->stop()).outcome, CoreLifecycleOutcome::applied);
  EXPECT_EQ(lifecycle_->state().phase, DesktopCorePhase::idle);
  EXPECT_TRUE(waitUntil([&] { return !runSync(isProcessAlive(session.pid())); }));
}

TEST_F(CoreLink, HelperThatCannotStartTheCoreFallsBackToADirectStartOfTheSameSession) {
  // The core beside the helper no longer has the digest the helper was built with.
  HelperInstall install(true);
  HelperClient client(install.clientOptions());
  ASSERT_TRUE(becomesReady(client));
  LogCapture logs;
  auto direct = std::make_shared<CountingLauncher>(
      std::make_shared<DirectCoreLauncher>(install.dir() + "/VeloraCore", clock_));
  auto helper = std::make_shared<CountingLauncher>(std::make_shared<HelperLauncher>(client));
  auto resolver = std::make_shared<HelperLauncherResolver>(
      direct, helper, [&client] { return client.readiness(); });
  build([resolver] { return resolver->resolve(); });

  ASSERT_EQ(runSync(lifecycle_->start()).outcome, CoreLifecycleOutcome::applied);
  const auto session = *lifecycle_->state().session;
  EXPECT_EQ(session.owner(), CoreProcessOwner::direct);
  ASSERT_EQ(helper->starts, 1);
  ASSERT_EQ(direct->starts, 1);
  EXPECT_EQ(direct->sessions[0], helper->sessions[0]);
  EXPECT_EQ(session.sessionId, helper->sessions[0]);
  EXPECT_EQ(logs.count("Helper could not start the Core (HelperException(coreVerificationFailed",
                       common::LogLevel::warning),
            1);
  EXPECT_TRUE(logs.contains("); falling back to direct Core"));
  EXPECT_EQ(call(CoreMethod::getIsInit), json::value(false));
}

TEST(HelperInstallation, AnInstalledHelperIsAwaitedAndAReadyOneNeedsNoInstallation) {
  HelperInstall install(false, false);
  HelperClient client(install.clientOptions());
  EXPECT_EQ(runSync(client.readiness(false)), HelperReadiness::notReady);
  LogCapture logs;
  int elevations = 0;
  // The elevation request starts the service; the client waits for it to answer.
  auto code = runSync(client.registerHelperService([&]() -> QCoro::Task<bool> {
    ++elevations;
    co_return install.launch();
  }));
  EXPECT_EQ(code, AuthorizeCode::success);
  EXPECT_EQ(elevations, 1);
  EXPECT_TRUE(logs.contains("helper service is unavailable, requesting elevated installation"));
  EXPECT_TRUE(logs.contains("helper service installation completed"));
  code = runSync(client.registerHelperService([&]() -> QCoro::Task<bool> {
    ++elevations;
    co_return true;
  }));
  EXPECT_EQ(code, AuthorizeCode::none);
  EXPECT_EQ(elevations, 1);
  // A refused elevation prompt.
  HelperClient::Options nowhere = install.clientOptions();
  nowhere.port = 1;
  HelperClient unreachable(nowhere);
  code = runSync(unreachable.registerHelperService([]() -> QCoro::Task<bool> { co_return false; }));
  EXPECT_EQ(code, AuthorizeCode::error);
  EXPECT_TRUE(logs.contains("failed to launch elevated helper installation"));
}

struct CrashListener : CoreEventListener {
  void onCrash(const std::string& text) override { crashes.push_back(text); }
  std::vector<std::string> crashes;
};

TEST(CoreServiceE2E, ControllerCallsTheRealCoreAndALostCoreBecomesOneCrashEvent) {
  // No helper listens: every launcher resolution picks the direct launcher.
  common::QtClock clock;
  QTcpServer closed;
  closed.listen(QHostAddress::LocalHost, 0);
  HelperClient::Options o;
  o.port = closed.serverPort();
  o.clock = &clock;
  o.coreSha256 = [] { return std::string(64, 'a'); };
  closed.close();
  HelperClient helper(o);
  LinuxNativeBridge bridge;
  CoreEventManager events;
  CrashListener listener;
  events.addListener(&listener);
  CoreService service({newPipeName(), corePath(), &helper, &bridge, &events, &clock});
  CoreController controller(service);

  // No core runs yet: stopping its log forwarding sends nothing (there is nobody to answer).
  EXPECT_FALSE(controller.stopLog());
  ASSERT_EQ(runSync(service.start()).outcome, CoreLifecycleOutcome::applied);
  EXPECT_TRUE(controller.stopLog());
  TempDir home;
  const QString dir = QString::fromStdString(home.path()) + "/home";
  EXPECT_FALSE(runSync(controller.isInit()));
  EXPECT_TRUE(runSync(controller.init(dir, 2)));
  EXPECT_TRUE(QDir(dir).exists());
  EXPECT_TRUE(runSync(controller.isInit()));
  EXPECT_NE(runSync(controller.validateConfig(home.path() + "/missing.yaml")), "");
  const auto traffic = runSync(controller.getTraffic(true));
  EXPECT_EQ(traffic.up, 0);
  EXPECT_EQ(traffic.down, 0);
  EXPECT_EQ(runSync(controller.getTotalTraffic(false)).up, 0);
  runSync(controller.closeConnections());
  runSync(controller.resetConnections());
  try {
    runSync(controller.updateExternalProvider("missing"));
    ADD_FAILURE() << "an unknown provider was updated";
  } catch (const CoreMethodException& e) {
    EXPECT_EQ(e.code(), "provider_not_found");
  }

  const qint64 pid = service.lifecycle().state().session->pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return !listener.crashes.empty(); }));
  EXPECT_EQ(listener.crashes, std::vector<std::string>{"core done"});
  runSync(service.close());
  EXPECT_EQ(listener.crashes.size(), 1u);
  events.removeListener(&listener);
  testing::drain();
}

// No helper runs, and another user serves the helper's port: its answers are the helper's to the
// letter (the ping, and a start that echoes the session with the pid of a process of theirs that
// keeps dialling the application's pipe). The application starts its own core directly; the other
// user's process is put out of the pipe every time it gets in and never becomes the core.
TEST_F(CoreLink, AnotherUsersHelperAndPipePeerNeverBecomeTheCore) {
  testing::SecondUser user;
  if (!user.ok()) GTEST_SKIP() << user.why();
  const std::string socketName = platform::PipeSocketName(pipe_.toStdString());
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path + 1, socketName.data(), socketName.size());
  const socklen_t saLen =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size());
  // Dials again as soon as it is put out, as an attacker would (a millisecond apart, so as not to
  // spin); reports 'C' each time it got in and 'E' each time it was put out.
  testing::UserProcess intruder(user.uid(), user.gid(), [&](int report) {
    for (;;) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), saLen) == 0) {
        (void)!::write(report, "C", 1);
        char b;
        while (::read(fd, &b, 1) > 0) {
        }
        (void)!::write(report, "E", 1);
      }
      ::close(fd);
      const timespec pause{0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  });
  const std::string helperPath = "/opt/velora/VeloraHelper";
  auto reply = [](const std::string& type, const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nx-pondel-helper-protocol: 6\r\n" +
           "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  const std::string session = R"({"sessionId":")" + std::string(testing::kSessionEcho) + R"(",)";
  testing::ForeignHttpServer impostor(
      user,
      {{"GET /ping", reply("text/plain", helperPath)},
       {"POST /start",
        reply("application/json", session + R"("pid":)" + std::to_string(intruder.pid()) + "}")},
       {"POST /stop", reply("application/json", session + R"("stopped":true})")}});
  ASSERT_GT(impostor.port(), 0);
  HelperClient::Options o;
  o.port = impostor.port();
  o.helperPath = [helperPath] { return QString::fromStdString(helperPath); };
  o.coreSha256 = [] { return std::string(64, 'a'); };
  o.clock = &clock_;
  HelperClient client(o);
  auto direct =
      std::make_shared<CountingLauncher>(std::make_shared<DirectCoreLauncher>(corePath(), clock_));
  auto helper = std::make_shared<CountingLauncher>(std::make_shared<HelperLauncher>(client));
  auto resolver = std::make_shared<HelperLauncherResolver>(
      direct, helper, [&client] { return client.readiness(); });
  build([resolver] { return resolver->resolve(); });

  // The intruder is already dialling when the pipe opens.
  ASSERT_EQ(runSync(lifecycle_->start()).outcome, CoreLifecycleOutcome::applied);
  const auto session0 = *lifecycle_->state().session;
  EXPECT_EQ(session0.owner(), CoreProcessOwner::direct);
  EXPECT_EQ(helper->starts, 0);
  EXPECT_EQ(direct->starts, 1);
  EXPECT_NE(session0.pid(), intruder.pid());
  // It got in at least once and was put out each time; the core answers on the pipe.
  EXPECT_EQ(intruder.nextReport(), 'C');
  EXPECT_EQ(intruder.nextReport(), 'E');
  EXPECT_EQ(call(CoreMethod::getIsInit), json::value(false));
  EXPECT_EQ(lifecycle_->state().phase, DesktopCorePhase::running);
}

}  // namespace
}  // namespace velora::app
