// The desktop's side of the program: the system proxy, the tray's state and the global hotkeys,
// each following the settings and the runtime state.
#pragma once

#include <functional>
#include <string>

#include "app/managers/desktop_managers.h"
#include "app/managers/tray.h"
#include "app/managers/window.h"
#include "app/providers/containers.h"
#include "app/providers/settings.h"
#include "app/wiring/follows.h"
#include "platform/desktop/desktop.h"
#include "platform/hotkeys/hotkeys.h"

namespace velora::wiring {

// Whether the proxy runs: the runtime has a start time.
inline bool running(const providers::RuntimeContainers& runtime) {
  return runtime.runTime.get().has_value();
}

// The user's switches that the tray and the hotkeys flip.
void toggleSystemProxy(providers::SettingsContainers& settings);
// Answers the new state of launch at login.
bool toggleAutoLaunch(providers::SettingsContainers& settings);
// The TUN switch of the engine settings; its other TUN fields stay. The setup action follows the
// change (through the settings pushed to the core) and asks for the helper when TUN is wanted.
// Flips the TUN switch as the tray shows it: a switch stored on that the helper could not serve
// is shown off, and pressing it asks the helper again (askAgain) instead of storing off.
void toggleTun(providers::SettingsContainers& settings, providers::RuntimeContainers& runtime,
               const std::function<void()>& askAgain);

// The system proxy follows the proxy's running state, the user's switch, the bypass list and the
// mixed port; the first state (applied at once) clears what a run that ended abruptly left set.
class SystemProxyWiring {
 public:
  SystemProxyWiring(providers::SettingsContainers& settings, providers::RuntimeContainers& runtime,
                    platform::desktop::SystemProxy& proxy);

 private:
  void publish();
  providers::SettingsContainers& settings_;
  providers::RuntimeContainers& runtime_;
  shell::ProxyManager manager_;
  Follows follows_;
};

// The window container follows the launch-at-login setting, from its current value on: each
// change to a different value, from the tray or anywhere else, reaches the registration through
// the container's debounced call.
class LaunchAtLoginWiring {
 public:
  LaunchAtLoginWiring(providers::SettingsContainers& settings, shell::WindowContainer& container);

 private:
  Follows follows_;
};

// What the tray shows, read from the settings and the runtime state.
shell::TrayState trayState(const providers::SettingsContainers& settings,
                           const providers::RuntimeContainers& runtime);

// The tray is told each change of what it shows, and the language its texts follow (the current
// one at once when there is one). The start-up draws the first tray itself.
class TrayWiring {
 public:
  TrayWiring(providers::SettingsContainers& settings, providers::RuntimeContainers& runtime,
             std::function<void(const shell::TrayState&)> state,
             std::function<void(const std::string& locale)> locale);

 private:
  Follows follows_;
};

// What a global hotkey does.
struct HotKeyCommands {
  std::function<void()> toggleRunning;
  std::function<void()> toggleWindow;
  std::function<void()> changeMode;
  std::function<void()> toggleSystemProxy;
  std::function<void()> toggleTun;
};

// The registered combinations follow the settings; a press arrives on the backend's thread and
// its command runs on the event loop. Without a backend (none on this desktop) nothing is
// registered.
class HotKeyWiring {
 public:
  HotKeyWiring(providers::SettingsContainers& settings, platform::hotkeys::HotKeys* keys,
               HotKeyCommands commands);
  ~HotKeyWiring() { *alive_ = false; }

 private:
  void run(models::HotAction a);
  HotKeyCommands commands_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  shell::HotKeyManager manager_;
  Follows follows_;
};

}  // namespace velora::wiring
