// The real Velora program on a private X server with a window manager: its frameless window comes
// up under the window manager, a second instance on the same data directory exits 0 at once and
// leaves the first running, and a screenshot of the screen shows the window header.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "app/models/codec.h"
#include "app/models/config.h"
#include "tests/e2e/xserver.h"

namespace {

std::string gDisplay;

QString binDir() { return QString::fromLocal8Bit(qgetenv("VELORA_BIN_DIR")); }

QProcessEnvironment appEnv(const QTemporaryDir& home) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", QString::fromStdString(gDisplay));
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("QT_QUICK_BACKEND", "software");
  env.insert("XDG_DATA_HOME", home.path() + "/data");
  env.insert("XDG_CONFIG_HOME", home.path() + "/config");
  env.insert("XDG_CACHE_HOME", home.path() + "/cache");
  // The program clears the system proxy at start: keep that away from the machine's settings.
  env.insert("GSETTINGS_BACKEND", "memory");
  return env;
}

// The managed top-level windows whose WM_NAME is the given title; the last one found in *last.
// True when another client holds the grab of this key with these modifiers on the root window:
// our own grab of it is then refused. (A grab we got is released at once.)
bool keyGrabbedElsewhere(xcb_connection_t* c, xcb_keysym_t keysym, uint16_t modifiers) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
  const uint8_t first = setup->min_keycode;
  const uint8_t count = setup->max_keycode - setup->min_keycode + 1;
  auto* map = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, first, count), nullptr);
  if (!map) return false;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
  const int per = map->keysyms_per_keycode;
  xcb_keycode_t code = 0;
  for (int k = 0; k < count && !code; ++k)
    for (int j = 0; j < per; ++j)
      if (syms[k * per + j] == keysym) code = static_cast<xcb_keycode_t>(first + k);
  free(map);
  if (!code) return false;
  xcb_generic_error_t* err = xcb_request_check(
      c, xcb_grab_key_checked(c, 0, root, modifiers, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  if (err) {
    free(err);
    return true;
  }
  xcb_ungrab_key(c, code, root, modifiers);
  xcb_flush(c);
  return false;
}

int countManagedWindows(xcb_connection_t* c, const std::string& title,
                        xcb_window_t* last = nullptr) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const char* name = "_NET_CLIENT_LIST";
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  if (!atom) return 0;
  auto* r = xcb_get_property_reply(
      c, xcb_get_property(c, 0, screen->root, atom->atom, XCB_ATOM_WINDOW, 0, 1024), nullptr);
  free(atom);
  int found = 0;
  if (r) {
    auto* ids = static_cast<xcb_window_t*>(xcb_get_property_value(r));
    const int n = xcb_get_property_value_length(r) / 4;
    for (int k = 0; k < n; ++k) {
      auto* p = xcb_get_property_reply(
          c, xcb_get_property(c, 0, ids[k], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 256), nullptr);
      if (p) {
        std::string v(static_cast<const char*>(xcb_get_property_value(p)),
                      xcb_get_property_value_length(p));
        if (v == title) {
          ++found;
          if (last) *last = ids[k];
        }
        free(p);
      }
    }
    free(r);
  }
  return found;
}

QImage grabScreen(xcb_connection_t* c) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto* img =
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0,
                                        screen->width_in_pixels, screen->height_in_pixels, ~0u),
                          nullptr);
  if (!img) return {};
  QImage out(xcb_get_image_data(img), screen->width_in_pixels, screen->height_in_pixels,
             QImage::Format_RGB32);
  QImage copy = out.copy();
  free(img);
  return copy;
}

// Velora started on the test display with a home of its own.
void startVelora(QProcess& app, const QTemporaryDir& home) {
  app.setProcessEnvironment(appEnv(home));
  app.setProcessChannelMode(QProcess::MergedChannels);
  app.start(binDir() + "/Velora", {});
}

// Whether the window manager lists exactly one Velora window while app runs (polled, with a
// generous bound); that window in *w.
bool waitForWindow(QProcess& app, xcb_connection_t* c, xcb_window_t* w = nullptr) {
  for (int i = 0; i < 1200 && app.state() == QProcess::Running; ++i) {
    if (countManagedWindows(c, "Velora", w) == 1) return true;
    app.waitForFinished(50);
  }
  return false;
}

TEST(VeloraWindowTest, OneInstancePerDataDirectoryAndItsWindowIsOnScreen) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  QProcess first;
  startVelora(first, home);
  ASSERT_TRUE(first.waitForStarted(30000));

  xcb_connection_t* c = xcb_connect(gDisplay.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  ASSERT_TRUE(waitForWindow(first, c)) << first.readAll().toStdString();

  QProcess second;
  startVelora(second, home);
  ASSERT_TRUE(second.waitForFinished(60000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  // It reports the lock it could not take, and has shown the first instance's window.
  const QByteArray said = second.readAll();
  EXPECT_NE(said.indexOf("single instance lock acquire failed "), -1) << said.toStdString();
  EXPECT_NE(said.indexOf("another instance owns the data directory; its window was shown"), -1)
      << said.toStdString();
  EXPECT_EQ(first.state(), QProcess::Running);
  EXPECT_EQ(countManagedWindows(c, "Velora"), 1);

  // The URL schemes were registered for this user by the first instance.
  for (const char* scheme : {"brannoc", "orvane", "pondel"}) {
    EXPECT_TRUE(QFile::exists(home.path() + "/data/applications/Velora-" + scheme + ".desktop"))
        << scheme;
  }

  // First start: no stored geometry, so 680 x 580 in the middle of the 1280 x 800 screen, and
  // no frame of the window manager around it.
  xcb_window_t w = 0;
  ASSERT_EQ(countManagedWindows(c, "Velora", &w), 1);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  auto* t = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, screen->root, 0, 0),
                                            nullptr);
  ASSERT_TRUE(g && t);
  EXPECT_EQ(g->width, 680);
  EXPECT_EQ(g->height, 580);
  EXPECT_NEAR(t->dst_x, (1280 - 680) / 2, 1);
  EXPECT_NEAR(t->dst_y, (800 - 580) / 2, 1);
  const int wx = t->dst_x, wy = t->dst_y;
  free(g);
  free(t);

  // The window drew its header: the bar's row differs from the empty screen beside the window,
  // and the header's close glyph (light strokes) stands out near the right end of the bar.
  QImage shot;
  bool drawn = false;
  for (int i = 0; i < 200 && !drawn; ++i) {
    shot = grabScreen(c);
    const QRgb outside = shot.pixel(5, 5);
    int bright = 0;
    for (int x = wx + 680 - 46; x < wx + 680; ++x) {
      for (int y = wy; y < wy + 32; ++y) bright += qGray(shot.pixel(x, y)) > 70;
    }
    drawn = shot.pixel(wx + 10, wy + 10) != outside && bright > 0;
    if (!drawn) first.waitForFinished(50);
  }
  EXPECT_TRUE(drawn);
  const QByteArray keep = qgetenv("VELORA_SCREENSHOT");
  if (!keep.isEmpty()) shot.save(QString::fromLocal8Bit(keep));

  xcb_disconnect(c);
  first.terminate();
  first.waitForFinished(30000);
}

// A data directory whose lock cannot be taken (its lock file is a folder) is told in a box in the
// program's dark colours, with light text, over the dark screen.
TEST(VeloraWindowTest, AnUnusableDataDirectoryIsToldInADarkBox) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  ASSERT_TRUE(QDir().mkpath(home.path() + "/data/Velora/Pondel.lock"));
  QProcess app;
  startVelora(app, home);
  ASSERT_TRUE(app.waitForStarted(30000));
  xcb_connection_t* c = xcb_connect(gDisplay.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_window_t w = 0;
  ASSERT_TRUE(waitForWindow(app, c, &w)) << app.readAll().toStdString();
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // Its picture: mostly dark, with some light pixels (the text), once it has been drawn.
  int dark = 0, light = 0, all = 0;
  for (int round = 0; round < 200 && (all == 0 || light == 0); ++round) {
    auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
    auto* t = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, w, screen->root, 0, 0), nullptr);
    ASSERT_TRUE(g && t);
    const QImage shot = grabScreen(c).copy(t->dst_x, t->dst_y, g->width, g->height);
    free(g);
    free(t);
    dark = light = all = 0;
    for (int y = 0; y < shot.height(); y += 3) {
      for (int x = 0; x < shot.width(); x += 3) {
        ++all;
        const int gray = qGray(shot.pixel(x, y));
        dark += gray < 80;
        light += gray > 170;
      }
    }
    if (light == 0) app.waitForFinished(50);
    const QByteArray keep = qgetenv("VELORA_SCREENSHOT_DIR");
    if (!keep.isEmpty() && light > 0) shot.save(QString::fromLocal8Bit(keep) + "/app-dataDirError.png");
  }
  EXPECT_GT(light, 0);
  EXPECT_GT(dark, all * 3 / 4) << dark << " dark of " << all;
  xcb_disconnect(c);
  app.kill();
  app.waitForFinished(30000);
  const QByteArray said = app.readAll();
  EXPECT_NE(said.indexOf("single instance lock acquire failed "), -1) << said.toStdString();
}

// The stored settings of a data directory, as the program writes them.
std::optional<velora::models::Config> storedConfig(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const auto doc = velora::models::parseJson(f.readAll().toStdString());
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto* config = doc->get_object().if_contains("config");
  if (!config || !config->is_string()) return std::nullopt;
  auto c = velora::models::fromJsonText<velora::models::Config>(config->get_string());
  if (!c) return std::nullopt;
  return *c;
}

// Adds what the running program writes to out until it holds text (polled, with a generous
// bound); whether it came.
bool readUntil(QProcess& app, std::string& out, const std::string& text) {
  for (int i = 0; i < 600 && out.find(text) == std::string::npos && app.state() == QProcess::Running;
       ++i) {
    app.waitForFinished(50);
    out += app.readAll().toStdString();
  }
  return out.find(text) != std::string::npos;
}

TEST(VeloraWindowTest, ARegisteredHotKeyPressedThroughXTestCyclesTheMode) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  // Control+Alt+M (the virtual-key code of M) switches the mode; the proxy starts in rule mode.
  velora::models::Config config;
  config.appSettingProps.disclaimerAccepted = true;
  config.patchBrannocConfig.mode = velora::models::Mode::rule;
  velora::models::HotKeyAction mode;
  mode.action = velora::models::HotAction::mode;
  mode.key = 0x4D;
  mode.modifiers.insert(velora::models::KeyboardModifier::control);
  mode.modifiers.insert(velora::models::KeyboardModifier::alt);
  config.hotKeyActions.push_back(mode);
  boost::json::object prefs;
  prefs["version"] = 1;
  prefs["config"] = velora::models::toJson(config);
  const QString dir = home.path() + "/data/Velora";
  ASSERT_TRUE(QDir().mkpath(dir));
  const QString file = dir + "/shared_preferences.json";
  {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(boost::json::serialize(prefs)));
  }

  QProcess app;
  startVelora(app, home);
  ASSERT_TRUE(app.waitForStarted(30000));
  xcb_connection_t* c = xcb_connect(gDisplay.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  // The hotkeys are grabbed before the window is shown.
  ASSERT_TRUE(waitForWindow(app, c)) << app.readAll().toStdString();
  // The key reaches the program only once its grab is in place on the display (a press before
  // that would go to the focused window as an ordinary key). The program says when it is; a grab
  // of our own as a probe while it registers would take the combination from it.
  std::string out;
  ASSERT_TRUE(readUntil(app, out, "hotkeys registered: mode")) << out;
  EXPECT_TRUE(keyGrabbedElsewhere(c, 'm', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1))
      << "the program holds the grab on the display";
  xcb_disconnect(c);

  QProcessEnvironment xenv = QProcessEnvironment::systemEnvironment();
  xenv.insert("DISPLAY", QString::fromStdString(gDisplay));
  QProcess press;
  press.setProcessEnvironment(xenv);
  press.start("xdotool", {"key", "ctrl+alt+m"});
  ASSERT_TRUE(press.waitForFinished(30000));
  ASSERT_EQ(press.exitCode(), 0) << press.readAllStandardError().toStdString();

  // The change is saved once the settings have been still for a moment; polled, generously.
  std::optional<velora::models::Config> stored;
  for (int i = 0; i < 600 && app.state() == QProcess::Running; ++i) {
    stored = storedConfig(file);
    if (stored && stored->patchBrannocConfig.mode != velora::models::Mode::rule) break;
    app.waitForFinished(50);
  }
  out += app.readAll().toStdString();
  ASSERT_TRUE(stored) << out;
  EXPECT_EQ(stored->patchBrannocConfig.mode, velora::models::Mode::global) << out;
  EXPECT_EQ(stored->hotKeyActions, config.hotKeyActions);
  EXPECT_EQ(out.find("not registered"), std::string::npos) << out;
  // The connectivity manager handed the machine's connections to the program's reaction.
  EXPECT_NE(out.find("connectivityChanged "), std::string::npos) << out;
  // Once started, the dashboard's network detection (shown by default) ran its IP check.
  EXPECT_TRUE(readUntil(app, out, "[APP] checkIp start")) << out;
  app.terminate();
  app.waitForFinished(30000);
}

// A window's place on the root window: left, top, width, height.
struct Placed {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const Placed&) const = default;
};
std::optional<Placed> placedOf(xcb_connection_t* c, xcb_window_t w) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  auto* t = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, screen->root, 0, 0),
                                            nullptr);
  std::optional<Placed> out;
  if (g && t) out = Placed{t->dst_x, t->dst_y, g->width, g->height};
  free(g);
  free(t);
  return out;
}

// Runs xdotool on the test's display; true when it succeeded.
bool xdotool(const QStringList& args) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", QString::fromStdString(gDisplay));
  QProcess p;
  p.setProcessEnvironment(env);
  p.start("xdotool", args);
  return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A window pushed mostly past the right edge of the screen, then a double click on its header
// bar, and another: the first maximises it over the whole screen, the second restores it to its
// own size, wholly on the screen. The restored window's picture is kept where
// VELORA_SCREENSHOT_DIR points.
TEST(VeloraWindowTest, ADoubleClickOnTheHeaderMaximisesAndRestoresOnTheScreen) {
  if (gDisplay.empty()) GTEST_SKIP() << "Xvfb with openbox could not be started";
  if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "xdotool not installed";
  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  QProcess app;
  startVelora(app, home);
  ASSERT_TRUE(app.waitForStarted(30000));
  xcb_connection_t* c = xcb_connect(gDisplay.c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_window_t w = 0;
  ASSERT_TRUE(waitForWindow(app, c, &w)) << app.readAll().toStdString();
  // The condition on the window's place, polled with a generous bound.
  std::optional<Placed> at;
  auto waitFor = [&](const std::function<bool(const Placed&)>& ok) {
    for (int i = 0; i < 400 && app.state() == QProcess::Running; ++i) {
      at = placedOf(c, w);
      if (at && ok(*at)) return true;
      app.waitForFinished(50);
    }
    return false;
  };
  ASSERT_TRUE(waitFor([](const Placed& p) { return p.width == 680 && p.height == 580; }));

  const QString id = QString::number(w);
  ASSERT_TRUE(xdotool({"windowmove", id, "1000", "300"}));
  ASSERT_TRUE(waitFor([](const Placed& p) { return p.left == 1000 && p.top == 300; }))
      << at->left << "," << at->top;
  // The header's left part, where the bar is, not a caption button.
  ASSERT_TRUE(xdotool({"mousemove", "1100", "316", "click", "--repeat", "2", "--delay", "80", "1"}));
  EXPECT_TRUE(waitFor([](const Placed& p) { return p == Placed{0, 0, 1280, 800}; }))
      << at->left << "," << at->top << " " << at->width << "x" << at->height;
  ASSERT_TRUE(xdotool({"mousemove", "400", "16", "click", "--repeat", "2", "--delay", "80", "1"}));
  EXPECT_TRUE(waitFor([](const Placed& p) {
    return p.width == 680 && p.height == 580 && p.left >= 0 && p.top >= 0 &&
           p.left + p.width <= 1280 && p.top + p.height <= 800;
  })) << at->left << "," << at->top << " " << at->width << "x" << at->height;

  const QByteArray dir = qgetenv("VELORA_SCREENSHOT_DIR");
  if (!dir.isEmpty()) {
    // The restored window as drawn: polled until its header is on the picture.
    QImage shot;
    for (int i = 0; i < 100; ++i) {
      shot = grabScreen(c);
      if (!shot.isNull() && shot.pixel(at->left + 10, at->top + 10) != shot.pixel(5, 5)) break;
      app.waitForFinished(50);
    }
    shot.save(QString::fromLocal8Bit(dir) + "/window-restored-on-screen.png");
  }
  xcb_disconnect(c);
  app.terminate();
  app.waitForFinished(30000);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  QCoreApplication app(argc, argv);
  velora::xtest::XServer x(true);
  gDisplay = x.Display();
  return RUN_ALL_TESTS();
}
