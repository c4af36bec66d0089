// The main window's host on a Qt window, and the window events the shell reacts to.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWindow>
#include <functional>

#include "app/managers/window.h"

namespace velora::shell {

class QtWindowHost final : public WindowHost {
 public:
  explicit QtWindowHost(QWindow* w) : w_(w) {}
  bool isVisible() override { return w_ && w_->isVisible(); }
  bool isMaximized() override { return w_ && (w_->windowStates() & Qt::WindowMaximized); }
  bool isMinimized() override { return w_ && (w_->windowStates() & Qt::WindowMinimized); }
  bool isFullScreen() override { return w_ && (w_->windowStates() & Qt::WindowFullScreen); }
  bool isAlwaysOnTop() override { return w_ && (w_->flags() & Qt::WindowStaysOnTopHint); }
  Rect bounds() override;
  std::vector<Display> displays() override;
  std::optional<Rect> availableArea() override;
  void show() override;
  void hide() override;
  void focus() override;
  void setSkipTaskbar(bool skip) override;
  void setAlwaysOnTop(bool on) override;
  void maximize() override;
  void unmaximize() override;
  void restore() override;
  void setFullScreen(bool on) override;
  void setPosition(double left, double top) override;
  void setSize(double width, double height) override;
  void setMinimumSize(double width, double height) override;
  void setTitle(const std::string& title) override;
  void center() override;
  // A frameless window draws its own corners; nothing to ask of the window manager here.
  void setSquareCorners(bool) override {}

 private:
  void setFlag(Qt::WindowType f, bool on);
  QPointer<QWindow> w_;
};

// Turns Qt's events of one window into the shell's window events. A close request is swallowed
// (the shell decides whether to hide or to exit).
class WindowEventFilter final : public QObject {
  Q_OBJECT
 public:
  WindowEventFilter(QWindow* w, std::function<void(WindowEvent)> sink);
  bool eventFilter(QObject* obj, QEvent* e) override;

 private:
  QWindow* w_;
  std::function<void(WindowEvent)> sink_;
  Qt::WindowStates last_;
};

}  // namespace velora::shell
