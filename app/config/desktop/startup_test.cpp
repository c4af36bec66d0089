#include "app/config/desktop/startup.h"

#include <gtest/gtest.h>

#include <QNetworkProxy>
#include <QTcpServer>
#include <filesystem>
#include <fstream>

#include "app/corelink/desktop/helper_client.h"
#include "app/corelink/desktop/native_bridge.h"
#include "app/corelink/testing/app_testing.h"

namespace velora::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::runSync;
using testing::TempDir;

std::string read(const std::string& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A start-up on a temporary data directory, a manual clock, a scripted native bridge and a
// helper port nobody listens on; the hooks record what the second phase asked of them.
struct Start {
  struct Record {
    int trays = 0;
    std::vector<bool> visible;
    std::vector<bool> exits;  // the save flag of each exit
    int disclaimers = 0;
    int clearOffers = 0;
    int permissionChecks = 0;
    bool failTray = false;
  };

  explicit Start(const std::string& home) {
    closed_.listen(QHostAddress::LocalHost, 0);
    HelperClient::Options ho;
    ho.port = closed_.serverPort();
    ho.clock = &clock;
    closed_.close();
    helper_ = std::make_unique<HelperClient>(ho);
    Bootstrap::Options o;
    o.paths = manager::AppPath{home, home + "/tmp", "", home + "/bin"};
    o.package.version = "2.0.1";
    o.platformLocale = "en_US";
    o.ids = &ids;
    o.clock = &clock;
    o.isStart = [this] { return running; };
    o.core.pipeName = "\\\\.\\pipe\\PondelCore_test";
    o.core.corePath = QString::fromStdString(home + "/bin/VeloraCore");
    o.core.helper = helper_.get();
    o.core.bridge = &bridge_;
    o.core.events = &events_;
    StartHooks h;
    h.updateTray = [this]() -> QCoro::Task<void> {
      ++rec.trays;
      if (rec.failTray) {
        // Fails only after the second caller has come, so that both wait on this run.
        co_await trayGate.future();
        throw std::runtime_error("tray refused");
      }
    };
    h.setWindowVisible = [this](bool v) { rec.visible.push_back(v); };
    h.confirmClearPreferences = [this]() -> QCoro::Task<bool> {
      ++rec.clearOffers;
      auto answer = co_await clearAnswer.future();
      co_return answer;
    };
    h.showDisclaimer = [this]() -> QCoro::Task<bool> {
      ++rec.disclaimers;
      auto answer = co_await disclaimerAnswer.future();
      co_return answer;
    };
    h.exit = [this](bool save) { rec.exits.push_back(save); };
    h.checkPermissions = [this] { ++rec.permissionChecks; };
    boot = std::make_unique<Bootstrap>(std::move(o), std::move(h));
  }
  ~Start() {
    runSync(boot->close());
    testing::drain();
  }

  ManualClock clock;
  common::Snowflake ids;
  bool running = false;
  Record rec;
  Completer<bool> disclaimerAnswer;
  Completer<bool> clearAnswer;
  Completer<void> trayGate;
  std::unique_ptr<Bootstrap> boot;

 private:
  QTcpServer closed_;
  std::unique_ptr<HelperClient> helper_;
  FakeNativeBridge bridge_;
  CoreEventManager events_;
};

TEST(StartupTest, TheFirstPhaseSeedsTheStateFromStoredDataAndLeavesTheCoreStopped) {
  TempDir tmp;
  const std::string home = tmp.path() + "/home";
  {
    Start s(home);
    runSync(s.boot->init(11));
    Bootstrap& b = *s.boot;
    EXPECT_EQ(b.startConfig(), models::Config{});
    EXPECT_EQ(b.preferences().getVersion(), 1);
    EXPECT_EQ(b.appState().version, 11);
    EXPECT_FALSE(b.appState().init.get());
    EXPECT_EQ(b.appState().requests.get().maxLength(), 2000u);
    EXPECT_EQ(b.appState().logs.get().maxLength(), 5000u);
    EXPECT_EQ(b.appState().traffics.get().maxLength(), 30u);
    EXPECT_EQ(b.locale(), (common::Locale{"en", std::nullopt, "US"}));
    EXPECT_EQ(b.package().ua(), "Pondel/v2.0.1 brannoc-verge Platform/windows");
    EXPECT_EQ(b.coreService().lifecycle().state().phase, DesktopCorePhase::idle);
    // Every client of the process follows the policy, decided at each request.
    auto proxyOf = [] {
      return QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl("https://a.invalid/")))
          .front();
    };
    EXPECT_EQ(proxyOf().type(), QNetworkProxy::NoProxy);
    s.running = true;
    EXPECT_EQ(proxyOf().type(), QNetworkProxy::HttpProxy);
    EXPECT_EQ(proxyOf().port(), 7890);
    s.running = false;

    // A settings change is written to the preferences when the settings are saved (the store
    // action's debounced save, the exit), not on its own.
    b.settings().appSetting.update([](models::AppSettingProps p) {
      p.locale = "zh_Hans_CN";
      return p;
    });
    s.clock.advance(10s);
    EXPECT_EQ(read(b.paths().sharedPreferencesPath()).find("zh_Hans_CN"), std::string::npos);
    b.settings().saveNow();
    EXPECT_NE(read(b.paths().sharedPreferencesPath()).find("zh_Hans_CN"), std::string::npos);
  }
  {
    Start s(home);
    runSync(s.boot->init(11));
    EXPECT_EQ(s.boot->locale(), (common::Locale{"zh", "Hans", "CN"}));
    EXPECT_EQ(s.boot->settings().appSetting.get().locale, "zh_Hans_CN");
  }
  // Data of a newer version ends the start with the migration's text.
  std::ofstream(home + "/shared_preferences.json") << R"({"version":2})";
  Start s(home);
  try {
    runSync(s.boot->init(11));
    ADD_FAILURE() << "newer data was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Local data version 2 is newer than 1.");
  }
}

TEST(StartupTest, OverlappingCallersShareOneSecondPhaseThatAcceptsTheDisclaimer) {
  TempDir tmp;
  Start s(tmp.path() + "/home");
  runSync(s.boot->init(10));
  // The first frame and the account gate both ask while the disclaimer is open.
  auto first = s.boot->attach();
  auto second = s.boot->attach();
  ASSERT_TRUE(testing::waitUntil([&] { return s.rec.disclaimers == 1; }));
  testing::drain();
  EXPECT_FALSE(first.isCompleted());
  EXPECT_FALSE(s.boot->settings().appSetting.get().disclaimerAccepted);
  s.disclaimerAnswer.complete(true);
  EXPECT_EQ(runSync(first), AttachOutcome::attached);
  EXPECT_EQ(runSync(second), AttachOutcome::attached);
  EXPECT_EQ(s.rec.disclaimers, 1);
  EXPECT_EQ(s.rec.trays, 1);
  EXPECT_EQ(s.rec.visible, std::vector<bool>{true});
  EXPECT_EQ(s.rec.permissionChecks, 1);
  EXPECT_TRUE(s.rec.exits.empty());
  EXPECT_TRUE(s.boot->settings().appSetting.get().disclaimerAccepted);
  EXPECT_TRUE(s.boot->appState().init.get());
  EXPECT_TRUE(s.boot->attached());
  // Once attached, later calls answer at once and run nothing.
  auto later = s.boot->attach();
  EXPECT_TRUE(later.isCompleted());
  EXPECT_EQ(s.rec.trays, 1);
}

TEST(StartupTest, ADeclinedDisclaimerEndsBeforeTheSettingIsWrittenAndSilentStartsStayHidden) {
  TempDir tmp;
  const std::string home = tmp.path() + "/home";
  {
    manager::Preferences prefs(home + "/shared_preferences.json");
    models::Config c;
    c.appSettingProps.silentLaunch = true;
    fs::create_directories(home);
    ASSERT_TRUE(prefs.saveConfig(c));
    prefs.setVersion();
  }
  Start s(home);
  runSync(s.boot->init(10));
  auto f = s.boot->attach();
  ASSERT_TRUE(testing::waitUntil([&] { return s.rec.disclaimers == 1; }));
  s.disclaimerAnswer.complete(false);
  EXPECT_EQ(runSync(f), AttachOutcome::exiting);
  EXPECT_EQ(s.rec.trays, 1);
  EXPECT_EQ(s.rec.visible, std::vector<bool>{false});
  EXPECT_EQ(s.rec.exits, std::vector<bool>{true});  // the exit saves the preferences
  EXPECT_FALSE(s.boot->settings().appSetting.get().disclaimerAccepted);
  EXPECT_FALSE(s.boot->appState().init.get());
  EXPECT_FALSE(s.boot->attached());
  EXPECT_EQ(s.rec.permissionChecks, 0);
}

TEST(StartupTest, ADamagedStoreIsOfferedForClearingAndTheApplicationEndsEitherWay) {
  for (bool confirm : {false, true}) {
    TempDir tmp;
    const std::string home = tmp.path() + "/home";
    fs::create_directories(home);
    std::ofstream(home + "/shared_preferences.json") << "{damaged";
    Start s(home);
    runSync(s.boot->init(10));
    EXPECT_EQ(s.boot->startConfig(), models::Config{});
    auto f = s.boot->attach();
    ASSERT_TRUE(testing::waitUntil([&] { return s.rec.clearOffers == 1; }));
    s.clearAnswer.complete(confirm);
    EXPECT_EQ(runSync(f), AttachOutcome::exiting) << confirm;
    EXPECT_EQ(s.rec.exits, std::vector<bool>{false}) << confirm;  // nothing saved into it
    EXPECT_EQ(fs::exists(home + "/shared_preferences.json"), !confirm);
    EXPECT_EQ(s.rec.disclaimers, 0);
    EXPECT_FALSE(s.boot->appState().init.get());
  }
}

TEST(StartupTest, AFailedSecondPhaseFailsEveryWaiterAndRunsAgainOnTheNextCall) {
  TempDir tmp;
  Start s(tmp.path() + "/home");
  runSync(s.boot->init(10));
  s.rec.failTray = true;
  auto a = s.boot->attach();
  auto b = s.boot->attach();
  s.trayGate.complete();
  EXPECT_THROW(runSync(a), std::runtime_error);
  EXPECT_THROW(runSync(b), std::runtime_error);
  EXPECT_EQ(s.rec.trays, 1);
  EXPECT_FALSE(s.boot->attached());
  s.rec.failTray = false;
  auto again = s.boot->attach();
  ASSERT_TRUE(testing::waitUntil([&] { return s.rec.disclaimers == 1; }));
  s.disclaimerAnswer.complete(true);
  EXPECT_EQ(runSync(again), AttachOutcome::attached);
  EXPECT_EQ(s.rec.trays, 2);
}

TEST(StartupTest, ApplicationLogLinesReachTheInAppListOnlyOnceAttached) {
  TempDir tmp;
  Start s(tmp.path() + "/home");
  runSync(s.boot->init(10));
  common::log("before attach");
  testing::drain();
  EXPECT_EQ(s.boot->appState().logs.get().size(), 0u);
  s.disclaimerAnswer.complete(true);
  ASSERT_EQ(runSync(s.boot->attach()), AttachOutcome::attached);
  common::log("after attach", common::LogLevel::warning);
  testing::drain();
  const auto& logs = s.boot->appState().logs.get();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].payload, "[APP] after attach");
  EXPECT_EQ(logs[0].logLevel, models::LogLevel::warning);
}

TEST(ConnectivityTest, OnlyAVpnAdapterComingOrGoingSkipsTheIpCheck) {
  using C = ConnectivityResult;
  int localIps = 0;
  int checks = 0;
  ConnectivityReaction reaction([&] { ++localIps; }, [&] { ++checks; });
  testing::LogCapture logs;
  struct Step {
    std::vector<C> results;
    bool checked;
  } steps[] = {
      {{C::wifi}, true},              // no VPN before or now
      {{C::wifi, C::vpn}, false},     // our TUN adapter came up
      {{C::ethernet, C::vpn}, true},  // a real change while the VPN stays
      {{C::ethernet}, false},         // the TUN adapter went away
      {{C::none}, true},
  };
  int n = 0;
  for (const auto& step : steps) {
    const int before = checks;
    reaction.changed(step.results);
    EXPECT_EQ(checks - before, step.checked ? 1 : 0) << n;
    EXPECT_EQ(localIps, ++n);
  }
  EXPECT_TRUE(
      logs.contains("[APP] connectivityChanged [ConnectivityResult.wifi, ConnectivityResult.vpn]"));
}

}  // namespace
}  // namespace velora::app
