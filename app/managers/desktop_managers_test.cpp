#include "app/managers/desktop_managers.h"

#include <gtest/gtest.h>

#include "app/common/common.h"

namespace velora::shell {
namespace {

using platform::desktop::FakeSystemProxy;
using platform::hotkeys::FakeHotKeys;
using V = std::vector<std::string>;

class Logs {
 public:
  Logs() {
    prev_ = common::setLogSink([this](std::string_view l, common::LogLevel) { lines.emplace_back(l); });
  }
  ~Logs() { common::setLogSink(prev_); }
  size_t count(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;

 private:
  common::LogSink prev_;
};

std::vector<std::string> Methods(const FakeSystemProxy& p) {
  std::vector<std::string> out;
  for (const auto& c : p.calls) out.push_back(c.method);
  return out;
}

TEST(ProxyManagerTest, AppliesEachDistinctStateInOrder) {
  Logs logs;
  FakeSystemProxy sys;
  ProxyManager m(sys);
  ProxyState off{false, true, {"localhost", "*.local"}, 7890};
  m.onProxyState(off);
  EXPECT_EQ(Methods(sys), V{"StopProxy"}) << "a proxy left set by a crashed run is cleared";

  ProxyState on = off;
  on.isStart = true;
  m.onProxyState(on);
  m.onProxyState(on);  // another settings field changed: the same state sends nothing
  ProxyState switchedOff = on;
  switchedOff.systemProxy = false;
  m.onProxyState(switchedOff);
  m.onProxyState(on);
  EXPECT_EQ(Methods(sys), (V{"StopProxy", "StartProxy", "StopProxy", "StartProxy"}));
  EXPECT_EQ(sys.calls[1].port, 7890);
  EXPECT_EQ(sys.calls[1].bypass, (V{"localhost", "*.local"}));

  ProxyState reordered = on;
  reordered.bassDomain = {"*.local", "localhost"};
  m.onProxyState(reordered);
  EXPECT_EQ(sys.calls.size(), 5u) << "a new order of the patterns is a change";

  ProxyState zero = on;
  zero.port = 0;
  m.onProxyState(zero);
  EXPECT_EQ(sys.calls.size(), 5u);
  EXPECT_EQ(logs.count("update system proxy failed"), 1u);

  sys.answer = false;
  m.onProxyState(on);
  EXPECT_EQ(logs.count("update system proxy failed"), 2u);
  sys.answer = true;
  m.onProxyState(off);
  EXPECT_EQ(Methods(sys).back(), "StopProxy");
  EXPECT_EQ(logs.count("update system proxy failed"), 2u);

  sys.fail = orvane::Errorf("gsettings missing");
  m.onProxyState(on);
  EXPECT_EQ(logs.count("update system proxy failed: gsettings missing"), 1u);
}

models::HotKeyAction Hot(models::HotAction a, std::optional<int64_t> key,
                         models::OrderedSet<models::KeyboardModifier> mods) {
  models::HotKeyAction h;
  h.action = a;
  h.key = key;
  h.modifiers = std::move(mods);
  return h;
}

TEST(HotKeyManagerTest, RegistersCompleteEntriesAndRunsPressedActions) {
  Logs logs;
  FakeHotKeys hk;
  std::vector<models::HotAction> ran;
  using A = models::HotAction;
  using M = models::KeyboardModifier;
  {
    HotKeyManager m(&hk, [&](A a) { ran.push_back(a); });
    m.onHotKeyActions({});
    ASSERT_EQ(hk.calls.size(), 1u) << "the first list always registers, even when empty";
    EXPECT_TRUE(hk.calls[0].empty());

    hk.failures = {{4, "the combination is taken by another program"}};
    std::vector<models::HotKeyAction> list = {
        Hot(A::mode, 0x4B, {M::control, M::alt}),
        Hot(A::view, std::nullopt, {M::control}),  // no key: left out
        Hot(A::start, 0x41, {}),                    // no modifier: left out
        Hot(A::tun, 0x54, {M::shift, M::meta}),
    };
    m.onHotKeyActions(list);
    ASSERT_EQ(hk.calls.size(), 2u);
    ASSERT_EQ(hk.calls[1].size(), 2u);
    EXPECT_EQ(hk.calls[1][0].id, 2);
    EXPECT_EQ(hk.calls[1][0].key, 0x4B);
    using P = platform::hotkeys::Modifier;
    EXPECT_EQ(hk.calls[1][0].modifiers, (std::vector<P>{P::kControl, P::kAlt}));
    EXPECT_EQ(hk.calls[1][1].id, 4);
    EXPECT_EQ(logs.count("hotkey tun not registered: the combination is taken by another program"),
              1u);
    EXPECT_EQ(logs.count("hotkeys registered: mode"), 1u) << "the combinations that were taken are named";
    m.onHotKeyActions(list);
    EXPECT_EQ(hk.calls.size(), 2u) << "an equal list is not registered again";

    hk.fail = orvane::Errorf("display lost");
    m.onHotKeyActions({});
    EXPECT_EQ(logs.count("update hotkeys failed: display lost"), 1u);

    for (int id : {2, 0, 7, -1, 4}) hk.Press(id);
    EXPECT_EQ(ran, (std::vector<A>{A::mode, A::start, A::tun}));
  }
  hk.Press(1);
  EXPECT_EQ(ran.size(), 3u) << "no action after the manager is gone";
}

TEST(HotKeyManagerTest, WindowShortcuts) {
  int closes = 0, pops = 0;
  HotKeyManager::WindowShortcuts s{[&] { ++closes; }, [&] { ++pops; }};
  struct Case {
    const char* key;
    bool ctrl, other, handled;
  } cases[] = {{"W", true, false, true},       {"W", true, true, false},
               {"W", false, false, false},     {"Escape", false, false, true},
               {"Escape", true, false, false}, {"Q", true, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(HotKeyManager::handleWindowKey(c.key, c.ctrl, c.other, s), c.handled) << c.key;
  }
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(pops, 1);
}

TEST(ConnectivityManagerTest, TheNameIsAskedOnlyWhileANetworkIsExcludedAndTheLastAnswerWins) {
  Logs logs;
  using Answer = std::function<void(std::optional<std::string>, std::optional<std::string>)>;
  std::vector<Answer> pending;
  std::vector<std::optional<std::string>> published;
  std::vector<std::vector<ConnectionKind>> changes;
  auto m = std::make_unique<ConnectivityManager>(ConnectivityManager::Hooks{
      [&](Answer a) { pending.push_back(std::move(a)); },
      [&](std::optional<std::string> s) { published.push_back(std::move(s)); },
      [&](const auto& k) { changes.push_back(k); }});

  m->onConnectivity({ConnectionKind::wifi});
  EXPECT_TRUE(pending.empty()) << "no excluded network: the name is never asked";
  EXPECT_EQ(published, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_EQ(changes.size(), 1u);

  m->onExcludedEmpty(false);
  m->onConnectivity({ConnectionKind::wifi, ConnectionKind::vpn});
  ASSERT_EQ(pending.size(), 2u);
  pending[1]("home", std::nullopt);
  pending[0]("cafe", std::nullopt);  // the older question answers last and is dropped
  EXPECT_EQ(published.back(), "home");
  EXPECT_EQ(logs.count("Wi-fi SSID: home"), 1u);
  EXPECT_EQ(logs.count("cafe"), 0u);

  m->onConnectivity({ConnectionKind::wifi});
  pending.back()(std::nullopt, "no permission");
  EXPECT_EQ(published.back(), std::nullopt);
  EXPECT_EQ(logs.count("Unable to read the Wi-Fi SSID: no permission"), 1u);

  m->onConnectivity({ConnectionKind::ethernet});
  EXPECT_EQ(pending.size(), 3u) << "not on Wi-Fi: nothing asked";
  m->onConnectivity({ConnectionKind::wifi});
  auto late = pending.back();
  size_t before = published.size();
  m.reset();
  late("gone", std::nullopt);
  EXPECT_EQ(published.size(), before) << "an answer after disposal is dropped";
}

TEST(LocaleManagerTest, SetsTheLanguageAfterTheNextFrameWhenStillCurrent) {
  std::vector<std::function<void()>> frames;
  std::vector<std::string> loaded;
  LocaleManager m([&](std::function<void()> f) { frames.push_back(std::move(f)); },
                  [&](const std::string& l) { loaded.push_back(l); });
  m.onLocale("en");
  m.onLocale("en");
  EXPECT_EQ(frames.size(), 1u);
  m.onLocale("zh_CN");
  for (auto& f : frames) f();
  EXPECT_EQ(loaded, V{"zh_CN"}) << "the frame for a superseded language sets nothing";
}

TEST(TextScaleTest, LimitedToTheRange) {
  struct Case {
    bool enabled;
    double user, platform, want;
  } cases[] = {{true, 2.0, 1.0, 1.4}, {false, 2.0, 0.5, 0.8}, {true, 1.1, 3.0, 1.1},
               {false, 1.0, 1.25, 1.25}, {true, 0.1, 1.0, 0.8}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(textScale(c.enabled, c.user, c.platform), c.want) << c.user << c.platform;
  }
}

TEST(LocalIpTest, WifiFirstThenIPv4) {
  struct Case {
    const char* name;
    std::vector<LocalInterface> in;
    std::string want;
  } cases[] = {
      {"wifi with only IPv6 beats ethernet with IPv4",
       {{"enp3s0", {"192.168.1.5"}, {}}, {"Wi-Fi", {}, {"fe80::1"}}},
       "fe80::1"},
      {"IPv4 first within an interface", {{"wlan0", {"10.0.0.2"}, {"fe80::2"}}}, "10.0.0.2"},
      {"interfaces with IPv4 before those without",
       {{"tun0", {}, {"fd00::1"}}, {"enp1s0", {"172.16.0.9"}, {}}},
       "172.16.0.9"},
      {"eth0 counts as the preferred kind",
       {{"enp1s0", {"10.1.1.1"}, {}}, {"eth0", {"10.2.2.2"}, {}}},
       "10.2.2.2"},
      {"an interface without addresses is skipped",
       {{"wlan0", {}, {}}, {"enp1s0", {"10.1.1.1"}, {}}},
       "10.1.1.1"},
      {"none", {{"wlan0", {}, {}}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(preferredLocalIp(c.in), c.want) << c.name;

  for (const auto& i : localInterfaces()) {
    EXPECT_NE(i.name, "lo") << "loopback is never offered";
    for (const auto& a : i.ipv4) EXPECT_NE(a.rfind("127.", 0), 0u) << i.name;
  }
}

}  // namespace
}  // namespace velora::shell
