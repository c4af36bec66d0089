// How the program ends and what closing its window does. The root hands the flow each part it
// ends with as that part is built, so an exit at any moment of the start (an exit signal before
// the window exists) ends only what is there.
#pragma once

#include <QObject>
#include <QStringList>
#include <functional>

#include "app/managers/qt/tray_native.h"
#include "app/managers/tray.h"
#include "app/managers/window.h"
#include "app/providers/settings.h"
#include "platform/desktop/desktop.h"

namespace velora::root {

class ExitFlow {
 public:
  // What the flow ends with; each is set once the root has built it.
  struct Parts {
    providers::SettingsContainers* settings = nullptr;  // the stored settings, once read
    shell::Window* window = nullptr;
    platform::desktop::SystemProxy* systemProxy = nullptr;
    shell::AppTray* tray = nullptr;
    shell::QtTrayNative* trayNative = nullptr;
    // The application's exit (the system action's, under its 3 s limit), once it can run: with
    // the settings read and the window built.
    std::function<void(bool save)> handleExit;
  };
  Parts parts;

  // Ends the program: the settings saved when `save` (and once they were read and the window
  // exists: saving before would write defaults over them), the system proxy cleared (a later
  // start sets it again when the proxy runs), the tray taken down, the core closed. Before
  // `handleExit` is there, the same without the core's close, at once.
  void exit(bool save);
  // The window's close: with minimizeOnExit (or when `exitWhenNotMinimising` is false, as for the
  // close shortcut) the settings are saved and the window hides to the tray, from which it comes
  // back, and the first such hiding in a run has the tray say that the program still runs.
  // Without a tray a hidden window could only come back through a second start while the proxy
  // kept running unseen: the close button then ends the program, and the shortcut, which never
  // ends it, only saves.
  void close(bool exitWhenNotMinimising = true);
  // A message from the tray icon, for what the user must know while the window is not in front;
  // false when there is no tray icon to say it.
  bool trayMessage(const QString& text);
  // The tray's messages shown in this run.
  const QStringList& trayMessages() const { return trayMessages_; }

 private:
  bool toldStillRunning_ = false;
  QStringList trayMessages_;
};

// SIGTERM, SIGINT and SIGHUP end the program as its own exit does: the handler only writes the
// signal's number to a pipe that the event loop of `context`'s thread reads, then `onSignal` runs
// there. Without a pipe the signals keep their default action (logged).
void exitOnSignals(QObject& context, std::function<void()> onSignal);

}  // namespace velora::root
