#include "app/actions/derived_containers.h"

namespace velora::actions {

DerivedContainers::DerivedContainers(providers::SettingsContainers& s,
                                     providers::RuntimeContainers& r, Profiles& p)
    : isStart([&r] { return state::isStart(r.runTime.get()); }, r.runTime),
      suspend([&s, &r] { return state::suspended(s.excludeSSIDs.get(), r.currentSSID.get()); },
              s.excludeSSIDs, r.currentSSID),
      selectedMap(
          [&s, &p] {
            return state::selectedMap(state::currentProfile(p.list(), s.currentProfileId.get()));
          },
          p.state(), s.currentProfileId),
      currentGroups(
          [&s, &r] {
            return state::currentGroupsState(r.groups.get(), s.patchBrannocConfig.get().mode);
          },
          r.groups, s.patchBrannocConfig),
      proxyState(
          [this, &s] {
            return state::proxyState(isStart.get(), suspend.get(), s.networkSetting.get(),
                                     s.patchBrannocConfig.get());
          },
          s.networkSetting, s.patchBrannocConfig),
      trayState(
          [this, &s] {
            return state::trayState(isStart.get(), s.appSetting.get(), s.networkSetting.get(),
                                    s.patchBrannocConfig.get(), currentGroups.get(),
                                    selectedMap.get());
          },
          s.appSetting, s.networkSetting, s.patchBrannocConfig),
      updateParams(
          [&s] { return state::updateParams(s.patchBrannocConfig.get(), s.networkSetting.get()); },
          s.patchBrannocConfig, s.networkSetting),
      checkIp(
          [&s, &r] {
            return state::checkIpKey(r.checkIpNum.get(), s.appSetting.get(), r.init.get());
          },
          r.checkIpNum, s.appSetting, r.init) {
  // Derived inputs of derived values.
  isStart.watch([this](bool) {
    proxyState.refresh();
    trayState.refresh();
  });
  suspend.watch([this](bool) { proxyState.refresh(); });
  currentGroups.watch([this](const state::GroupsState&) { trayState.refresh(); });
  selectedMap.watch([this](const state::SelectedMap&) { trayState.refresh(); });
}

}  // namespace velora::actions
