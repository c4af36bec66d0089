#include "app/actions/actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/actions/actions_testing.h"

namespace velora::actions::testing {
namespace {

using namespace std::chrono_literals;
using app::testing::drain;
using app::testing::runSync;
using app::testing::waitUntil;

class ActionsTest : public ::testing::Test {
 protected:
  ActionsTest() : world(core, home.path()) {
    world.runtime.init.set(true);
    models::Group g;
    g.name = "G";
    core.groups = {g};
    std::filesystem::create_directories(home.path() + "/profiles");
  }
  // A stored current profile whose file exists, so that the application needs no download.
  models::Profile addProfile(int64_t id, std::map<std::string, std::string> selected = {}) {
    models::Profile p;
    p.id = id;
    p.label = "P" + std::to_string(id);
    for (auto& [g, s] : selected) p.selectedMap.set(g, s);
    world.profiles.put(p);
    world.settings.currentProfileId.set(id);
    drain();
    return p;
  }
  Actions& actions() { return *world.actions; }

  FakeCore core;
  app::testing::TempDir home;
  ActionsWorld world;
};

TEST(ActionFrameworkTest, TheSchedulerRunsInOrderAndAFailureStaysWithItsTask) {
  SerialTaskScheduler s;
  std::vector<int> order;
  app::Completer<void> gate;
  auto first = s.run<int>([&]() -> QCoro::Task<int> {
    auto g = gate.future();
    co_await g;
    order.push_back(1);
    co_return 1;
  });
  auto second = s.run<int>([&]() -> QCoro::Task<int> {
    order.push_back(2);
    throw std::runtime_error("second failed");
    co_return 2;
  });
  auto third = s.run<int>([&]() -> QCoro::Task<int> {
    order.push_back(3);
    co_return 3;
  });
  drain();
  EXPECT_TRUE(order.empty());
  gate.complete();
  EXPECT_EQ(runSync(third), 3);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(runSync(first), 1);
  EXPECT_THROW(runSync(second), std::runtime_error);
}

TEST(ActionFrameworkTest, SafeRunLogsAndShowsAFailureAndAnswersNone) {
  GlobalState global;
  std::vector<std::pair<std::string, models::MessageLevel>> shown;
  global.notify = [&](const std::string& t, models::MessageLevel l) { shown.emplace_back(t, l); };
  app::testing::LogCapture logs;
  int ends = 0;
  SafeRunOptions o;
  o.title = "build profile";
  o.onEnd = [&] { ++ends; };
  auto failing = Future<int>::failure(std::make_exception_ptr(app::MessageException("No way")));
  auto r = runSync(safeRun(global, failing, o));
  EXPECT_FALSE(r);
  EXPECT_EQ(ends, 1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, "No way");
  EXPECT_EQ(shown[0].second, models::MessageLevel::error);
  EXPECT_EQ(logs.count("build profile ===> No way", common::LogLevel::warning), 1);
  // The line goes on with the stack, one numbered frame a line from " 0# ".
  EXPECT_TRUE(logs.contains("build profile ===> No way,  0# ")) << "the line carries no stack";
  EXPECT_EQ(runSync(safeRun(global, Future<int>::value(4))), std::optional<int>(4));
  global.packageUa = "  ";
  EXPECT_EQ(global.ua(std::string("  ")), "");
  global.packageUa = " Velora/1 ";
  EXPECT_EQ(global.ua(std::string("  ")), "Velora/1");
  EXPECT_EQ(global.ua(std::string(" X ")), "X");
}

// Silent (the default): the failure is an error notice. Not silent: the same text in the message
// dialog titled with the "tip" text, and no notice; a build without a dialog still shows a notice.
// Each way the failure is logged once at warning level, and onEnd runs.
TEST(ActionFrameworkTest, SafeRunShowsAFailureAsANoticeOrInTheTipDialog) {
  struct Case {
    const char* what;
    std::optional<bool> silence;  // none: the default
    bool dialogHook;
    std::vector<std::string> notices;
    std::vector<std::pair<std::string, std::string>> dialogs;
  } cases[] = {
      {"default", std::nullopt, true, {"No way"}, {}},
      {"silent", true, true, {"No way"}, {}},
      {"not silent", false, true, {}, {{"Hinweis", "No way"}}},
      {"not silent, no dialog", false, false, {"No way"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GlobalState global;
    std::vector<std::string> notices;
    std::vector<std::pair<std::string, std::string>> dialogs;
    global.notify = [&](const std::string& t, models::MessageLevel l) {
      EXPECT_EQ(l, models::MessageLevel::error);
      notices.push_back(t);
    };
    if (c.dialogHook) {
      global.showMessage = [&](const std::string& title, const std::string& text) {
        dialogs.emplace_back(title, text);
      };
    }
    global.tipTitle = [] { return std::string("Hinweis"); };
    app::testing::LogCapture logs;
    int ends = 0;
    SafeRunOptions o;
    if (c.silence) o.silence = *c.silence;
    o.onEnd = [&] { ++ends; };
    auto r = runSync(safeRun(
        global, Future<int>::failure(std::make_exception_ptr(app::MessageException("No way"))), o));
    EXPECT_FALSE(r);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(notices, c.notices);
    EXPECT_EQ(dialogs, c.dialogs);
    EXPECT_EQ(logs.count("No way, ", common::LogLevel::warning), 1);
  }
  // Without a title text the dialog is titled in English; a success shows nothing.
  GlobalState global;
  std::vector<std::string> titles;
  global.showMessage = [&](const std::string& title, const std::string&) {
    titles.push_back(title);
  };
  SafeRunOptions loud;
  loud.silence = false;
  EXPECT_FALSE(runSync(safeRun(
      global, Future<void>::failure(std::make_exception_ptr(std::runtime_error("x"))), loud)));
  EXPECT_TRUE(runSync(safeRun(global, Future<void>::value(), loud)));
  EXPECT_EQ(titles, (std::vector<std::string>{"Tip"}));
}

TEST_F(ActionsTest, QuickOnThenOffEndsStoppedWithTrafficClearedOnce) {
  addProfile(1);
  core.holdListeners = true;
  int clears = 0;
  world.runtime.traffics.watch([&](const auto& ring) { clears += ring.size() == 0; });
  // The first start's listener task runs at once and waits for the core; the requests behind it
  // find a newer one at their turn, and only the last stop reaches the core.
  auto on = actions().setup().setRunning(true);
  auto off = actions().setup().setRunning(false);
  auto on2 = actions().setup().setRunning(true);
  auto off2 = actions().setup().setRunning(false);
  EXPECT_FALSE(world.runtime.runTime.get());
  drain();
  ASSERT_EQ(core.heldListeners.size(), 1u);
  EXPECT_EQ(core.count("startListener"), 1);
  core.heldListeners.front().complete();
  core.heldListeners.pop_front();
  ASSERT_TRUE(waitUntil([&] { return core.heldListeners.size() == 1; }));
  core.heldListeners.front().complete();
  EXPECT_TRUE(runSync(on));
  EXPECT_TRUE(runSync(off));
  EXPECT_TRUE(runSync(on2));
  EXPECT_TRUE(runSync(off2));
  EXPECT_EQ(core.count("startListener"), 1);
  EXPECT_EQ(core.count("stopListener"), 1);
  EXPECT_EQ(core.count("resetTraffic"), 1);
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(world.runtime.totalTraffic.get(), (models::Traffic{0, 0}));
  EXPECT_EQ(world.runtime.checkIpNum.get(), 1);
  // The start's debounced application was cancelled with it.
  world.clock.advance(1s);
  drain();
  EXPECT_EQ(core.count("setupConfig"), 0);
}

TEST_F(ActionsTest, APlainStartRunsTheClockAndAppliesTheProfileDebounced) {
  addProfile(1);
  EXPECT_TRUE(runSync(actions().setup().setRunning(true)));
  EXPECT_EQ(core.count("startListener"), 1);
  EXPECT_EQ(world.runtime.runTime.get(), std::optional<int64_t>(0));
  world.clock.advance(599ms);
  drain();
  EXPECT_EQ(core.count("setupConfig"), 0);
  world.clock.advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return core.count("getProxies") > 0; }));
  EXPECT_EQ(core.count("setupConfig"), 1);
  EXPECT_EQ(world.runtime.runTime.get(), std::optional<int64_t>(0));
  world.clock.advance(2s);
  EXPECT_EQ(world.runtime.runTime.get(), std::optional<int64_t>(2000));  // the last tick
  drain();
  EXPECT_GE(world.runtime.traffics.get().size(), 1u);
  // setRunning(true) before the start-up finished changes nothing.
  world.runtime.init.set(false);
  runSync(actions().setup().setRunning(false));
  EXPECT_TRUE(runSync(actions().setup().setRunning(true)));
  EXPECT_FALSE(world.runtime.runTime.get());
}

TEST_F(ActionsTest, AnInitialisingStartWhoseSetupFailsTurnsTheProxyOffAgain) {
  addProfile(1);
  core.setupAnswer = "bad config";
  EXPECT_FALSE(runSync(actions().setup().setRunning(true, true)));
  drain();
  EXPECT_FALSE(world.runtime.runTime.get());
  EXPECT_FALSE(world.global.needsInitStatus);
  ASSERT_FALSE(world.notices.empty());
  EXPECT_EQ(world.notices.front(), "bad config");
  // The configuration was written before the core refused it.
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/config.yaml"));
}

// A core that could not get a geographic database: the notice is one sentence naming the file
// and the folder it can be copied into; any other refusal keeps the core's text. The default DNS
// written for a home without the GeoSite database has no GeoSite policy, and has it once the file
// is there.
TEST_F(ActionsTest, AMissingGeoDatabaseIsToldInOneSentence) {
  addProfile(1);
  world.global.geoDataMissingText = [](const std::string& file) { return "need " + file; };
  struct Case {
    std::string answer, notice;
  } cases[] = {
      {"can't download GeoSite.dat: Get \"https://x.invalid/g\": dns resolve failed",
       "need GeoSite.dat"},
      {"rules[2] [GEOIP,CN,DIRECT] error: can't download MMDB: no route", "need Country.mmdb"},
      {"load GeoIP dns fallback filter error, can't download GeoIP.dat: EOF", "need GeoIP.dat"},
      {"can't download ASN.mmdb: timeout", "need ASN.mmdb"},
      {"proxy 0: missing type", "proxy 0: missing type"},
  };
  for (const Case& c : cases) {
    world.notices.clear();
    core.setupAnswer = c.answer;
    EXPECT_FALSE(runSync(actions().setup().setRunning(true, true)));
    drain();
    ASSERT_FALSE(world.notices.empty()) << c.answer;
    EXPECT_EQ(world.notices.front(), c.notice);
  }
  const std::string config = home.path() + "/config.yaml";
  auto read = [&] {
    std::ifstream in(config);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read().find("geosite:cn"), std::string::npos);
  std::ofstream(home.path() + "/GeoSite.dat") << "x";
  core.setupAnswer = "";
  EXPECT_TRUE(runSync(actions().setup().setRunning(true, true)));
  drain();
  EXPECT_NE(read().find("geosite:cn"), std::string::npos);
}

// A mixed port that another program holds: the start fails with the port in one sentence, the
// proxy is off again and its listeners are not taken as open (so no system proxy points there);
// the same for the first start of a run and for a later one. Other listener failures keep the
// core's text.
TEST_F(ActionsTest, APortInUseFailsTheStartAndNamesThePort) {
  addProfile(1);
  world.global.portInUseText = [](int port) { return "in use " + std::to_string(port); };
  struct Case {
    bool initialize;
    std::string message, notice;
  } cases[] = {
      {true,
       "listeners not started: mixed-port 127.0.0.1:7890: listen tcp 127.0.0.1:7890: bind: "
       "address already in use",
       "in use 7890"},
      {false,
       "listeners not started: port :8080: open failed; mixed-port [::]:17890: bind: Address "
       "already in use",
       "in use 17890"},
      {false, "listeners not started: mixed-port 127.0.0.1:7890: permission denied",
       "listeners not started: mixed-port 127.0.0.1:7890: permission denied"},
  };
  for (const Case& c : cases) {
    world.notices.clear();
    if (!c.initialize) {
      core.failStartListener.reset();
      ASSERT_TRUE(runSync(actions().setup().setRunning(true, true)));
      ASSERT_TRUE(world.runtime.listening.get());
      runSync(actions().setup().setRunning(false));
      EXPECT_FALSE(world.runtime.listening.get());
    }
    core.failStartListener = c.message;
    actions().common().toggleRunning();
    drain();
    ASSERT_TRUE(waitUntil([&] { return !world.notices.empty(); })) << c.message;
    EXPECT_EQ(world.notices.front(), c.notice);
    EXPECT_FALSE(world.runtime.runTime.get()) << c.message;
    EXPECT_FALSE(world.runtime.listening.get()) << c.message;
  }
  EXPECT_EQ(portInUse("mixed-port 127.0.0.1:99999: address already in use"), std::nullopt);
  EXPECT_EQ(portInUse("address already in use"), std::nullopt);
}

// Listeners of the profile's own that the core could not open (a named listener, a tunnel, a
// named transparent listener the platform refuses) while the application's ports opened: the start
// stands, listening and running, with one warning naming them (the debounced apply that follows a
// start gets the same answer and says nothing more) and the answer in the log. When one entry is
// a port the application writes into the profile, the start fails as before and is undone.
TEST_F(ActionsTest, AProfileListenerThatCannotOpenLeavesTheStartStanding) {
  addProfile(1);
  world.global.portInUseText = [](int port) { return "in use " + std::to_string(port); };
  world.global.listenersNotStartedText = [](const std::string& e) { return "not started: " + e; };
  const std::string named =
      "in-http 127.0.0.1:7999: listen tcp 127.0.0.1:7999: bind: address already in use";
  const std::string tunnel =
      "tunnel tcp/10.0.0.1:53 127.0.0.1:5353: listen tcp 127.0.0.1:5353: bind: address already in "
      "use; tproxy-in 127.0.0.1:7895: tproxy is not supported on this platform";
  const struct Case {
    std::string answer;
    bool stands;
    std::string notice;
  } cases[] = {
      {"listeners not started: " + named, true, "not started: " + named},
      {"listeners not started: " + tunnel, true, "not started: " + tunnel},
      {"listeners not started: " + named +
           "; mixed-port 127.0.0.1:7890: listen tcp 127.0.0.1:7890: bind: address already in use",
       false, "in use 7890"},
      {"listeners not started: mixed-port 127.0.0.1:7890: permission denied; " + named, false,
       "listeners not started: mixed-port 127.0.0.1:7890: permission denied; " + named},
      {"listeners not started: socks-port 127.0.0.1:7891: permission denied", false,
       "listeners not started: socks-port 127.0.0.1:7891: permission denied"},
  };
  for (const Case& c : cases) {
    for (const bool initialize : {true, false}) {
      SCOPED_TRACE(c.answer + (initialize ? " (first start)" : " (later start)"));
      core.failStartListener.reset();
      core.setupAnswer.clear();
      runSync(actions().setup().setRunning(false));
      drain();
      ASSERT_FALSE(world.runtime.runTime.get());
      world.notices.clear();
      world.noticeLevels.clear();
      app::testing::LogCapture logs;
      core.failStartListener = c.answer;
      const int proxies = core.count("getProxies");
      if (initialize) {
        EXPECT_EQ(runSync(actions().setup().setRunning(true, true)), c.stands);
      } else {
        // The apply after a later start reaches the core once its listeners run: it names the
        // same listeners again.
        if (c.stands) core.setupAnswer = c.answer;
        actions().common().toggleRunning();
        ASSERT_TRUE(waitUntil([&] { return !world.notices.empty(); }));
        world.clock.advance(1s);
      }
      drain();
      if (c.stands) {
        ASSERT_TRUE(waitUntil([&] { return core.count("getProxies") > proxies; }));
        drain();
      }
      ASSERT_EQ(world.notices, std::vector<std::string>{c.notice});
      EXPECT_EQ(world.noticeLevels.front(),
                c.stands ? models::MessageLevel::warning : models::MessageLevel::error);
      EXPECT_EQ(world.runtime.runTime.get().has_value(), c.stands);
      EXPECT_EQ(world.runtime.listening.get(), c.stands);
      if (c.stands) {
        EXPECT_EQ(logs.count("startListener ===> " + c.answer, common::LogLevel::warning), 1);
      }
    }
  }
  EXPECT_EQ(profileListenersNotStarted("listeners not started: tun utun: operation not permitted"),
            std::nullopt);
  EXPECT_EQ(profileListenersNotStarted("proxy 0: missing type"), std::nullopt);
}

// A running proxy whose update moves the mixed port onto a port another program holds: the notice
// names the port and the listeners are not taken as open (no system proxy points at the stranger)
// until an update opens them (one whose only failures are listeners of the profile's own counts);
// another refused update is shown as the core says it.
TEST_F(ActionsTest, AnUpdateOntoAPortInUseIsShownAndTakesTheListenersDown) {
  addProfile(1);
  world.global.portInUseText = [](int port) { return "in use " + std::to_string(port); };
  world.global.listenersNotStartedText = [](const std::string& e) { return "not started: " + e; };
  const std::string named = "in-http 127.0.0.1:7999: listen tcp 127.0.0.1:7999: bind: refused";
  ASSERT_TRUE(runSync(actions().setup().setRunning(true, true)));
  ASSERT_TRUE(world.runtime.listening.get());
  const struct Case {
    std::string answer, notice;
    bool listening;
  } cases[] = {
      {"listeners not started: mixed-port 127.0.0.1:7891: listen tcp 127.0.0.1:7891: bind: "
       "address already in use",
       "in use 7891", false},
      // Only a listener of the profile's own did not open: the application's ports are open
      // again, and the warning is given once for the same listeners until all of them open.
      {"listeners not started: " + named, "not started: " + named, true},
      {"listeners not started: " + named, "", true},
      {"", "", true},
      {"listeners not started: tun utun: operation not permitted",
       "listeners not started: tun utun: operation not permitted", true},
      {"listeners not started: " + named, "not started: " + named, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    world.notices.clear();
    core.updateAnswer = c.answer;
    runSync(actions().setup().updateConfig());
    drain();
    if (c.notice.empty()) {
      EXPECT_TRUE(world.notices.empty());
    } else {
      ASSERT_TRUE(waitUntil([&] { return !world.notices.empty(); }));
      EXPECT_EQ(world.notices.front(), c.notice);
    }
    EXPECT_EQ(world.runtime.listening.get(), c.listening);
    EXPECT_TRUE(world.runtime.runTime.get());
  }
}

// TUN wanted while the helper cannot be made ready: one notice says that TUN needs it, the core is
// sent TUN off, and later setup passes of the run neither ask nor tell again.
TEST_F(ActionsTest, TunWithoutTheHelperIsToldOnceAndSentOff) {
  addProfile(1);
  world.global.tunNeedsHelperText = [] { return std::string("tun needs the helper"); };
  world.authorizeCode = providers::AuthorizeCode::error;
  auto patch = world.settings.patchBrannocConfig.get();
  patch.tun.enable = true;
  world.settings.patchBrannocConfig.set(patch);
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_TRUE(runSync(actions().setup().setRunning(true, true)));
    drain();
    runSync(actions().setup().setRunning(false));
  }
  EXPECT_EQ(std::count(world.notices.begin(), world.notices.end(), "tun needs the helper"), 1);
  EXPECT_EQ(world.runtime.authorizedTunEnable.get(),
            providers::TunAuthorizationState::unauthorized);
  EXPECT_TRUE(world.settings.patchBrannocConfig.get().tun.enable);
  std::ifstream in(home.path() + "/config.yaml");
  const std::string config((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(config.find("tun:\n  enable: false"), std::string::npos) << config;
}

// Without a plan the core is not started, its status stays, and the refusal carries the text of
// the message tables (here none are loaded, so the English one) for the sign-in gate to show.
TEST_F(ActionsTest, AStartWithoutAuthorizationIsRefusedWithItsText) {
  addProfile(1);
  world.authorized = false;
  const auto status = world.runtime.coreStatus.get();
  try {
    runSync(actions().core().startCore());
    ADD_FAILURE() << "the start went on";
  } catch (const app::MessageException& e) {
    EXPECT_STREQ(e.what(), "Purchase and activate a plan first");
  }
  EXPECT_EQ(core.count("start"), 0);
  EXPECT_EQ(world.runtime.coreStatus.get(), status);
}

TEST_F(ActionsTest, ThreeRestartsWhileOneRunsMakeOneRestartAndOneSetupPass) {
  addProfile(1);
  core.initialized = true;
  core.holdRestart = true;
  auto a = actions().core().restartCore();
  auto b = actions().core().restartCore();
  auto c = actions().core().restartCore();
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, c);
  EXPECT_EQ(world.runtime.coreStatus.get(), providers::CoreStatus::connecting);
  core.heldRestart->complete(CoreLifecycleResult{});
  EXPECT_TRUE(runSync(a));
  EXPECT_TRUE(runSync(c));
  EXPECT_EQ(core.count("restart"), 1);
  EXPECT_EQ(core.count("setupConfig"), 1);
  EXPECT_EQ(world.runtime.coreStatus.get(), providers::CoreStatus::connected);

  // A call during the setup pass: one more pass, no second restart.
  core.holdRestart = false;
  core.calls.clear();
  core.holdListeners = false;
  core.holdSetup = true;
  auto first = actions().core().restartCore();
  ASSERT_TRUE(waitUntil([&] { return core.heldSetups.size() == 1; }));
  auto during = actions().core().restartCore();
  EXPECT_EQ(first, during);
  core.heldSetups.front().complete();
  ASSERT_TRUE(waitUntil([&] { return core.heldSetups.size() == 2; }));
  core.heldSetups.back().complete();
  core.holdSetup = false;
  EXPECT_TRUE(runSync(first));
  EXPECT_TRUE(runSync(during));
  EXPECT_EQ(core.count("restart"), 1);
  EXPECT_EQ(core.count("setupConfig"), 2);

  // A superseded restart: no setup pass, false, the status stays connecting.
  core.calls.clear();
  core.holdRestart = true;
  auto superseded = actions().core().restartCore();
  core.heldRestart->complete(CoreLifecycleResult{app::CoreLifecycleOutcome::superseded});
  EXPECT_FALSE(runSync(superseded));
  EXPECT_EQ(core.count("setupConfig"), 0);
  EXPECT_EQ(world.runtime.coreStatus.get(), providers::CoreStatus::connecting);
}

TEST_F(ActionsTest, FortyDelayTestsKeepAtMostSixteenInFlight) {
  core.holdDelays = true;
  std::vector<models::Proxy> proxies;
  for (int i = 0; i < 40; ++i) proxies.push_back(models::Proxy{"p" + std::to_string(i), "Ss", {}});
  proxies.push_back(proxies[3]);  // tested once
  auto batch = actions().proxies().delayTest(proxies, "http://delay.test/");
  drain();
  EXPECT_EQ(core.heldDelays.size(), 16u);
  EXPECT_EQ(world.runtime.pendingDelayTests.state().get().size(), 40u);
  size_t answered = 0;
  while (!core.heldDelays.empty()) {
    auto [name, slot] = std::move(core.heldDelays.front());
    core.heldDelays.pop_front();
    slot.complete(app::Delay{name, "http://delay.test/", 50});
    ++answered;
    drain();
    EXPECT_LE(core.delaysInFlight, ProxiesAction::kMaxDelayTests);
  }
  runSync(batch);
  EXPECT_EQ(answered, 40u);
  EXPECT_EQ(core.maxDelaysInFlight, 16u);
  EXPECT_EQ(world.runtime.sortNum.get(), 1);  // once, after the last test
  EXPECT_TRUE(world.runtime.pendingDelayTests.state().get().empty());
  EXPECT_EQ(world.runtime.delayDataSource.get().at("http://delay.test/").size(), 40u);
}

TEST_F(ActionsTest, ACoreDisconnectCancelsPendingTestsAtOnce) {
  core.holdDelays = true;
  std::vector<models::Proxy> proxies;
  for (int i = 0; i < 20; ++i) proxies.push_back(models::Proxy{"q" + std::to_string(i), "Ss", {}});
  world.runtime.coreStatus.set(providers::CoreStatus::connected);
  auto batch = actions().proxies().delayTest(proxies, "http://d.test/");
  drain();
  world.runtime.coreStatus.set(providers::CoreStatus::disconnected);
  EXPECT_TRUE(world.runtime.pendingDelayTests.state().get().empty());
  while (!core.heldDelays.empty()) {
    auto [name, slot] = std::move(core.heldDelays.front());
    core.heldDelays.pop_front();
    slot.complete(app::Delay{name, "http://d.test/", 50});
    drain();
  }
  runSync(batch);
  EXPECT_TRUE(world.runtime.delayDataSource.get().empty());
  EXPECT_EQ(core.maxDelaysInFlight, 16u);  // the four waiting never reached the core
}

TEST_F(ActionsTest, ARefusedProxyChangeRollsBackToTheSelectionBeforeTheBurst) {
  addProfile(1, {{"G", "A"}});
  core.failChangeProxy = "transport_disconnected";
  auto& proxies = actions().proxies();
  proxies.changeProxyDebounce("G", "B");
  world.clock.advance(100ms);
  proxies.changeProxyDebounce("G", "C");
  proxies.changeProxyDebounce("H", "X");  // another group: its own debounce
  EXPECT_EQ(*actions().selectedMap().find("G"), "C");
  world.clock.advance(600ms);
  ASSERT_TRUE(waitUntil([&] { return !world.notices.empty(); }));
  drain();
  EXPECT_EQ(core.count("changeProxy G C"), 1);
  EXPECT_EQ(core.count("changeProxy G B"), 0);
  EXPECT_EQ(core.count("changeProxy H X"), 1);
  EXPECT_EQ(*actions().selectedMap().find("G"), "A");
  EXPECT_EQ(world.notices.front(),
            "Failed to switch proxy; the previous selection has been restored");
  EXPECT_EQ(world.runtime.checkIpNum.get(), 0);

  core.failChangeProxy.reset();
  runSync(proxies.changeProxy("G", "B"));
  EXPECT_EQ(*actions().selectedMap().find("G"), "B");
  EXPECT_EQ(core.count("closeConnections"), 1);
  EXPECT_EQ(world.runtime.checkIpNum.get(), 1);

  // The notice is the message tables' text when the program gives them.
  world.global.changeProxyFailedText = [] { return std::string("切换代理失败，已恢复之前的选择"); };
  core.failChangeProxy = "transport_disconnected";
  world.notices.clear();
  runSync(proxies.changeProxy("G", "C"));
  ASSERT_EQ(world.notices.size(), 1u);
  EXPECT_EQ(world.notices.front(), "切换代理失败，已恢复之前的选择");
  EXPECT_EQ(*actions().selectedMap().find("G"), "B");
}

TEST_F(ActionsTest, TheExitEndsTheProcessAtTheLimitWhenTheCoreHangs) {
  core.hangClose = true;
  int exits = 0;
  int cleanups = 0;
  SystemExitCoordinator exit(world.clock, {
                                              [] { return Future<void>::value(); },
                                              [this] { return core.close(); },
                                              [&exits] {
                                                ++exits;
                                                return Future<void>::value();
                                              },
                                          });
  auto cleanup = [&cleanups] {
    ++cleanups;
    return Future<void>::value();
  };
  auto first = exit.exit(cleanup);
  auto second = exit.exit(cleanup);
  EXPECT_EQ(first, second);
  drain();
  EXPECT_EQ(core.count("close"), 1);
  EXPECT_EQ(exits, 0);
  world.clock.advance(SystemExitCoordinator::kLimit - 1ms);
  EXPECT_EQ(exits, 0);
  world.clock.advance(1ms);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(cleanups, 1);
  EXPECT_FALSE(first.isCompleted());  // the hung core never answers; the process is gone anyway
  core.hungClose.complete();
  runSync(first);
  EXPECT_EQ(exits, 1);  // the process-ending step never runs twice
}

TEST_F(ActionsTest, AStoppedCoreAfterAuthorizationLossAndTheStartNeedsAnAuthorizedAccount) {
  world.authorized = false;
  EXPECT_THROW(runSync(actions().core().startCore()), app::MessageException);
  EXPECT_EQ(core.count("start"), 0);
  actions().common().toggleRunning();  // refused without a word
  drain();
  EXPECT_FALSE(world.runtime.runTime.get());
  world.authorized = true;
  runSync(actions().core().startCore());
  EXPECT_EQ(world.runtime.coreStatus.get(), providers::CoreStatus::connected);
  EXPECT_EQ(core.count("init"), 1);
  runSync(actions().core().stopForAuthorization());
  EXPECT_EQ(core.count("stop"), 1);
  EXPECT_EQ(world.runtime.coreStatus.get(), providers::CoreStatus::disconnected);
}

// A core that cannot be started: the status goes back to disconnected, the start ends normally,
// and the notice is the program's sentence (the raw failure only in the log); without a
// sentence given, the failure's text.
TEST_F(ActionsTest, ACoreThatCannotStartIsANoticeInASentence) {
  core.failStart = std::make_exception_ptr(std::runtime_error("execvp: No such file or directory"));
  std::vector<std::string> logged;
  common::setLogSink([&](std::string_view l, common::LogLevel) { logged.emplace_back(l); });
  runSync(actions().core().startCore());
  EXPECT_EQ(world.runtime.coreStatus.get(), providers::CoreStatus::disconnected);
  ASSERT_EQ(world.notices.size(), 1u);
  EXPECT_EQ(world.notices[0], "execvp: No such file or directory");
  world.global.coreStartFailureText = [](const std::exception_ptr&) {
    return std::string("The core could not be started.");
  };
  runSync(actions().core().startCore());
  common::setLogSink(nullptr);
  ASSERT_EQ(world.notices.size(), 2u);
  EXPECT_EQ(world.notices[1], "The core could not be started.");
  EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                          [](const std::string& l) {
                            return l.find("core start failed: execvp: No such file or directory") !=
                                   std::string::npos;
                          }),
            2);
}

// A start of the listeners that the core does not answer in time is a failed start, for the
// first start of a run and a later one: the proxy is off, nothing is taken as listening (no
// system proxy points there), and the notice says so.
TEST_F(ActionsTest, AStartTheCoreDoesNotAnswerIsAFailedStart) {
  addProfile(1);
  world.global.coreNotRespondingText = [] { return std::string("no answer"); };
  for (const bool initialize : {true, false}) {
    world.notices.clear();
    core.startListenerUnanswered = false;
    if (!initialize) {
      ASSERT_TRUE(runSync(actions().setup().setRunning(true, true)));
      runSync(actions().setup().setRunning(false));
    }
    core.startListenerUnanswered = true;
    if (initialize) {
      EXPECT_FALSE(runSync(actions().setup().setRunning(true, true)));
    } else {
      actions().common().toggleRunning();
    }
    drain();
    ASSERT_TRUE(waitUntil([&] { return !world.notices.empty(); })) << initialize;
    EXPECT_EQ(world.notices.front(), "no answer") << initialize;
    EXPECT_FALSE(world.runtime.runTime.get()) << initialize;
    EXPECT_FALSE(world.runtime.listening.get()) << initialize;
  }
}

// The core ends while the proxy runs: the proxy is off at once (no call to the dead core), a
// start that waited behind is dropped, and the next press of Start makes a new core and applies
// the profile to it; a core that cannot be made says why and the proxy stays off.
TEST_F(ActionsTest, ALostCoreTurnsTheProxyOffAndStartMakesANewCore) {
  addProfile(1);
  runSync(actions().core().startCore());
  ASSERT_TRUE(runSync(actions().setup().setRunning(true, true)));
  ASSERT_TRUE(world.runtime.listening.get());
  const int stops = core.count("stopListener");
  world.runtime.coreStatus.set(providers::CoreStatus::disconnected);
  actions().setup().coreLost();
  EXPECT_FALSE(world.runtime.runTime.get());
  EXPECT_FALSE(world.runtime.listening.get());
  EXPECT_FALSE(actions().isStart());
  drain();
  EXPECT_EQ(core.count("stopListener"), stops);

  struct Case {
    bool coreStarts;
    bool running;
  } cases[] = {{false, false}, {true, true}};
  for (const Case& c : cases) {
    world.notices.clear();
    core.failStart =
        c.coreStarts ? nullptr : std::make_exception_ptr(std::runtime_error("exec failed"));
    const int starts = core.count("start"), listeners = core.count("startListener"),
              setups = core.count("setupConfig");
    actions().common().toggleRunning();
    drain();
    ASSERT_TRUE(waitUntil(
        [&] { return c.running ? world.runtime.listening.get() : !world.notices.empty(); }))
        << c.coreStarts;
    drain();
    EXPECT_EQ(core.count("start"), starts + 1) << c.coreStarts;
    EXPECT_EQ(actions().isStart(), c.running);
    EXPECT_EQ(world.runtime.listening.get(), c.running);
    EXPECT_EQ(core.count("startListener"), listeners + (c.running ? 1 : 0));
    EXPECT_EQ(core.count("setupConfig"), setups + (c.running ? 1 : 0));
    EXPECT_EQ(world.notices.empty(), c.running);
  }
  EXPECT_EQ(world.runtime.coreStatus.get(), providers::CoreStatus::connected);
}

TEST_F(ActionsTest, ModesRotateAndProviderUpdatesAlwaysDropTheirMarker) {
  auto& common = actions().common();
  std::vector<models::Mode> seen;
  for (int i = 0; i < 3; ++i) {
    common.updateMode();
    seen.push_back(world.settings.patchBrannocConfig.get().mode);
  }
  EXPECT_EQ(seen, (std::vector<models::Mode>{models::Mode::global, models::Mode::direct,
                                             models::Mode::rule}));
  providers::ExternalProvider p;
  p.name = "sub";
  world.runtime.providers.set({p});
  EXPECT_EQ(runSync(actions().proxies().updateProvider(p)), "");
  EXPECT_EQ(world.runtime.providers.get().front().count, 7);
  EXPECT_EQ(runSync(actions().proxies().sideLoadExternalProvider(p, "x")), "refused sub");
  EXPECT_TRUE(world.runtime.updatingKeys.state().get().empty());
}

}  // namespace
}  // namespace velora::actions::testing

namespace velora::actions::testing {
namespace {

// The core's provider record: its counts keep the integer part of a number; a number outside
// the 64-bit range (a plain conversion gives INT64_MIN) or of another kind reads as absent (0).
TEST(CoreRecordsTest, ProviderNumbersOutsideTheIntegerRangeReadAsAbsent) {
  struct Case {
    const char* name;
    json::value number;
    int64_t read;
  };
  const std::vector<Case> cases = {
      {"integer", json::value(12), 12},
      {"fraction cut", json::value(12.7), 12},
      {"4e40", json::value(4e40), 0},
      {"-4e40", json::value(-4e40), 0},
      {"2^63", json::value(9223372036854775808.0), 0},
      {"unsigned above the signed range", json::value(uint64_t(18446744073709551615u)), 0},
      {"text", json::value("12"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json::value record = json::object{
        {"name", "sub"},
        {"count", c.number},
        {"subscription-info",
         json::object{{"Upload", c.number}, {"Download", 1}, {"Total", c.number}, {"Expire", 2}}}};
    const auto p = readExternalProvider(record);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->count, c.read);
    ASSERT_TRUE(p->subscriptionInfo);
    EXPECT_EQ(p->subscriptionInfo->upload, c.read);
    EXPECT_EQ(p->subscriptionInfo->total, c.read);
    EXPECT_EQ(p->subscriptionInfo->download, 1);
  }
}

}  // namespace
}  // namespace velora::actions::testing
