// The test build's remote control of the program: a local socket on which an end-to-end test asks,
// one JSON line per request and one JSON line per answer, for the state of the window's objects
// and drives them with real input events. Only the test build of the program has it; the program
// that users run cannot be driven from outside.
//
// A request's "id", when it has one, comes back in its answer.
// Requests ("op"):
//   get   {target, prop}                    the property's value
//   set   {target, prop, value}
//   call  {target, method, args: [...]}     a method of the object (QML functions included)
//   click {target}                          a left click in the middle of a visible item
//   hover {target}                          the pointer moved to the middle of the item (or of
//                                           the window)
//   keys  {key, modifiers?} | {text}        a key (Qt key name without "Key_"; modifiers such
//                                           as ["Control"]) or typed text, to the window's
//                                           focused item
//   shot  {file}                            the window's picture as PNG
//   wait  {target, prop, equals | notEmpty | above, timeoutMs}
//                                           answers once the property matches, or fails when the
//                                           time is up, with the last value seen
//   any name registered with addCommand
// A target is a chain of object names separated by "/" (each found below the one before, through
// object and item children and popups), or "ctx:NAME" for a context property of the engine.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocalServer>
#include <QObject>
#include <QPointer>
#include <functional>

class QLocalSocket;
class QQmlApplicationEngine;
class QQuickWindow;

namespace velora::ui {

class Automation final : public QObject {
  Q_OBJECT
 public:
  using Command = std::function<QJsonValue(const QJsonObject& request)>;
  Automation(QQmlApplicationEngine& engine, QObject* parent = nullptr);
  ~Automation() override;

  // Listens on the socket path; false when it cannot.
  bool listen(const QString& path);
  void addCommand(const QString& op, Command command);

  // Finds a target as described above; nullptr when none is found.
  QObject* find(const QString& target) const;

 private:
  struct Waiting {
    QPointer<QLocalSocket> socket;
    QJsonObject request;
    qint64 deadline = 0;
  };
  void onConnection();
  void onReadable(QLocalSocket* socket);
  QJsonObject handle(const QJsonObject& request, QLocalSocket* socket);
  bool matches(const QJsonObject& request, QJsonValue* seen) const;
  void checkWaiting();
  QQuickWindow* window() const;

  QQmlApplicationEngine& engine_;
  QLocalServer server_;
  QHash<QString, Command> commands_;
  QList<Waiting> waiting_;
  int timer_ = 0;

 protected:
  void timerEvent(QTimerEvent* e) override;
};

}  // namespace velora::ui
