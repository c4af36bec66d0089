#include "app/actions/derived_containers.h"

#include <gtest/gtest.h>

#include "app/actions/actions_testing.h"

namespace velora::actions::testing {
namespace {

TEST(DerivedContainersTest, WatchersHearOnlyOfDifferentValues) {
  FakeCore core;
  app::testing::TempDir home;
  ActionsWorld world(core, home.path());
  DerivedContainers d(world.settings, world.runtime, world.profiles);
  int starts = 0, params = 0, groups = 0, proxies = 0;
  d.isStart.watch([&](bool) { ++starts; });
  d.updateParams.watch([&](const auto&) { ++params; });
  d.currentGroups.watch([&](const auto&) { ++groups; });
  d.proxyState.watch([&](const auto&) { ++proxies; });

  // The run time ticks every second; the proxy counts as on once.
  for (int64_t ms : {0, 1000, 2000}) world.runtime.runTime.set(ms);
  world.runtime.runTime.set(std::nullopt);
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(proxies, 2);

  // The route mode alone sends nothing new to the core; the mixed port does.
  world.settings.networkSetting.update([](auto n) {
    n.routeMode = models::RouteMode::bypassPrivate;
    return n;
  });
  EXPECT_EQ(params, 0);
  world.settings.patchBrannocConfig.update([](auto p) {
    p.mixedPort = 7999;
    return p;
  });
  EXPECT_EQ(params, 1);

  // A URLTest group switching its member leaves the shown groups as they were.
  models::Group g;
  g.name = "Auto";
  g.type = models::GroupType::URLTest;
  g.hidden = false;
  g.all = {models::Proxy{"a", "Ss", {}}, models::Proxy{"b", "Ss", {}}};
  g.now = "a";
  world.runtime.groups.set({g});
  EXPECT_EQ(groups, 1);
  g.now = "b";
  world.runtime.groups.set({g});
  EXPECT_EQ(groups, 1);

  // Paused on an excluded network: running, but the system proxy is not set.
  world.runtime.runTime.set(int64_t{0});
  world.settings.excludeSSIDs.set({"Cafe"});
  world.runtime.currentSSID.set(std::string("Cafe"));
  EXPECT_TRUE(d.suspend.get());
  EXPECT_FALSE(d.proxyState.get().isStart);
  EXPECT_TRUE(d.trayState.get().isStart);
  EXPECT_EQ(d.trayState.get().groups.size(), 1u);
}

}  // namespace
}  // namespace velora::actions::testing
