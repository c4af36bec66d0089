/*
 * Wires up the values computed from the settings, runtime and profile containers. Each plain
 * derived value has a function that computes it and a list of the containers it depends on. Where
 * one derived value reads another, the constructor's body adds a watcher that refreshes the
 * reader. The per-argument families need no such list, since they name their inputs through
 * ref.watch while computing.
 */
#include "app/actions/derived_containers.h"

namespace velora::actions {

// The key p1 without a URL gives "(proxyName: p1, testUrl: null)". A URL spelled null would print
// the same, so the text is a label and does not identify a key.
std::string DelayKey::toString() const {
  return "(proxyName: " + proxyName + ", testUrl: " + testUrl.value_or("null") + ")";
}

// Members are initialised in the order of their declaration, so isStart, suspend, selectedMap and
// currentGroups must stay declared ahead of proxyState and trayState, which read them. The
// functions hold references to the three arguments and some hold this, so the arguments must
// outlive the object and the object must stay at its address.
DerivedContainers::DerivedContainers(providers::SettingsContainers& s,
                                     providers::RuntimeContainers& r, Profiles& p)
    : isStart([&r] { return state::isStart(r.runTime.get()); }, r.runTime),
      suspend([&s, &r] { return state::suspended(s.excludeSSIDs.get(), r.currentSSID.get()); },
              s.excludeSSIDs, r.currentSSID),
      selectedMap(
          [&s, &p] {
            // Depends on the profile list as well as the current id, so both editing the profile
            // and switching to another one recompute it.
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
            // isStart and suspend are read here but are missing from the sources below; the
            // watchers in the body cover them.
            return state::proxyState(isStart.get(), suspend.get(), s.networkSetting.get(),
                                     s.patchBrannocConfig.get());
          },
          s.networkSetting, s.patchBrannocConfig),
      trayState(
          [this, &s] {
            // Likewise for isStart, currentGroups and selectedMap. A further derived value read
            // here needs its own watcher in the body.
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
          r.checkIpNum, s.appSetting, r.init),
      query(
          "queryProvider", [](providers::Ref&, providers::QueryTag) { return std::string(); },
          providers::Lifetime::autoDispose,
          [](providers::QueryTag) { return std::string("(QueryTag.proxies)"); }),
      filterGroupsState("filterGroupsStateProvider",
                        [this](providers::Ref& ref, const std::string& text) {
                          return state::filterGroupsState(ref.watch(currentGroups), text);
                        }),
      realTestUrl("realTestUrlProvider",
                  [&s](providers::Ref& ref, const std::optional<std::string>& testUrl) {
                    return state::realTestUrl(testUrl, ref.watch(s.appSetting).testUrl);
                  }),
      realSelectedProxyState("realSelectedProxyStateProvider",
                             [this, &r](providers::Ref& ref, const std::string& name) {
                               return state::computeRealSelectedProxyState(
                                   name, ref.watch(r.groups), ref.watch(selectedMap));
                             }),
      delay(
          "delayProvider",
          [this, &r](providers::Ref& ref, const DelayKey& k) {
            // Resolves the name first, then the URL, then looks up the delay. If Sel has chosen
            // Auto and Auto has chosen p2, the key Sel reads the entry of p2 under Auto's URL.
            const auto& resolved = ref.watch(realSelectedProxyState(k.proxyName));
            const auto url = state::delayTestUrl(resolved, ref.watch(realTestUrl(k.testUrl)));
            return state::delayEntry(ref.watch(r.delayDataSource), url, resolved.proxyName);
          },
          providers::Lifetime::autoDispose, false, [](const DelayKey& k) { return k.toString(); }),
      delayTestPending(
          "delayTestPendingProvider",
          [this, &r](providers::Ref& ref, const DelayKey& k) {
            // Uses the same resolution as delay, so that the pending mark and the delay shown on a
            // card belong to the same URL and proxy.
            const auto& resolved = ref.watch(realSelectedProxyState(k.proxyName));
            const auto url = state::delayTestUrl(resolved, ref.watch(realTestUrl(k.testUrl)));
            return ref.watch(r.pendingDelayTests.state())
                       .count(state::delayTestKey(url, resolved.proxyName)) != 0;
          },
          providers::Lifetime::autoDispose, false, [](const DelayKey& k) { return k.toString(); }),
      proxyName("proxyNameProvider",
                [this](providers::Ref& ref, const std::string& group) {
                  return state::proxyName(ref.watch(selectedMap), group);
                }),
      selectedProxyName("selectedProxyNameProvider",
                        [this, &r](providers::Ref& ref, const std::string& group) {
                          return state::selectedProxyName(ref.watch(r.groups),
                                                          ref.watch(selectedMap), group);
                        }),
      isUpdating("isUpdatingProvider", [&r](providers::Ref& ref, const std::string& key) {
        return ref.watch(r.updatingKeys.state()).count(key) != 0;
      }) {
  // Derived inputs of derived values.
  isStart.watch([this](bool) {
    // Runs only when isStart changes. Run times of 0, 1000 and 2000 all count as started, so the
    // ticks cause one refresh rather than three.
    proxyState.refresh();
    trayState.refresh();
  });
  // The tray is not refreshed here because trayState does not read suspend: a paused application
  // still shows there as started.
  suspend.watch([this](bool) { proxyState.refresh(); });
  // A change of mode can reach trayState twice, directly as one of its sources and again through
  // currentGroups.
  currentGroups.watch([this](const state::GroupsState&) { trayState.refresh(); });
  selectedMap.watch([this](const state::SelectedMap&) { trayState.refresh(); });
}

}  // namespace velora::actions
