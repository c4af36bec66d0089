// The derived containers that the shell, the tray and the actions watch, each recomputed from the
// containers it reads and telling its watchers only of a different value.
#pragma once

#include <boost/json.hpp>

#include "app/actions/actions.h"
#include "app/providers/state.h"
#include "app/state/derived.h"

namespace velora::actions {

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
};

}  // namespace velora::actions
