/*
 * Turns lines read from a local socket into lookups, property access and synthetic input on the
 * live QML objects, all from the thread's event loop. A line goes from onReadable to handle, which
 * tries the registered commands first and then its own operations, most of which resolve their
 * target through find. An empty object returned from handle means that no answer is written there.
 * That is how "wait" works: its request is parked in waiting_, and checkWaiting writes the answer
 * itself, at once or from a later timer tick. Answers can therefore overtake an earlier wait, and
 * the id tells them apart.
 */
#include "app/program/automation.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QMetaMethod>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTimerEvent>
#include <QtTest/QTest>

namespace velora::ui {

namespace {

// The objects directly below o: its object children, its item children, and the content of a
// popup (whose items live under the window's overlay, not under the popup object).
QList<QObject*> below(QObject* o) {
  QList<QObject*> out = o->children();
  if (auto* item = qobject_cast<QQuickItem*>(o)) {
    for (QQuickItem* c : item->childItems()) out << c;
  }
  for (const char* p : {"contentItem", "popupItem"}) {
    const QVariant v = o->property(p);
    if (auto* c = v.value<QObject*>()) out << c;
  }
  return out;
}

// Searches breadth first, so the nearest object of that name wins. An object can be reached by
// several routes (as child, as visual item, as popup content), and the seen set keeps such loops
// from running forever. The root itself is never a match, so "row/row" finds a second row below
// the first.
QObject* findBelow(QObject* root, const QString& name) {
  QList<QObject*> queue{root};
  QSet<QObject*> seen;
  while (!queue.isEmpty()) {
    QObject* o = queue.takeFirst();
    if (!o || seen.contains(o)) continue;
    seen.insert(o);
    if (o != root && o->objectName() == name) return o;
    queue << below(o);
  }
  return nullptr;
}

// An object is answered by its name. Null comes back for an invalid variant, such as an undeclared
// property, while a valid value that JSON conversion turns into null is given as its text instead.
QJsonValue toJson(const QVariant& v) {
  if (auto* o = v.value<QObject*>()) return o->objectName();
  if (v.metaType().id() == QMetaType::QDateTime) return v.toDateTime().toString(Qt::ISODate);
  const QJsonValue j = QJsonValue::fromVariant(v);
  if (!j.isNull() || !v.isValid()) return j;
  return v.toString();
}

QJsonObject failure(const QString& error) { return {{"ok", false}, {"error", error}}; }

}  // namespace

Automation::Automation(QQmlApplicationEngine& engine, QObject* parent)
    : QObject(parent), engine_(engine) {
  connect(&server_, &QLocalServer::newConnection, this, &Automation::onConnection);
}

Automation::~Automation() {
  if (timer_) killTimer(timer_);
}

bool Automation::listen(const QString& path) {
  // A socket file left by a run that crashed would make listen fail on Unix, so it is removed
  // first. The access option takes effect only if set before listening.
  QLocalServer::removeServer(path);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  return server_.listen(path);
}

// A second registration under the same name replaces the first, and a name equal to a built-in
// operation hides that operation.
void Automation::addCommand(const QString& op, Command command) {
  commands_.insert(op, std::move(command));
}

QQuickWindow* Automation::window() const {
  for (QObject* o : engine_.rootObjects()) {
    if (auto* w = qobject_cast<QQuickWindow*>(o)) return w;
  }
  return nullptr;
}

QObject* Automation::find(const QString& target) const {
  if (target.startsWith(QLatin1String("ctx:"))) {
    return engine_.rootContext()->contextProperty(target.mid(4)).value<QObject*>();
  }
  QObject* at = window();
  if (!at) return nullptr;
  // Empty parts are skipped, so an empty target, or just "/", yields the window itself.
  for (const QString& name : target.split('/', Qt::SkipEmptyParts)) {
    at = findBelow(at, name);
    if (!at) return nullptr;
  }
  return at;
}

void Automation::onConnection() {
  // One signal may stand for several pending connections, so the queue is drained.
  while (QLocalSocket* s = server_.nextPendingConnection()) {
    connect(s, &QLocalSocket::readyRead, this, [this, s] { onReadable(s); });
    connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
  }
}

void Automation::onReadable(QLocalSocket* socket) {
  // An incomplete line stays in the socket's buffer until the rest of it arrives, and several
  // requests that came together are handled in order.
  while (socket->canReadLine()) {
    const QByteArray line = socket->readLine();
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    QJsonObject answer = doc.isObject() ? handle(doc.object(), socket) : failure("not JSON");
    // A wait that is not met yet answers later.
    if (answer.isEmpty()) continue;
    if (doc.isObject() && doc.object().contains("id")) answer["id"] = doc.object().value("id");
    socket->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
    socket->flush();
  }
}

// A missing object counts as not matched, so a wait may start before its target exists. Of several
// conditions only the first present is used, in the order below; with none, the property must be
// true.
bool Automation::matches(const QJsonObject& r, QJsonValue* seen) const {
  QObject* o = find(r.value("target").toString());
  if (!o) return false;
  const QVariant v = o->property(r.value("prop").toString().toUtf8());
  *seen = toJson(v);
  // Compares JSON values, so the number 3 does not equal the text "3".
  if (r.contains("equals")) return *seen == r.value("equals");
  if (r.contains("above")) return v.toDouble() > r.value("above").toDouble();
  if (r.value("notEmpty").toBool()) {
    // Lists are judged by their length and other values by their text, so a number 0 counts as not
    // empty because its text is "0".
    if (v.canConvert<QVariantList>() && v.metaType().id() != QMetaType::QString) {
      return !v.toList().isEmpty();
    }
    return !v.toString().isEmpty();
  }
  return v.toBool();
}

QJsonObject Automation::handle(const QJsonObject& r, QLocalSocket* socket) {
  const QString op = r.value("op").toString();
  if (auto c = commands_.find(op); c != commands_.end()) {
    // An exception thrown by a command becomes a failed answer here, since it must not escape into
    // Qt's event handling.
    try {
      return {{"ok", true}, {"value", (*c)(r)}};
    } catch (const std::exception& e) {
      return failure(QString::fromUtf8(e.what()));
    }
  }
  QQuickWindow* w = window();
  if (!w) return failure("no window");
  if (op == "shot") {
    const QImage image = w->grabWindow();
    if (!image.save(r.value("file").toString(), "PNG")) return failure("not saved");
    return {{"ok", true}, {"value", QJsonArray{image.width(), image.height()}}};
  }
  if (op == "keys") {
    if (r.contains("text")) {
      for (const QChar c : r.value("text").toString()) {
        // Typed text goes as a press and release per UTF-16 unit with no key code, so only
        // handlers that read the event's text react to it.
        QTest::sendKeyEvent(QTest::Click, w, Qt::Key(0), QString(c), Qt::NoModifier);
      }
    } else {
      const QString name = QStringLiteral("Key_") + r.value("key").toString();
      const QMetaEnum keys = QMetaEnum::fromType<Qt::Key>();
      bool ok = false;
      const int key = keys.keyToValue(name.toLatin1(), &ok);
      if (!ok) return failure("unknown key " + name);
      // "modifiers": names of Qt::KeyboardModifier without "Modifier" ("Control", "Shift").
      Qt::KeyboardModifiers modifiers;
      const QMetaEnum names = QMetaEnum::fromType<Qt::KeyboardModifier>();
      for (const auto& m : r.value("modifiers").toArray()) {
        const int bit = names.keyToValue((m.toString() + QStringLiteral("Modifier")).toLatin1(), &ok);
        if (!ok) return failure("unknown modifier " + m.toString());
        modifiers |= static_cast<Qt::KeyboardModifier>(bit);
      }
      QTest::keyClick(w, static_cast<Qt::Key>(key), modifiers);
    }
    return {{"ok", true}};
  }
  if (op == "wait") {
    // Without a numeric timeoutMs the wait lasts 30 seconds.
    Waiting wt{socket, r,
               QDateTime::currentMSecsSinceEpoch() + r.value("timeoutMs").toInteger(30000)};
    waiting_ << wt;
    // One 50 ms timer serves all waits. The direct check after it answers a condition that already
    // holds without waiting for a tick.
    if (!timer_) timer_ = startTimer(50);
    checkWaiting();
    return {};
  }
  const QString target = r.value("target").toString();
  QObject* o = find(target);
  if (!o) return failure("no object " + target);
  if (op == "get") {
    return {{"ok", true}, {"value", toJson(o->property(r.value("prop").toString().toUtf8()))}};
  }
  if (op == "set") {
    if (!o->setProperty(r.value("prop").toString().toUtf8(), r.value("value").toVariant())) {
      return failure("not set");
    }
    return {{"ok", true}};
  }
  if (op == "click") {
    auto* item = qobject_cast<QQuickItem*>(o);
    if (!item || !item->isVisible()) return failure("not a visible item");
    // Events are sent in window coordinates: an 80 by 20 item whose corner is at (100, 40) in the
    // scene is clicked at (140, 50).
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(w, Qt::LeftButton, {}, centre.toPoint());
    return {{"ok", true}};
  }
  if (op == "hover") {
    // The pointer moved over the item's middle (the window's, for a target that is no item).
    auto* item = qobject_cast<QQuickItem*>(o);
    const QPointF at = item ? item->mapToScene(QPointF(item->width() / 2, item->height() / 2))
                            : QPointF(w->width() / 2.0, w->height() / 2.0);
    QTest::mouseMove(w, at.toPoint());
    return {{"ok", true}};
  }
  if (op == "call") {
    const QByteArray name = r.value("method").toString().toUtf8();
    const QJsonArray args = r.value("args").toArray();
    if (args.size() > 9) return failure("too many arguments");
    const QMetaObject* mo = o->metaObject();
    // Runs from the last method to the first, so those of the most derived type, QML functions
    // included, come before inherited ones. Overloads are told apart by argument count only, and
    // the first that fits is final even if its arguments do not convert.
    for (int i = mo->methodCount() - 1; i >= 0; --i) {
      const QMetaMethod m = mo->method(i);
      if (m.name() != name || m.parameterCount() != args.size()) continue;
      // Each argument converted to the type the method takes.
      std::vector<QVariant> values;
      // The generic arguments below point into this vector, so it must not reallocate while it is
      // filled.
      values.reserve(args.size());
      QGenericArgument g[9];
      for (int k = 0; k < args.size(); ++k) {
        QVariant v = args[k].toVariant();
        const QMetaType t = m.parameterMetaType(k);
        if (t.id() != QMetaType::QVariant && !v.convert(t)) return failure("argument type");
        values.push_back(std::move(v));
        // A QVariant parameter, as untyped QML functions have, needs the address of the variant
        // itself; other types need the address of the value held inside. The return value below
        // follows the same rule.
        g[k] = t.id() == QMetaType::QVariant ? QGenericArgument("QVariant", &values.back())
                                             : QGenericArgument(t.name(), values.back().data());
      }
      QVariant ret;
      QGenericReturnArgument rg;
      if (m.returnMetaType().id() != QMetaType::Void) {
        ret = QVariant(m.returnMetaType());
        rg = m.returnMetaType().id() == QMetaType::QVariant
                 ? QGenericReturnArgument("QVariant", &ret)
                 : QGenericReturnArgument(m.returnMetaType().name(), ret.data());
      }
      // A direct call finishes before the answer is built, so ret is filled by then. Unused
      // argument slots stay empty, which ends the argument list.
      const bool ok = m.invoke(o, Qt::DirectConnection, rg, g[0], g[1], g[2], g[3], g[4], g[5],
                               g[6], g[7], g[8]);
      if (!ok) return failure("not invoked");
      return {{"ok", true}, {"value", toJson(ret)}};
    }
    return failure("no method " + QString::fromUtf8(name));
  }
  return failure("unknown op " + op);
}

void Automation::checkWaiting() {
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  for (int i = 0; i < waiting_.size();) {
    Waiting& wt = waiting_[i];
    QJsonValue seen;
    // The condition is tested before the deadline, so a match seen on the last check still
    // succeeds.
    const bool met = matches(wt.request, &seen);
    if (!met && now < wt.deadline && wt.socket) {
      ++i;
      continue;
    }
    // If the client has gone, the QPointer is null and the wait is dropped without an answer.
    if (wt.socket) {
      QJsonObject answer{{"ok", met}, {"value", seen}};
      if (!met) answer["error"] = "timeout";
      if (wt.request.contains("id")) answer["id"] = wt.request.value("id");
      wt.socket->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
      wt.socket->flush();
    }
    // Removal moves the next entry to index i, so i is not advanced; wt is dangling from here on.
    waiting_.removeAt(i);
  }
  // Stops polling once nothing waits; the zero lets the next wait start the timer again.
  if (waiting_.isEmpty() && timer_) {
    killTimer(timer_);
    timer_ = 0;
  }
}

void Automation::timerEvent(QTimerEvent* e) {
  if (e->timerId() == timer_) checkWaiting();
}

}  // namespace velora::ui
