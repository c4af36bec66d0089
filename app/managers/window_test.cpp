/*
 * Checks the window rules against a fake host whose state is plain fields and whose calls are
 * logged as text, so that a test can compare both the outcome and the order of the steps. Time
 * comes from a manual clock: a delay passes when a test advances it, which lets the tests look one
 * millisecond before a deadline. The fixture joins clock, throttler, renderer, host and window,
 * and the tests feed events to controllers built on top of these. The rules that are plain
 * functions are run from tables of named cases.
 */
#include "app/managers/window.h"

#include <gtest/gtest.h>

namespace velora::shell {
namespace {

using namespace std::chrono_literals;

// Setters change the fields that the getters answer from, so the code under test sees the effect
// of its own requests. Tests also write the fields directly, to stand for changes made by the user
// or the window manager.
class FakeWindowHost : public WindowHost {
 public:
  bool isVisible() override { return visible; }
  bool isMaximized() override { return maximized; }
  bool isMinimized() override { return minimized; }
  bool isFullScreen() override { return fullScreen; }
  bool isAlwaysOnTop() override { return onTop; }
  Rect bounds() override { return rect; }
  std::vector<Display> displays() override { return screens; }
  std::optional<Rect> availableArea() override { return area; }
  void show() override {
    // Throws before anything is changed or logged, so a failed show leaves the window hidden and
    // no entry behind.
    if (failShow) throw std::runtime_error("show failed");
    visible = true;
    log.push_back("show");
  }
  void hide() override {
    visible = false;
    log.push_back("hide");
  }
  void focus() override { log.push_back("focus"); }
  void setSkipTaskbar(bool s) override { log.push_back(s ? "skip" : "taskbar"); }
  // With refusePin set the request is ignored without an error, so the caller learns of it only by
  // asking isAlwaysOnTop afterwards. The call is not logged.
  void setAlwaysOnTop(bool on) override { onTop = refusePin ? onTop : on; }
  void maximize() override { maximized = true; log.push_back("maximize"); }
  void unmaximize() override { maximized = false; log.push_back("unmaximize"); }
  void restore() override { minimized = false; log.push_back("restore"); }
  void setFullScreen(bool on) override {
    fullScreen = on;
    log.push_back(on ? "fullscreen" : "leave-fullscreen");
  }
  void setPosition(double l, double t) override { log.push_back("pos " + num(l) + "," + num(t)); }
  void setSize(double w, double h) override { log.push_back("size " + num(w) + "x" + num(h)); }
  void setMinimumSize(double w, double h) override { log.push_back("min " + num(w) + "x" + num(h)); }
  void setTitle(const std::string& t) override { log.push_back("title " + t); }
  void center() override { log.push_back("center"); }
  void setSquareCorners(bool s) override { log.push_back(s ? "square" : "round"); }

  // Drops the fraction to keep log entries short: 1240.0 is logged as "1240".
  static std::string num(double v) { return std::to_string(static_cast<long>(v)); }
  bool visible = false, maximized = false, minimized = false, fullScreen = false, onTop = false;
  bool failShow = false, refusePin = false;
  // A window of 680x580: 780 - 100 wide and 630 - 50 high.
  Rect rect{100, 50, 780, 630};
  std::vector<Display> screens = std::vector<Display>(1, Display{0.0, 0.0, 1920, 1080});
  // The free area is 40 lower than the 1080 display, so a test can tell which of the two a rule
  // used.
  std::optional<Rect> area{Rect{0, 0, 1920, 1040}};
  std::vector<std::string> log;
};

WindowProps Props(double w, double h, std::optional<double> left, std::optional<double> top) {
  WindowProps p;
  p.width = w;
  p.height = h;
  p.left = left;
  p.top = top;
  return p;
}

TEST(WindowPlacement, StoredPositionOnlyWhenACornerIsOnADisplay) {
  // The second display covers x from 1920 up to 3200. A corner exactly at x = 1920 belongs to it
  // and not to the first, which is why the "right edge is outside" case finds no place once only
  // the first is left.
  std::vector<Display> two = {{0.0, 0.0, 1920, 1080}, {1920.0, 0.0, 1280, 1024}};
  std::vector<Display> unplugged = {{0.0, 0.0, 1920, 1080}};
  // Large enough to hold the point 10,10 if the missing position were taken as 0,0, so the case
  // fails should the display not be skipped.
  std::vector<Display> unplaced = {{std::nullopt, std::nullopt, 5000, 5000}};
  using P = std::optional<std::pair<double, double>>;
  struct Case {
    const char* name;
    WindowProps props;
    std::vector<Display> displays;
    P want;
  } cases[] = {
      {"first start", Props(0, 0, std::nullopt, std::nullopt), two, std::nullopt},
      {"on the second display", Props(800, 600, 2000, 100), two, P{{2000, 100}}},
      {"monitor unplugged", Props(800, 600, 2000, 100), unplugged, std::nullopt},
      {"top-left off, far corner on", Props(800, 600, -300, -200), unplugged, P{{-300, -200}}},
      {"right edge is outside", Props(800, 600, 1920, 0), unplugged, std::nullopt},
      {"far corner uses 680x580 when no size", Props(0, 0, -600, -500), unplugged, P{{-600, -500}}},
      {"only left stored", Props(800, 600, 10, std::nullopt), two, std::nullopt},
      {"display without a position", Props(800, 600, 10, 10), unplaced, std::nullopt},
  };
  // The far corner is the stored position plus the size: -300 + 800 and -200 + 600 give 500,400,
  // on the display. Without a size it is -600 + 680 and -500 + 580, thus 80,80.
  for (const auto& c : cases) EXPECT_EQ(placement(c.props, c.displays), c.want) << c.name;
}

TEST(WindowGeometry, OnlyNormalFinitePositiveGeometryIsCaptured) {
  FakeWindowHost h;
  // Differs from the host's bounds in all four values, so the result shows which of them came from
  // the host and which were kept.
  auto stored = Props(10, 10, 1, 2);
  auto got = captureNormalGeometry(h, stored, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Props(680, 580, 100, 50));
  // Not initialised: the size is taken, the stored position kept.
  EXPECT_EQ(*captureNormalGeometry(h, stored, false), Props(680, 580, 1, 2));

  // Each case spoils one thing in a host that could otherwise be captured.
  struct Case {
    const char* name;
    std::function<void(FakeWindowHost&)> set;
  } none[] = {
      {"maximised", [](auto& f) { f.maximized = true; }},
      {"minimised", [](auto& f) { f.minimized = true; }},
      {"full screen", [](auto& f) { f.fullScreen = true; }},
      {"zero width", [](auto& f) { f.rect = {5, 5, 5, 100}; }},
      {"negative height", [](auto& f) { f.rect = {5, 50, 100, 5}; }},
      {"infinite", [](auto& f) { f.rect = {0, 0, INFINITY, 100}; }},
      {"nan", [](auto& f) { f.rect = {NAN, 0, 100, 100}; }},
  };
  for (const auto& c : none) {
    // g++ 12 sees the constant array behind the member's initializer list as read before it is set
    // (a false positive: it is a static constant)
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    // A new host for each case, so that a flag set by an earlier one cannot be the cause of a
    // later refusal.
    FakeWindowHost f;
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
    c.set(f);
    EXPECT_FALSE(captureNormalGeometry(f, stored, true)) << c.name;
  }
}

// Members are built in the order they are declared, and the later ones refer to the earlier: the
// throttler needs the clock, the renderer the throttler, and the window both host and renderer.
// Keep that order when adding members.
class WindowFixture : public ::testing::Test {
 protected:
  common::ManualClock clock;
  common::Throttler throttler{clock};
  int pauses = 0, resumes = 0;
  Render render{throttler, {[this] { ++pauses; }, [this] { ++resumes; }}};
  FakeWindowHost host;
  Window window{host, render};
};

TEST_F(WindowFixture, InitLocksRegistersSchemesThenPlacesAndSizes) {
  std::vector<std::string> schemes;
  Window::StartUp s{[] { return true; }, [&](const std::string& x) { schemes.push_back(x); },
                    [](int) { FAIL() << "must not exit"; }};
  // Starts maximised so that the log shows the window being unmaximised before it is sized.
  host.maximized = true;
  window.init(Props(0, 0, std::nullopt, std::nullopt), s);
  EXPECT_EQ(schemes, (std::vector<std::string>{"brannoc", "orvane", "pondel"}));
  // A stored size of 0x0 becomes 680x580, and a missing position becomes a call to center.
  EXPECT_EQ(host.log, (std::vector<std::string>{"unmaximize", "size 680x580", "min 380x400",
                                                "center", "title Velora"}));
  EXPECT_FALSE(host.visible) << "start-up decides whether to show it";

  // A refused lock ends start-up with exit code 0 before a scheme is registered or the host is
  // touched.
  FakeWindowHost other;
  Window second(other, render);
  int code = -1;
  second.init(Props(0, 0, std::nullopt, std::nullopt),
              {[] { return false; }, [](const std::string&) { FAIL(); }, [&](int c) { code = c; }});
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(other.log.empty());
}

TEST_F(WindowFixture, ToggleTwiceEndsWhereItStartedAndAFailedShowDoesNotStopTheNext) {
  window.toggle();
  window.toggle();
  EXPECT_FALSE(host.visible);
  EXPECT_EQ(host.log, (std::vector<std::string>{"show", "focus", "taskbar", "hide", "skip"}));
  host.failShow = true;
  // The host throws here. The exception has to stay inside show, since one that escaped would end
  // the test before hide is reached.
  window.show();
  window.hide();
  EXPECT_EQ(host.log.back(), "skip");
}

TEST_F(WindowFixture, HidingPausesDrawingAfterFiveSecondsUnlessShownMeanwhile) {
  window.show();
  window.hide();
  // One millisecond short of the 5 s delay.
  clock.advance(4999ms);
  EXPECT_FALSE(render.paused());
  window.show();  // cancels the pending pause
  clock.advance(10s);
  EXPECT_FALSE(render.paused());
  EXPECT_EQ(pauses, 0);

  window.hide();
  window.hide();  // a second request inside the delay adds nothing
  clock.advance(5s);
  EXPECT_TRUE(render.paused());
  EXPECT_EQ(pauses, 1);
  window.show();
  // The two earlier calls to show found drawing not paused and so did not run the resume callback;
  // only this one did.
  EXPECT_EQ(resumes, 1);
  render.active();  // draw now, pause again in 5 s
  clock.advance(5s);
  EXPECT_EQ(pauses, 2);
}

TEST_F(WindowFixture, ADragStoresGeometryOnce120msAfterTheLastMove) {
  std::vector<WindowProps> stored;
  // The store hook does not write back to this value, so each capture starts from the same stored
  // settings.
  WindowProps current = Props(680, 580, 0, 0);
  int saves = 0;
  common::Debouncer debouncer{clock};
  WindowContainer c(clock, debouncer, host, window, render,
                    {[&] { return current; }, [&](const WindowProps& p) { stored.push_back(p); },
                     [&] { ++saves; }, nullptr, nullptr});
  // The position is taken from the host only once the window is initialised; without this call the
  // stored 0,0 would be kept.
  window.init(current, {[] { return true; }, [](const std::string&) {}, [](int) {}});
  // Moves come 50 ms apart, less than the 120 ms delay, so each one puts the capture off again.
  // The last has left = 100 + 9, the 109 expected below.
  for (int i = 0; i < 10; ++i) {
    host.rect = {100.0 + i, 50, 780.0 + i, 630};
    c.onEvent(WindowEvent::move);
    clock.advance(50ms);
  }
  EXPECT_TRUE(stored.empty());
  // The loop already advanced 50 ms after the last move; 70 more make 120.
  clock.advance(70ms);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], Props(680, 580, 109, 50));

  // Maximised: a pending capture is dropped and moves store nothing; after unmaximise, one.
  c.onEvent(WindowEvent::move);
  // The event alone has to drop the capture of the move before it. The later move is refused
  // because the host then reports maximised.
  c.onEvent(WindowEvent::maximize);
  host.maximized = true;
  clock.advance(1s);
  c.onEvent(WindowEvent::move);
  clock.advance(1s);
  EXPECT_EQ(stored.size(), 1u);
  host.maximized = false;
  c.onEvent(WindowEvent::unmaximize);
  clock.advance(120ms);
  EXPECT_EQ(stored.size(), 2u);

  c.onEvent(WindowEvent::resize);
  c.onEvent(WindowEvent::minimize);
  // Shows that minimising dropped the capture, and is also the first of the five seconds until
  // drawing pauses.
  clock.advance(1s);
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(saves, 1);
  EXPECT_FALSE(render.paused());
  clock.advance(4s);  // minimising pauses drawing after the same 5 s as hiding
  EXPECT_TRUE(render.paused());
}

TEST(KeepInsideTest, MovesAndShrinksIntoTheArea) {
  // The top is 40 rather than 0, so a rule that ignored the area's origin would fail. Past the
  // right edge, the 680 wide window ends at 1280 and so starts at 600; its 580 height ending at
  // 800 gives top 220.
  const Rect area{0, 40, 1280, 800};
  struct Case {
    const char* name;
    Rect window, want;
  } cases[] = {
      {"inside stays", {100, 100, 780, 680}, {100, 100, 780, 680}},
      {"past the right edge", {1000, 300, 1680, 880}, {600, 220, 1280, 800}},
      {"above and left", {-500, 0, 180, 580}, {0, 40, 680, 620}},
      {"larger than the area", {-10, -10, 1500, 900}, {0, 40, 1280, 800}},
  };
  for (const auto& c : cases) EXPECT_EQ(keepInside(c.window, area), c.want) << c.name;
}

// Leaving maximised: while the window still has the maximised place nothing is moved; once the
// window manager gives it its normal place past the edge, it is moved back onto the free area,
// once; a later move by the user is left alone.
TEST_F(WindowFixture, ARestoredWindowIsBroughtBackOntoTheScreen) {
  WindowCaptionController cc(host, [](const auto&) {});
  host.maximized = true;
  cc.onEvent(WindowEvent::maximize);
  // The window manager has not yet given the window its normal place: it still fills the free area
  // exactly.
  host.rect = *host.area;
  host.maximized = false;
  host.log.clear();
  cc.onEvent(WindowEvent::unmaximize);
  EXPECT_TRUE(host.log.empty());
  // Past the right and bottom edges. With 680x580 kept, 1920 - 680 and 1040 - 580 give the
  // expected 1240,460.
  host.rect = {1700, 900, 2380, 1480};
  cc.onEvent(WindowEvent::move);
  EXPECT_EQ(host.log, (std::vector<std::string>{"pos 1240,460"}));
  host.log.clear();
  // The same place again, now as the user's own move: the one check after leaving maximised is
  // used up.
  host.rect = {1700, 900, 2380, 1480};
  cc.onEvent(WindowEvent::moved);
  EXPECT_TRUE(host.log.empty());
  // Full screen left to a place larger than the free area: shrunk to it.
  cc.onEvent(WindowEvent::enterFullScreen);
  // 2020x1120 does not fit the free area of 1920x1040, so the size is set before the position.
  host.rect = {-20, -20, 2000, 1100};
  cc.onEvent(WindowEvent::leaveFullScreen);
  EXPECT_EQ(host.log, (std::vector<std::string>{"size 1920x1040", "pos 0,0"}));
}

TEST_F(WindowFixture, CaptionStateFollowsTheWindowManagersAnswers) {
  std::vector<WindowCaptionState> seen;
  host.refusePin = true;
  WindowCaptionController cc(host, [&](const auto& s) { seen.push_back(s); });
  cc.togglePin();
  EXPECT_FALSE(cc.state().isPinned) << "the answer read after the change is stored";
  host.refusePin = false;
  cc.togglePin();
  EXPECT_TRUE(cc.state().isPinned);
  cc.toggleMaximized();
  EXPECT_TRUE(host.maximized);
  cc.onEvent(WindowEvent::maximize);
  EXPECT_TRUE(cc.state().isMaximized);
  host.fullScreen = true;
  cc.toggleMaximized();  // full screen is left first
  EXPECT_FALSE(host.fullScreen);
  EXPECT_TRUE(host.maximized);
  // Two changes of state, pinned and maximised, give two calls. The refused pin changed nothing
  // and is not among them.
  EXPECT_EQ(seen.size(), 2u);
  // After this, events no longer alter the state or reach the callback.
  cc.dispose();
  cc.onEvent(WindowEvent::unmaximize);
  EXPECT_TRUE(cc.state().isMaximized);
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace velora::shell
