// The stored settings at run time: one container per part of the Config, the assembled Config
// derived from them, and the debounced save of every change to the preferences.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "app/common/scheduling.h"
#include "app/models/config.h"
#include "app/providers/state.h"

namespace velora::providers {

class SettingsContainers {
 public:
  using Save = std::function<void(const models::Config&)>;
  // Seeded with the Config read at start (buildConfigOverrides); every change of the assembled
  // Config is saved after 600 ms without a further change.
  SettingsContainers(const models::Config& start, common::Clock& clock, Save save);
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

  // configProvider: the Config assembled from the twelve.
  const State<models::Config>& config() const { return config_; }
  // The immediate save (window close, exit): no wait.
  void saveNow();

 private:
  models::Config assemble() const;
  void changed();

  State<models::Config> config_;
  common::Debouncer debouncer_;
  Save save_;
};

}  // namespace velora::providers
