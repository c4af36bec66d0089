#include <gtest/gtest.h>

#include "app/providers/runtime.h"
#include "app/providers/settings.h"

namespace velora::providers {
namespace {

using namespace std::chrono_literals;

TEST(SettingsContainersTest, ChangesAreSavedOnceAfterTheQuietPeriodWithTheLastValues) {
  common::ManualClock clock;
  models::Config start;
  start.appSettingProps.autoLaunch = true;
  start.currentProfileId = 5;
  std::vector<models::Config> saved;
  SettingsContainers s(start, clock, [&](const models::Config& c) { saved.push_back(c); });
  EXPECT_EQ(s.config().get(), start);

  // The same value again is no change and saves nothing.
  s.proxiesStyleSetting.update([](const models::ProxiesStyleProps& p) { return p; });
  clock.advance(10s);
  EXPECT_TRUE(saved.empty());

  for (int i = 0; i < 10; ++i) {
    s.patchBrannocConfig.update([i](const models::PatchBrannocConfig& p) {
      auto next = p;
      next.mixedPort = 8000 + i;
      return next;
    });
    clock.advance(50ms);
  }
  clock.advance(599ms - 50ms);
  EXPECT_TRUE(saved.empty());
  clock.advance(1ms);
  ASSERT_EQ(saved.size(), 1u);
  models::Config want = start;
  want.patchBrannocConfig.mixedPort = 8009;
  EXPECT_EQ(saved[0], want);  // only the changed part differs from the start

  // The immediate save does not wait and leaves no pending save.
  s.windowSetting.set(models::WindowProps{800, 600, 1.0, 2.0});
  s.saveNow();
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1].windowProps.width, 800);
  clock.advance(10s);
  EXPECT_EQ(saved.size(), 2u);
}

TEST(RuntimeStateTest, RingsCountersAndViewModes) {
  FixedList<int> ring(2000);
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
  EXPECT_EQ(&a.list(), &b.list());
  State<FixedList<int>> logs{FixedList<int>(30)};
  int told = 0;
  logs.watch([&](const FixedList<int>&) { ++told; });
  logs.set(logs.get().append(1));
  logs.set(logs.get().append(2));
  EXPECT_EQ(told, 2);

  State<int64_t> counter{0};
  EXPECT_EQ(add(counter), 0);
  EXPECT_EQ(counter.get(), 1);

  struct Case {
    double width;
    ViewMode mode;
  };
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
  clock.advance(699ms);
  EXPECT_TRUE(loading.state().get());
  clock.advance(1ms);
  EXPECT_FALSE(loading.state().get());

  // A new start within the remaining time keeps the flag up.
  loading.start();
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

}  // namespace
}  // namespace velora::providers
