/*
 * Drives AppStateManager through hooks that write their names into calls, so each test can compare
 * both which hooks ran and in what order. Time moves only through the manual clock, and callbacks
 * meant for the next frame wait in frames until a test runs them.
 */
#include "app/managers/app_state_manager.h"

#include <gtest/gtest.h>

namespace velora::shell {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::string>;

class AppStateFixture : public ::testing::Test {
 protected:
  AppStateManager::Hooks Hooks() {
    AppStateManager::Hooks h;
    auto rec = [this](const char* n) { return [this, n] { calls.push_back(n); }; };
    h.startCheck = rec("startCheck");
    h.savePreferencesDebounce = rec("save");
    h.updateGroupsDebounce = rec("groups");
    h.isStart = [this] { return on; };
    h.stopListener = rec("stopListener");
    h.startListener = rec("startListener");
    h.addCheckIpNum = rec("checkIpNum");
    h.permissionsCheck = rec("permissions");
    h.renderResume = rec("resume");
    h.nextFrame = [this](std::function<void()> f) { frames.push_back(std::move(f)); };
    h.tryCheckIp = rec("tryCheckIp");
    h.updateBrightness = rec("brightness");
    return h;
  }
  common::ManualClock clock;
  common::Debouncer debouncer{clock};
  V calls;
  bool on = true;
  std::vector<std::function<void()>> frames;
  // Declared last, so it is built after the debouncer it refers to and destroyed before it.
  AppStateManager m{debouncer, Hooks()};
};

TEST_F(AppStateFixture, SuspensionStopsAndRestartsListenersWhileOn) {
  // The first value only sets the starting point; the true that follows is the first change.
  m.onSuspend(false);
  m.onSuspend(true);  // the current network was excluded
  clock.advance(599ms);
  EXPECT_TRUE(calls.empty());
  // 599 ms + 1 ms reaches the 600 ms delay exactly.
  clock.advance(1ms);
  EXPECT_EQ(calls, (V{"stopListener", "checkIpNum"}));
  m.onSuspend(false);
  clock.advance(600ms);
  EXPECT_EQ(calls, (V{"stopListener", "checkIpNum", "startListener", "checkIpNum"}));

  calls.clear();
  on = false;
  m.onSuspend(true);
  clock.advance(1s);
  EXPECT_TRUE(calls.empty()) << "a suspension change while the proxy is off does nothing";
}

TEST_F(AppStateFixture, ReturningToTheForegroundResumesAtOnceAndChecksAfterAFrame) {
  m.onLifecycle(Lifecycle::hidden);
  EXPECT_TRUE(calls.empty());
  m.onLifecycle(Lifecycle::resumed);
  EXPECT_EQ(calls, (V{"permissions", "resume"}));
  ASSERT_EQ(frames.size(), 1u);
  frames[0]();
  EXPECT_EQ(calls.back(), "tryCheckIp");
}

TEST_F(AppStateFixture, WatchedStatesReactToChangesOnly) {
  models::Config a, b;
  // Negating the default makes b differ from a whatever that default is.
  b.overrideDns = !a.overrideDns;
  m.onConfig(a);
  m.onConfig(a);
  m.onConfig(b);
  m.onNeedUpdateGroups({true, 1, "delay"});
  m.onNeedUpdateGroups({true, 2, "delay"});
  m.onCheckIp({0, true, true});
  m.onCheckIp({1, false, true});  // changed, but no detection to run
  m.onCheckIp({2, true, true});
  m.onBrightness();
  // Each hook appears once: the second a equals the first, the first groups value is only a
  // starting point, and of the three IP values the first is a starting point, the second lacks
  // detection and the third passes.
  EXPECT_EQ(calls, (V{"save", "groups", "startCheck", "brightness"}));
}

}  // namespace
}  // namespace velora::shell
