// The tray's native side on Qt: a system tray icon (a status-notifier item on Linux desktops)
// with a menu built from the maps the tray sends, and the three callbacks back into the tray.
#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

#include "app/managers/tray.h"

namespace velora::shell {

class QtTrayNative final : public QObject, public TrayNative {
  Q_OBJECT
 public:
  // calls: where "onIconActivated", "onMenuRequested" and "onMenuItemSelected" go.
  explicit QtTrayNative(std::function<void(std::string_view, const boost::json::value&)> calls,
                        QObject* parent = nullptr);
  ~QtTrayNative() override;
  orvane::Result<bool> show(const boost::json::object& args) override;
  orvane::Status hide() override;
  orvane::Status openMenu() override;

  QMenu* menu() { return menu_.get(); }
  QSystemTrayIcon* icon() { return icon_.get(); }
  // The picture's path of the last "show" that named one.
  const QString& iconPath() const { return iconPath_; }
  // Builds the menu from the item maps; false when a map is malformed.
  bool buildMenu(const boost::json::array& items);

 private:
  std::function<void(std::string_view, const boost::json::value&)> calls_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  QString iconPath_;
};

}  // namespace velora::shell
