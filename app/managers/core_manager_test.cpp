/*
 * Exercises CoreManager with hooks that record into the fixture's lists and a manual clock shared
 * by the debouncer and the throttler. The fixture also stands in for the surroundings: status and
 * resumed are read through hooks, provider answers wait in pendingProvider, and next-frame work
 * waits in frames. A test therefore decides when each answer, frame or delay happens.
 */
#include "app/managers/core_manager.h"

#include <gtest/gtest.h>

namespace velora::shell {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

class CoreManagerFixture : public ::testing::Test {
 protected:
  CoreManager::Hooks Hooks() {
    CoreManager::Hooks h;
    h.addLog = [this](CoreLogLevel, const std::string& p) { logs.push_back(p); };
    h.addRequest = [this](const models::TrackerInfo& r) { requests.push_back(r.id); };
    h.setDelay = [this](const std::string& p, const std::string&, int64_t d) {
      delays.push_back(p + "=" + std::to_string(d));
    };
    // Stores the time and not just a count, so a test can check when the refresh ran.
    h.updateGroupsDebounce = [this] { refreshes.push_back(clock.now()); };
    h.getExternalProvider = [this](const std::string& n, auto answer) {
      // Keeps the answer callback for later; the test picks the moment and, through found, whether
      // there is a record.
      pendingProvider = [answer, n](bool found) {
        answer(found ? std::optional<std::string>("provider " + n) : std::nullopt);
      };
    };
    h.setProvider = [this](const std::string& p) { providers.push_back(p); };
    h.coreStatus = [this] { return status; };
    h.setCoreStatus = [this](CoreStatus s) { status = s; };
    h.resumed = [this] { return resumed; };
    h.errorNotice = [this](const std::string& t) { notices.push_back(t); };
    h.coreLost = [this] { calls.push_back("coreLost"); };
    h.backgroundNotice = [this](const std::string& t) { trayNotices.push_back(t); };
    h.nextFrame = [this](std::function<void()> f) { frames.push_back(std::move(f)); };
    h.fullSetup = [this] { calls.push_back("fullSetup"); };
    h.updateConfigDebounce = [this] { calls.push_back("updateConfig"); };
    h.startLog = [this] { calls.push_back("startLog"); };
    h.stopLog = [this] { calls.push_back("stopLog"); };
    return h;
  }
  common::ManualClock clock;
  common::Debouncer debouncer{clock};
  common::Throttler throttler{clock};
  V logs, requests, delays, providers, notices, trayNotices, calls;
  std::vector<common::Clock::Duration> refreshes;
  std::function<void(bool)> pendingProvider;
  std::vector<std::function<void()>> frames;
  CoreStatus status = CoreStatus::connected;
  bool resumed = true;
  // Held by pointer so that a test can destroy the manager while answers and timers are still
  // pending. It comes last because it needs the debouncer and throttler above.
  std::unique_ptr<CoreManager> m = std::make_unique<CoreManager>(debouncer, throttler, Hooks());
};

TEST_F(CoreManagerFixture, ErrorLinesGiveOneNoticePerThreeSeconds) {
  // The ten lines fall at 0 to 900 ms, all inside the 3 s window that the first one opens.
  for (int i = 0; i < 10; ++i) {
    m->onLog(CoreLogLevel::error, "err" + std::to_string(i));
    clock.advance(100ms);
  }
  m->onLog(CoreLogLevel::info, "fine");
  EXPECT_EQ(notices, V{"err0"});
  EXPECT_EQ(logs.size(), 11u) << "every line is kept in the ring";
  clock.advance(2600ms);  // 3.5 s after the first
  m->onLog(CoreLogLevel::error, "later");
  EXPECT_EQ(notices, (V{"err0", "later"}));
}

TEST_F(CoreManagerFixture, DelayResultsRefreshGroupsOnceAfterTheLast) {
  // Results arrive at 0 to 59 s, each 1 s after the one before, so the 5 s wait starts over every
  // time and no refresh gets through.
  for (int i = 0; i < 60; ++i) {
    m->onDelay("p" + std::to_string(i), "http://t", i);
    clock.advance(1s);
  }
  EXPECT_TRUE(refreshes.empty());
  EXPECT_EQ(delays.size(), 60u);
  // The loop leaves the clock at 60 s; 4 s more makes 64 s, which is the last result at 59 s plus
  // 5 s.
  clock.advance(4s);
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0], 64s) << "5 s after the last result";
}

TEST_F(CoreManagerFixture, LoadedProvidersReplaceTheirEntryAndRefreshLater) {
  m->onLoaded("sub");
  pendingProvider(false);  // not in the list, or the call timed out
  EXPECT_TRUE(providers.empty());
  clock.advance(5s);
  EXPECT_EQ(refreshes.size(), 1u);

  m->onLoaded("sub");
  pendingProvider(true);
  EXPECT_EQ(providers, V{"provider sub"});

  m->onLoaded("gone");
  auto late = pendingProvider;
  // Two things are pending here: the answer for "gone" and the refresh started by the second "sub"
  // answer. Both must do nothing now, which is why the counts below stay at 1.
  m.reset();  // the shell went away before the answer
  late(true);
  clock.advance(10s);
  EXPECT_EQ(providers.size(), 1u);
  EXPECT_EQ(refreshes.size(), 1u);
}

// A crash matters only while the core is connected: then the proxy is taken down and the loss
// is told once, in the window and, when the window is not in front, through the tray as well.
TEST_F(CoreManagerFixture, ALostCoreTakesTheProxyDownAndIsToldOnceWhereverTheWindowIs) {
  // Any status but connected makes onCrash return before it touches a hook, so the status stays as
  // it was.
  status = CoreStatus::connecting;
  m->onCrash("core done");
  EXPECT_EQ(status, CoreStatus::connecting);
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(calls.empty());

  const struct Case {
    bool resumed;
    V tray;
  } cases[] = {{true, {}}, {false, {"pipe broke"}}};
  for (const Case& c : cases) {
    notices.clear();
    trayNotices.clear();
    calls.clear();
    // Set again in each round, because the crash of the previous round left it disconnected.
    status = CoreStatus::connected;
    resumed = c.resumed;
    m->onCrash("pipe broke");
    // A second report of the same loss says nothing more.
    m->onCrash("pipe broke");
    EXPECT_EQ(status, CoreStatus::disconnected);
    EXPECT_EQ(calls, V{"coreLost"}) << c.resumed;
    EXPECT_EQ(notices, V{"pipe broke"}) << c.resumed;
    EXPECT_EQ(trayNotices, c.tray) << c.resumed;
  }
}

TEST_F(CoreManagerFixture, SettingsReactions) {
  m->onOpenLogs(false);
  m->onOpenLogs(false);
  m->onOpenLogs(true);
  m->onOpenLogs(false);
  // The first false counts, since no value was known yet; the repeated false does not.
  EXPECT_EQ(calls, (V{"stopLog", "startLog", "stopLog"}));
  calls.clear();

  m->onCurrentProfileId(1);
  EXPECT_TRUE(frames.empty()) << "the first value is not a change";
  m->onCurrentProfileId(2);
  // The repeated 2 equals the stored value, so only the step from 1 to 2 queues a frame.
  m->onCurrentProfileId(2);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(calls.empty()) << "the setup waits for the next frame";
  frames[0]();
  EXPECT_EQ(calls, V{"fullSetup"});

  m->onUpdateParams("a");
  m->onUpdateParams("a");
  m->onUpdateParams("b");
  // The first "a" is a starting point and the second is equal, so only "b" adds a call;
  // "fullSetup" is left over from the frame run above.
  EXPECT_EQ(calls, (V{"fullSetup", "updateConfig"}));
}

}  // namespace
}  // namespace velora::shell
