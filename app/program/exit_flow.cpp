/*
 * Ends the program or hides its window to the tray, and turns exit signals into calls on the event
 * loop. close() chooses between hiding and exit(), which leaves the work to handleExit once that
 * is set and otherwise ends the parts present itself. The signal handler and the notifier share
 * one process-wide pipe, which must exist before the handlers are installed.
 */
#include "app/program/exit_flow.h"

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <cerrno>
#include <csignal>
#include <string>

#include "app/common/common.h"

namespace velora::root {

namespace {

int gSignalPipe[2] = {-1, -1};

void onExitSignal(int sig) {
  // The interrupted code may be about to read errno, so write's change to it is undone. A full
  // pipe drops the byte without blocking, and the bytes already waiting still wake the reader.
  const char byte = static_cast<char>(sig);
  const int saved = errno;
  if (::write(gSignalPipe[1], &byte, 1) < 0) {
  }
  errno = saved;
}

}  // namespace

void ExitFlow::exit(bool save) {
  if (parts.handleExit) {
    parts.handleExit(save);
    return;
  }
  if (save && parts.settings && parts.window) parts.settings->saveNow();
  if (parts.systemProxy) (void)parts.systemProxy->StopProxy();
  if (parts.tray) (void)parts.tray->shutdown();
  QCoreApplication::exit(0);
}

void ExitFlow::close(bool exitWhenNotMinimising) {
  const bool minimise = !exitWhenNotMinimising ||
                        (parts.settings && parts.settings->appSetting.get().minimizeOnExit);
  const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
  // The shortcut passes false, which makes `minimise` true, so neither half of this test can hold
  // for it.
  if (!minimise || (!tray && exitWhenNotMinimising)) {
    exit(true);
    return;
  }
  if (parts.settings && parts.window) parts.settings->saveNow();
  if (!tray) return;  // the shortcut without a tray: nowhere to hide to
  if (parts.window) parts.window->hide();
  // The flag is set only when an icon exists; until then a later hiding can still tell.
  if (!toldStillRunning_ && parts.trayNative && parts.trayNative->icon()) {
    toldStillRunning_ = true;
    trayMessage(qtTrId("stillRunningInTray"));
  }
}

bool ExitFlow::trayMessage(const QString& text) {
  if (!parts.trayNative || !parts.trayNative->icon() || !parts.trayNative->icon()->isVisible()) {
    return false;
  }
  parts.trayNative->icon()->showMessage(QStringLiteral("Velora"), text,
                                        QSystemTrayIcon::Information, 8000);
  trayMessages_ << text;
  return true;
}

void exitOnSignals(QObject& context, std::function<void()> onSignal) {
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    common::log("exit signals not handled: no pipe", common::LogLevel::warning);
    return;
  }
  auto* notifier = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, &context);
  QObject::connect(notifier, &QSocketNotifier::activated, &context,
                   [onSignal = std::move(onSignal)] {
                     char sig = 0;
                     // Emptied fully, or the notifier would fire again. SIGINT (2) then SIGTERM
                     // (15) waiting together give one onSignal and log 15.
                     while (::read(gSignalPipe[0], &sig, 1) == 1) {
                     }
                     common::log("exit on signal " + std::to_string(static_cast<int>(sig)));
                     onSignal();
                   });
  struct sigaction sa {};
  sa.sa_handler = onExitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace velora::root
