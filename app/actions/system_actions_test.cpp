/*
 * Runs the actions against a fake core, a temporary home directory and a clock that moves only
 * when a test advances it, so minutes of marker ageing pass at once. Most checks read either the
 * runtime and settings state or the number of calls the core received by name. The profile list is
 * tested apart from that world, over a real database file, where a change shows first and its
 * write follows on the event loop. Draining the loop is therefore the step that separates what
 * shows at once from what has been stored.
 */
#include "app/actions/system_actions.h"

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

class MoreActionsTest : public ::testing::Test {
 protected:
  MoreActionsTest() : world(core, home.path()) {
    // Tests begin as if the start-up had finished; the case of starting before that sets this back
    // to false.
    world.runtime.init.set(true);
    models::Group g;
    g.name = "G";
    core.groups = {g};
    // A std::ofstream creates no directories, so a test that writes a profile file itself needs
    // this one to exist.
    std::filesystem::create_directories(home.path() + "/profiles");
  }
  Actions& actions() { return *world.actions; }
  FakeCore core;
  app::testing::TempDir home;
  // Declared after core and home because it is built from both, and members are initialised in the
  // order of their declaration.
  ActionsWorld world;
};

TEST_F(MoreActionsTest, TunAuthorizedJustNowHandsOffToACoreRestartThatSendsTunOn) {
  world.settings.patchBrannocConfig.update([](auto p) {
    p.tun.enable = true;
    return p;
  });
  // Success means the permission was granted just now, which calls for a core restart; with the
  // error code of the next test the restart count stays at 0.
  world.authorizeCode = providers::AuthorizeCode::success;
  core.initialized = true;
  EXPECT_TRUE(runSync(actions().setup().applyProfile()));
  EXPECT_EQ(core.count("restart"), 1);
  EXPECT_EQ(core.count("setupConfig"), 1);  // only the restart's own application
  EXPECT_EQ(world.runtime.authorizedTunEnable.get(), providers::TunAuthorizationState::authorized);
  // Asked once per run: the next application goes straight on.
  EXPECT_TRUE(runSync(actions().setup().applyProfile()));
  EXPECT_EQ(core.count("restart"), 1);
}

TEST_F(MoreActionsTest, AFailedHelperInstallKeepsTunOffInWhatIsSentButStored) {
  world.settings.patchBrannocConfig.update([](auto p) {
    p.tun.enable = true;
    return p;
  });
  world.authorizeCode = providers::AuthorizeCode::error;
  // The request reports true although the install failed: the failure is recorded as unauthorized
  // and does not stop the caller.
  EXPECT_TRUE(runSync(actions().setup().requestAdmin(true)));
  EXPECT_EQ(world.runtime.authorizedTunEnable.get(),
            providers::TunAuthorizationState::unauthorized);
  runSync(actions().setup().updateConfig());
  EXPECT_EQ(core.count("updateConfig"), 1);
  EXPECT_EQ(core.count("restart"), 0);
  // The stored switch is the user's wish and stays on; only the runtime state says that TUN may
  // not be used.
  EXPECT_TRUE(world.settings.patchBrannocConfig.get().tun.enable);
  EXPECT_EQ(world.runtime.checkIpNum.get(), 1);
}

TEST_F(MoreActionsTest, InstallingTheAccountProfileTwiceReusesItsProfile) {
  const std::string text = "mixed-port: 7890\nproxies: []\n";
  runSync(actions().profiles().installAuthorizedProfile(text));
  drain();
  ASSERT_EQ(world.profiles.list().size(), 1u);
  const auto id = world.profiles.list().front().id;
  EXPECT_EQ(world.settings.currentProfileId.get(), std::optional<int64_t>(id));
  EXPECT_EQ(world.profiles.list().front().label, "Pondel");
  EXPECT_TRUE(world.profiles.list().front().lastUpdateDate);
  // The added YAML comment leaves the meaning alone but changes the bytes, so the file comparison
  // below can tell the second text from the first.
  runSync(actions().profiles().installAuthorizedProfile(text + "# again\n"));
  drain();
  ASSERT_EQ(world.profiles.list().size(), 1u);
  EXPECT_EQ(world.profiles.list().front().id, id);
  // Each install applies the profile, so two installs of one profile make two setups.
  EXPECT_EQ(core.count("setupConfig"), 2);
  std::ifstream in(world.actions->context().paths.getProfilePath(std::to_string(id)));
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, text + "# again\n");

  // A stored "Pondel" with an address is never reused: the new one gets a numbered label.
  auto p = world.profiles.list().front();
  // The address is the only thing changed, so it alone decides that this profile is not reused.
  p.url = "https://sub.velora.invalid/x";
  world.profiles.put(p);
  runSync(actions().profiles().installAuthorizedProfile(text));
  drain();
  ASSERT_EQ(world.profiles.list().size(), 2u);
  // The new profile is at the front because new ones go first; its label gets a number since the
  // older one still holds the plain label.
  EXPECT_EQ(world.profiles.list().front().label, "Pondel(1)");
}

TEST_F(MoreActionsTest, AMissingCurrentProfileFallsBackToTheFirstStored) {
  models::Profile p;
  p.id = 5;
  p.label = "Five";
  world.profiles.put(p);
  // No profile 99 is stored, only 5. The fallback must also rewrite this setting, not just apply
  // the other profile.
  world.settings.currentProfileId.set(99);
  app::testing::LogCapture logs;
  EXPECT_TRUE(runSync(actions().setup().applyProfile()));
  EXPECT_EQ(world.settings.currentProfileId.get(), std::optional<int64_t>(5));
  EXPECT_TRUE(logs.contains("profile 99 is missing, falling back to 5"));
}

TEST_F(MoreActionsTest, InitStatusDecidesOnceAndFullSetupStartsAfresh) {
  // With autoRun on, the first initStatus starts running, which shows as a set run time; the
  // second finds the decision made and only logs.
  world.settings.appSetting.update([](auto a) {
    a.autoRun = true;
    return a;
  });
  runSync(actions().setup().initStatus());
  EXPECT_TRUE(world.runtime.runTime.get());
  EXPECT_FALSE(world.global.needsInitStatus);
  app::testing::LogCapture logs;
  runSync(actions().setup().initStatus());
  EXPECT_TRUE(logs.contains("init status cancel"));

  // One delay and one log entry are put in first, so that the emptiness after the full setup
  // proves they were cleared.
  world.runtime.setDelay("u", "p", 5);
  world.runtime.logs.set(world.runtime.logs.get().append(models::Log::app("x")));
  EXPECT_TRUE(runSync(actions().setup().fullSetup()));
  EXPECT_TRUE(world.runtime.delayDataSource.get().empty());
  EXPECT_EQ(world.runtime.logs.get().size(), 0u);
  EXPECT_EQ(world.runtime.logs.get().maxLength(), 5000u);
}

TEST_F(MoreActionsTest, SwitchesCloseAndExit) {
  // The switches touch settings only, so this action needs no hooks.
  SystemAction system(actions(), {});
  const auto before = world.settings.patchBrannocConfig.get();
  system.updateTun();
  EXPECT_TRUE(world.settings.patchBrannocConfig.get().tun.enable);
  system.updateTun();
  // Comparing the whole config, not just the flag, shows that flipping twice disturbs no other
  // field.
  EXPECT_EQ(world.settings.patchBrannocConfig.get(), before);
  system.updateAutoLaunch();
  EXPECT_TRUE(world.settings.appSetting.get().autoLaunch);
  system.updateSystemProxy();
  // The system proxy is on by default, so a single flip turns it off.
  EXPECT_FALSE(world.settings.networkSetting.get().systemProxy);

  // Saves are counted from the present total, so only those made by closing matter below.
  int hidden = 0, exits = 0, saves = world.saves;
  ShellHooks hooks;
  hooks.hideWindow = [&] { ++hidden; };
  hooks.captureGeometry = [](const models::WindowProps&) {
    return std::optional<models::WindowProps>(models::WindowProps{640, 480, 1.0, 2.0});
  };
  hooks.exitApplication = [&] {
    ++exits;
    return Future<void>::value();
  };
  SystemAction withWindow(actions(), hooks);
  runSync(withWindow.handleClose());  // minimise on exit is on by default
  EXPECT_EQ(hidden, 1);
  // The clock has not moved, so this save was written at once and did not go through the
  // debouncer.
  EXPECT_EQ(world.saves, saves + 1);
  EXPECT_EQ(world.settings.windowSetting.get().width, 640);
  world.settings.appSetting.update([](auto a) {
    a.minimizeOnExit = false;
    return a;
  });
  runSync(withWindow.handleClose(false));  // the close shortcut never exits
  EXPECT_EQ(hidden, 2);
  // Neither future is awaited before both calls are made, so the close finds the exit under way.
  // With minimising off it takes the exit path too, and both futures must finish while each step
  // runs once.
  auto first = withWindow.handleExit(true);
  auto second = withWindow.handleClose();
  runSync(first);
  runSync(second);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(core.count("close"), 1);
}

TEST_F(MoreActionsTest, TenChangesWithinTheQuietPeriodAreSavedOnceWithTheLastValues) {
  for (int i = 0; i < 10; ++i) {
    world.settings.patchBrannocConfig.update([i](const models::PatchBrannocConfig& p) {
      auto next = p;
      next.mixedPort = 8000 + i;
      return next;
    });
    actions().store().savePreferencesDebounce();
    // Each call restarts the quiet period. The calls fall at 0, 50 and so on to 450 ms, and the
    // loop ends at 500 ms.
    world.clock.advance(50ms);
  }
  // The last call was already 50 ms ago, so this reaches 599 ms after it, one short of the 600 ms
  // quiet period; the save comes at 1050 ms in all.
  world.clock.advance(599ms - 50ms);
  EXPECT_EQ(world.saves, 0);
  world.clock.advance(1ms);
  ASSERT_EQ(world.saves, 1);
  ASSERT_TRUE(world.lastSaved);
  // The last round has i = 9, giving 8000 + 9.
  EXPECT_EQ(world.lastSaved->patchBrannocConfig.mixedPort, 8009);
  EXPECT_EQ(*world.lastSaved, world.settings.config().get());
  // A long further wait shows that the nine replaced calls left no save behind.
  world.clock.advance(10s);
  EXPECT_EQ(world.saves, 1);
}

// The actions as the program makes them sweep stale markers and follow geo-data events, with
// nothing else made beside them.
TEST_F(MoreActionsTest, TheActionsThemselvesSweepStaleMarkersAndFollowGeoEvents) {
  world.runtime.coreStatus.set(providers::CoreStatus::connected);
  auto& keys = world.runtime.updatingKeys;
  keys.start("provider_never_ends");
  // Six ticks of 30 s must fire within this one step, each armed by the sweep before it, to bring
  // the age to 180 s.
  world.clock.advance(180s);
  EXPECT_TRUE(keys.state().get().empty()) << "the marker outlived three minutes";
  actions().geoResource().handleCoreUpdate("GeoSite", true, false, std::nullopt);
  EXPECT_EQ(keys.state().get(), (std::set<std::string>{"geo_resource_GEOSITE"}));
  // The start came as "GeoSite" and the end as "geosite"; both lead to the same marker because the
  // type is lowercased before the lookup.
  actions().geoResource().handleCoreUpdate("geosite", false, false, std::nullopt);
  EXPECT_TRUE(keys.state().get().empty());
}

TEST_F(MoreActionsTest, StaleUpdateMarkersGoWithinThreeMinutesAndGeoEventsMarkUpdates) {
  UpdatingAction sweep(actions());
  GeoResourceAction geo(actions());
  world.runtime.coreStatus.set(providers::CoreStatus::connected);
  auto& keys = world.runtime.updatingKeys;
  app::testing::LogCapture logs;
  keys.start("provider_never_ends");
  // Five ticks bring the age to 150 s, still under the limit of 180 s; the sixth reaches it
  // exactly, which already counts as stale.
  world.clock.advance(150s);
  EXPECT_EQ(keys.state().get().size(), 1u);
  world.clock.advance(30s);
  EXPECT_TRUE(keys.state().get().empty());
  EXPECT_TRUE(logs.contains("discard stale updating state: provider_never_ends"));

  geo.handleCoreUpdate("GeoIP", true, false, std::nullopt);
  // Had the repeat taken a second token, the single end event below might not clear the marker.
  geo.handleCoreUpdate("geoip", true, false, std::nullopt);
  EXPECT_EQ(keys.state().get(), (std::set<std::string>{"geo_resource_GEOIP"}));
  geo.handleCoreUpdate("GEOIP", false, false, std::nullopt);
  EXPECT_TRUE(keys.state().get().empty());
  // An unknown type throws before any marker is touched.
  EXPECT_THROW(geo.handleCoreUpdate("maps", true, false, std::nullopt), std::invalid_argument);
  geo.handleCoreUpdate("ASN", true, false, std::nullopt);
  // The update is left without an end event, so its marker has to go through the loss of the
  // connection alone.
  world.runtime.coreStatus.set(providers::CoreStatus::disconnected);
  EXPECT_TRUE(keys.state().get().empty());
}

TEST_F(MoreActionsTest, TheLocalAddressIsForgottenThenReadAfter300Ms) {
  // An old address is set first, so that forgetting it can be seen.
  world.runtime.localIp.set(std::string("10.0.0.1"));
  ShellHooks hooks;
  hooks.localIpAddress = [] {
    return Future<std::optional<std::string>>::value(std::string("192.168.1.2"));
  };
  SystemAction system(actions(), hooks);
  // The future is not awaited yet: the address is cleared before the coroutine first suspends, so
  // it is empty as soon as the call returns.
  auto f = system.updateLocalIp();
  EXPECT_FALSE(world.runtime.localIp.get());
  world.clock.advance(299ms);
  // Work that is already due gets its chance to run here, so an address still empty means the wait
  // is not over at 299 ms.
  drain();
  EXPECT_FALSE(world.runtime.localIp.get());
  world.clock.advance(1ms);
  runSync(f);
  EXPECT_EQ(world.runtime.localIp.get(), std::optional<std::string>("192.168.1.2"));
}

}  // namespace
}  // namespace velora::actions::testing

namespace velora::actions::testing {
namespace {

TEST(ProfilesTest, ChangesShowAtOnceAndReachTheDatabaseAfter) {
  app::testing::TempDir dir;
  database::Database db(dir.path() + "/profiles.db");
  Profiles profiles(&db);
  models::Profile a;
  a.id = 1;
  a.label = "Work";
  // The copy shares the label "Work", which forces the second put to make it unique.
  models::Profile b = a;
  b.id = 2;
  profiles.put(a);
  profiles.put(b);  // a new profile goes first; its label is made unique
  ASSERT_EQ(profiles.list().size(), 2u);
  EXPECT_EQ(profiles.list()[0].id, 2);
  EXPECT_EQ(profiles.list()[0].label, "Work(1)");
  auto stored = db.profilesDao().query();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());  // the writes follow on the event loop
  app::testing::drain();
  stored = db.profilesDao().query();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u);
  a.label = "Home";
  profiles.put(a);  // a known profile keeps its place
  // Id 2 is at the front, so the renamed profile with id 1 is found at index 1.
  EXPECT_EQ(profiles.list()[1].label, "Home");
}

// Reduces a list to its ids, so that the tests compare order alone.
std::vector<int64_t> idsOf(const std::vector<models::Profile>& list) {
  std::vector<int64_t> ids;
  for (const auto& p : list) ids.push_back(p.id);
  return ids;
}

// The list follows the database's watched query: what the database holds shows, in its order,
// and the order a change shows at once is the one the database keeps.
TEST(ProfilesTest, TheListIsTheDatabasesWatchedQuery) {
  app::testing::TempDir dir;
  database::Database db(dir.path() + "/profiles.db");
  models::Profile one;
  one.id = 1;
  one.label = "One";
  models::Profile two = one;
  two.id = 2;
  two.label = "Two";
  // Stored before the list is made, so these two can only come from the database.
  ASSERT_TRUE(db.profilesDao().setAll({one, two}));
  Profiles profiles(&db);
  EXPECT_EQ(idsOf(profiles.list()), (std::vector<int64_t>{1, 2}));

  // A write that does not pass through the list (a restore, the start-up's reorder) shows.
  ASSERT_TRUE(db.profilesDao().setAll({two, one}));
  EXPECT_EQ(idsOf(profiles.list()), (std::vector<int64_t>{2, 1}));

  // New profiles go first and stay first once the database has them; the lists the database
  // gives while the two writes run do not move them.
  models::Profile three = one;
  three.id = 3;
  three.label = "Three";
  models::Profile four = three;
  four.id = 4;
  four.label = "Four";
  profiles.put(three);
  profiles.put(four);
  EXPECT_EQ(idsOf(profiles.list()), (std::vector<int64_t>{4, 3, 2, 1}));
  std::vector<std::vector<int64_t>> seen;
  // Watching begins after both puts and before the loop runs, so it records the lists that arrive
  // during the writes; checking only the end state would miss a brief change of order.
  profiles.state().watch([&](const std::vector<models::Profile>& l) { seen.push_back(idsOf(l)); });
  app::testing::drain();
  EXPECT_EQ(idsOf(profiles.list()), (std::vector<int64_t>{4, 3, 2, 1}));
  auto stored = db.profilesDao().query();
  ASSERT_TRUE(stored);
  EXPECT_EQ(idsOf(*stored), (std::vector<int64_t>{4, 3, 2, 1}));
  for (const auto& ids : seen) EXPECT_EQ(ids.front(), 4);
}

// A write that fails is undone and logged with the stack it failed on.
TEST(ProfilesTest, AFailedWriteIsUndoneAndLoggedWithItsStack) {
  app::testing::TempDir dir;
  database::Database db(dir.path() + "/profiles.db");
  Profiles profiles(&db);
  app::testing::LogCapture logs;
  db.setStatementHook([](std::string_view sql) -> orvane::Status {
    // Only inserts that mention profiles fail; other statements pass, so the query behind the list
    // keeps working.
    if (sql.find("profiles") != std::string_view::npos && sql.find("INSERT") != sql.npos) {
      return orvane::Fail("disk full");
    }
    return {};
  });
  models::Profile one;
  one.id = 1;
  one.label = "One";
  profiles.put(one);
  // Before the loop runs, the write has not been tried and the profile still shows; draining makes
  // it fail and takes the profile out again.
  EXPECT_EQ(profiles.list().size(), 1u);
  app::testing::drain();
  EXPECT_TRUE(profiles.list().empty());
  const std::string head = "Optimistic database write failed: ";
  std::string line;
  for (const auto& l : logs.lines()) {
    if (l.find(head) != std::string::npos) line = l;
  }
  SCOPED_TRACE(line);
  // The search starts at the error text, so a comma earlier in the line is not taken for the one
  // before the stack. If the text is absent, the result is npos and the assertion below stops the
  // test.
  const auto stackAt = line.find(", ", line.find("disk full"));
  ASSERT_NE(stackAt, std::string::npos);
  const std::string stack = line.substr(stackAt + 2);
  // Finding at position 0 makes this a starts-with check: the stack opens with frame 0, and the
  // next check wants at least one more frame.
  EXPECT_EQ(stack.rfind(" 0# ", 0), 0u);
  EXPECT_NE(stack.find("\n 1# "), std::string::npos);
}

}  // namespace
}  // namespace velora::actions::testing

namespace velora::actions::testing {
namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class SetupEdgesTest : public MoreActionsTest {};

TEST_F(SetupEdgesTest, ApplicationsQueueAndAnUnbuildableProfileLoadsAnEmptyConfiguration) {
  models::Profile p;
  p.id = 3;
  p.label = "Three";
  world.profiles.put(p);
  world.settings.currentProfileId.set(3);
  std::ofstream(world.actions->context().paths.getProfilePath("3")) << "proxies: []\n";
  // The core now keeps each setup open until the test completes it, which makes the queueing
  // visible.
  core.holdSetup = true;
  auto first = actions().setup().applyProfile();
  auto second = actions().setup().applyProfile();
  ASSERT_TRUE(waitUntil([&] { return core.heldSetups.size() == 1; }));
  // Gives the second application every chance to reach the core, so a count still at 1 shows that
  // it is waiting.
  drain();
  EXPECT_EQ(core.count("setupConfig"), 1);  // the second waits for the first
  core.heldSetups.front().complete();
  ASSERT_TRUE(waitUntil([&] { return core.heldSetups.size() == 2; }));
  core.heldSetups.back().complete();
  EXPECT_TRUE(runSync(first));
  EXPECT_TRUE(runSync(second));
  core.holdSetup = false;

  // The profile's configuration can no longer be fetched, so building fails: the application
  // returns false and config.yaml ends up empty.
  core.failGetConfig = true;
  world.notices.clear();
  EXPECT_FALSE(runSync(actions().setup().applyProfile()));
  EXPECT_EQ(world.notices.size(), 1u);  // the build's failure
  std::ifstream in(home.path() + "/config.yaml");
  std::string written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(written.empty());
  // Two setups came from the queued applications and the third from this failed build.
  EXPECT_EQ(core.count("setupConfig"), 3);  // the empty configuration still reaches the core
}

TEST_F(SetupEdgesTest, GroupsResolveBeforeTestingAndModesMoveTheCurrentGroup) {
  models::Group a;
  a.name = "A";
  a.type = models::GroupType::Selector;
  a.now = "p";
  models::Group b = a;
  b.name = "B";
  world.runtime.groups.set({a, b});
  core.holdDelays = false;
  // Both names are groups, not proxies, and each has to be looked up in the runtime groups to
  // reach its selected p.
  runSync(actions().proxies().delayTest(
      {models::Proxy{"A", "Selector", {}}, models::Proxy{"B", "Selector", {}}}, "http://t.test/"));
  EXPECT_EQ(core.maxDelaysInFlight, 1u);  // both groups select p: one test
  EXPECT_TRUE(world.runtime.delayDataSource.get().at("http://t.test/").count("p"));

  models::Profile p;
  p.id = 4;
  world.profiles.put(p);
  world.settings.currentProfileId.set(4);
  actions().setup().changeMode(models::Mode::global);
  EXPECT_EQ(world.profiles.list().front().currentGroupName, std::optional<std::string>("GLOBAL"));
  const auto before = world.profiles.list();
  // Choosing the mode already in force must leave the profiles equal to the copy taken before.
  actions().setup().changeMode(models::Mode::global);
  EXPECT_EQ(world.profiles.list(), before);

  // Starting before the start-up has finished starts with the profile applied together.
  world.runtime.init.set(false);
  actions().common().toggleRunning();
  // toggleRunning is not awaited here, so the test waits for the setup call itself to arrive.
  ASSERT_TRUE(waitUntil([&] { return core.count("setupConfig") == 1; }));
  EXPECT_FALSE(world.global.needsInitStatus);
}

}  // namespace
}  // namespace velora::actions::testing
