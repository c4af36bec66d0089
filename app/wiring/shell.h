// What the window's bridges and the core link follow: the start button and the traffic graph,
// the proxies page's inputs, and the settings the running core follows.
#pragma once

#include <boost/json.hpp>
#include <vector>

#include "app/actions/actions.h"
#include "app/managers/core_manager.h"
#include "app/models/profile.h"
#include "app/providers/containers.h"
#include "app/providers/settings.h"
#include "app/shell/proxies_bridge.h"
#include "app/shell/shell_bridge.h"
#include "app/wiring/follows.h"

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

}  // namespace velora::wiring
