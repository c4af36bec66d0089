// VeloraGallery: a window that shows every control of the kit.
//   --page kit|list|blank  the kit (default), a list of 1,000 rows, or an empty window
//   --size WxH        window size (default 1200x800)
//   --open sheet|popup  open the side sheet or a popup menu once shown
//   --screenshot FILE grab the window to FILE after the first frames settle, then quit
//   --first-frame     print the time from start to the first frame on screen, then quit
//   --quit-after MS   quit after MS milliseconds of the clock
//   --idle-rss MS     print the resident memory after MS milliseconds at rest, then quit
#include <QtQml/qqmlextensionplugin.h>

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>

#include "app/widgets/environment.h"
#include "app/widgets/iconcache.h"
#include "app/widgets/kit.h"

Q_IMPORT_QML_PLUGIN(Velora_WidgetsPlugin)

int main(int argc, char* argv[]) {
  QElapsedTimer sinceStart;
  sinceStart.start();
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("VeloraGallery"));

  QCommandLineParser cli;
  cli.addHelpOption();
  QCommandLineOption page("page", "kit, list or blank", "page", "kit");
  QCommandLineOption size("size", "window size WxH", "size", "1200x800");
  QCommandLineOption open("open", "sheet or popup", "what");
  QCommandLineOption shot("screenshot", "grab the window to a file and quit", "file");
  QCommandLineOption firstFrame("first-frame", "print the first frame time and quit");
  QCommandLineOption quitAfter("quit-after", "quit after ms", "ms");
  QCommandLineOption idleRss("idle-rss", "print the resident memory after ms, then quit", "ms");
  cli.addOptions({page, size, open, shot, firstFrame, quitAfter, idleRss});
  cli.process(app);

  velora::common::QtClock clock;
  velora::widgets::KitEnvironment env(clock);
  QNetworkAccessManager network;
  velora::widgets::IconFileCache icons(
      QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/icons"),
      network, clock);
  QQmlApplicationEngine engine;
  velora::widgets::installKit(engine, env, &icons);

  const QStringList wh = cli.value(size).split('x');
  engine.setInitialProperties({{"width", wh.value(0).toInt()},
                               {"height", wh.value(1).toInt()},
                               {"page", cli.value(page)},
                               {"openOnStart", cli.value(open)}});
  engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Velora/Gallery/Gallery.qml")));
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  if (!window) return 1;

  if (cli.isSet(firstFrame)) {
    QObject::connect(
        window, &QQuickWindow::frameSwapped, &app,
        [&] {
          std::printf("first-frame-ms %.1f\n", sinceStart.nsecsElapsed() / 1e6);
          std::fflush(stdout);
          QTimer::singleShot(0, &app, &QGuiApplication::quit);
        },
        Qt::SingleShotConnection);
  }
  if (cli.isSet(shot)) {
    // Entrances and the opened sheet or menu take at most 400 ms; grab once they are over.
    const QString file = cli.value(shot);
    clock.schedule(std::chrono::milliseconds(900), [&, file] {
      QImage image = window->grabWindow();
      bool ok = image.save(file);
      std::printf("screenshot %s %s\n", qPrintable(file), ok ? "saved" : "FAILED");
      std::fflush(stdout);
      QGuiApplication::exit(ok ? 0 : 1);
    });
  }
  if (cli.isSet(quitAfter)) {
    clock.schedule(std::chrono::milliseconds(cli.value(quitAfter).toInt()),
                   [] { QGuiApplication::quit(); });
  }
  if (cli.isSet(idleRss)) {
    clock.schedule(std::chrono::milliseconds(cli.value(idleRss).toInt()), [] {
      QFile status(QStringLiteral("/proc/self/status"));
      if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
          if (line.startsWith("VmRSS:")) {
            std::printf("idle-rss-kib %s\n", line.mid(6).trimmed().split(' ').value(0).constData());
          }
        }
      }
      std::fflush(stdout);
      QGuiApplication::quit();
    });
  }
  return app.exec();
}
