/*
 * Runs Tray, AppTray and TrayManager against a fake native side and checks which calls reach it
 * and which actions come back. Tests push a TrayState through app.update, compare the recorded
 * show arguments as flattened strings, then imitate clicks with native calls. Item ids are counted
 * by hand from 1024, so a change to the menu order means recounting them here.
 */
#include "app/managers/tray.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "app/managers/window.h"

namespace velora::shell {
namespace {

namespace json = boost::json;
using models::Mode;

// The two flags give three outcomes for show: accepted, refused with false, or an error. fail wins
// over answer.
class FakeTrayNative : public TrayNative {
 public:
  orvane::Result<bool> show(const json::object& args) override {
    // Recorded before the failure check, so shows.size() counts attempts, not successes.
    shows.push_back(args);
    if (fail) return orvane::Fail(orvane::Errorf("native tray failed"));
    return answer;
  }
  orvane::Status hide() override {
    ++hides;
    return orvane::Ok();
  }
  orvane::Status openMenu() override {
    ++opens;
    return orvane::Ok();
  }
  std::vector<json::object> shows;
  int hides = 0, opens = 0;
  bool answer = true, fail = false;
};

// "type:label[:checked]" per menu item of a "show" call.
std::vector<std::string> Menu(const json::object& args) {
  std::vector<std::string> out;
  for (const auto& v : args.at("menu").as_array()) {
    const auto& m = v.as_object();
    std::string s = std::string(m.at("type").as_string());
    if (m.contains("label")) s += ":" + std::string(m.at("label").as_string());
    // An unchecked box gets no mark and reads like "checkbox:<global>"; a separator has no label
    // and stays plain "separator".
    if (m.contains("checked") && m.at("checked").as_bool()) s += ":x";
    out.push_back(s);
  }
  return out;
}

// Members are built in declaration order: tray needs native, and app needs tray and actions. The
// callbacks just write to calls or clipboard, which lets a test tell which one ran.
class TrayFixture : public ::testing::Test {
 protected:
  TrayActions MakeActions() {
    TrayActions a;
    a.showWindow = [this] { calls.push_back("show"); };
    a.toggleRunning = [this] { calls.push_back("toggle"); };
    a.changeMode = [this](Mode m) { calls.push_back("mode " + std::to_string(int(m))); };
    a.updateTun = [this] { calls.push_back("tun"); };
    a.updateSystemProxy = [this] { calls.push_back("sysproxy"); };
    a.updateAutoLaunch = [this] { calls.push_back("autolaunch"); };
    a.copyToClipboard = [this](const std::string& t) { clipboard = t; };
    a.handleExit = [this] { calls.push_back("exit"); };
    return a;
  }
  void Select(int64_t id) { tray.onNativeCall("onMenuItemSelected", json::object{{"id", id}}); }

  FakeTrayNative native;
  Tray tray{native, "Velora", [](std::string_view a) { return "/opt/velora/" + std::string(a); }};
  std::vector<std::string> calls;
  std::string clipboard;
  TrayActions actions = MakeActions();
  // Wraps the key in angle brackets, so a label that skipped translation would stand out.
  AppTray app{tray, actions, [](std::string_view k) { return "<" + std::string(k) + ">"; }};
};

using V = std::vector<std::string>;

TEST_F(TrayFixture, MenuAndIconFollowTheProxyState) {
  TrayState off;
  ASSERT_TRUE(app.update(off));
  ASSERT_EQ(native.shows.size(), 1u);
  const auto& a = native.shows[0];
  EXPECT_EQ(a.at("id").as_string(), "Velora");
  EXPECT_EQ(a.at("title").as_string(), "");
  EXPECT_EQ(a.at("toolTip").as_string(), "Velora");
  EXPECT_EQ(a.at("icon").at("path").as_string(),
            "/opt/velora/assets/images/tray/windows/status_1.ico");
  EXPECT_EQ(a.at("icon").at("size").as_int64(), 18);
  EXPECT_EQ(Menu(a), (V{"action:<show>", "checkbox:<start>", "separator", "checkbox:<rule>:x",
                        "checkbox:<global>", "checkbox:<direct>", "separator",
                        "checkbox:<autoLaunch>", "action:<copyEnvVar>", "separator",
                        "action:<exit>"}));
  EXPECT_EQ(a.at("menu").as_array()[0].at("id").as_int64(), 1024);

  TrayState on = off;
  on.isStart = true;
  ASSERT_TRUE(app.update(on));
  EXPECT_EQ(native.shows.back().at("icon").at("path").as_string(),
            "/opt/velora/assets/images/tray/windows/status_2.ico");
  // Starting adds tun, systemProxy and one more separator. systemProxy is checked because
  // TrayState defaults it to true.
  EXPECT_EQ(Menu(native.shows.back()),
            (V{"action:<show>", "checkbox:<stop>", "separator", "checkbox:<rule>:x",
               "checkbox:<global>", "checkbox:<direct>", "separator", "checkbox:<tun>",
               "checkbox:<systemProxy>:x", "separator", "checkbox:<autoLaunch>",
               "action:<copyEnvVar>", "separator", "action:<exit>"}));
  on.tunEnable = true;
  ASSERT_TRUE(app.update(on));
  EXPECT_EQ(native.shows.back().at("icon").at("path").as_string(),
            "/opt/velora/assets/images/tray/windows/status_3.ico");
}

TEST_F(TrayFixture, EqualUpdatesShowOnceAndActionsStillFindTheirItems) {
  TrayState s;
  ASSERT_TRUE(app.update(s));
  ASSERT_TRUE(app.update(s));
  EXPECT_EQ(native.shows.size(), 1u);
  s.autoLaunch = true;  // a checkmark only
  ASSERT_TRUE(app.update(s));
  EXPECT_EQ(native.shows.size(), 2u);

  // Counting from 1024: show, start, separator, rule, global, hence 1028. The click is merely
  // recorded here; the check mark moves once s.mode goes through update.
  Select(1024 + 4);  // "global"
  EXPECT_EQ(calls, (V{"mode 1"}));
  s.mode = Mode::global;
  ASSERT_TRUE(app.update(s));
  EXPECT_EQ(Menu(native.shows.back())[3], "checkbox:<rule>");
  EXPECT_EQ(Menu(native.shows.back())[4], "checkbox:<global>:x");

  Select(1024 + 8);  // copy (off: no TUN or system proxy items)
  EXPECT_EQ(clipboard, "export all_proxy=http://127.0.0.1:7890");
  calls.clear();
  // The separator and the unknown id 99 are stopped after the lookup, the string id by its type
  // check, and the array and null because they are not objects.
  for (auto bad : {json::value(json::object{{"id", 1024 + 2}}),  // a separator
                   json::value(json::object{{"id", 99}}), json::value(json::object{{"id", "1024"}}),
                   json::value(json::array{1024}), json::value(nullptr)}) {
    tray.onNativeCall("onMenuItemSelected", bad);
  }
  // The id is a valid one, so the method name alone keeps the action from running.
  tray.onNativeCall("somethingElse", json::object{{"id", 1024}});
  EXPECT_TRUE(calls.empty());
}

TEST_F(TrayFixture, ARefusedShowIsRetriedByTheNextUpdate) {
  native.answer = false;
  TrayState s;
  // A refusal is not an error, so update succeeds while shown() stays false.
  ASSERT_TRUE(app.update(s));
  EXPECT_FALSE(tray.shown());
  native.answer = true;
  ASSERT_TRUE(app.update(s));
  EXPECT_EQ(native.shows.size(), 2u);
  EXPECT_TRUE(tray.shown());
  native.fail = true;
  s.isStart = true;
  EXPECT_FALSE(app.update(s));
  native.fail = false;
  // Goes back to the state accepted by the second show. Had the failure kept that signature, this
  // update would count as unchanged and the total would stay at 3.
  s.isStart = false;
  ASSERT_TRUE(app.update(s));
  EXPECT_EQ(native.shows.size(), 4u) << "a failed show forgets the signature";
}

TEST_F(TrayFixture, ShutdownHidesForGood) {
  TrayState s;
  ASSERT_TRUE(app.update(s));
  ASSERT_TRUE(tray.openMenu());
  EXPECT_EQ(native.opens, 1);
  ASSERT_TRUE(app.shutdown());
  EXPECT_EQ(native.hides, 1);
  ASSERT_TRUE(tray.openMenu());
  EXPECT_EQ(native.opens, 1) << "no menu while the icon is hidden";
  // The state differs from the one shown before, yet the shutdown flag still has to block a second
  // show.
  s.isStart = true;
  ASSERT_TRUE(app.update(s));
  EXPECT_EQ(native.shows.size(), 1u);
}

TEST_F(TrayFixture, TheManagerAnswersClicksAndRebuildsOnChanges) {
  common::ManualClock clock;
  common::Throttler throttler(clock);
  int pauses = 0;
  Render render(throttler, {[&] { ++pauses; }, [] {}});
  int updates = 0;
  // Sends a default TrayState whatever the manager received, so updates measures how often a
  // rebuild was requested, not what was drawn.
  TrayManager mgr(tray, render, [&] { calls.push_back("window"); }, [&] {
    ++updates;
    return app.update(TrayState{});
  });
  tray.onNativeCall("onIconActivated", nullptr);
  EXPECT_EQ(calls, (V{"window"}));
  tray.onNativeCall("onMenuRequested", nullptr);
  EXPECT_EQ(native.opens, 0) << "the menu opens only while the icon is shown";

  TrayState s;
  mgr.onTrayState(s);
  mgr.onTrayState(s);
  EXPECT_EQ(updates, 1);
  tray.onNativeCall("onMenuRequested", nullptr);
  EXPECT_EQ(native.opens, 1);

  mgr.onLocale("en");
  EXPECT_EQ(updates, 1) << "the first language loaded does not rebuild";
  mgr.onLocale("en");
  mgr.onLocale("zh_CN");
  EXPECT_EQ(updates, 2);

  Select(1024);  // "show": runs the action, then draws for 5 s
  // The clock is advanced by hand, so the pause five seconds later is seen without waiting.
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(pauses, 1);
}

}  // namespace
}  // namespace velora::shell
