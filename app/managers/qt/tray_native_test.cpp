#include "app/managers/qt/tray_native.h"

#include <gtest/gtest.h>

#include <QApplication>

namespace velora::shell {

QApplication* App();

namespace {

TEST(QtTrayNativeTest, TheMenuFromTheTraysMapsReportsTheChosenItem) {
  if (!App()) GTEST_SKIP() << "Xvfb or openbox is not available";
  std::vector<std::string> calls;
  QtTrayNative native([&](std::string_view m, const boost::json::value& a) {
    calls.push_back(std::string(m) + " " + boost::json::serialize(a));
  });
  Tray tray(native, "Velora", {});
  AppTray app(tray, TrayActions{}, [](std::string_view k) { return std::string(k); });
  TrayState s;
  s.mode = models::Mode::global;
  EncodedTray enc = encodeTray(app.spec(s));
  ASSERT_TRUE(native.buildMenu(enc.menu));

  QList<QAction*> items = native.menu()->actions();
  ASSERT_EQ(items.size(), 11);
  EXPECT_EQ(items[0]->text(), "show");
  EXPECT_FALSE(items[0]->isCheckable());
  EXPECT_TRUE(items[2]->isSeparator());
  EXPECT_TRUE(items[4]->isCheckable());
  EXPECT_TRUE(items[4]->isChecked()) << "global is the mode";
  EXPECT_FALSE(items[3]->isChecked());
  EXPECT_EQ(items[10]->text(), "exit");

  // Choosing an item leaves the marks as the application gave them: choosing the mode that is
  // already on keeps it marked, choosing another marks nothing new until the menu is rebuilt.
  items[4]->trigger();
  EXPECT_TRUE(items[4]->isChecked());
  items[3]->trigger();
  EXPECT_FALSE(items[3]->isChecked());
  EXPECT_TRUE(items[4]->isChecked());
  calls.erase(calls.begin() + 1);
  items[10]->trigger();
  EXPECT_EQ(calls, (std::vector<std::string>{R"(onMenuItemSelected {"id":1028})",
                                             R"(onMenuItemSelected {"id":1034})"}));
  // A rebuilt menu replaces the old items rather than adding to them.
  ASSERT_TRUE(native.buildMenu(enc.menu));
  EXPECT_EQ(native.menu()->actions().size(), 11);
}

TEST(QtTrayNativeTest, MalformedMapsAreRefused) {
  if (!App()) GTEST_SKIP() << "Xvfb or openbox is not available";
  QtTrayNative native([](std::string_view, const boost::json::value&) {});
  namespace json = boost::json;
  for (const json::array& bad :
       {json::array{json::value(1)}, json::array{json::object{{"type", "action"}}},
        json::array{json::object{{"id", 1}, {"type", "action"}}},
        json::array{json::object{{"id", "x"}, {"type", "separator"}}}}) {
    EXPECT_FALSE(native.buildMenu(bad)) << json::serialize(bad);
  }
  auto r = native.show(json::object{{"menu", json::array{json::value(1)}}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace velora::shell
