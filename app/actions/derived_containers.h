// The derived containers that the shell, the tray and the actions watch, each recomputed from the
// containers it reads and telling its watchers only of a different value.
#pragma once

#include <boost/json.hpp>

#include "app/actions/actions.h"
#include "app/providers/container.h"
#include "app/providers/state.h"
#include "app/state/derived.h"

namespace velora::actions {

// A member of the proxies page: its name and the test URL it is shown with (none: the
// application's).
struct DelayKey {
  std::string proxyName;
  std::optional<std::string> testUrl;
  auto operator<=>(const DelayKey&) const = default;
  std::string toString() const;  // "(proxyName: a, testUrl: null)"
};

struct DerivedContainers {
  DerivedContainers(providers::SettingsContainers& settings, providers::RuntimeContainers& runtime,
                    Profiles& profiles);

  providers::Derived<bool> isStart;
  providers::Derived<bool> suspend;
  providers::Derived<state::SelectedMap> selectedMap;
  providers::Derived<state::GroupsState> currentGroups;
  providers::Derived<state::ProxyState> proxyState;
  providers::Derived<state::TrayState> trayState;
  providers::Derived<boost::json::object> updateParams;
  providers::Derived<state::CheckIpKey> checkIp;

  // Per-argument containers of the proxies page, made while a card or the page reads them.
  providers::StateFamily<std::string, providers::QueryTag> query;  // the search text
  providers::Family<state::GroupsState, std::string> filterGroupsState;
  providers::Family<std::string, std::optional<std::string>> realTestUrl;
  providers::Family<state::SelectedProxyState, std::string> realSelectedProxyState;
  providers::Family<std::optional<int64_t>, DelayKey> delay;
  providers::Family<bool, DelayKey> delayTestPending;
  providers::Family<std::optional<std::string>, std::string> proxyName;          // stored selection
  providers::Family<std::optional<std::string>, std::string> selectedProxyName;  // shown one
  providers::Family<bool, std::string> isUpdating;  // an update of that key is running

  // The application's state container. Last, so that its members, which read the values above,
  // go first.
  providers::Container container;
};

}  // namespace velora::actions
