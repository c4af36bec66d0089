/*
 * Tests the late-set fields of the global state, the two followers and the permission check. Real
 * state containers are driven by hand-made sources: a layout with simple arithmetic, a queue of
 * frame callbacks that runs on demand, and a clock that moves only when told. Results are read
 * back from the containers the code under test writes to.
 */
#include "app/actions/global_sources.h"

#include <gtest/gtest.h>

#include "app/actions/actions_testing.h"

namespace velora::actions::testing {
namespace {

// Makes text width the font size times the number of characters, so expected sizes can be worked
// out by hand: "ab" at size 10 is 20 wide and 10 high, at any width limit.
providers::TextLayout lineLayout() {
  return
      [](const std::string& text, const providers::TextStyle& style, std::optional<int>, double) {
        return providers::TextLayoutResult{
            {style.fontSize * static_cast<double>(text.size()), style.fontSize}, false};
      };
}

TEST(GlobalStateTest, FieldsReadBeforeTheyAreSetFail) {
  GlobalState global;
  // Each field is paired with the name its message must carry; for packageUa that is
  // "packageInfo", not the member's name.
  const std::vector<std::pair<const char*, std::function<void()>>> reads = {
      {"packageInfo", [&] { global.packageUa.get(); }},
      {"measure", [&] { global.measure.get(); }},
      {"theme", [&] { global.theme.get(); }},
      {"container", [&] { global.container.get(); }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    try {
      read();
      ADD_FAILURE() << "read before set did not fail";
    } catch (const UninitializedFieldError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("Field '") + name + "' has not been initialized.");
    }
  }
  // One successful read shows that the throw depends on the missing value, not on the field.
  providers::Container container;
  global.container = &container;
  EXPECT_EQ(global.container.get(), &container);
}

TEST(GlobalStateTest, ThemeAndMeasurerFollowTheTextScaleInEffect) {
  struct Case {
    const char* name;
    bool enable;
    double scale;
    double platform;
    double factor;
  };
  // Each row gives the switch, the user's scale, the platform's scale and the expected factor. The
  // unused source differs from the expected result, so reading the wrong one fails: row one would
  // give 0.9 instead of 1.2.
  const std::vector<Case> cases = {
      {"the user's factor", true, 1.2, 0.9, 1.2},
      {"the user's factor is limited", true, 2.0, 1.0, 1.4},
      {"the platform's when the user's is off", false, 2.0, 1.1, 1.1},
      {"the platform's is limited too", false, 1.0, 0.5, 0.8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::ThemeProps props;
    props.textScale.enable = c.enable;
    props.textScale.scale = c.scale;
    providers::State<models::ThemeProps> theme(props);
    GlobalState global;
    ThemeFollower follower(
        global, theme, [&] { return c.platform; }, lineLayout());
    EXPECT_DOUBLE_EQ(global.theme.get().textScaleFactor, c.factor);
    EXPECT_DOUBLE_EQ(global.measure.get()->textScaleFactor(), c.factor);
    // The measurer must apply the factor to the size as well as report it: at 1.2 the width of
    // "ab" becomes 24.
    EXPECT_DOUBLE_EQ(global.measure.get()->computeTextSize({"ab", {10}, 1}).width, 20 * c.factor);
  }

  // A change of the setting makes a new theme and a new measurer; the platform is asked once.
  int asked = 0;
  providers::State<models::ThemeProps> theme;
  GlobalState global;
  ThemeFollower follower(
      global, theme,
      [&] {
        ++asked;
        return 1.1;
      },
      lineLayout());
  // Holding the first measurer keeps it alive, so the pointer comparison below cannot be fooled by
  // a reused address.
  auto first = global.measure.get();
  theme.update([](auto t) {
    t.textScale = {true, 1.3};
    return t;
  });
  EXPECT_DOUBLE_EQ(global.theme.get().textScaleFactor, 1.3);
  EXPECT_NE(global.measure.get(), first);
  EXPECT_DOUBLE_EQ(first->textScaleFactor(), 1.1);  // a reader's old measurer keeps its scale
  // Switching the user's scale off needs the platform's factor again. It was already fetched at
  // construction, so the counter must stay at 1.
  theme.update([](auto t) {
    t.textScale.enable = false;
    return t;
  });
  EXPECT_DOUBLE_EQ(global.theme.get().textScaleFactor, 1.1);
  EXPECT_EQ(asked, 1);
}

TEST(GlobalStateTest, TheLoadedLocaleFollowsTheSettingAfterTheNextFrame) {
  FakeCore core;
  app::testing::TempDir home;
  ActionsWorld world(core, home.path());
  std::vector<std::function<void()>> frames;
  auto drawFrame = [&] {
    // Takes the whole queue before running it, so a callback that asks for another frame waits for
    // the next draw and does not change the list being looped over.
    auto due = std::exchange(frames, {});
    for (auto& f : due) f();
  };
  std::vector<std::optional<std::string>> loaded;
  world.runtime.loadedLocale.watch([&](const auto& l) { loaded.push_back(l); });
  // Counted before the follower exists, to be compared after its destruction.
  const size_t watchers = world.settings.appSetting.watchers();
  {
    LocaleFollower follower(world.settings.appSetting, world.runtime, "de_DE",
                            [&](std::function<void()> f) { frames.push_back(std::move(f)); });
    EXPECT_EQ(world.runtime.loadedLocale.get(), std::nullopt);  // nothing drawn yet
    drawFrame();
    EXPECT_EQ(world.runtime.loadedLocale.get(), std::optional<std::string>("de_DE"));

    // Two choices before a frame: only the last one is loaded.
    for (const char* l : {"ru", "zh_CN"}) {
      world.settings.appSetting.update([l](auto a) {
        a.locale = l;
        return a;
      });
    }
    // Another setting of the same record changes nothing.
    world.settings.appSetting.update([](auto a) {
      a.autoLaunch = !a.autoLaunch;
      return a;
    });
    drawFrame();
    // "ru" never appears, and the autoLaunch change adds no second "zh_CN".
    EXPECT_EQ(loaded, (std::vector<std::optional<std::string>>{"de_DE", "zh_CN"}));

    // Back to the system's language when the choice is cleared.
    world.settings.appSetting.update([](auto a) {
      a.locale.reset();
      return a;
    });
    drawFrame();
    EXPECT_EQ(world.runtime.loadedLocale.get(), std::optional<std::string>("de_DE"));
    // Leaves a choice waiting for a frame while the follower goes out of scope, so the draw below
    // would publish "en" if a late callback still had effect.
    world.settings.appSetting.update([](auto a) {
      a.locale = "en";
      return a;
    });
  }
  drawFrame();  // the follower is gone: a frame after it changes nothing
  EXPECT_EQ(world.runtime.loadedLocale.get(), std::optional<std::string>("de_DE"));
  // Equal counts prove that the destructor removed its watch from the setting.
  EXPECT_EQ(world.settings.appSetting.watchers(), watchers);
}

TEST(GlobalStateTest, ThePermissionCheckStoresTheAnswerAndAlwaysEndsItsLoadingFlag) {
  struct Case {
    const char* name;
    std::function<bool()> answer;
    bool disabled;
  };
  const std::vector<Case> cases = {
      {"this platform's answer", nullptr, false},
      {"an exemption", [] { return true; }, true},
      {"a failing question", []() -> bool { throw std::runtime_error("no service"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::ManualClock clock;
    providers::RuntimeContainers runtime(providers::AppState{}, clock);
    auto& loading = runtime.loading(providers::LoadingTag::batteryOptimization);
    // Raises the flag first; otherwise the check that it is down would pass without any work done.
    loading.start();
    if (c.answer)
      checkPermissions(runtime, c.answer);
    else
      checkPermissions(runtime);
    EXPECT_EQ(runtime.batteryOptimizationDisable.get(), c.disabled);
    // The clock is never advanced, so the flag cannot have dropped through a timer.
    EXPECT_FALSE(loading.state().get());  // at once, not a second later
  }
}

}  // namespace
}  // namespace velora::actions::testing
