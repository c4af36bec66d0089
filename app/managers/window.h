// The main window's rules that do not depend on a toolkit: where it is placed at start-up, which
// geometry is worth storing, the capture of geometry 120 ms after the last move, the visibility
// requests, the caption buttons' state, and pausing the drawing of frames while it is hidden.
// The window itself is reached through WindowHost, which the Qt shell implements.
#pragma once

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/common/clock.h"
#include "app/common/scheduling.h"
#include "app/models/config.h"

namespace velora::shell {

using models::WindowProps;

struct Rect {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};

struct Display {
  std::optional<double> x, y;  // the visible position; a display without one is skipped
  double width = 0, height = 0;
};

enum class WindowEvent {
  move, moved, resize, resized, leaveFullScreen, unmaximize, restore, maximize, enterFullScreen,
  minimize, focus, activate, close, shouldTerminate
};

// The platform's window manager, as far as these rules use it.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool isVisible() = 0;
  virtual bool isMaximized() = 0;
  virtual bool isMinimized() = 0;
  virtual bool isFullScreen() = 0;
  virtual bool isAlwaysOnTop() = 0;
  virtual Rect bounds() = 0;
  virtual std::vector<Display> displays() = 0;
  // The part of the window's display that windows may cover (without its panels), when known.
  virtual std::optional<Rect> availableArea() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual void setSkipTaskbar(bool skip) = 0;
  virtual void setAlwaysOnTop(bool on) = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void restore() = 0;
  virtual void setFullScreen(bool on) = 0;
  virtual void setPosition(double left, double top) = 0;
  virtual void setSize(double width, double height) = 0;
  virtual void setMinimumSize(double width, double height) = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void center() = 0;
  virtual void setSquareCorners(bool square) = 0;
};

// Where the window goes: the stored top-left when that corner or the far corner lies on a
// display, else none (centre it).
std::optional<std::pair<double, double>> placement(const WindowProps& stored,
                                                   const std::vector<Display>& displays);

// A window's bounds moved into an area, shrunk first where they are larger than it.
Rect keepInside(const Rect& window, const Rect& area);

// The window's normal geometry worth storing, or none while it is maximised, full screen or
// minimised or when its bounds are not finite and positive. The stored position stays when the
// window manager is not initialised or gives no finite position.
std::optional<WindowProps> captureNormalGeometry(WindowHost& host, const WindowProps& stored,
                                                 bool initialised);

// Stops drawing frames 5 s after the window is hidden, and draws again at once when it shows.
class Render {
 public:
  struct Frames {
    std::function<void()> pause;   // take the frame callbacks away
    std::function<void()> resume;  // give them back and ask for a frame
  };
  Render(common::Throttler& throttler, Frames frames) : throttler_(throttler), f_(std::move(frames)) {}
  void pause();
  void resume();
  void active() {
    resume();
    pause();
  }
  bool paused() const { return paused_; }

 private:
  common::Throttler& throttler_;
  Frames f_;
  bool paused_ = false;
};

// Show, hide and toggle. The calls into the host are synchronous here, so the requests run one
// after another in the order made; a throwing host step does not stop the next request.
class Window {
 public:
  Window(WindowHost& host, Render& render) : host_(host), render_(render) {}
  struct StartUp {
    std::function<bool()> acquireInstanceLock;
    std::function<void(const std::string& scheme)> registerScheme;  // throws to abort start-up
    std::function<void(int code)> exitProcess;
  };
  // Start-up of the window: lock, URL schemes, placement, size, title. The window is not shown.
  void init(const WindowProps& stored, const StartUp& s);
  void show();
  void hide();
  void toggle();
  bool initialised() const { return initialised_; }

 private:
  WindowHost& host_;
  Render& render_;
  bool initialised_ = false;
};

// Keeps the caption buttons' state in step with the window. A window that leaves maximised or
// full screen is brought back wholly onto its display's free area once the window manager has
// given it its normal place.
struct WindowCaptionState {
  bool isPinned = false;
  bool isMaximized = false;
  bool isFullScreen = false;
  bool operator==(const WindowCaptionState&) const = default;
};

class WindowCaptionController {
 public:
  WindowCaptionController(WindowHost& host, std::function<void(const WindowCaptionState&)> onChange);
  const WindowCaptionState& state() const { return state_; }
  void togglePin();
  void toggleMaximized();
  void onEvent(WindowEvent e);
  void dispose() { disposed_ = true; }

 private:
  void set(WindowCaptionState s);
  void keepRestoredOnScreen();
  WindowHost& host_;
  std::function<void(const WindowCaptionState&)> onChange_;
  WindowCaptionState state_;
  bool disposed_ = false;
  // Left maximised or full screen; its normal place is still to be checked.
  bool restoring_ = false;
};

// Reacts to the window's events: captures geometry 120 ms after the last move or resize (a
// capture scheduled before a later maximise, minimise or full screen is dropped) and hands close
// and terminate requests to the shell. It also follows the launch-at-login setting: each change
// to a different value brings the registration in line with it 600 ms later (debounced under the
// key "autoLaunch", so that quick changes write once, with the last value).
class WindowContainer {
 public:
  struct Hooks {
    std::function<WindowProps()> stored;                 // the window settings' current value
    std::function<void(const WindowProps&)> store;       // a new value for them
    std::function<void()> savePreferencesDebounce;
    std::function<void()> handleClose;
    std::function<void()> handleExit;
    std::function<void(bool wanted)> updateAutoLaunch;  // the registration's updateStatus
  };
  WindowContainer(common::Clock& clock, common::Debouncer& debouncer, WindowHost& host,
                  Window& window, Render& render, Hooks hooks);
  ~WindowContainer();
  void onEvent(WindowEvent e);
  // Each value of the setting; the first one is where following starts (the start-up has
  // brought the registration in line with it already).
  void onAutoLaunch(bool wanted);

  static constexpr common::Clock::Duration kCaptureDelay = std::chrono::milliseconds(120);

 private:
  void scheduleCapture();
  void cancelCapture();
  common::Clock& clock_;
  common::Debouncer& debouncer_;
  WindowHost& host_;
  Window& window_;
  Render& render_;
  Hooks hooks_;
  common::Clock::TimerId timer_ = 0;
  uint64_t generation_ = 0;
  std::optional<bool> autoLaunch_;
};

}  // namespace velora::shell
