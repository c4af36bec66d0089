// The actions against the real core: every call below crosses the pipe to VeloraCore and back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QTcpServer>
#include <filesystem>
#include <fstream>

#include "app/actions/actions_testing.h"
#include "app/common/qt/qt_clock.h"
#include "app/corelink/core_service.h"
#include "app/wiring/desktop.h"
#include "platform/desktop/desktop.h"
#include "tests/e2e/peers.h"

namespace velora::actions {
namespace {

using namespace std::chrono_literals;
using app::testing::drain;
using app::testing::runSync;
using app::testing::waitUntil;

// The real core behind the actions' interface, with what the tests look at: every call's name,
// the core's answers, and the delay tests waiting for the core at once.
class ObservedCore final : public CoreApi {
 public:
  // Holds a reference only, so the RealCoreApi must outlive this object; the fixture ensures that
  // by declaring real_ before core_.
  explicit ObservedCore(RealCoreApi& real) : real_(real) {}
  // Names in the order the calls were made. Only some methods add themselves: isInit,
  // validateConfig, updateConfig, the traffic reads and the provider calls pass through silently,
  // so count() gives 0 for them however often they ran.
  std::vector<std::string> calls;
  // The last text setupConfig returned. The tests read an empty string as an accepted
  // configuration, but it is also empty before the first call, so check count("setupConfig") where
  // that difference matters.
  std::string setupAnswer;
  size_t delaysInFlight = 0, maxDelaysInFlight = 0;
  // Compares whole names, so "startListener" does not count the "startListener answered" entries.
  int count(const std::string& n) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), n));
  }

  // The real call is made first, as the argument of note, and its name is recorded once it has
  // handed back its future. The entry therefore says that the call was issued, not that it
  // succeeded.
  Future<CoreLifecycleResult> start() override { return note("start", real_.start()); }
  Future<CoreLifecycleResult> stop() override { return note("stop", real_.stop()); }
  Future<CoreLifecycleResult> restart() override { return note("restart", real_.restart()); }
  Future<void> close() override { return note("close", real_.close()); }
  // Recorded before the wait, so a call that fails or never gets an answer still counts. The other
  // recorded coroutines do the same.
  QCoro::Task<bool> init(int v) override {
    calls.push_back("init");
    auto r = co_await real_.init(v);
    co_return r;
  }
  QCoro::Task<bool> isInit() override {
    auto r = co_await real_.isInit();
    co_return r;
  }
  QCoro::Task<std::string> validateConfig(std::string p) override {
    auto r = co_await real_.validateConfig(std::move(p));
    co_return r;
  }
  QCoro::Task<json::object> getConfig(std::string p) override {
    calls.push_back("getConfig");
    auto r = co_await real_.getConfig(std::move(p));
    co_return r;
  }
  QCoro::Task<std::string> setupConfig(app::SetupParams params,
                                       std::function<Future<void>()> preload) override {
    calls.push_back("setupConfig");
    auto r = co_await real_.setupConfig(std::move(params), std::move(preload));
    // Reached only when the real call returns; if it throws, setupAnswer keeps the text of the
    // call before.
    setupAnswer = r;
    co_return r;
  }
  QCoro::Task<std::string> updateConfig(json::object p) override {
    auto r = co_await real_.updateConfig(std::move(p));
    co_return r;
  }
  QCoro::Task<bool> startListener() override {
    calls.push_back("startListener");
    auto r = co_await real_.startListener();
    // The second entry is added only for a true answer, after the wait. A refused start leaves
    // "startListener" alone, and the position of the two entries shows what was issued while the
    // core was still working.
    if (r) calls.push_back("startListener answered");
    co_return r;
  }
  QCoro::Task<bool> stopListener() override {
    calls.push_back("stopListener");
    auto r = co_await real_.stopListener();
    if (r) calls.push_back("stopListener answered");
    co_return r;
  }
  void resetTraffic() override {
    calls.push_back("resetTraffic");
    real_.resetTraffic();
  }
  QCoro::Task<models::Traffic> getTraffic(bool o) override {
    auto r = co_await real_.getTraffic(o);
    co_return r;
  }
  QCoro::Task<models::Traffic> getTotalTraffic(bool o) override {
    auto r = co_await real_.getTotalTraffic(o);
    co_return r;
  }
  QCoro::Task<std::string> changeProxy(std::string g, std::string p) override {
    calls.push_back("changeProxy");
    auto r = co_await real_.changeProxy(std::move(g), std::move(p));
    co_return r;
  }
  QCoro::Task<void> closeConnections() override { co_await real_.closeConnections(); }
  QCoro::Task<void> resetConnections() override { co_await real_.resetConnections(); }
  QCoro::Task<std::optional<app::Delay>> getDelay(std::string u, std::string p) override {
    calls.push_back("getDelay");
    ++delaysInFlight;
    // The peak is taken right after the increment, the only moment at which it can grow. With 3
    // waiting, a fourth call makes both values 4; when one ends the count falls to 3 and the peak
    // stays 4.
    maxDelaysInFlight = std::max(maxDelaysInFlight, delaysInFlight);
    // The exception is kept and thrown again after the decrement, so a failed delay test leaves
    // the count just as an answered one does. Otherwise each failure would stay counted as waiting
    // and raise later peaks.
    std::exception_ptr failure;
    std::optional<app::Delay> r;
    try {
      r = co_await real_.getDelay(std::move(u), std::move(p));
    } catch (...) {
      failure = std::current_exception();
    }
    --delaysInFlight;
    if (failure) std::rethrow_exception(failure);
    co_return r;
  }
  QCoro::Task<std::vector<models::Group>> getProxiesGroups(std::string u, state::DelayMap d,
                                                           state::SelectedMap s,
                                                           models::ProxiesSortType t) override {
    auto r = co_await real_.getProxiesGroups(std::move(u), std::move(d), std::move(s), t);
    co_return r;
  }
  QCoro::Task<std::vector<providers::ExternalProvider>> getExternalProviders() override {
    auto r = co_await real_.getExternalProviders();
    co_return r;
  }
  QCoro::Task<std::optional<providers::ExternalProvider>> getExternalProvider(
      std::string n) override {
    auto r = co_await real_.getExternalProvider(std::move(n));
    co_return r;
  }
  QCoro::Task<std::string> updateExternalProvider(std::string n) override {
    auto r = co_await real_.updateExternalProvider(std::move(n));
    co_return r;
  }
  QCoro::Task<std::string> sideLoadExternalProvider(std::string d, std::string n) override {
    auto r = co_await real_.sideLoadExternalProvider(std::move(d), std::move(n));
    co_return r;
  }

 private:
  // Hands the same future on without waiting for it, so the caller sees the result and timing of
  // the real call.
  template <class T>
  Future<T> note(const char* name, Future<T> f) {
    calls.push_back(name);
    return f;
  }
  RealCoreApi& real_;
};

class ActionsOnTheRealCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port. Its number has to be read while the server
    // listens, because serverPort() gives 0 after close(); closing it then leaves a port on which
    // connections are refused.
    closed_.listen(QHostAddress::LocalHost, 0);
    app::HelperClient::Options o;
    o.port = closed_.serverPort();  // no helper listens: the core starts directly
    o.coreSha256 = [] { return std::string(64, 'a'); };
    o.clock = &clock_;
    closed_.close();
    helper_ = std::make_unique<app::HelperClient>(o);
    // The service is given plain pointers to the helper, bridge, event manager and clock. They are
    // fixture members declared before service_, so they are destroyed after it.
    service_ = std::make_unique<app::CoreService>(
        app::CoreService::Options{QStringLiteral("\\\\.\\pipe\\PondelCore_") +
                                      QString::fromStdString(app::createCoreSessionId()),
                                  QString::fromStdString(app::testing::binDir() + "/VeloraCore"),
                                  helper_.get(), &bridge_, &events_, &clock_});
    controller_ = std::make_unique<app::CoreController>(*service_);
    home_ = tmp_.path() + "/home";
    std::filesystem::create_directories(home_ + "/profiles");
    real_ = std::make_unique<RealCoreApi>(*service_, *controller_, home_);
    core_ = std::make_unique<ObservedCore>(*real_);
    world_ = std::make_unique<testing::ActionsWorld>(*core_, home_);
    world_->runtime.init.set(true);
    // A port of the test's own for the mixed listener: the default one may be another program's.
    auto patch = world_->settings.patchBrannocConfig.get();
    patch.mixedPort = e2e::FreePort();
    world_->settings.patchBrannocConfig.set(patch);
    runSync(actions().core().startCore());
    // A fatal failure here skips the test body, but TearDown still runs. The objects TearDown uses
    // have been created by this point, and corePid() copes with a core that has no session.
    ASSERT_EQ(world_->runtime.coreStatus.get(), providers::CoreStatus::connected);
    // The account's profile as the service would deliver it.
    models::Profile p;
    // The id ties three things together: the stored profile, the current selection, and the file
    // name asked for with "1" below. Change one and the others must follow.
    p.id = 1;
    p.label = "Pondel";
    world_->profiles.put(p);
    world_->settings.currentProfileId.set(1);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test can start the core on it. The 7890 in it is not the port the tests expect;
    // they use the mixedPort set in patchBrannocConfig above.
    std::ofstream(world_->actions->context().paths.getProfilePath("1"))
        << "mixed-port: 7890\nproxies: []\nrules: [\"MATCH,DIRECT\"]\n";
    drain();
  }
  void TearDown() override {
    // A test may leave the core frozen by SIGSTOP, and a frozen process cannot react to the close
    // below. SIGCONT has no effect on a core that is already running, so it is sent whenever there
    // is a session.
    if (auto pid = corePid()) ::kill(static_cast<pid_t>(*pid), SIGCONT);
    // The world goes first because its actions call through core_ and real_ into the service,
    // which must still be open while they are taken down. The last drain lets events queued by the
    // close run while the members they may reach still exist.
    world_.reset();
    runSync(service_->close());
    drain();
  }
  Actions& actions() { return *world_->actions; }
  // Read afresh from the lifecycle state at each call, since a restart replaces the process. None
  // when there is no session, for example after a stop.
  std::optional<qint64> corePid() {
    const auto& s = service_->lifecycle().state();
    if (!s.session) return std::nullopt;
    return s.session->pid();
  }

  // The link to the real core waits in real time; the application state runs on the world's.
  common::QtClock clock_;
  QTcpServer closed_;
  std::unique_ptr<app::HelperClient> helper_;
  app::LinuxNativeBridge bridge_;
  app::CoreEventManager events_;
  // The members from here on build on those above them: controller on service, real_ on both,
  // core_ on real_, world_ on core_. Destruction runs in reverse, so keep this order when adding
  // one.
  std::unique_ptr<app::CoreService> service_;
  std::unique_ptr<app::CoreController> controller_;
  app::testing::TempDir tmp_;
  std::string home_;
  std::unique_ptr<RealCoreApi> real_;
  std::unique_ptr<ObservedCore> core_;
  std::unique_ptr<testing::ActionsWorld> world_;
};

TEST_F(ActionsOnTheRealCore, TurningOnWritesTheConfigurationLoadsItAndStartsTheListeners) {
  const bool on = runSync(actions().setup().setRunning(true, /*initialize=*/true));
  drain();
  const std::string config = home_ + "/config.yaml";
  ASSERT_TRUE(std::filesystem::exists(config));
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's mode 0100600 becomes 0600, readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(core_->count("setupConfig"), 1);
  // The listeners were started alongside the configuration, and the core answered.
  EXPECT_EQ(core_->count("startListener answered"), 1);
  if (core_->setupAnswer.empty()) {
    EXPECT_TRUE(on);
    EXPECT_TRUE(world_->runtime.runTime.get());
  } else {
    // The core refused the configuration (here: the rules need geo data that the test's home
    // does not hold and cannot download): the start is undone and the user told why.
    EXPECT_FALSE(on);
    EXPECT_FALSE(world_->runtime.runTime.get());
    EXPECT_EQ(core_->count("stopListener answered"), 1);
    // Searched for in the whole list rather than expected first, so other notices around it do not
    // matter.
    EXPECT_NE(std::find(world_->notices.begin(), world_->notices.end(), core_->setupAnswer),
              world_->notices.end());
  }
  EXPECT_FALSE(world_->global.needsInitStatus);
}

// A mixed port that another program holds: the real core's startListener fails, the start is
// undone with the port named in one sentence (at the first start of a run and at a later one),
// and the system proxy is never pointed at the other program. Once the port is free the same
// start works and the system proxy follows.
TEST_F(ActionsOnTheRealCore, AMixedPortAnotherProgramHoldsFailsTheStartAndSetsNoSystemProxy) {
  // Stays open through both failing starts below; its port is freed only by the explicit close.
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
  const int port = holder.serverPort();
  auto patch = world_->settings.patchBrannocConfig.get();
  patch.mixedPort = port;
  world_->settings.patchBrannocConfig.set(patch);
  auto net = world_->settings.networkSetting.get();
  net.systemProxy = true;
  world_->settings.networkSetting.set(net);
  // A fixed wording lets the notice be compared exactly: port 41000 gives "in use 41000".
  world_->global.portInUseText = [](int p) { return "in use " + std::to_string(p); };
  platform::desktop::FakeSystemProxy proxy;
  // The wiring takes the proxy by reference, so the proxy is declared first and outlives it. It is
  // in place before the first start, so proxy.calls covers every attempt.
  wiring::SystemProxyWiring wiring(world_->settings, world_->runtime, proxy);

  // The first pass waits for the result of setRunning. The second toggles, which means a start
  // only because the failed first start left the program off, and returns nothing to wait for; the
  // notice marks its end. Clearing the notices stops the second pass from being satisfied by the
  // first one's.
  for (bool first : {true, false}) {
    world_->notices.clear();
    if (first) {
      EXPECT_FALSE(runSync(actions().setup().setRunning(true, /*initialize=*/true)));
    } else {
      actions().common().toggleRunning();
    }
    ASSERT_TRUE(waitUntil([&] { return !world_->notices.empty(); })) << first;
    drain();
    EXPECT_EQ(world_->notices.front(), "in use " + std::to_string(port)) << first;
    EXPECT_FALSE(world_->runtime.runTime.get()) << first;
    EXPECT_FALSE(world_->runtime.listening.get()) << first;
  }
  // The core accepted the configuration itself, so the failure comes from the listener and not
  // from the setup.
  EXPECT_EQ(core_->setupAnswer, "");
  // Other calls on the proxy are allowed; only one that would switch it on fails the test.
  for (const auto& c : proxy.calls) EXPECT_NE(c.method, "StartProxy") << c.port;

  holder.close();
  EXPECT_TRUE(runSync(actions().setup().setRunning(true)));
  drain();
  EXPECT_TRUE(world_->runtime.listening.get());
  ASSERT_FALSE(proxy.calls.empty());
  EXPECT_EQ(proxy.calls.back().method, "StartProxy");
  EXPECT_EQ(proxy.calls.back().port, port);
}

// A listener of the profile's own on a port another program holds, beside the application's free
// mixed port: the real core opens the rest and names that listener; the start stands with one
// warning naming it, the system proxy points at the mixed port, and the mixed port carries a
// request to a web server.
TEST_F(ActionsOnTheRealCore, AProfileListenerOnAPortInUseLeavesTheStartAndTheMixedPortServing) {
  if (!e2e::HaveProgram("curl") || !e2e::HaveProgram("python3")) GTEST_SKIP() << "no curl";
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, 0));
  const int taken = holder.serverPort();
  // Replaces the profile SetUp wrote, since opening the stream truncates the file. The temporary
  // closes it at once, so the start below reads the complete text.
  std::ofstream(world_->actions->context().paths.getProfilePath("1"))
      << "mixed-port: 7890\nlisteners:\n  - name: taken-http\n    type: http\n    port: " << taken
      << "\nproxies: []\nrules: [\"MATCH,DIRECT\"]\n";
  const std::filesystem::path site = tmp_.path() + "/site";
  std::filesystem::create_directories(site);
  e2e::WriteFile((site / "hello.txt").string(), "hello through the mixed port");
  int web = 0;
  e2e::Child server = e2e::StartWebServer(site, &web);
  ASSERT_GT(web, 0);
  auto net = world_->settings.networkSetting.get();
  net.systemProxy = true;
  world_->settings.networkSetting.set(net);
  world_->global.portInUseText = [](int p) { return "in use " + std::to_string(p); };
  world_->global.listenersNotStartedText = [](const std::string& e) { return "not started: " + e; };
  platform::desktop::FakeSystemProxy proxy;
  wiring::SystemProxyWiring wiring(world_->settings, world_->runtime, proxy);
  const int mixed = world_->settings.patchBrannocConfig.get().mixedPort;

  EXPECT_TRUE(runSync(actions().setup().setRunning(true, /*initialize=*/true)));
  drain();
  ASSERT_EQ(world_->notices.size(), 1u);
  const std::string& notice = world_->notices.front();
  EXPECT_EQ(notice.rfind("not started: taken-http 127.0.0.1:" + std::to_string(taken) + ": ", 0),
            0u)
      << notice;
  EXPECT_EQ(world_->noticeLevels.front(), models::MessageLevel::warning);
  EXPECT_EQ(notice.find("mixed-port"), std::string::npos) << notice;
  EXPECT_TRUE(world_->runtime.runTime.get());
  EXPECT_TRUE(world_->runtime.listening.get());
  ASSERT_FALSE(proxy.calls.empty());
  EXPECT_EQ(proxy.calls.back().method, "StartProxy");
  EXPECT_EQ(proxy.calls.back().port, mixed);
  // curl skips the proxy for hosts listed in NO_PROXY, which often names 127.0.0.1. The request
  // would then reach the web server directly and prove nothing about the mixed port, so both
  // spellings are removed.
  EXPECT_EQ(e2e::ShellTrimmed(
                "env -u NO_PROXY -u no_proxy curl -s --max-time 10 -x http://127.0.0.1:" +
                std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(web) + "/hello.txt"),
            "hello through the mixed port");
}

TEST_F(ActionsOnTheRealCore, QuickOnAndOffEndsStoppedWithTrafficClearedOnce) {
  int clears = 0;
  // The comparison adds 1 for each notification with an empty ring and 0 for the rest, so a second
  // clearing would show even though the final state looked the same.
  world_->runtime.traffics.watch([&](const auto& ring) { clears += ring.size() == 0; });
  std::vector<Future<bool>> requests;
  // The requests are made without waiting in between, so later ones overtake those still in
  // progress. Each future must still complete with true, including those of overtaken requests.
  for (bool running : {true, false, true, false}) {
    requests.push_back(actions().setup().setRunning(running));
  }
  for (auto& r : requests) EXPECT_TRUE(runSync(r));
  EXPECT_FALSE(world_->runtime.runTime.get());
  std::vector<std::string> listenerCalls;
  for (const auto& c : core_->calls) {
    if (c.find("Listener") != std::string::npos) listenerCalls.push_back(c);
  }
  ASSERT_FALSE(listenerCalls.empty());
  EXPECT_EQ(listenerCalls.back(), "stopListener answered");
  EXPECT_EQ(core_->count("startListener"), 1);  // only the first start ran before newer ones
  EXPECT_EQ(core_->count("resetTraffic"), 1);
  EXPECT_EQ(clears, 1);
}

TEST_F(ActionsOnTheRealCore, ThreeRestartRequestsRestartTheCoreOnce) {
  const auto before = corePid();
  ASSERT_TRUE(before);
  auto a = actions().core().restartCore();
  auto b = actions().core().restartCore();
  auto c = actions().core().restartCore();
  // Equal futures mean that the later requests joined the running restart instead of queueing
  // their own.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  const bool result = runSync(a);
  EXPECT_EQ(runSync(c), result);
  EXPECT_EQ(core_->count("restart"), 1);
  EXPECT_EQ(core_->count("setupConfig"), 1);  // one setup pass for all three
  const auto after = corePid();
  ASSERT_TRUE(after);
  // A new process id shows that the process was really replaced, not merely connected to again.
  EXPECT_NE(*after, *before);
  EXPECT_EQ(world_->runtime.coreStatus.get(), providers::CoreStatus::connected);
  EXPECT_TRUE(runSync(core_->isInit()));
}

TEST_F(ActionsOnTheRealCore, FortyDelayTestsKeepAtMostSixteenWaitingForTheCore) {
  std::vector<models::Proxy> proxies;
  // The names n0 to n39 differ because the results are kept by name; repeated names would make the
  // size of 40 checked below impossible.
  for (int i = 0; i < 40; ++i) proxies.push_back(models::Proxy{"n" + std::to_string(i), "Ss", {}});
  runSync(actions().proxies().delayTest(proxies, "http://127.0.0.1:9/"));
  EXPECT_EQ(core_->count("getDelay"), 40);
  // Equality checks both sides: the limit is not exceeded, and the tests do run side by side up to
  // it. Running them one by one would give a peak of 1 and fail.
  EXPECT_EQ(core_->maxDelaysInFlight, ProxiesAction::kMaxDelayTests);
  EXPECT_TRUE(world_->runtime.pendingDelayTests.state().get().empty());
  const auto& delays = world_->runtime.delayDataSource.get();
  ASSERT_EQ(delays.count("http://127.0.0.1:9/"), 1u);
  EXPECT_EQ(delays.at("http://127.0.0.1:9/").size(), 40u);  // the core's answers, -1 for no proxy
  EXPECT_EQ(world_->runtime.sortNum.get(), 1);
}

TEST_F(ActionsOnTheRealCore, AProxyChangeTheCoreCannotTakeRollsBackWithANotice) {
  // Gives the rollback a known earlier choice, "A", to return to.
  actions().profiles().updateCurrentSelectedMap("Proxy", "A");
  // Stopped before the change is requested, so the call to the core has to fail. Notices from the
  // stop itself are cleared next, so that front() is the one about the proxy.
  runSync(core_->stop());
  world_->notices.clear();
  actions().proxies().changeProxyDebounce("Proxy", "B");
  EXPECT_EQ(*actions().selectedMap().find("Proxy"), "B");  // shown at once
  // The debounce runs on the world's clock, so advancing it releases the pending change without a
  // real delay. The failure then arrives over the link to the core, which runs in real time, hence
  // the waitUntil.
  world_->clock.advance(600ms);
  ASSERT_TRUE(waitUntil([&] { return !world_->notices.empty(); }));
  EXPECT_EQ(*actions().selectedMap().find("Proxy"), "A");
  EXPECT_EQ(world_->notices.front(),
            "Failed to switch proxy; the previous selection has been restored");
  EXPECT_EQ(core_->count("changeProxy"), 1);
}

TEST_F(ActionsOnTheRealCore, TheExitEndsWithinThreeSecondsWhenTheCoreHangs) {
  const auto pid = corePid();
  ASSERT_TRUE(pid);
  // A frozen core is still alive with its connection open but answers nothing, unlike a killed
  // one, whose end could be noticed.
  ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGSTOP), 0);
  int exits = 0;
  // The steps are one that completes at once, the close that waits on the frozen core, and the one
  // that counts as ending the process. Only the time limit can carry the exit past the second.
  SystemExitCoordinator exit(world_->clock, {
                                                [] { return Future<void>::value(); },
                                                [this] { return core_->close(); },
                                                [&exits] {
                                                  ++exits;
                                                  return Future<void>::value();
                                                },
                                            });
  auto done = exit.exit([] { return Future<void>::value(); });
  drain();
  // The limit is measured on the world's clock, so the test reaches it at once instead of waiting
  // for real seconds.
  world_->clock.advance(SystemExitCoordinator::kLimit);
  drain();
  EXPECT_EQ(exits, 1);
  // Whatever the core does later, the process-ending step never runs twice.
  ::kill(static_cast<pid_t>(*pid), SIGCONT);
  // The result is not checked: this only gives the revived core up to 20 s to finish the late
  // close, the moment at which a second exit step could appear.
  waitUntil([&] { return done.isCompleted(); }, std::chrono::seconds(20));
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace velora::actions
