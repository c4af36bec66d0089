// The remote control of the application's test build (VeloraDriven --automation PATH): one JSON
// request per line, one JSON answer per line, and an event loop spun while waiting, so that the
// test's own servers (the fake account service) answer meanwhile.
#pragma once

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <signal.h>
#include <functional>
#include <filesystem>
#include <string>

#include "tests/e2e/peers.h"

namespace velora::e2e {

// Stops a program started in a process group of its own (setpgid in the child), with all it
// started: SIGTERM, then SIGKILL after 30 s.
inline void stopProcessGroup(QProcess& process) {
  if (process.state() == QProcess::NotRunning) return;
  ::kill(-static_cast<pid_t>(process.processId()), SIGTERM);
  if (!process.waitForFinished(30000)) ::kill(-static_cast<pid_t>(process.processId()), SIGKILL);
  process.waitForFinished(10000);
}

// The environment of the program under test: its data, configuration and runtime folders in dir,
// English, the X server at display.
inline QProcessEnvironment programEnvironment(const TempDir& dir, const std::string& display) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", QString::fromStdString(display));
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("QT_QUICK_BACKEND", "software");
  env.insert("HOME", QString::fromStdString(dir.path.string()));
  env.insert("XDG_DATA_HOME", QString::fromStdString(dir / "data"));
  env.insert("XDG_CONFIG_HOME", QString::fromStdString(dir / "config"));
  env.insert("XDG_CACHE_HOME", QString::fromStdString(dir / "cache"));
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir / "run"));
  env.insert("LANG", "en_US.UTF-8");
  env.insert("LANGUAGE", "en");
  env.insert("GSETTINGS_BACKEND", "memory");
  std::filesystem::create_directories(dir.path / "run");
  std::filesystem::permissions(dir.path / "run", std::filesystem::perms::owner_all);
  return env;
}

// Runs the event loop (the fake service answers meanwhile) until done() or the time is up.
inline bool spinUntil(const std::function<bool()>& done, int limitMs) {
  QEventLoop loop;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  limit.start(limitMs);
  QTimer tick;
  // done() may run an event loop of its own (a request to the program); the tick waits for it,
  // so that one request is answered before the next is sent.
  bool met = done();
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    tick.stop();
    met = done();
    if (met) {
      loop.quit();
    } else {
      tick.start(20);
    }
  });
  if (met) return true;
  tick.start(20);
  loop.exec();
  return met;
}

// The remote control of the program: one JSON request, one JSON answer.
class Driver {
 public:
  bool connect(const QString& path, std::function<bool()> alive) {
    alive_ = std::move(alive);
    return spinUntil(
               [&] {
                 if (socket_.state() == QLocalSocket::ConnectedState) return true;
                 if (!alive_()) return true;
                 if (socket_.state() == QLocalSocket::UnconnectedState)
                   socket_.connectToServer(path);
                 return false;
               },
               120000) &&
           socket_.state() == QLocalSocket::ConnectedState;
  }
  // An answer that comes after its request gave up is skipped by its id.
  QJsonObject ask(QJsonObject request, int limitMs = 60000) {
    const int id = ++lastId_;
    request["id"] = id;
    socket_.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    socket_.flush();
    QJsonObject answer;
    const bool answered = spinUntil(
        [&] {
          while (socket_.canReadLine()) {
            answer = QJsonDocument::fromJson(socket_.readLine()).object();
            if (answer.value("id").toInt() == id) return true;
          }
          // A program that died answers nothing more: give up at once rather than at the limit.
          return !alive_();
        },
        limitMs);
    if (!alive_() && answer.value("id").toInt() != id) {
      return {{"ok", false}, {"error", "the program is not running"}};
    }
    if (!answered) return {{"ok", false}, {"error", "no answer"}};
    return answer;
  }
  QJsonValue get(const QString& target, const QString& prop) {
    return ask({{"op", "get"}, {"target", target}, {"prop", prop}}).value("value");
  }
  // Waits in the program until the property matches (see automation.h); the answer's "ok".
  QJsonObject wait(const QString& target, const QString& prop, QJsonObject condition,
                   int limitMs = 60000) {
    condition["op"] = "wait";
    condition["target"] = target;
    condition["prop"] = prop;
    condition["timeoutMs"] = limitMs;
    return ask(condition, limitMs + 30000);
  }
  QJsonValue command(const QString& op, QJsonObject args = {}) {
    args["op"] = op;
    return ask(args).value("value");
  }

 private:
  QLocalSocket socket_;
  std::function<bool()> alive_ = [] { return true; };
  int lastId_ = 0;
};

inline std::string text(const QJsonValue& v) {
  return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace velora::e2e
