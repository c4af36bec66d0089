#include "app/program/automation_commands.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <stdexcept>

#include "app/wiring/desktop.h"

namespace velora::root {

void addBasicCommands(ui::Automation& automation) {
  automation.addCommand("clipboard", [](const QJsonObject&) {
    return QGuiApplication::clipboard()->text();
  });
}

void addProgramCommands(ui::Automation& automation, const ProgramParts& p) {
  addBasicCommands(automation);
  // What a test reads of the application state beside the screens.
  automation.addCommand("state", [p](const QJsonObject&) {
    QJsonObject s;
    s["running"] = wiring::running(p.runtime);
    s["pid"] = static_cast<qint64>(QCoreApplication::applicationPid());
    s["profiles"] = static_cast<int>(p.profiles.list().size());
    s["currentProfileId"] = QJsonValue::fromVariant(
        p.settings.currentProfileId.get()
            ? QVariant::fromValue(static_cast<qint64>(*p.settings.currentProfileId.get()))
            : QVariant());
    s["mixedPort"] = static_cast<int>(p.settings.patchBrannocConfig.get().mixedPort);
    // The running core's process, 0 when none runs.
    const auto& session = p.core.lifecycle().state().session;
    s["corePid"] = session ? static_cast<qint64>(session->pid()) : qint64(0);
    s["listening"] = p.runtime.listening.get();
    const auto& total = p.runtime.totalTraffic.get();
    s["totalUp"] = total.up;
    s["totalDown"] = total.down;
    // Whether the IP check runs (or its failure is not shown yet).
    s["ipCheckLoading"] = p.networkDetection.state().get().isLoading;
    // The view size and the brightness the theme action last published.
    s["viewWidth"] = p.runtime.viewSize.get().width;
    s["viewHeight"] = p.runtime.viewSize.get().height;
    s["brightness"] =
        p.runtime.systemBrightness.get() == providers::Brightness::dark ? "dark" : "light";
    return s;
  });
  // The desktop switching between its light and dark schemes, as Qt tells of it: a new
  // application palette whose window colour is "window" (a colour name).
  automation.addCommand("palette", [](const QJsonObject& r) {
    const QColor window(r.value("window").toString());
    if (!window.isValid()) throw std::runtime_error("no window colour");
    QPalette palette = QGuiApplication::palette();
    palette.setColor(QPalette::Window, window);
    QGuiApplication::setPalette(palette);
    return true;
  });
  automation.addCommand("groups", [p](const QJsonObject&) {
    QJsonArray out;
    for (const auto& g : p.runtime.groups.get()) {
      QJsonArray names;
      for (const auto& p : g.all) names << QString::fromStdString(p.name);
      out << QJsonObject{{"name", QString::fromStdString(g.name)},
                         {"now", QString::fromStdString(g.now.value_or(""))},
                         {"all", names}};
    }
    return out;
  });
  // The measured delays of one proxy by test address (null: tested, no answer).
  automation.addCommand("delays", [p](const QJsonObject& r) {
    const std::string name = r.value("proxy").toString().toStdString();
    QJsonObject out;
    for (const auto& [url, byName] : p.runtime.delayDataSource.get()) {
      auto it = byName.find(name);
      if (it == byName.end()) continue;
      out[QString::fromStdString(url)] =
          it->second ? QJsonValue(static_cast<qint64>(*it->second)) : QJsonValue();
    }
    return out;
  });
  // The connections the core reported, oldest first: where each went, by which rule, through what.
  automation.addCommand("requests", [p](const QJsonObject&) {
    QJsonArray out;
    for (const auto& t : p.runtime.requests.get().list()) {
      QJsonArray chains;
      for (const auto& c : t.chains) chains << QString::fromStdString(c);
      out << QJsonObject{{"network", QString::fromStdString(t.metadata.network)},
                         {"source", QString::fromStdString(t.metadata.sourceIP)},
                         {"destination", QString::fromStdString(t.metadata.destinationIP + ":" +
                                                                t.metadata.destinationPort)},
                         {"rule", QString::fromStdString(t.rule)},
                         {"rulePayload", QString::fromStdString(t.rulePayload)},
                         {"chains", chains}};
    }
    return out;
  });
  // The texts of the notices the window holds now, newest first.
  automation.addCommand("notices", [p](const QJsonObject&) {
    QJsonArray out;
    for (int i = 0; i < p.notices.rowCount(); ++i) {
      out << p.notices.data(p.notices.index(i), ui::NoticeModel::TextRole).toString();
    }
    return out;
  });
  // The tray as its native side holds it: whether the icon is in a tray, and the menu's items.
  automation.addCommand("tray", [p](const QJsonObject&) {
    QJsonArray items;
    for (QAction* a : p.trayNative.menu()->actions()) {
      if (a->isSeparator()) continue;
      items << QJsonObject{{"label", a->text()},
                           {"checkable", a->isCheckable()},
                           {"checked", a->isChecked()},
                           {"enabled", a->isEnabled()}};
    }
    QSystemTrayIcon* icon = p.trayNative.icon();
    // The picture as named and whether it can be drawn at the tray's size.
    return QJsonObject{{"shown", icon != nullptr && icon->isVisible()},
                       {"messages", QJsonArray::fromStringList(p.exit.trayMessages())},
                       {"iconPath", p.trayNative.iconPath()},
                       {"iconDrawn", icon != nullptr && !icon->icon().pixmap(16, 16).isNull()},
                       {"items", items}};
  });
  // Chooses a menu item by its text, as a click on it would.
  automation.addCommand("trayPick", [p](const QJsonObject& r) {
    const QString label = r.value("label").toString();
    for (QAction* a : p.trayNative.menu()->actions()) {
      if (!a->isSeparator() && a->text() == label && a->isEnabled()) {
        a->trigger();
        return true;
      }
    }
    return false;
  });
  // Opens (or closes) the tray's menu beside its icon, for a picture of the screen.
  automation.addCommand("trayMenu", [p](const QJsonObject& r) {
    QMenu* menu = p.trayNative.menu();
    if (!r.value("open").toBool()) {
      menu->hide();
      return true;
    }
    QSystemTrayIcon* icon = p.trayNative.icon();
    const QRect at = icon ? icon->geometry() : QRect();
    menu->popup(at.isValid() ? at.bottomLeft() : QPoint(0, 0));
    return true;
  });
  // The whole screen (the tray and an open menu included), unlike "shot", which is the window.
  // With "rect" [x, y, width, height] only that part, enlarged "scale" times.
  automation.addCommand("screen", [](const QJsonObject& r) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QJsonArray rect = r.value("rect").toArray();
    QPixmap picture = !screen            ? QPixmap()
                      : rect.size() == 4 ? screen->grabWindow(0, rect[0].toInt(), rect[1].toInt(),
                                                              rect[2].toInt(), rect[3].toInt())
                                         : screen->grabWindow(0);
    if (const int scale = r.value("scale").toInt(1); scale > 1 && !picture.isNull()) {
      picture = picture.scaled(picture.size() * scale);
    }
    if (picture.isNull() || !picture.save(r.value("file").toString(), "PNG")) {
      throw std::runtime_error("screen not grabbed");
    }
    return QJsonArray{picture.width(), picture.height()};
  });
}

}  // namespace velora::root
