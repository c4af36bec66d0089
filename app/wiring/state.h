// The application state's own reactions: the IP check and the groups' refresh that the dashboard
// and the proxies page ask for, the pause on an excluded network, the window's lifecycle, and the
// machine's connectivity.
#pragma once

#include <Qt>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/config/desktop/startup.h"
#include "app/managers/app_state_manager.h"
#include "app/managers/desktop_managers.h"
#include "app/providers/containers.h"
#include "app/providers/settings.h"
#include "app/wiring/follows.h"
#include "platform/netwatch/netwatch.h"

namespace velora::wiring {

// Feeds the state manager: a new IP check while the dashboard shows the detection (start-up
// done, connectivity changed, core restarted), the groups again when the proxies page opens or
// their order changes, the pause, and the stored settings (whose changes it saves). Each input
// is handed its current value first.
class AppStateWiring {
 public:
  AppStateWiring(providers::SettingsContainers& settings, providers::RuntimeContainers& runtime,
                 providers::State<bool>& init, providers::Derived<bool>& suspend,
                 shell::AppStateManager& manager);
  // The window's lifecycle as Qt reports it.
  void applicationState(Qt::ApplicationState s);

 private:
  void checkIp();
  void groups();
  providers::SettingsContainers& settings_;
  providers::RuntimeContainers& runtime_;
  providers::State<bool>& init_;
  shell::AppStateManager& manager_;
  Follows follows_;
};

// The machine's connections: each list of kinds the platform reports (the first one is the
// current connections) refreshes the local address and asks for an IP check unless only a VPN
// adapter came or went; the Wi-Fi name is published only while some network is excluded.
class ConnectivityWiring {
 public:
  struct Hooks {
    // The Wi-Fi network's name, none when not on Wi-Fi.
    std::function<std::optional<std::string>()> ssid;
    // The preferred address of this machine.
    std::function<std::string()> localIp;
  };
  ConnectivityWiring(providers::SettingsContainers& settings, providers::RuntimeContainers& runtime,
                     Hooks hooks);
  // On the event loop.
  void onKinds(const std::vector<platform::netwatch::Kind>& kinds);

 private:
  Hooks hooks_;
  app::ConnectivityReaction reaction_;
  shell::ConnectivityManager manager_;
  Follows follows_;
};

}  // namespace velora::wiring
