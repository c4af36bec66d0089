// Each module of the program's root, built on real state containers with a manual clock and the
// platform's fakes: a change in, the expected reaction out.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <thread>

#include "app/actions/actions_testing.h"
#include "app/common/clock.h"
#include "app/corelink/testing/app_testing.h"
#include "app/managers/core_manager.h"
#include "app/providers/runtime.h"
#include "app/wiring/desktop.h"
#include "app/wiring/shell.h"
#include "app/wiring/state.h"

namespace velora::wiring {
namespace {

using namespace std::chrono_literals;
using app::testing::drain;

struct World {
  common::ManualClock clock;
  providers::SettingsContainers settings{models::Config{}, [](const models::Config&) {}};
  providers::RuntimeContainers runtime{providers::AppState{}, clock};

  void setPort(int64_t port) {
    auto c = settings.patchBrannocConfig.get();
    c.mixedPort = port;
    settings.patchBrannocConfig.set(std::move(c));
  }
};

// ---- The system proxy ----

TEST(SystemProxyWiring, FollowsTheRunningStateTheSwitchAndThePortAndStopsWithTheModule) {
  World w;
  w.setPort(7890);
  auto net = w.settings.networkSetting.get();
  net.systemProxy = true;
  net.bypassDomain = {"localhost", "*.lan"};
  w.settings.networkSetting.set(net);
  platform::desktop::FakeSystemProxy proxy;
  auto wiring = std::make_unique<SystemProxyWiring>(w.settings, w.runtime, proxy);
  // The first state clears what a run that ended abruptly left set.
  ASSERT_EQ(proxy.calls.size(), 1u);
  EXPECT_EQ(proxy.calls[0].method, "StopProxy");

  // Running, but before the core said its listeners are open: nothing is pointed at the port.
  w.runtime.runTime.set(1);
  EXPECT_EQ(proxy.calls.size(), 1u);
  w.runtime.listening.set(true);
  ASSERT_EQ(proxy.calls.size(), 2u);
  EXPECT_EQ(proxy.calls[1].method, "StartProxy");
  EXPECT_EQ(proxy.calls[1].port, 7890);
  EXPECT_EQ(proxy.calls[1].bypass, (std::vector<std::string>{"localhost", "*.lan"}));

  w.setPort(7891);
  ASSERT_EQ(proxy.calls.size(), 3u);
  EXPECT_EQ(proxy.calls[2].port, 7891);

  toggleSystemProxy(w.settings);  // the user's switch, off
  ASSERT_EQ(proxy.calls.size(), 4u);
  EXPECT_EQ(proxy.calls[3].method, "StopProxy");

  wiring.reset();
  toggleSystemProxy(w.settings);
  w.runtime.runTime.set(std::nullopt);
  EXPECT_EQ(proxy.calls.size(), 4u);
}

// ---- The tray ----

TEST(TrayWiring, EachFollowedChangeRedrawsTheTrayWithItAndTheLanguageFollows) {
  World w;
  std::vector<shell::TrayState> drawn;
  std::vector<std::string> locales;
  TrayWiring wiring(
      w.settings, w.runtime, [&](const shell::TrayState& s) { drawn.push_back(s); },
      [&](const std::string& l) { locales.push_back(l); });
  EXPECT_TRUE(drawn.empty());  // the start-up draws the first tray
  EXPECT_TRUE(locales.empty());
  {
    auto c = w.settings.patchBrannocConfig.get();
    c.tun.device = "vt-test";
    w.settings.patchBrannocConfig.set(std::move(c));
    drawn.clear();
  }

  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<bool(const shell::TrayState&)> shows;
  };
  const Case cases[] = {
      {"the proxy starts", [&] { w.runtime.runTime.set(5); },
       [](const shell::TrayState& s) { return s.isStart; }},
      {"launch at login", [&] { toggleAutoLaunch(w.settings); },
       [](const shell::TrayState& s) { return s.autoLaunch; }},
      {"the system proxy switch", [&] { toggleSystemProxy(w.settings); },
       [&](const shell::TrayState& s) {
         return s.systemProxy == w.settings.networkSetting.get().systemProxy;
       }},
      {"the mixed port", [&] { w.setPort(1234); },
       [](const shell::TrayState& s) { return s.port == 1234; }},
      // The switch flips only the flag: the device name set here survives both flips. The tray
      // shows what the core is sent: TUN only while the helper serves the core.
      {"the TUN switch on", [&] { toggleTun(w.settings, w.runtime, nullptr); },
       [&](const shell::TrayState& s) {
         return !s.tunEnable && w.settings.patchBrannocConfig.get().tun.enable &&
                w.settings.patchBrannocConfig.get().tun.device == "vt-test";
       }},
      {"the helper serves TUN",
       [&] { w.runtime.authorizedTunEnable.set(providers::TunAuthorizationState::authorized); },
       [](const shell::TrayState& s) { return s.tunEnable; }},
      {"the TUN switch off", [&] { toggleTun(w.settings, w.runtime, nullptr); },
       [&](const shell::TrayState& s) {
         return !s.tunEnable && w.settings.patchBrannocConfig.get().tun.device == "vt-test";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = drawn.size();
    c.change();
    ASSERT_EQ(drawn.size(), before + 1);
    EXPECT_TRUE(c.shows(drawn.back()));
  }

  // Stored on, but the helper could not be made ready: shown off; a press asks the helper again
  // and keeps the stored switch.
  int asked = 0;
  toggleTun(w.settings, w.runtime, nullptr);
  w.runtime.authorizedTunEnable.set(providers::TunAuthorizationState::unauthorized);
  EXPECT_FALSE(drawn.back().tunEnable);
  toggleTun(w.settings, w.runtime, [&] { ++asked; });
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(w.settings.patchBrannocConfig.get().tun.enable);
  EXPECT_EQ(w.runtime.authorizedTunEnable.get(), providers::TunAuthorizationState::none);

  w.runtime.loadedLocale.set("zh_CN");
  EXPECT_EQ(locales, std::vector<std::string>{"zh_CN"});
  // A module built once a language is loaded hands it over at once.
  TrayWiring later(
      w.settings, w.runtime, [](const shell::TrayState&) {},
      [&](const std::string& l) { locales.push_back(l); });
  EXPECT_EQ(locales, (std::vector<std::string>{"zh_CN", "zh_CN"}));
}

// ---- Global hotkeys ----

// ---- Launch at login ----

// A window that is never looked at: the container's window events play no part here.
class StillWindowHost final : public shell::WindowHost {
 public:
  bool isVisible() override { return true; }
  bool isMaximized() override { return false; }
  bool isMinimized() override { return false; }
  bool isFullScreen() override { return false; }
  bool isAlwaysOnTop() override { return false; }
  shell::Rect bounds() override { return {0, 0, 680, 580}; }
  std::vector<shell::Display> displays() override { return {}; }
  std::optional<shell::Rect> availableArea() override { return std::nullopt; }
  void show() override {}
  void hide() override {}
  void focus() override {}
  void setSkipTaskbar(bool) override {}
  void setAlwaysOnTop(bool) override {}
  void maximize() override {}
  void unmaximize() override {}
  void restore() override {}
  void setFullScreen(bool) override {}
  void setPosition(double, double) override {}
  void setSize(double, double) override {}
  void setMinimumSize(double, double) override {}
  void setTitle(const std::string&) override {}
  void center() override {}
  void setSquareCorners(bool) override {}
};

struct LaunchWorld {
  World w;
  common::Debouncer debouncer{w.clock};
  common::Throttler throttler{w.clock};
  shell::Render render{throttler, {[] {}, [] {}}};
  StillWindowHost host;
  shell::Window window{host, render};
  platform::desktop::FakeAutoLaunch registration;
  std::vector<bool> updates;  // each updateStatus, with the wanted state
  std::unique_ptr<shell::WindowContainer> container;
  std::unique_ptr<LaunchAtLoginWiring> wiring;

  explicit LaunchWorld(bool stored) {
    auto a = w.settings.appSetting.get();
    a.autoLaunch = stored;
    w.settings.appSetting.set(std::move(a));
    registration.enabled = stored;
    shell::WindowContainer::Hooks h;
    h.updateAutoLaunch = [this](bool on) {
      updates.push_back(on);
      registration.UpdateStatus(on);
    };
    container = std::make_unique<shell::WindowContainer>(w.clock, debouncer, host, window, render,
                                                         std::move(h));
    wiring = std::make_unique<LaunchAtLoginWiring>(w.settings, *container);
  }
  void setAutoLaunch(bool on) {
    auto a = w.settings.appSetting.get();
    a.autoLaunch = on;
    w.settings.appSetting.set(std::move(a));
  }
};

// A change of the setting reaches the registration 600 ms later, once; quick changes once, with
// the last value; a change of another application setting, or following the value the setting
// already has, calls nothing.
TEST(LaunchAtLoginWiring, AChangeOfTheSettingUpdatesTheRegistrationOnce600msLater) {
  LaunchWorld l(false);
  l.w.clock.advance(1s);
  EXPECT_TRUE(l.updates.empty());  // the start-up brought it in line already

  toggleAutoLaunch(l.w.settings);  // as the tray's checkbox does
  l.w.clock.advance(599ms);
  EXPECT_TRUE(l.updates.empty());
  l.w.clock.advance(1ms);
  EXPECT_EQ(l.updates, (std::vector<bool>{true}));
  EXPECT_TRUE(l.registration.enabled);
  EXPECT_EQ(l.registration.writes, 1);
  l.w.clock.advance(5s);
  EXPECT_EQ(l.updates.size(), 1u);

  // On, off, on within the quiet period: one call, with the last value.
  l.updates.clear();
  l.setAutoLaunch(false);
  l.w.clock.advance(300ms);
  l.setAutoLaunch(true);
  l.w.clock.advance(300ms);
  l.setAutoLaunch(false);
  l.w.clock.advance(599ms);
  EXPECT_TRUE(l.updates.empty());
  l.w.clock.advance(1ms);
  EXPECT_EQ(l.updates, (std::vector<bool>{false}));
  EXPECT_FALSE(l.registration.enabled);

  // Another field of the same settings, and storing the value it has: nothing.
  l.updates.clear();
  auto a = l.w.settings.appSetting.get();
  a.showTrayTitle = !a.showTrayTitle;
  l.w.settings.appSetting.set(a);
  l.setAutoLaunch(false);
  l.w.clock.advance(2s);
  EXPECT_TRUE(l.updates.empty());
}

// A change still pending when the window container goes is dropped with it; the module stops
// following with it.
TEST(LaunchAtLoginWiring, APendingChangeEndsWithTheContainer) {
  LaunchWorld l(true);
  l.setAutoLaunch(false);
  l.wiring.reset();
  l.container.reset();
  l.w.clock.advance(1s);
  l.setAutoLaunch(true);
  l.w.clock.advance(1s);
  EXPECT_TRUE(l.updates.empty());
  EXPECT_TRUE(l.registration.enabled);
}

TEST(HotKeyWiring, RegistersTheStoredKeysAndRunsAPressOnTheEventLoopOnly) {
  World w;
  platform::hotkeys::FakeHotKeys keys;
  int running = 0, window = 0, mode = 0, proxy = 0, tun = 0;
  HotKeyCommands commands{[&] { ++running; }, [&] { ++window; }, [&] { ++mode; },
                          [&] { ++proxy; }, [&] { ++tun; }};
  auto wiring = std::make_unique<HotKeyWiring>(w.settings, &keys, commands);

  models::HotKeyAction a;
  a.action = models::HotAction::mode;
  a.key = 0x4D;  // M
  a.modifiers.insert(models::KeyboardModifier::control);
  w.settings.hotKeyActions.set({a});
  ASSERT_FALSE(keys.calls.empty());
  ASSERT_EQ(keys.calls.back().size(), 1u);
  EXPECT_EQ(keys.calls.back()[0].id, static_cast<int>(models::HotAction::mode));
  EXPECT_EQ(keys.calls.back()[0].key, 0x4D);

  // The backend reports on its own thread; nothing runs there.
  std::thread backend([&] { keys.Press(static_cast<int>(models::HotAction::mode)); });
  backend.join();
  EXPECT_EQ(mode, 0);
  drain();
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(running + window + proxy + tun, 0);

  // Each action's press runs its own command and no other.
  struct Press {
    models::HotAction action;
    const int& count;
  };
  for (const Press& p : {Press{models::HotAction::start, running},
                         Press{models::HotAction::view, window}, Press{models::HotAction::proxy, proxy},
                         Press{models::HotAction::tun, tun}}) {
    const int total = running + window + mode + proxy + tun;
    const int before = p.count;
    keys.Press(static_cast<int>(p.action));
    drain();
    EXPECT_EQ(p.count, before + 1) << static_cast<int>(p.action);
    EXPECT_EQ(running + window + mode + proxy + tun, total + 1);
  }
  running = window = mode = proxy = tun = 0;

  // A press queued just before the module goes is dropped with it; later presses reach nobody.
  keys.Press(static_cast<int>(models::HotAction::start));
  wiring.reset();
  keys.Press(static_cast<int>(models::HotAction::view));
  drain();
  EXPECT_EQ(running + window, 0);
}

// ---- The application state ----

struct StateRig {
  World w;
  providers::State<bool> init{false};
  providers::State<bool> excluded{false};
  providers::Derived<bool> suspend{[this] { return excluded.get(); }, excluded};
  common::Debouncer debouncer{w.clock};
  std::vector<std::string> calls;
  std::unique_ptr<shell::AppStateManager> manager;
  std::unique_ptr<AppStateWiring> wiring;

  StateRig() {
    shell::AppStateManager::Hooks h;
    h.startCheck = [this] { calls.push_back("startCheck"); };
    h.updateGroupsDebounce = [this] { calls.push_back("updateGroups"); };
    h.isStart = [this] { return w.runtime.runTime.get().has_value(); };
    h.stopListener = [this] { calls.push_back("stopListener"); };
    h.startListener = [this] { calls.push_back("startListener"); };
    h.addCheckIpNum = [this] { calls.push_back("addCheckIpNum"); };
    h.renderResume = [this] { calls.push_back("renderResume"); };
    h.savePreferencesDebounce = [this] { calls.push_back("save"); };
    h.nextFrame = [](std::function<void()> f) { f(); };
    manager = std::make_unique<shell::AppStateManager>(debouncer, std::move(h));
    wiring = std::make_unique<AppStateWiring>(w.settings, w.runtime, init, suspend, *manager);
  }
  void showDetection(bool on) {
    auto a = w.settings.appSetting.get();
    a.dashboardWidgets.clear();
    if (on) a.dashboardWidgets.push_back(models::DashboardWidget::networkDetection);
    w.settings.appSetting.set(std::move(a));
  }
  int count(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};

TEST(AppStateWiring, AnIpCheckIsAskedForOnlyOnceStartedAndWhileTheDashboardShowsIt) {
  StateRig r;
  r.showDetection(false);
  r.init.set(true);
  providers::add(r.w.runtime.checkIpNum);
  EXPECT_EQ(r.count("startCheck"), 0);
  r.showDetection(true);
  EXPECT_EQ(r.count("startCheck"), 1);
  providers::add(r.w.runtime.checkIpNum);
  EXPECT_EQ(r.count("startCheck"), 2);
  r.init.set(false);
  providers::add(r.w.runtime.checkIpNum);
  EXPECT_EQ(r.count("startCheck"), 2);
}

TEST(AppStateWiring, TheProxiesPageTheSuspensionAndTheWindowsLifecycleReachTheManager) {
  StateRig r;
  const int groups = r.count("updateGroups");
  r.w.runtime.currentPageLabel.set(providers::PageLabel::proxies);
  EXPECT_EQ(r.count("updateGroups"), groups + 1);

  // Paused on an excluded network while the proxy runs: the listener stops after the debounce.
  r.w.runtime.runTime.set(1);
  r.excluded.set(true);
  EXPECT_EQ(r.count("stopListener"), 0);
  r.w.clock.advance(common::Debouncer::kDefaultDelay);
  EXPECT_EQ(r.count("stopListener"), 1);
  EXPECT_EQ(r.count("addCheckIpNum"), 1);

  r.wiring->applicationState(Qt::ApplicationInactive);
  EXPECT_EQ(r.count("renderResume"), 0);
  r.wiring->applicationState(Qt::ApplicationActive);
  EXPECT_EQ(r.count("renderResume"), 1);
}

TEST(AppStateWiring, EachChangeOfTheStoredSettingsByValueAsksForTheSave) {
  StateRig r;
  EXPECT_EQ(r.count("save"), 0);  // the settings at start are no change
  r.w.settings.overrideDns.set(true);
  EXPECT_EQ(r.count("save"), 1);
  r.w.settings.overrideDns.set(true);
  r.w.settings.proxiesStyleSetting.update([](const models::ProxiesStyleProps& p) { return p; });
  EXPECT_EQ(r.count("save"), 1);
  r.w.settings.windowSetting.set(models::WindowProps{800, 600, 1.0, 2.0});
  EXPECT_EQ(r.count("save"), 2);
  r.wiring.reset();
  r.w.settings.overrideDns.set(false);
  EXPECT_EQ(r.count("save"), 2);
}

TEST(CloseShortcut, IsControlWAloneOrFromTheKeypad) {
  struct Case {
    int key;
    Qt::KeyboardModifiers modifiers;
    bool close;
  } cases[] = {
      {Qt::Key_W, Qt::ControlModifier, true},
      {Qt::Key_W, Qt::ControlModifier | Qt::KeypadModifier, true},
      {Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier, false},
      {Qt::Key_W, Qt::ControlModifier | Qt::AltModifier, false},
      {Qt::Key_W, Qt::NoModifier, false},
      {Qt::Key_Q, Qt::ControlModifier, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCloseShortcut(c.key, c.modifiers), c.close) << c.key << " " << c.modifiers;
  }
}

TEST(ConnectivityWiring, AChangeRefreshesTheAddressChecksTheIpUnlessOnlyAVpnMovedAndNamesTheWifi) {
  World w;
  std::string address = "192.0.2.10";
  int ssidReads = 0;
  ConnectivityWiring::Hooks h;
  h.ssid = [&] {
    ++ssidReads;
    return std::optional<std::string>("home");
  };
  h.localIp = [&] { return address; };
  ConnectivityWiring wiring(w.settings, w.runtime, std::move(h));
  using platform::netwatch::Kind;

  wiring.onKinds({Kind::ethernet});
  EXPECT_EQ(w.runtime.localIp.get(), "192.0.2.10");
  EXPECT_EQ(w.runtime.checkIpNum.get(), 1);

  address = "192.0.2.11";
  wiring.onKinds({Kind::ethernet, Kind::vpn});  // our own TUN adapter, say
  EXPECT_EQ(w.runtime.localIp.get(), "192.0.2.11");
  EXPECT_EQ(w.runtime.checkIpNum.get(), 1);

  // The Wi-Fi name is read only while some network is excluded.
  wiring.onKinds({Kind::wifi, Kind::vpn});
  EXPECT_EQ(ssidReads, 0);
  EXPECT_EQ(w.runtime.currentSSID.get(), std::nullopt);
  w.settings.excludeSSIDs.set({"office"});
  EXPECT_EQ(ssidReads, 1);
  EXPECT_EQ(w.runtime.currentSSID.get(), "home");
}

// ---- The window's bridges ----

TEST(ShellStatusWiring, TheStartButtonTheGraphAndThePageAnimationsFollowTheState) {
  World w;
  providers::State<std::vector<models::Profile>> profiles;
  ui::ShellBridge bridge(QStringLiteral("en_US"), ui::ShellBridge::Hooks{});
  ShellStatusWiring wiring(w.settings, w.runtime, profiles, bridge);
  EXPECT_FALSE(bridge.running());
  EXPECT_FALSE(bridge.hasProfile());

  models::Profile p;
  p.id = 1;
  profiles.set({p});
  EXPECT_TRUE(bridge.hasProfile());
  w.runtime.runTime.set(10);
  EXPECT_TRUE(bridge.running());

  const QString speed = bridge.speedText();
  w.runtime.traffics.set(w.runtime.traffics.get().append(models::Traffic{4096, 8192}));
  EXPECT_NE(bridge.speedText(), speed);
  EXPECT_EQ(bridge.trafficPoints().size(), 1);

  auto a = w.settings.appSetting.get();
  a.isAnimateToPage = !bridge.animatePages();
  const bool wanted = a.isAnimateToPage;
  w.settings.appSetting.set(std::move(a));
  EXPECT_EQ(bridge.animatePages(), wanted);
}

TEST(ProxiesPageFeed, TheCoreGroupsTheProfilesChoiceAndTheStoredStyleReachThePage) {
  World w;
  providers::State<std::vector<models::Profile>> profiles;
  ui::ProxiesBridge bridge(ui::ProxiesBridge::Hooks{});
  ProxiesPageFeed feed(w.settings, w.runtime, profiles, bridge);
  EXPECT_TRUE(bridge.groups().isEmpty());

  auto group = [](const std::string& name) {
    models::Group g;
    g.name = name;
    g.hidden = false;
    g.all = {models::Proxy{}};
    g.all[0].name = "node-" + name;
    return g;
  };
  w.runtime.groups.set({group("A"), group("B")});
  EXPECT_EQ(bridge.groups().size(), 2);
  EXPECT_EQ(bridge.currentGroup(), "A");

  models::Profile p;
  p.id = 4;
  p.currentGroupName = "B";
  profiles.set({p});
  w.settings.currentProfileId.set(4);
  EXPECT_EQ(bridge.currentGroup(), "B");

  const QVariantMap style = bridge.style();
  auto s = w.settings.proxiesStyleSetting.get();
  s.layout = s.layout == models::ProxiesLayout::standard ? models::ProxiesLayout::loose
                                                         : models::ProxiesLayout::standard;
  w.settings.proxiesStyleSetting.set(s);
  EXPECT_NE(bridge.style(), style);
}

TEST(ProxiesPageHooks, APressAGroupChoiceAndAStyleFieldReachTheProxiesActionAndTheSettings) {
  app::testing::TempDir home;
  actions::testing::FakeCore core;
  actions::testing::ActionsWorld world(core, home.path());
  models::Profile p;
  p.id = 1;
  world.profiles.put(p);
  world.settings.currentProfileId.set(1);
  models::Group g;
  g.name = "A";
  g.hidden = false;
  g.all = {models::Proxy{}, models::Proxy{}};
  g.all[0].name = "x";
  g.all[1].name = "y";
  g.now = "x";
  world.runtime.groups.set({g});
  ui::ProxiesBridge bridge(proxiesPageHooks(*world.actions, world.settings));
  ProxiesPageFeed feed(world.settings, world.runtime, world.profiles.state(), bridge);
  auto current = [&] { return world.profiles.list().front(); };

  // The choice is kept at once and reaches the core once the debounce has passed.
  bridge.pressProxy("A", "y");
  drain();
  const std::string* chosen = current().selectedMap.find("A");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(*chosen, "y");
  EXPECT_EQ(core.count("changeProxy A y"), 0);
  world.clock.advance(common::Debouncer::kDefaultDelay);
  drain();
  EXPECT_EQ(core.count("changeProxy A y"), 1);

  bridge.selectGroup("A");
  EXPECT_EQ(current().currentGroupName, std::optional<std::string>("A"));

  bridge.setStyleField("layout", "tight");
  EXPECT_EQ(world.settings.proxiesStyleSetting.get().layout, models::ProxiesLayout::tight);
}

// A provider update the core fails or refuses: the failure is logged, and the dialog titled with
// the "tip" text (not a notice) shows the failure's message, never the debug form of the
// exception that carried it; the groups are refreshed after it either way.
TEST(ProxiesPageHooks, AFailedProviderSyncShowsTheFailuresMessage) {
  app::testing::TempDir home;
  actions::testing::FakeCore core;
  actions::testing::ActionsWorld world(core, home.path());
  providers::ExternalProvider sub;
  sub.name = "sub";
  sub.type = "Proxy";
  sub.vehicleType = "HTTP";
  world.runtime.providers.set({sub});
  ui::ProxiesBridge bridge(proxiesPageHooks(*world.actions, world.settings));
  ProxiesPageFeed feed(world.settings, world.runtime, world.profiles.state(), bridge);
  world.global.showMessage = [&bridge](const std::string& title, const std::string& text) {
    bridge.showMessage(QString::fromStdString(title), QString::fromStdString(text));
  };
  world.global.tipTitle = [] { return std::string("Tip"); };
  struct Case {
    std::exception_ptr failure;
    std::string answer;
    QString shown;
  } cases[] = {
      {std::make_exception_ptr(app::CoreMethodException(
           "request_error", "Get \"https://sub.invalid/x\": unexpected EOF",
           boost::json::value{{"providerName", "sub"}})),
       "", "Get \"https://sub.invalid/x\": unexpected EOF"},
      {std::make_exception_ptr(app::MessageException("refused")), "", "refused"},
      {nullptr, "provider sub: HTTP 404", "provider sub: HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown.toStdString());
    core.failProviderUpdate = c.failure;
    core.providerUpdateAnswer = c.answer;
    app::testing::LogCapture logs;
    std::vector<std::pair<QString, QString>> dialogs;
    auto connection = QObject::connect(
        &bridge, &ui::ProxiesBridge::messageRequested,
        [&](const QString& title, const QString& t) { dialogs.emplace_back(title, t); });
    bridge.updateProvider("sub");
    ASSERT_TRUE(app::testing::waitUntil([&] { return !dialogs.empty(); }));
    drain();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs.front().first, "Tip");
    EXPECT_EQ(dialogs.front().second, c.shown);
    EXPECT_FALSE(dialogs.front().second.contains("Exception"));
    EXPECT_TRUE(world.notices.empty());
    EXPECT_EQ(logs.count(c.shown.toStdString(), common::LogLevel::warning), 1);
    // The groups' refresh is asked for after the run ended.
    EXPECT_TRUE(world.debouncer.pending("updateGroups"));
    world.debouncer.cancel("updateGroups");
    QObject::disconnect(connection);
  }
  // A sync that succeeds shows nothing and still refreshes the groups.
  core.failProviderUpdate = nullptr;
  core.providerUpdateAnswer.clear();
  int dialogs = 0;
  QObject::connect(&bridge, &ui::ProxiesBridge::messageRequested, [&] { ++dialogs; });
  bridge.updateProvider("sub");
  ASSERT_TRUE(app::testing::waitUntil([&] { return world.debouncer.pending("updateGroups"); }));
  drain();
  EXPECT_EQ(dialogs, 0);
  EXPECT_TRUE(world.notices.empty());
}

// ---- The core link ----

TEST(CoreLinkWiring, AnotherProfileNewParametersAndTheLogSwitchReachTheRunningCore) {
  World w;
  common::Debouncer debouncer{w.clock};
  common::Throttler throttler{w.clock};
  std::vector<std::string> calls;
  shell::CoreManager::Hooks h;
  h.nextFrame = [](std::function<void()> f) { f(); };
  h.fullSetup = [&] { calls.push_back("fullSetup"); };
  h.updateConfigDebounce = [&] { calls.push_back("updateConfig"); };
  h.startLog = [&] { calls.push_back("startLog"); };
  h.stopLog = [&] { calls.push_back("stopLog"); };
  shell::CoreManager core(debouncer, throttler, std::move(h));
  providers::State<int> source{0};
  providers::Derived<boost::json::object> params(
      [&] {
        return boost::json::object{{"n", source.get()}};
      },
      source);
  w.settings.currentProfileId.set(1);
  CoreLinkWiring wiring(w.settings, params, core);
  // The current profile and parameters are the starting point, not changes; the log forwarding
  // is brought in line with the setting at once.
  EXPECT_EQ(calls, std::vector<std::string>{"stopLog"});
  calls.clear();

  w.settings.currentProfileId.set(2);
  source.set(1);
  auto a = w.settings.appSetting.get();
  a.openLogs = true;
  w.settings.appSetting.set(a);
  EXPECT_EQ(calls, (std::vector<std::string>{"fullSetup", "updateConfig", "startLog"}));
}

}  // namespace
}  // namespace velora::wiring
