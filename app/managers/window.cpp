/*
 * Places and sizes the window, keeps it on screen, records its normal geometry and pauses
 * rendering while it is hidden or minimised. Window::init settles the instance lock, size and
 * position; show and hide then pair visibility with Render. Window events have two receivers:
 * WindowContainer schedules geometry captures and calls its hooks, while WindowCaptionController
 * tracks the maximised and full-screen flags and moves a restored window back into the available
 * area.
 */
#include "app/managers/window.h"

#include <algorithm>

#include "app/common/common.h"

namespace velora::shell {

namespace {
// Needs d.x and d.y to be set. The right and bottom edges are excluded, so a point on the seam
// between two adjacent displays belongs to one of them.
bool contains(const Display& d, double x, double y) {
  return x >= *d.x && x < *d.x + d.width && y >= *d.y && y < *d.y + d.height;
}
bool finite(double v) { return std::isfinite(v); }

// A failing window-manager step is logged and does not stop the steps after it.
template <class F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    common::log(std::string(what) + ": " + e.what(), common::LogLevel::warning);
  }
}
}  // namespace

std::optional<std::pair<double, double>> placement(const WindowProps& stored,
                                                   const std::vector<Display>& displays) {
  if (!stored.left || !stored.top) return std::nullopt;
  auto [w, h] = models::size(stored);
  const double l = *stored.left, t = *stored.top, r = l + w, b = t + h;
  for (const auto& d : displays) {
    if (!d.x || !d.y) continue;
    // One corner is enough. With a 1920x1080 display at 0,0, an 800x600 window at 1800,900 is kept
    // for its top left corner, and one at -100,-100 for its bottom right at 700,500. At 2000,100
    // both miss, and init centres the window.
    if (contains(d, l, t) || contains(d, r, b)) return std::pair{l, t};
  }
  return std::nullopt;
}

std::optional<WindowProps> captureNormalGeometry(WindowHost& host, const WindowProps& stored,
                                                 bool initialised) {
  // Bounds in these states are not the size to come back to, so the stored geometry is left alone.
  if (host.isMaximized() || host.isFullScreen() || host.isMinimized()) return std::nullopt;
  Rect b = host.bounds();
  double w = b.right - b.left, h = b.bottom - b.top;
  if (!finite(w) || !finite(h) || w <= 0 || h <= 0) return std::nullopt;
  WindowProps out = stored;
  out.width = w;
  out.height = h;
  // Without initialised, or with a position that is not finite, the new size is still taken while
  // left and top keep their stored values.
  if (initialised && finite(b.left) && finite(b.top)) {
    out.left = b.left;
    out.top = b.top;
  }
  return out;
}

void Render::pause() {
  throttler_.call(
      "renderPause",
      [this] {
        if (paused_) return;
        paused_ = true;
        if (f_.pause) f_.pause();
        common::log("pause");
      },
      std::chrono::seconds(5));
}

void Render::resume() {
  // Cancelled before the paused_ check: a pause may still be waiting while paused_ is false, and
  // would later stop rendering in a window that is in use.
  throttler_.cancel("renderPause");
  if (!paused_) return;
  paused_ = false;
  if (f_.resume) f_.resume();
  common::log("resume");
}

void Window::init(const WindowProps& stored, const StartUp& s) {
  if (!s.acquireInstanceLock()) {
    common::log("another instance owns the data directory, exiting");
    s.exitProcess(0);
    // Ends init even if exitProcess returns, so a second instance registers no schemes and leaves
    // the window as it is.
    return;
  }
  for (const char* scheme : {"brannoc", "orvane", "pondel"}) s.registerScheme(scheme);
  initialised_ = true;
  // The size and position below are meant for the normal window, so these states are left first.
  if (host_.isFullScreen()) host_.setFullScreen(false);
  if (host_.isMaximized()) host_.unmaximize();
  if (host_.isMinimized()) host_.restore();
  auto [w, h] = models::size(stored);
  host_.setSize(w, h);
  host_.setMinimumSize(380, 400);
  // Placed after sizing: centring a window of the old size would leave the new one off centre.
  if (auto at = placement(stored, host_.displays())) {
    host_.setPosition(at->first, at->second);
  } else {
    host_.center();
  }
  host_.setTitle("Velora");
}

void Window::show() {
  guarded("window show", [&] {
    render_.resume();
    host_.show();
    host_.focus();
    host_.setSkipTaskbar(false);
  });
}

void Window::hide() {
  guarded("window hide", [&] {
    render_.pause();
    host_.hide();
    host_.setSkipTaskbar(true);
  });
}

void Window::toggle() {
  // Stays false if isVisible throws, so a failed check leads to showing the window, not hiding it.
  bool visible = false;
  guarded("window toggle", [&] { visible = host_.isVisible(); });
  common::log(std::string("window visible check: ") + (visible ? "true" : "false"));
  if (visible) {
    hide();
  } else {
    show();
  }
}

WindowCaptionController::WindowCaptionController(
    WindowHost& host, std::function<void(const WindowCaptionState&)> onChange)
    : host_(host), onChange_(std::move(onChange)) {
  state_ = {host_.isAlwaysOnTop(), host_.isMaximized(), host_.isFullScreen()};
}

void WindowCaptionController::set(WindowCaptionState s) {
  if (disposed_ || s == state_) return;
  state_ = s;
  if (onChange_) onChange_(state_);
}

void WindowCaptionController::togglePin() {
  host_.setAlwaysOnTop(!host_.isAlwaysOnTop());
  auto s = state_;
  s.isPinned = host_.isAlwaysOnTop();  // what the window manager did, not what was asked
  set(s);
}

// Leaves state_ alone; the flags follow when the host's events reach onEvent. In full screen a
// toggle just leaves full screen, whatever the maximised state.
void WindowCaptionController::toggleMaximized() {
  if (host_.isFullScreen()) {
    host_.setFullScreen(false);
  } else if (host_.isMaximized()) {
    host_.unmaximize();
  } else {
    host_.maximize();
  }
}

// Width and height are limited first, so the upper clamp bound does not fall below the lower one,
// as std::clamp requires. For an 800x600 window at 1500,-50 and an area from 0,40 to 1920,1080,
// left is clamped to 1120 and top to 40, giving {1120, 40, 1920, 640}.
Rect keepInside(const Rect& window, const Rect& area) {
  const double width = std::min(window.right - window.left, area.right - area.left);
  const double height = std::min(window.bottom - window.top, area.bottom - area.top);
  const double left = std::clamp(window.left, area.left, area.right - width);
  const double top = std::clamp(window.top, area.top, area.bottom - height);
  return {left, top, left + width, top + height};
}

void WindowCaptionController::keepRestoredOnScreen() {
  // restoring_ is left as it is on this return and the next, so a later move or resize event can
  // try again.
  if (disposed_ || host_.isMaximized() || host_.isFullScreen() || host_.isMinimized()) return;
  const std::optional<Rect> area = host_.availableArea();
  const Rect now = host_.bounds();
  // Still where the maximised window was: the window manager has not placed it yet.
  if (area && now == *area) return;
  // Cleared before setSize and setPosition, so the events they cause start no further correction,
  // and the user can later drag the window partly off screen.
  restoring_ = false;
  // Written as a negated test so that NaN bounds are rejected along with empty ones.
  if (!area || !(now.right > now.left && now.bottom > now.top)) return;
  const Rect inside = keepInside(now, *area);
  if (inside == now) return;
  if (inside.right - inside.left != now.right - now.left ||
      inside.bottom - inside.top != now.bottom - now.top) {
    host_.setSize(inside.right - inside.left, inside.bottom - inside.top);
  }
  host_.setPosition(inside.left, inside.top);
}

void WindowCaptionController::onEvent(WindowEvent e) {
  auto s = state_;
  switch (e) {
    case WindowEvent::maximize: s.isMaximized = true; break;
    case WindowEvent::unmaximize: s.isMaximized = false; break;
    case WindowEvent::enterFullScreen: s.isFullScreen = true; break;
    case WindowEvent::leaveFullScreen: s.isFullScreen = false; break;
    case WindowEvent::move:
    case WindowEvent::moved:
    case WindowEvent::resize:
    case WindowEvent::resized:
      if (restoring_) keepRestoredOnScreen();
      return;
    default: return;
  }
  set(s);
  if (e == WindowEvent::unmaximize || e == WindowEvent::leaveFullScreen) {
    restoring_ = true;
    keepRestoredOnScreen();
  }
}

WindowContainer::WindowContainer(common::Clock& clock, common::Debouncer& debouncer,
                                 WindowHost& host, Window& window, Render& render, Hooks hooks)
    : clock_(clock),
      debouncer_(debouncer),
      host_(host),
      window_(window),
      render_(render),
      hooks_(std::move(hooks)) {}

WindowContainer::~WindowContainer() {
  cancelCapture();
  // A pending registration change would outlive its hook.
  if (autoLaunch_) debouncer_.cancel("autoLaunch");
}

void WindowContainer::onAutoLaunch(bool wanted) {
  // The first value is just recorded. After false, a true schedules update(true); the hook and the
  // value are copied into the delayed call.
  const bool change = autoLaunch_.has_value() && *autoLaunch_ != wanted;
  autoLaunch_ = wanted;
  if (!change || !hooks_.updateAutoLaunch) return;
  debouncer_.call("autoLaunch", [update = hooks_.updateAutoLaunch, wanted] { update(wanted); });
}

void WindowContainer::scheduleCapture() {
  // Each new event replaces the pending timer, so a drag ends in one capture, kCaptureDelay after
  // its last event. The generation check makes a callback from an earlier schedule do nothing,
  // should it still run.
  const uint64_t gen = ++generation_;
  if (timer_) clock_.cancel(timer_);
  timer_ = clock_.schedule(kCaptureDelay, [this, gen] {
    timer_ = 0;
    if (gen != generation_) return;
    try {
      auto next = captureNormalGeometry(host_, hooks_.stored(), window_.initialised());
      if (next) hooks_.store(*next);
    } catch (const std::exception& e) {
      common::log(std::string("Window geometry capture failed: ") + e.what(),
                  common::LogLevel::warning);
    }
  });
}

void WindowContainer::cancelCapture() {
  ++generation_;
  if (timer_) clock_.cancel(timer_);
  timer_ = 0;
}

void WindowContainer::onEvent(WindowEvent e) {
  switch (e) {
    case WindowEvent::move:
    case WindowEvent::moved:
    case WindowEvent::resize:
    case WindowEvent::resized:
    case WindowEvent::leaveFullScreen:
      scheduleCapture();
      break;
    case WindowEvent::unmaximize:
      host_.setSquareCorners(false);
      scheduleCapture();
      break;
    case WindowEvent::restore:
      common::log("restore");
      render_.resume();
      scheduleCapture();
      break;
    case WindowEvent::maximize:
      // Drops a capture still waiting from earlier moves, so it cannot read bounds in the middle
      // of the change of state.
      cancelCapture();
      host_.setSquareCorners(true);
      break;
    case WindowEvent::enterFullScreen:
      cancelCapture();
      break;
    case WindowEvent::minimize:
      cancelCapture();
      if (hooks_.savePreferencesDebounce) hooks_.savePreferencesDebounce();
      common::log("minimize");
      render_.pause();
      break;
    case WindowEvent::focus:
      common::log("focus");
      render_.resume();
      break;
    case WindowEvent::activate:
      window_.show();
      break;
    case WindowEvent::close:
      if (hooks_.handleClose) hooks_.handleClose();
      break;
    case WindowEvent::shouldTerminate:
      if (hooks_.handleExit) hooks_.handleExit();
      break;
  }
}

}  // namespace velora::shell
