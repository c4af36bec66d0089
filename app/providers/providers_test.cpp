/*
 * Checks the settings containers, the bounded lists and counters, the loading flag and the runtime
 * containers through their public calls. Watchers that count their calls show that equal values
 * are not told, and a manual clock moves the time, so the timing tests need no real waiting. Most
 * steps build on the state left by the steps before them, so their order matters.
 */
#include <gtest/gtest.h>

#include "app/providers/containers.h"
#include "app/providers/runtime.h"
#include "app/providers/settings.h"

namespace velora::providers {
namespace {

using namespace std::chrono_literals;

TEST(SettingsContainersTest, TheConfigFollowsEachPartAndIsWrittenOnlyWhenAsked) {
  models::Config start;
  start.appSettingProps.autoLaunch = true;
  start.currentProfileId = 5;
  std::vector<models::Config> saved;
  SettingsContainers s(start, [&](const models::Config& c) { saved.push_back(c); });
  EXPECT_EQ(s.config().get(), start);
  int told = 0;
  s.config().watch([&](const models::Config&) { ++told; });

  // The same value again is no change: nobody is told.
  s.proxiesStyleSetting.update([](const models::ProxiesStyleProps& p) { return p; });
  EXPECT_EQ(told, 0);

  // Each pass stores a different port, 8000 to 8009, so each rebuilds the Config and tells the
  // watcher once; the last port remains.
  for (int i = 0; i < 10; ++i) {
    s.patchBrannocConfig.update([i](const models::PatchBrannocConfig& p) {
      auto next = p;
      next.mixedPort = 8000 + i;
      return next;
    });
  }
  EXPECT_EQ(told, 10);
  models::Config want = start;
  want.patchBrannocConfig.mixedPort = 8009;
  EXPECT_EQ(s.config().get(), want);  // only the changed part differs from the start
  // Nothing is written on its own (the store action's debounced save does that).
  EXPECT_TRUE(saved.empty());

  // The window change must reach the saved Config together with the earlier port, since saveNow
  // passes on the whole assembled value.
  s.windowSetting.set(models::WindowProps{800, 600, 1.0, 2.0});
  s.saveNow();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].windowProps.width, 800);
  EXPECT_EQ(saved[0].patchBrannocConfig.mixedPort, 8009);
}

TEST(RuntimeStateTest, RingsCountersAndViewModes) {
  FixedList<int> ring(2000);
  // 2001 items, 0 to 2000, go into 2000 places: 0 drops out and 1 becomes the first.
  for (int i = 0; i < 2001; ++i) ring.add(i);
  EXPECT_EQ(ring.size(), 2000u);
  EXPECT_EQ(ring[0], 1);
  FixedList<int> unbounded(0);
  for (int i = 0; i < 3000; ++i) unbounded.add(i);
  EXPECT_EQ(unbounded.size(), 3000u);
  // Appends share the items but are different values, so watchers are told.
  FixedList<int> a = ring.append(1);
  FixedList<int> b = a.append(2);
  EXPECT_FALSE(a == b);
  // Both values point to one deque; only their change counters, 1 and 2, make them unequal.
  EXPECT_EQ(&a.list(), &b.list());
  State<FixedList<int>> logs{FixedList<int>(30)};
  int told = 0;
  logs.watch([&](const FixedList<int>&) { ++told; });
  logs.set(logs.get().append(1));
  logs.set(logs.get().append(2));
  EXPECT_EQ(told, 2);

  State<int64_t> counter{0};
  // The answer is the value before the increment.
  EXPECT_EQ(add(counter), 0);
  EXPECT_EQ(counter.get(), 1);

  struct Case {
    double width;
    ViewMode mode;
  };
  // Both sides of each limit are covered: 600 and 840 still belong to the smaller mode, 601 and
  // 841 to the next one.
  for (const auto& c : std::vector<Case>{{600, ViewMode::mobile},
                                         {601, ViewMode::laptop},
                                         {840, ViewMode::laptop},
                                         {841, ViewMode::desktop},
                                         {std::nan(""), ViewMode::desktop}}) {
    EXPECT_EQ(viewMode(c.width), c.mode) << c.width;
  }
}

TEST(RuntimeStateTest, ALoadingFlagStaysAtLeastOneSecond) {
  common::ManualClock clock;
  Loading loading(clock);
  loading.start();
  clock.advance(300ms);
  loading.stop();
  EXPECT_TRUE(loading.state().get());
  // 300 + 699 is 999 ms, one short of the minimum; the next millisecond fires the timer.
  clock.advance(699ms);
  EXPECT_TRUE(loading.state().get());
  clock.advance(1ms);
  EXPECT_FALSE(loading.state().get());

  // A new start within the remaining time keeps the flag up.
  loading.start();
  // The stop at 300 ms sets a timer for 1000 ms after the first start. The start at 500 ms cancels
  // it, so the flag is still up at 1100 ms.
  clock.advance(300ms);
  loading.stop();
  clock.advance(200ms);
  loading.start();
  clock.advance(600ms);
  EXPECT_TRUE(loading.state().get());
  clock.advance(2s);
  EXPECT_TRUE(loading.state().get());
  loading.stop();
  EXPECT_FALSE(loading.state().get());  // more than a second since the start: at once
}

TEST(RuntimeContainersTest, RingsProvidersDelaysAndTheSetsOfRunningWork) {
  common::ManualClock clock;
  AppState start;
  ExternalProvider a;
  a.name = "a";
  start.providers = {a};
  RuntimeContainers rt(start, clock);
  // The ids run from 0 to 2000 against the default limit of 2000, so the entry with id 0 is pushed
  // out.
  for (int i = 0; i < 2001; ++i) {
    models::TrackerInfo t;
    t.id = std::to_string(i);
    rt.requests.set(rt.requests.get().append(t));
  }
  EXPECT_EQ(rt.requests.get().size(), 2000u);
  EXPECT_EQ(rt.requests.get()[0].id, "1");
  EXPECT_EQ(rt.logs.get().maxLength(), 5000u);

  int told = 0;
  rt.providers.watch([&](const auto&) { ++told; });
  ExternalProvider b;
  b.name = "b";
  // An unknown name is not added, and nullopt returns at once, so the watcher stays silent.
  rt.setProvider(b);
  rt.setProvider(std::nullopt);
  EXPECT_EQ(told, 0);
  a.count = 3;
  rt.setProvider(a);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(rt.providers.get().front().count, 3);

  int delays = 0;
  rt.delayDataSource.watch([&](const auto&) { ++delays; });
  rt.setDelay("u", "p", 10);
  rt.setDelay("u", "p", 10);
  // The first nullopt creates the entry for q and is told; the repeat equals it. With the one
  // change for p that makes two.
  rt.setDelay("u", "q", std::nullopt);
  rt.setDelay("u", "q", std::nullopt);
  EXPECT_EQ(delays, 2);

  auto& pending = rt.pendingDelayTests;
  // After both batches k1 counts 2 and k2 counts 1, so the first release removes k2 and leaves k1
  // at 1.
  pending.acquire({"k1", "k2"});
  pending.acquire({"k1"});
  pending.release({"k1", "k2"});
  EXPECT_EQ(pending.state().get(), (std::set<std::string>{"k1"}));
  pending.release({"k1"});
  EXPECT_TRUE(pending.state().get().empty());

  auto& keys = rt.updatingKeys;
  const auto t1 = keys.start("provider_a");
  const auto t2 = keys.start("provider_a");
  // Two runs hold the same key. Ending the first leaves the token of the second, and 999 was never
  // given out, so the marker stays until t2 is stopped.
  keys.stop("provider_a", t1);
  keys.stop("provider_a", 999);
  EXPECT_EQ(keys.state().get().count("provider_a"), 1u);
  keys.stop("provider_a", t2);
  EXPECT_TRUE(keys.state().get().empty());
  keys.start("geo_resource_MMDB");
  // Reaching connected leaves markers alone; only the later change to disconnected clears them.
  rt.coreStatus.set(CoreStatus::connected);
  EXPECT_EQ(keys.state().get().size(), 1u);
  rt.coreStatus.set(CoreStatus::disconnected);  // no marker outlives the core that ran it
  EXPECT_TRUE(keys.state().get().empty());
}

}  // namespace
}  // namespace velora::providers
