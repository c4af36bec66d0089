// The managers that tie the application's state to the desktop: the system proxy, global
// hotkeys, the network connection and Wi-Fi name, the language in effect and the text scale.
// Each reacts to values handed to it by the state layer and calls the platform interfaces.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/config.h"
#include "platform/desktop/desktop.h"
#include "platform/hotkeys/hotkeys.h"

namespace velora::shell {

// ---- System proxy ----

struct ProxyState {
  bool isStart = false;  // on and not suspended on an excluded Wi-Fi network
  bool systemProxy = true;
  std::vector<std::string> bassDomain;  // the bypass patterns, in order
  int port = 0;
  bool operator==(const ProxyState&) const = default;
};

// Sets the system proxy while the proxy is on and the user's switch is on, clears it otherwise;
// each distinct state is applied once, in order. The first state always counts as a change, so
// a proxy left set by a run that ended abruptly is cleared at start.
class ProxyManager {
 public:
  explicit ProxyManager(platform::desktop::SystemProxy& proxy) : proxy_(proxy) {}
  void onProxyState(const ProxyState& s);

 private:
  platform::desktop::SystemProxy& proxy_;
  std::optional<ProxyState> last_;
};

// ---- Global hotkeys ----

class HotKeyManager {
 public:
  // run: the action of a pressed hotkey, by its position in HotAction.
  HotKeyManager(platform::hotkeys::HotKeys* hotkeys, std::function<void(models::HotAction)> run);
  ~HotKeyManager();
  void onHotKeyActions(const std::vector<models::HotKeyAction>& list);
  // The window's own shortcuts while it has the keyboard focus.
  struct WindowShortcuts {
    std::function<void()> closeToTray;  // Ctrl+W
    std::function<void()> popPage;      // Esc
  };
  static bool handleWindowKey(const std::string& key, bool ctrl, bool otherModifiers,
                              const WindowShortcuts& s);

 private:
  platform::hotkeys::HotKeys* hotkeys_;
  std::optional<std::vector<models::HotKeyAction>> last_;
};

// ---- Connectivity and Wi-Fi name ----

enum class ConnectionKind { wifi, ethernet, mobile, vpn, bluetooth, other, none };

class ConnectivityManager {
 public:
  struct Hooks {
    // Asks the Wi-Fi name; answers through the callback (a name, none, or an error text).
    std::function<void(std::function<void(std::optional<std::string> ssid,
                                          std::optional<std::string> error)>)> getSsid;
    std::function<void(std::optional<std::string>)> publish;  // the current Wi-Fi name
    std::function<void(const std::vector<ConnectionKind>&)> onChange;
  };
  explicit ConnectivityManager(Hooks h) : h_(std::move(h)), alive_(std::make_shared<bool>(true)) {}
  ~ConnectivityManager() { *alive_ = false; }
  void onConnectivity(const std::vector<ConnectionKind>& kinds);
  void onExcludedEmpty(bool empty);

 private:
  void updateSsid();
  Hooks h_;
  std::shared_ptr<bool> alive_;
  uint64_t generation_ = 0;
  bool wifi_ = false;
  std::optional<bool> excludedEmpty_;
};

// ---- Locale and text scale ----

class LocaleManager {
 public:
  // nextFrame: runs a step after the next frame; loaded: sets the language in effect.
  LocaleManager(std::function<void(std::function<void()>)> nextFrame,
                std::function<void(const std::string&)> loaded)
      : nextFrame_(std::move(nextFrame)), loaded_(std::move(loaded)),
        alive_(std::make_shared<bool>(true)) {}
  ~LocaleManager() { *alive_ = false; }
  void onLocale(const std::string& locale);

 private:
  std::function<void(std::function<void()>)> nextFrame_;
  std::function<void(const std::string&)> loaded_;
  std::shared_ptr<bool> alive_;
  std::optional<std::string> last_;
};

// The user's factor when enabled, else the platform's, limited to 0.8..1.4.
double textScale(bool userEnabled, double userFactor, double platformFactor);

// ---- Local address ----

struct LocalInterface {
  std::string name;
  std::vector<std::string> ipv4, ipv6;
};
// The preferred local address: Wi-Fi interfaces first, then those with IPv4; the first with any
// address; its IPv4 before IPv6. Empty when none has an address.
std::string preferredLocalIp(std::vector<LocalInterface> interfaces);
// The machine's interfaces other than loopback.
std::vector<LocalInterface> localInterfaces();

}  // namespace velora::shell
