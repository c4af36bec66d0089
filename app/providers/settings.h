// The stored settings at run time: one container per part of the Config, the assembled Config
// derived from them, and the write of that Config to the preferences.
#pragma once

#include <functional>
#include <memory>

#include "app/models/config.h"
#include "app/providers/state.h"

namespace velora::providers {

class SettingsContainers {
 public:
  using Save = std::function<void(const models::Config&)>;
  // Seeded with the Config read at start (buildConfigOverrides). Nothing is written on its own:
  // the store action's debounced save (after every change, followed by the app-state manager)
  // and the exit write through saveNow.
  SettingsContainers(const models::Config& start, Save save);
  ~SettingsContainers();
  SettingsContainers(const SettingsContainers&) = delete;
  SettingsContainers& operator=(const SettingsContainers&) = delete;

  State<models::AppSettingProps> appSetting;
  State<models::WindowProps> windowSetting;
  State<models::VpnProps> vpnSetting;
  State<models::NetworkProps> networkSetting;
  State<models::ThemeProps> themeSetting;
  State<std::optional<int64_t>> currentProfileId;
  State<std::optional<models::DAVProps>> davSetting;
  State<bool> overrideDns;
  State<std::vector<models::HotKeyAction>> hotKeyActions;
  State<models::ProxiesStyleProps> proxiesStyleSetting;
  State<models::PatchBrannocConfig> patchBrannocConfig;
  State<std::vector<std::string>> excludeSSIDs;

  // configProvider: the Config assembled from the twelve; it tells its watchers of every change
  // by value. Written only here.
  const State<models::Config>& config() const { return config_; }
  State<models::Config>& config() { return config_; }
  // Writes the current Config to the preferences at once.
  void saveNow();

 private:
  models::Config assemble() const;
  void changed();

  State<models::Config> config_;
  Save save_;
};

}  // namespace velora::providers
