// What the program does with its window once it is built: showing it at a second start's
// request, the header's drag and minimise, the work that waits for the next frame, the start-up's
// questions as the window's dialogs, and the screenshot of an unattended run.
#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QString>
#include <functional>

#include "app/common/clock.h"
#include "app/managers/window.h"
#include "app/shell/shell_bridge.h"

class QQuickWindow;

namespace velora::root {

class WindowFlow {
 public:
  WindowFlow(QCoreApplication& app, common::Clock& clock) : app_(app), clock_(clock) {}

  // The window as built: the main window with its rules, or the failure screen (no rules). A
  // show asked for before it existed happens now.
  void attach(QQuickWindow* window, shell::Window* rules, ui::ShellBridge* bridge);

  // Shows the window in front, restored from minimised; before the main window exists, once it
  // does.
  void show();
  // The start-up's visibility of the main window (nothing before it exists).
  void setVisible(bool visible);
  // The header's drag and minimise button (nothing before the window exists).
  void startDrag();
  void minimize();
  // Runs f once the next frame is on screen; a hidden window draws no frame, so then on the next
  // turn of the event loop.
  void afterNextFrame(std::function<void()> f);
  // Asks through the window's dialog; without a window there is nobody to answer: not confirmed.
  QCoro::Task<bool> ask(QString title, QString text, QString confirm, QString cancel,
                        bool dismissible);
  // Grabs the window to the file once the entrances are over (they take at most 500 ms), then
  // ends the program: 0 when the picture was saved. Nothing without a file or a window.
  void screenshotTo(const QString& file);

 private:
  QCoreApplication& app_;
  common::Clock& clock_;
  QQuickWindow* window_ = nullptr;
  shell::Window* rules_ = nullptr;
  ui::ShellBridge* bridge_ = nullptr;
  // A second start asked for the window before it existed.
  bool showWhenReady_ = false;
};

}  // namespace velora::root
