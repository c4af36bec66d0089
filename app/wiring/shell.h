// What the window's bridges and the core link follow: the start button and the traffic graph,
// the proxies page's inputs, and the settings the running core follows.
#pragma once

#include <QObject>
#include <boost/json.hpp>
#include <functional>
#include <vector>

#include "app/actions/actions.h"
#include "app/managers/core_manager.h"
#include "app/models/profile.h"
#include "app/providers/containers.h"
#include "app/providers/settings.h"
#include "app/shell/proxies_bridge.h"
#include "app/shell/shell_bridge.h"
#include "app/wiring/follows.h"

class QWindow;

namespace velora::wiring {

// The start button reads whether a profile exists and whether the proxy runs; the graph follows
// the traffic ring; page animations follow the setting.
class ShellStatusWiring {
 public:
  ShellStatusWiring(providers::SettingsContainers& settings, providers::RuntimeContainers& runtime,
                    providers::State<std::vector<models::Profile>>& profiles,
                    ui::ShellBridge& bridge);

 private:
  Follows follows_;
};

// The proxies page's state, fed again on each change of what it shows.
class ProxiesPageFeed {
 public:
  ProxiesPageFeed(providers::SettingsContainers& settings, providers::RuntimeContainers& runtime,
                  providers::State<std::vector<models::Profile>>& profiles,
                  ui::ProxiesBridge& bridge);

 private:
  void refresh();
  providers::SettingsContainers& settings_;
  providers::RuntimeContainers& runtime_;
  providers::State<std::vector<models::Profile>>& profiles_;
  ui::ProxiesBridge& bridge_;
  Follows follows_;
};

// The proxies page's presses, tests and provider calls go to the proxies action, its style to the
// stored settings; the provider calls answer with the core's error text, empty on success. The
// file picker, the downloads folder and the notices are the window's (left empty here).
ui::ProxiesBridge::Hooks proxiesPageHooks(actions::Actions& actions,
                                          providers::SettingsContainers& settings);

// The settings the running core follows: the current profile, the parameters of the built
// configuration and the log forwarding; each reaction is handed the current value first.
class CoreLinkWiring {
 public:
  CoreLinkWiring(providers::SettingsContainers& settings,
                 providers::Derived<boost::json::object>& updateParams, shell::CoreManager& core);

 private:
  Follows follows_;
};

// The window's content size and the platform's brightness, as the theme action takes them: the
// size at once and on every change of either side; a change of the application's palette (how
// Qt tells of the desktop's light or dark scheme) as a brightness change; and the pointer
// coming over the window or moving on it.
class WindowViewWiring : public QObject {
 public:
  WindowViewWiring(QWindow& window, std::function<void(providers::ViewSize)> viewSize,
                   std::function<void()> brightnessChanged, std::function<void()> pointerOver);
  ~WindowViewWiring() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWindow& window_;
  std::function<void()> brightnessChanged_;
  std::function<void()> pointerOver_;
};

// The window's own close shortcut, Ctrl+W with no other modifier (held-down repeats count):
// `close` runs, and the key goes no further.
class CloseShortcut : public QObject {
 public:
  CloseShortcut(QWindow& window, std::function<void()> close);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWindow& window_;
  std::function<void()> close_;
};

// Whether a key press is the close shortcut.
bool isCloseShortcut(int key, Qt::KeyboardModifiers modifiers);

// The platform's brightness: dark when the application palette's window colour is dark.
providers::Brightness platformBrightness();

}  // namespace velora::wiring
