// The tray icon: its picture says whether the proxy is off, on, or on with TUN; its menu shows the
// window, starts and stops the proxy, switches mode, TUN, system proxy and launch at login,
// copies a proxy environment setting and exits. The native side (a status-notifier icon through
// Qt on Linux) is reached through TrayNative with the same maps a platform channel would carry.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/patch.h"
#include "common/errors/error.h"

namespace velora::shell {

struct TrayIcon {
  std::string asset;
  bool isTemplate = false;
  int size = 18;
};

struct TrayMenuItem {
  enum class Kind { separator, checkbox, action };
  Kind kind = Kind::separator;
  std::string label;
  bool checked = false;
  bool enabled = true;
  std::function<void()> action;
};

struct TraySpec {
  TrayIcon icon;
  std::string toolTip;
  std::vector<TrayMenuItem> menu;
};

struct EncodedTray {
  std::string toolTip;
  boost::json::array menu;
  std::map<int64_t, TrayMenuItem> items;
  std::string signature;
};

// Numbers the items from 1024 in menu order (separators included) and makes their maps; the
// signature is the JSON of the icon, tooltip and menu, so equal menus compare equal.
EncodedTray encodeTray(const TraySpec& spec);

class TrayNative {
 public:
  virtual ~TrayNative() = default;
  // "show" with {"id", "icon", "toolTip", "title", "menu"}; true when the icon and menu are up.
  virtual orvane::Result<bool> show(const boost::json::object& args) = 0;
  virtual orvane::Status hide() = 0;
  virtual orvane::Status openMenu() = 0;
};

enum class TrayEvent { iconActivated, menuRequested, menuItemSelected };

class Tray {
 public:
  // exeId: the executable's file name without extension; assetPath maps an asset to a path.
  Tray(TrayNative& native, std::string exeId, std::function<std::string(std::string_view)> assetPath)
      : native_(native), exeId_(std::move(exeId)), assetPath_(std::move(assetPath)) {}
  orvane::Status show(const TraySpec& spec);
  orvane::Status hide();
  orvane::Status openMenu();
  // Calls from the native side: "onIconActivated", "onMenuRequested", "onMenuItemSelected".
  void onNativeCall(std::string_view method, const boost::json::value& args);
  void setListener(std::function<void(TrayEvent)> l) { listener_ = std::move(l); }
  bool shown() const { return shown_; }

 private:
  void notify(TrayEvent e) {
    if (listener_) listener_(e);
  }
  TrayNative& native_;
  std::string exeId_;
  std::function<std::string(std::string_view)> assetPath_;
  std::map<int64_t, TrayMenuItem> items_;
  std::optional<std::string> signature_;
  bool shown_ = false;
  std::function<void(TrayEvent)> listener_;
};

struct TrayState {
  models::Mode mode = models::Mode::rule;
  int port = 7890;
  bool autoLaunch = false;
  bool systemProxy = true;
  bool tunEnable = false;
  bool isStart = false;
  bool showTrayTitle = false;
  bool operator==(const TrayState&) const = default;
};

struct TrayActions {
  std::function<void()> showWindow;
  std::function<void()> toggleRunning;
  std::function<void(models::Mode)> changeMode;
  std::function<void()> updateTun;
  std::function<void()> updateSystemProxy;
  std::function<void()> updateAutoLaunch;
  std::function<void(const std::string&)> copyToClipboard;
  std::function<void()> handleExit;
};

// The shell command the copy item puts on the clipboard: a POSIX shell's export of all_proxy.
std::string proxyEnvCommand(int port);

class AppTray {
 public:
  // tr: the text of a message key in the current language.
  AppTray(Tray& tray, TrayActions actions, std::function<std::string(std::string_view)> tr)
      : tray_(tray), actions_(std::move(actions)), tr_(std::move(tr)) {}
  TraySpec spec(const TrayState& s) const;
  orvane::Status update(const TrayState& s);
  orvane::Status shutdown();

 private:
  Tray& tray_;
  TrayActions actions_;
  std::function<std::string(std::string_view)> tr_;
  bool shutdown_ = false;
};

}  // namespace velora::shell

namespace velora::shell {

class Render;

// Rebuilds the tray when its state or the language changes and answers its clicks.
class TrayManager {
 public:
  TrayManager(Tray& tray, Render& render, std::function<void()> showWindow,
              std::function<orvane::Status()> updateTray);
  ~TrayManager();
  void onTrayState(const TrayState& s);
  // The first language loaded does not count; a change from one language to another does.
  void onLocale(const std::string& locale);

 private:
  void update();
  Tray& tray_;
  Render& render_;
  std::function<void()> showWindow_;
  std::function<orvane::Status()> updateTray_;
  std::optional<TrayState> last_;
  std::optional<std::string> locale_;
};

}  // namespace velora::shell
