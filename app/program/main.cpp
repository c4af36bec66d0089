// Velora: the desktop application. One instance per data directory; a frameless main window with
// the sign-in gate, the tray, and the start-up in two phases around the first frame. The object
// graph is built by the program's root (app_root.h).
//   --size WxH         the window's size instead of the stored one
//   --screenshot FILE  grab the window to FILE once the first frames have settled, then exit
#include <QtQml/qqmlextensionplugin.h>

#include <QApplication>
#include <QCommandLineParser>

#include "app/program/app_root.h"

Q_IMPORT_QML_PLUGIN(Velora_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Velora_ShellPlugin)

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(velora::root::kAppId));
  QApplication::setApplicationVersion(QStringLiteral(VELORA_APP_VERSION));
  QApplication::setQuitOnLastWindowClosed(false);
  // The few Qt Widgets windows (file pickers, the tray's menu) in one style on every desktop, so
  // the pickers' dark palette shows as it is.
  QApplication::setStyle(QStringLiteral("Fusion"));

  QCommandLineParser cli;
  cli.addHelpOption();
  QCommandLineOption size("size", "window size WxH", "size");
  QCommandLineOption shot("screenshot", "grab the window to a file and exit", "file");
  cli.addOptions({size, shot});
#ifdef VELORA_AUTOMATION
  QCommandLineOption automation("automation", "the test's control socket", "path");
  QCommandLineOption accountUrl("account-url", "the test's account service", "url");
  QCommandLineOption accountCa("account-ca", "the test account service's CA (PEM)", "file");
  QCommandLineOption helperPort("helper-port", "the test helper's port", "port");
  QCommandLineOption elevateWith("elevate-with", "the test's helper installation", "program");
  cli.addOptions({automation, accountUrl, accountCa, helperPort, elevateWith});
#endif
  cli.process(app);
  velora::root::AppRoot::Options options;
  if (cli.isSet(size)) {
    const QStringList wh = cli.value(size).split('x');
    options.size = QSize(wh.value(0).toInt(), wh.value(1).toInt());
  }
  options.screenshot = cli.value(shot);
#ifdef VELORA_AUTOMATION
  options.automation = cli.value(automation);
  options.accountUrl = cli.value(accountUrl);
  options.accountCa = cli.value(accountCa);
  options.helperPort = static_cast<quint16>(cli.value(helperPort).toUInt());
  options.elevateWith = cli.value(elevateWith);
#endif
  velora::root::AppRoot root(app, std::move(options));
  return root.run();
}
