/*
 * Tests the Qt window host and its event filter on a real X server, where moves, maximising and
 * placement pass through a window manager. In the fixture, events go from the window through the
 * filter to the container, which writes the window's properties back into a variable the tests
 * read. Results arrive asynchronously, so the tests poll for them with a time limit. The main
 * function must set the display variables before it creates the application, and tests skip when
 * there is no display.
 */
#include "app/managers/qt/window_host.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QApplication>
#include <QRasterWindow>
#include <QTest>
#include <memory>

#include "app/widgets/environment.h"
#include "platform/spawn/spawn.h"
#include "tests/e2e/xserver.h"

namespace velora::shell {

// One X server with a window manager and one application for the process, made in main.
QApplication* gApp = nullptr;
// Kept outside the unnamed namespace because the tray tests declare and call it too. It returns
// null when no X server could be started, which those tests take as the sign to skip.
QApplication* App() { return gApp; }

namespace {

// Moves a window the way a user's drag does: through the window manager.
void MoveWithWindowManager(QWindow& w, int x, int y) {
  // The tool runs as its own process, so the display is handed to it explicitly. The move reaches
  // the window later, through Qt's event loop.
  auto r = platform::RunProgram({"env", "DISPLAY=" + qEnvironmentVariable("DISPLAY").toStdString(),
                                 "xdotool", "windowmove", std::to_string(w.winId()),
                                 std::to_string(x), std::to_string(y)});
  // A failed ASSERT here leaves only this helper; the calling test carries on with its failure
  // recorded.
  ASSERT_TRUE(r);
  ASSERT_EQ(r->code, 0);
}

// Builds the chain from window to container anew for each test, with a real clock, so waits in the
// tests take real time.
class QtWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!App()) GTEST_SKIP() << "Xvfb or openbox is not available";
    window = std::make_unique<QRasterWindow>();
    window->setFlag(Qt::FramelessWindowHint);
    host = std::make_unique<QtWindowHost>(window.get());
    throttler = std::make_unique<common::Throttler>(clock);
    render = std::make_unique<Render>(*throttler, Render::Frames{});
    win = std::make_unique<Window>(*host, *render);
    win->init(stored, {[] { return true; }, [](const std::string&) {}, [](int) {}});
    container = std::make_unique<WindowContainer>(
        clock, debouncer, *host, *win, *render,
        WindowContainer::Hooks{[this] { return stored; },
                               [this](const WindowProps& p) {
                                 // The same variable is what the container reads as the stored
                                 // properties, so a write here is also what it sees next; the
                                 // counter shows how often it wrote.
                                 stored = p;
                                 ++stores;
                               },
                               [] {}, [this] { ++closes; }, [] {}});
    // Installed before the window is first shown, so the events of its start-up reach the
    // container as well.
    filter = std::make_unique<WindowEventFilter>(window.get(),
                                                 [this](WindowEvent e) { container->onEvent(e); });
    win->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  void TearDown() override {
    // The filter is owned both by this pointer and, as a child object, by the window. It has to go
    // first, or destroying the window would delete it and leave this pointer to delete it again.
    // After a skipped SetUp these pointers are null and the resets do nothing.
    filter.reset();
    container.reset();
    window.reset();
  }

  common::QtClock clock;
  common::Debouncer debouncer{clock};
  WindowProps stored = [] {
    WindowProps p;
    p.width = 500;
    p.height = 420;
    p.left = 40;
    p.top = 30;
    return p;
  }();
  int stores = 0, closes = 0;
  std::unique_ptr<QRasterWindow> window;
  std::unique_ptr<QtWindowHost> host;
  std::unique_ptr<common::Throttler> throttler;
  std::unique_ptr<Render> render;
  std::unique_ptr<Window> win;
  std::unique_ptr<WindowContainer> container;
  std::unique_ptr<WindowEventFilter> filter;
};

TEST_F(QtWindowFixture, StartsAtTheStoredPlaceAndStoresADragOnce) {
  EXPECT_EQ(window->size(), QSize(500, 420));
  EXPECT_EQ(window->minimumSize(), QSize(380, 400));
  EXPECT_EQ(window->title(), "Velora");
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->framePosition() == QPoint(40, 30); }, 5000))
      << window->framePosition().x() << "," << window->framePosition().y();
  QTest::qWait(300);  // let the start-up's own move settle and be stored
  // Counting starts over here, so that only writes caused by the drag are seen.
  stores = 0;

  // Eight quick moves stand for one drag; the last, with i at 7, goes to 170,115, the place
  // expected below.
  for (int i = 0; i < 8; ++i) MoveWithWindowManager(*window, 100 + 10 * i, 80 + 5 * i);
  ASSERT_TRUE(QTest::qWaitFor([&] { return stores > 0; }, 5000));
  // Waits on after the first write, so a second one would be counted too.
  QTest::qWait(400);
  EXPECT_EQ(stores, 1) << "a drag is stored once, after its last move";
  EXPECT_EQ(stored.left, 170);
  EXPECT_EQ(stored.top, 115);
  EXPECT_EQ(stored.width, 500);
}

TEST_F(QtWindowFixture, NothingIsStoredWhileMaximised) {
  QTest::qWait(300);
  stores = 0;
  window->showMaximized();
  ASSERT_TRUE(QTest::qWaitFor([&] { return host->isMaximized(); }, 5000));
  // Gives a delayed write time to happen; checking at once would pass even if one were pending.
  QTest::qWait(400);
  EXPECT_EQ(stores, 0);
  EXPECT_EQ(stored.width, 500) << "the maximised size never replaces the normal one";
  window->showNormal();
  ASSERT_TRUE(QTest::qWaitFor([&] { return stores > 0; }, 5000));
  EXPECT_EQ(stored.width, 500);
}

TEST_F(QtWindowFixture, ACloseRequestGoesToTheShellAndToggleHidesAndShows) {
  QCloseEvent close;
  // sendEvent delivers before it returns, so the counter can be checked without waiting.
  QCoreApplication::sendEvent(window.get(), &close);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(window->isVisible()) << "a close request never closes the window itself";

  win->toggle();
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(window->flags() & Qt::Tool) << "a hidden window leaves the taskbar";
  win->toggle();
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->flags() & Qt::Tool);
}

TEST(QtWindowPlacement, APositionOffEveryScreenIsCentred) {
  if (!App()) GTEST_SKIP() << "Xvfb or openbox is not available";
  QRasterWindow w;
  w.setFlag(Qt::FramelessWindowHint);
  QtWindowHost host(&w);
  common::ManualClock clock;
  common::Throttler throttler(clock);
  Render render(throttler, {});
  Window win(host, render);
  WindowProps p;
  // Only the position is set; the size stays at the defaults, checked below as 680 by 580.
  p.left = 5000;
  p.top = 5000;
  win.init(p, {[] { return true; }, [](const std::string&) {}, [](int) {}});
  win.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  EXPECT_EQ(w.size(), QSize(680, 580));
  QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  QPoint want(screen.x() + (screen.width() - 680) / 2, screen.y() + (screen.height() - 580) / 2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.framePosition() == want; }, 5000))
      << w.framePosition().x() << "," << w.framePosition().y();
}

}  // namespace
}  // namespace velora::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no display, so it ends before a server is started.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  velora::xtest::XServer x(true);
  if (x.Display().empty()) return RUN_ALL_TESTS();  // every test skips and says why
  // Both variables must be set before the QApplication is constructed, as Qt chooses its platform
  // and connects to the display there.
  qputenv("DISPLAY", QByteArray::fromStdString(x.Display()));
  qputenv("QT_QPA_PLATFORM", "xcb");
  int rc = 0;
  {
    // The application ends before the X server, and before the process's exit handlers run.
    QApplication app(argc, argv);
    velora::shell::gApp = &app;
    rc = RUN_ALL_TESTS();
    // Cleared while the application still exists, so App() does not return a dangling pointer
    // afterwards.
    velora::shell::gApp = nullptr;
  }
  return rc;
}
