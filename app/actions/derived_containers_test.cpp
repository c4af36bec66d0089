/*
 * Checks when derived values change and who hears of it, using a fake core and a world of real
 * containers. The first test counts the calls of plain watchers. The others share a fixture with
 * two nested groups and known delays, and read or listen to the per-argument families through the
 * container. Each test changes source containers directly and then compares the values delivered,
 * so an extra notification fails it just as a missing one does.
 */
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
  // The counters cover changes only: registering a watcher does not call it, or the totals below
  // would be one higher.
  int starts = 0, params = 0, groups = 0, proxies = 0;
  d.isStart.watch([&](bool) { ++starts; });
  d.updateParams.watch([&](const auto&) { ++params; });
  d.currentGroups.watch([&](const auto&) { ++groups; });
  d.proxyState.watch([&](const auto&) { ++proxies; });

  // The run time ticks every second; the proxy counts as on once.
  for (int64_t ms : {0, 1000, 2000}) world.runtime.runTime.set(ms);
  // No run time means stopped, whereas a run time of 0 already means started.
  world.runtime.runTime.set(std::nullopt);
  // One call for none to 0 and one for 2000 to none; the steps to 1000 and 2000 leave the value
  // true.
  EXPECT_EQ(starts, 2);
  // proxyState does not list the run time as a source, so these two calls show that it is
  // refreshed through isStart.
  EXPECT_EQ(proxies, 2);

  // The route mode alone sends nothing new to the core; the mixed port does.
  world.settings.networkSetting.update([](auto n) {
    n.routeMode = models::RouteMode::bypassPrivate;
    return n;
  });
  EXPECT_EQ(params, 0);
  // The same counter goes from 0 to 1, which shows that the watcher was working when the route
  // mode left it at 0.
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
  // The first group is a real change from the empty list, so it is heard once.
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
  // The tray differs from the system proxy on purpose: it ignores the pause.
  EXPECT_TRUE(d.trayState.get().isStart);
  EXPECT_EQ(d.trayState.get().groups.size(), 1u);
}

// Builds a visible group whose members are plain proxies by name. A member such as Auto that is
// itself a group is linked to it by name alone. Without a testUrl the group has no URL of its own.
models::Group makeGroup(std::string name, models::GroupType type, std::vector<std::string> members,
                        std::optional<std::string> now,
                        std::optional<std::string> testUrl = std::nullopt) {
  models::Group g;
  g.name = std::move(name);
  g.type = type;
  g.hidden = false;
  for (auto& m : members) g.all.push_back(models::Proxy{m, "Shadowsocks", {}});
  g.now = std::move(now);
  g.testUrl = std::move(testUrl);
  return g;
}

// Sel has chosen Auto, and Auto has chosen p2, so resolving Sel takes two steps. The declaration
// order matters: core and home are needed to build world, and d refers to world's containers, so
// it is built last and destroyed first.
class ProxyFamiliesTest : public ::testing::Test {
 protected:
  ProxyFamiliesTest() : world(core, home.path()), d(world.settings, world.runtime, world.profiles) {
    world.settings.appSetting.update([this](auto a) {
      a.testUrl = app;
      return a;
    });
    world.runtime.groups.set({
        makeGroup("Sel", models::GroupType::Selector, {"Auto", "p1"}, "Auto"),
        makeGroup("Auto", models::GroupType::URLTest, {"p2", "p3"}, "p2", "http://auto.test/"),
    });
    // Delays are stored by URL, then by proxy name. The proxy p1 appears under two URLs with
    // different values, -1 and 90, so a lookup under the wrong URL shows.
    world.runtime.delayDataSource.set({{"http://auto.test/", {{"p2", 42}, {"p3", 7}}},
                                       {app, {{"p1", -1}}},
                                       {"http://own.test/", {{"p1", 90}}}});
  }
  const std::string app = "http://app.test/";
  FakeCore core;
  app::testing::TempDir home;
  ActionsWorld world;
  DerivedContainers d;
};

// Each row gives a key, the delay expected for it, and the URL and proxy name whose running test
// should mark it as pending.
TEST_F(ProxyFamiliesTest, DelaysAndPendingTestsOfResolvedMembers) {
  struct Case {
    const char* name;
    DelayKey key;
    std::optional<int64_t> delay;
    std::string pendingKeyUrl, pendingKeyName;  // the test key that marks it pending
  };
  const std::vector<Case> cases = {
      {"a group resolves to its member, under the group's URL",
       {"Sel", std::nullopt},
       42,
       "http://auto.test/",
       "p2"},
      {"a failed test stays -1", {"p1", std::nullopt}, -1, app, "p1"},
      {"the member's own URL", {"p1", "http://own.test/"}, 90, "http://own.test/", "p1"},
      {"a blank URL falls back to the application's", {"p1", "  "}, -1, app, "p1"},
      {"no entry is none, not 0", {"p9", std::nullopt}, std::nullopt, app, "p9"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(d.container.read(d.delay(tc.key)), tc.delay);
    // A test of the same proxy under another URL is not this member's test.
    const std::string otherUrl = tc.pendingKeyUrl == app ? "http://auto.test/" : app;
    // Picks a URL that differs from the row's own: the application's for Sel, the group's for a
    // row that uses the application's.
    world.runtime.pendingDelayTests.acquire({state::delayTestKey(otherUrl, tc.pendingKeyName)});
    EXPECT_FALSE(d.container.read(d.delayTestPending(tc.key)));
    world.runtime.pendingDelayTests.acquire(
        {state::delayTestKey(tc.pendingKeyUrl, tc.pendingKeyName)});
    EXPECT_TRUE(d.container.read(d.delayTestPending(tc.key)));
    // Without this, the key left by the second row, p1 under the application's URL, would make the
    // blank-URL row pending before its own test is added.
    world.runtime.pendingDelayTests.clear();
  }
  EXPECT_EQ(d.delayTestPending.memberName({"Sel", std::nullopt}),
            "delayTestPendingProvider(proxyName: Sel, testUrl: null)");
}

// Follows the delay of Sel through three causes of change: a new delay, a switch inside Auto, and
// the user's own selection. The two lists record only values delivered after listening began.
TEST_F(ProxyFamiliesTest, AMemberHearsOnlyOfItsOwnEntryAndFollowsTheCoresChoice) {
  std::vector<std::optional<int64_t>> sel, p1;
  auto a = d.container.listen(d.delay({"Sel", std::nullopt}),
                              [&](const std::optional<int64_t>& v) { sel.push_back(v); });
  auto b = d.container.listen(d.delay({"p1", std::nullopt}),
                              [&](const std::optional<int64_t>& v) { p1.push_back(v); });
  // Both members resolve through one shared resolution of their name.
  auto again = d.container.listen(d.delay({"Sel", std::nullopt}), [](const auto&) {});
  EXPECT_TRUE(d.container.exists(d.realSelectedProxyState("Sel")));

  // Sel currently resolves to p2 under Auto's URL, so a new delay for p1 under the application's
  // URL concerns only the second listener.
  world.runtime.setDelay(app, "p1", 120);
  EXPECT_TRUE(sel.empty());
  EXPECT_EQ(p1, (std::vector<std::optional<int64_t>>{120}));

  // The URLTest group switching its member: the shown groups stay, the delay follows.
  world.runtime.groups.set({
      makeGroup("Sel", models::GroupType::Selector, {"Auto", "p1"}, "Auto"),
      makeGroup("Auto", models::GroupType::URLTest, {"p2", "p3"}, "p3", "http://auto.test/"),
  });
  // Auto moved from p2 to p3, which takes the delay of Sel from 42 to 7.
  EXPECT_EQ(sel, (std::vector<std::optional<int64_t>>{7}));
  EXPECT_EQ(p1.size(), 1u);

  // The user's own selection of the outer group goes through the stored profile.
  models::Profile profile;
  profile.id = 1;
  profile.selectedMap = {{"Sel", "p1"}};
  world.profiles.put(profile);
  world.settings.currentProfileId.set(int64_t{1});
  // Sel now resolves to p1. Sel has no URL of its own, so the application's applies, and the 120
  // set earlier is found.
  EXPECT_EQ(sel, (std::vector<std::optional<int64_t>>{7, 120}));

  // Two listeners hold the delay of Sel, so both must close before it is dropped. The shared
  // resolution of the name goes with it.
  a.close();
  again.close();
  EXPECT_FALSE(d.container.exists(d.delay({"Sel", std::nullopt})));
  EXPECT_FALSE(d.container.exists(d.realSelectedProxyState("Sel")));
  EXPECT_TRUE(d.container.exists(d.realSelectedProxyState("p1")));  // still read by b
}

TEST_F(ProxyFamiliesTest, TheSearchTextFiltersTheShownGroupsWhileThePageIsOpen) {
  using providers::QueryTag;
  std::vector<state::GroupsState> shown;
  {
    // The open listener keeps the search text alive. With no reader, the text set next could be
    // disposed of before it is read.
    auto page = d.container.listen(d.query(QueryTag::proxies), [](const std::string&) {});
    // Written in capitals although the member is p3, so the match has to ignore case.
    d.container.set(d.query(QueryTag::proxies), "P3");
    const auto text = d.container.read(d.query(QueryTag::proxies));
    auto list = d.container.listen(d.filterGroupsState(text),
                                   [&](const state::GroupsState& g) { shown.push_back(g); });
    auto now = d.container.read(d.filterGroupsState(text));
    // Only Auto contains p3. The group is kept with that one member, and Sel is dropped.
    ASSERT_EQ(now.value.size(), 1u);
    EXPECT_EQ(now.value[0].name, "Auto");
    EXPECT_EQ(now.value[0].all.size(), 1u);
    // The core's choice alone leaves the filtered groups as they are.
    world.runtime.groups.set({
        makeGroup("Sel", models::GroupType::Selector, {"Auto", "p1"}, "p1"),
        makeGroup("Auto", models::GroupType::URLTest, {"p2", "p3"}, "p3", "http://auto.test/"),
    });
    // Both groups changed their choice, Sel to p1 and Auto to p3, yet the filtered list compares
    // equal and the listener stays silent. The end of this block closes both subscriptions.
    EXPECT_TRUE(shown.empty());
  }
  // Leaving the page forgets the text: the next visit starts empty.
  EXPECT_FALSE(d.container.exists(d.query(QueryTag::proxies)));
  // Reading creates the container again, with the empty text it starts from.
  EXPECT_EQ(d.container.read(d.query(QueryTag::proxies)), "");
}

// The profile stores p2 for Auto while the core reports p3, and stores p1 for Sel while the core
// reports Auto. The stored and the shown name can thus be told apart in both kinds of group.
TEST_F(ProxyFamiliesTest, SelectionsAndUpdatesPerName) {
  models::Profile profile;
  profile.id = 1;
  profile.selectedMap = {{"Sel", "p1"}, {"Auto", "p2"}};
  world.profiles.put(profile);
  world.settings.currentProfileId.set(int64_t{1});
  world.runtime.groups.set({
      makeGroup("Sel", models::GroupType::Selector, {"Auto", "p1"}, "Auto"),
      makeGroup("Auto", models::GroupType::URLTest, {"p2", "p3"}, "p3", "http://auto.test/"),
  });
  using S = std::optional<std::string>;
  struct Case {
    std::string group;
    S stored, shown;
  };
  // A selector shows the stored choice, an automatic group the core's, an unknown group nothing.
  const std::vector<Case> cases = {
      {"Sel", "p1", "p1"}, {"Auto", "p2", "p3"}, {"Gone", std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(d.container.read(d.proxyName(c.group)), c.stored);
    EXPECT_EQ(d.container.read(d.selectedProxyName(c.group)), c.shown);
  }

  std::vector<bool> updating;
  // The subscription is kept in a variable because it has to stay open while the keys change.
  auto sub =
      d.container.listen(d.isUpdating("provider_sub"), [&](bool u) { updating.push_back(u); });
  auto& keys = world.runtime.updatingKeys;
  // The other key starts first and stops while provider_sub is still running. Both steps change
  // the shared set, but not the answer for provider_sub, so the listener hears just true and then
  // false.
  const auto other = keys.start("provider_other");
  const auto token = keys.start("provider_sub");
  keys.stop("provider_other", other);
  keys.stop("provider_sub", token);
  EXPECT_EQ(updating, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace velora::actions::testing
