/*
 * Splits a Config into one State per part and joins the parts again after each change. A write to
 * a part calls changed, which assembles a new Config and sets it in config_, so watchers of
 * config_ are told before that write returns. Saving is separate: saveNow hands the current Config
 * to the callback given at construction.
 */
#include "app/providers/settings.h"

namespace velora::providers {

SettingsContainers::SettingsContainers(const models::Config& c, Save save)
    : appSetting(c.appSettingProps),
      windowSetting(c.windowProps),
      vpnSetting(c.vpnProps),
      networkSetting(c.networkProps),
      themeSetting(c.themeProps),
      currentProfileId(c.currentProfileId),
      davSetting(c.davProps),
      overrideDns(c.overrideDns),
      hotKeyActions(c.hotKeyActions),
      proxiesStyleSetting(c.proxiesStyleProps),
      patchBrannocConfig(c.patchBrannocConfig),
      excludeSSIDs(c.excludeSSIDs),
      config_(assemble()),
      save_(std::move(save)) {
  // The watches start after config_ was built from the seeded parts. The generic parameter lets
  // one lambda serve parts of different types.
  auto on = [this](auto&) { changed(); };
  appSetting.watch(on);
  windowSetting.watch(on);
  vpnSetting.watch(on);
  networkSetting.watch(on);
  themeSetting.watch(on);
  currentProfileId.watch(on);
  davSetting.watch(on);
  overrideDns.watch(on);
  hotKeyActions.watch(on);
  proxiesStyleSetting.watch(on);
  patchBrannocConfig.watch(on);
  excludeSSIDs.watch(on);
}

SettingsContainers::~SettingsContainers() = default;

models::Config SettingsContainers::assemble() const {
  // A part not copied here would keep its default in the assembled Config, and so in what saveNow
  // writes.
  models::Config c;
  c.appSettingProps = appSetting.get();
  c.windowProps = windowSetting.get();
  c.vpnProps = vpnSetting.get();
  c.networkProps = networkSetting.get();
  c.themeProps = themeSetting.get();
  c.currentProfileId = currentProfileId.get();
  c.davProps = davSetting.get();
  c.overrideDns = overrideDns.get();
  c.hotKeyActions = hotKeyActions.get();
  c.proxiesStyleProps = proxiesStyleSetting.get();
  c.patchBrannocConfig = patchBrannocConfig.get();
  c.excludeSSIDs = excludeSSIDs.get();
  return c;
}

void SettingsContainers::changed() { config_.set(assemble()); }

void SettingsContainers::saveNow() { save_(config_.get()); }

}  // namespace velora::providers
