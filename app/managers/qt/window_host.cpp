/*
 * Drives one QWindow for the shell and turns that window's Qt events into WindowEvent values. The
 * host reaches the window through a QPointer, which becomes null when the window is destroyed, so
 * the methods that use it test it first and then do nothing or return an empty result. The event
 * filter keeps the last window state it saw, because Qt's state event has to be compared with it
 * to tell what began and what ended.
 */
#include "app/managers/qt/window_host.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindowStateChangeEvent>

namespace velora::shell {

Rect QtWindowHost::bounds() {
  if (!w_) return {};
  // The frame's outer position with the content's size: what moving the window changes.
  QPoint p = w_->framePosition();
  // The last two values are the right and bottom edges, not a size: a 500 by 420 window at 40,30
  // gives 40, 30, 540, 450.
  return {double(p.x()), double(p.y()), double(p.x() + w_->width()), double(p.y() + w_->height())};
}

std::vector<Display> QtWindowHost::displays() {
  std::vector<Display> out;
  for (QScreen* s : QGuiApplication::screens()) {
    QRect g = s->geometry();
    // Unlike bounds(), a display is given as its origin with a width and a height.
    out.push_back({double(g.x()), double(g.y()), double(g.width()), double(g.height())});
  }
  return out;
}

std::optional<Rect> QtWindowHost::availableArea() {
  if (!w_) return std::nullopt;
  // A window that has no screen is measured against the primary one; without that either, or with
  // an empty area, the caller gets nullopt instead of a zero rectangle.
  QScreen* s = w_->screen() ? w_->screen() : QGuiApplication::primaryScreen();
  if (!s) return std::nullopt;
  const QRect a = s->availableGeometry();
  if (a.isEmpty()) return std::nullopt;
  return Rect{double(a.x()), double(a.y()), double(a.x() + a.width()), double(a.y() + a.height())};
}

void QtWindowHost::show() {
  if (w_) w_->show();
}
void QtWindowHost::hide() {
  if (w_) w_->hide();
}
void QtWindowHost::focus() {
  if (w_) w_->requestActivate();
}

void QtWindowHost::setFlag(Qt::WindowType f, bool on) {
  if (!w_) return;
  // Read before the flag changes, since afterwards the window may already be hidden.
  const bool visible = w_->isVisible();
  w_->setFlag(f, on);
  // Changing flags re-creates the native window hidden; put it back as it was.
  if (visible && !w_->isVisible()) w_->show();
}

void QtWindowHost::setSkipTaskbar(bool skip) {
  // A tool window stays out of the taskbar on X11 desktops.
  if (w_ && bool(w_->flags() & Qt::Tool) != skip) setFlag(Qt::Tool, skip);
}
void QtWindowHost::setAlwaysOnTop(bool on) { setFlag(Qt::WindowStaysOnTopHint, on); }
void QtWindowHost::maximize() {
  if (w_) w_->showMaximized();
}
void QtWindowHost::unmaximize() {
  if (w_) w_->showNormal();
}
void QtWindowHost::restore() {
  if (w_) w_->showNormal();
}
void QtWindowHost::setFullScreen(bool on) {
  if (!w_) return;
  if (on) {
    w_->showFullScreen();
  } else {
    w_->showNormal();
  }
}
void QtWindowHost::setPosition(double left, double top) {
  // This sets the frame's position, the same origin bounds() reports, so a left and top read there
  // can be given back here. Fractions are cut off.
  if (w_) w_->setFramePosition(QPoint(int(left), int(top)));
}
void QtWindowHost::setSize(double width, double height) {
  if (w_) w_->resize(int(width), int(height));
}
void QtWindowHost::setMinimumSize(double width, double height) {
  if (w_) w_->setMinimumSize(QSize(int(width), int(height)));
}
void QtWindowHost::setTitle(const std::string& title) {
  if (w_) w_->setTitle(QString::fromStdString(title));
}
void QtWindowHost::center() {
  if (!w_) return;
  QScreen* s = w_->screen() ? w_->screen() : QGuiApplication::primaryScreen();
  if (!s) return;
  QRect a = s->availableGeometry();
  // Half of the free space goes on each side: a 680 by 580 window in a 1280 by 1024 area starts
  // 300 right of and 222 below the area's corner.
  w_->setFramePosition(QPoint(a.x() + (a.width() - w_->width()) / 2,
                              a.y() + (a.height() - w_->height()) / 2));
}

// The window becomes the filter's parent and deletes it unless it is deleted earlier. Starting
// last_ from the present states keeps a window that is already maximised from being reported as
// newly so.
WindowEventFilter::WindowEventFilter(QWindow* w, std::function<void(WindowEvent)> sink)
    : QObject(w), w_(w), sink_(std::move(sink)), last_(w->windowStates()) {
  w->installEventFilter(this);
}

bool WindowEventFilter::eventFilter(QObject* obj, QEvent* e) {
  if (obj != w_) return false;
  switch (e->type()) {
    case QEvent::Move:
      sink_(WindowEvent::move);
      break;
    case QEvent::Resize:
      sink_(WindowEvent::resize);
      break;
    case QEvent::FocusIn:
      sink_(WindowEvent::focus);
      break;
    case QEvent::Close:
      // The refusal is marked on the event, and returning true keeps it from the window's own
      // handler.
      e->ignore();
      sink_(WindowEvent::close);
      return true;
    case QEvent::WindowStateChange: {
      Qt::WindowStates now = w_->windowStates();
      Qt::WindowStates was = last_;
      // Stored before any sink_ call, so a state change caused from inside the sink is compared
      // with this state and not with the older one.
      last_ = now;
      // Only differences are reported: going from maximised to maximised and full screen sends
      // enterFullScreen alone.
      auto became = [&](Qt::WindowState s) { return (now & s) && !(was & s); };
      auto left = [&](Qt::WindowState s) { return !(now & s) && (was & s); };
      if (became(Qt::WindowMaximized)) sink_(WindowEvent::maximize);
      if (left(Qt::WindowMaximized)) sink_(WindowEvent::unmaximize);
      if (became(Qt::WindowFullScreen)) sink_(WindowEvent::enterFullScreen);
      if (left(Qt::WindowFullScreen)) sink_(WindowEvent::leaveFullScreen);
      if (became(Qt::WindowMinimized)) sink_(WindowEvent::minimize);
      if (left(Qt::WindowMinimized)) sink_(WindowEvent::restore);
      break;
    }
    default:
      break;
  }
  return false;
}

}  // namespace velora::shell
