/*
 * Derives the values shown to the user or handed on from the profile, settings and core groups
 * passed in, without keeping state. The groups for a mode come first and can then be narrowed by a
 * search text or copied into the tray state. Name resolution and the choice of test URL are left
 * to computeRealSelectedProxyState and firstValid, so descriptions and delay lookups follow the
 * same rules as the sort. The rest packs settings into small records and picks navigation items by
 * width.
 */
#include "app/state/derived.h"

#include <QString>

#include "app/config/builder.h"

namespace velora::state {

const models::Profile* currentProfile(const std::vector<models::Profile>& profiles,
                                      std::optional<int64_t> id) {
  return models::getProfile(profiles, id);
}

// Returns a copy, empty without a profile, so later changes to the profile do not show in it.
SelectedMap selectedMap(const models::Profile* current) {
  return current ? current->selectedMap : SelectedMap{};
}

models::OrderedSet<std::string> unfoldSet(const models::Profile* current) {
  return current ? current->unfoldSet : models::OrderedSet<std::string>{};
}

// Direct mode yields no groups. Rule mode keeps only groups whose hidden flag equals false and
// leaves out GLOBAL; any other mode keeps them all, in core order.
GroupsState currentGroupsState(const std::vector<models::Group>& coreGroups, models::Mode mode) {
  GroupsState out;
  if (mode == models::Mode::direct) return out;
  for (const auto& g : coreGroups) {
    if (mode == models::Mode::rule && (g.hidden != false || g.name == "GLOBAL")) continue;
    models::Group copy = g;
    // With now emptied here and in the members, inputs that differ only in the current selection
    // give the same result.
    copy.now = std::string();
    for (auto& p : copy.all) p.now = std::string();
    out.value.push_back(std::move(copy));
  }
  return out;
}

// Matches member names without regard to case; group names are not searched. For "hk", a group of
// "HK 1" and "JP 1" keeps "HK 1", and a group without a match is dropped. An empty query also
// keeps groups that have no members.
GroupsState filterGroupsState(const GroupsState& shown, const std::string& query) {
  if (query.empty()) return shown;
  const QString q = QString::fromStdString(query).toLower();
  GroupsState out;
  for (const auto& g : shown.value) {
    models::Group copy = g;
    copy.all.clear();
    for (const auto& p : g.all) {
      if (QString::fromStdString(p.name).toLower().contains(q)) copy.all.push_back(p);
    }
    if (!copy.all.empty()) out.value.push_back(std::move(copy));
  }
  return out;
}

ProxiesTabControllerState tabControllerState(const ProxiesTabState& tab) {
  ProxiesTabControllerState s;
  for (const auto& g : tab.groups) s.groupNames.push_back(g.name);
  s.currentGroupName = tab.currentGroupName;
  return s;
}

std::string realTestUrl(const std::optional<std::string>& testUrl, const std::string& appTestUrl) {
  return firstValid(testUrl, appTestUrl);
}

std::optional<std::string> proxyName(const SelectedMap& selected, const std::string& group) {
  if (const auto* p = selected.find(group)) return *p;
  return std::nullopt;
}

// Looks one level deep only, so the answer may itself be a group. No value means the group is
// unknown; a known group without a stored choice passes "" on to getCurrentSelectedName.
std::optional<std::string> selectedProxyName(const std::vector<models::Group>& coreGroups,
                                             const SelectedMap& selected,
                                             const std::string& group) {
  const models::Group* g = models::getGroup(coreGroups, group);
  if (!g) return std::nullopt;
  return models::getCurrentSelectedName(*g, proxyName(selected, group).value_or(""));
}

std::string proxyDesc(const models::Proxy& member, const std::vector<models::Group>& coreGroups,
                      const SelectedMap& selected) {
  static const char* kGroupTypes[] = {"Selector", "URLTest", "Fallback", "LoadBalance", "Relay"};
  const bool groupType = std::find(std::begin(kGroupTypes), std::end(kGroupTypes), member.type) !=
                         std::end(kGroupTypes);
  // Both tests must hold: a member with a group type but no group of that name shows its bare
  // type. A URLTest member whose walk ends at "HK 1" reads "URLTest(HK 1)"; a group with nothing
  // selected shows its own name in the brackets.
  if (groupType && models::getGroup(coreGroups, member.name)) {
    const std::string name =
        computeRealSelectedProxyState(member.name, coreGroups, selected).proxyName;
    return member.type + "(" + (name.empty() ? "*" : name) + ")";
  }
  return member.type;
}

std::string delayTestUrl(const SelectedProxyState& resolved, const std::string& realTestUrl) {
  return firstValid(resolved.testUrl, realTestUrl);
}

// A missing URL, a missing name and a test without a result yet all give no value, so callers
// cannot tell them apart.
std::optional<int64_t> delayEntry(const DelayMap& delays, const std::string& url,
                                  const std::string& proxyName) {
  auto u = delays.find(url);
  if (u == delays.end()) return std::nullopt;
  auto d = u->second.find(proxyName);
  if (d == u->second.end()) return std::nullopt;
  return d->second;
}

const models::Group* GroupOffsets::groupOf(const std::string& name) const {
  return models::getGroup(groups, name);
}

double GroupOffsets::offsetOf(const std::string& name) const {
  for (size_t i = 0; i < groups.size(); ++i) {
    // Offsets belong to groups by index. The list may be shorter than groups; those past its end,
    // like unknown names, get 0.
    if (groups[i].name == name) return i < offsets.size() ? offsets[i] : 0;
  }
  return 0;
}

// Only presence counts: a run time of 0 still means started.
bool isStart(const std::optional<int64_t>& runTime) { return runTime.has_value(); }

// An unknown network never suspends; a known one must equal a list entry exactly, including case.
bool suspended(const std::vector<std::string>& excludeSSIDs,
               const std::optional<std::string>& currentSSID) {
  if (!currentSSID) return false;
  return std::find(excludeSSIDs.begin(), excludeSSIDs.end(), *currentSSID) != excludeSSIDs.end();
}

ProxyState proxyState(bool running, bool paused, const models::NetworkProps& network,
                      const models::PatchBrannocConfig& patch) {
  // Pausing only clears the running flag; port, bypass list and system proxy setting are still
  // reported.
  return ProxyState{running && !paused, network.systemProxy, network.bypassDomain, patch.mixedPort};
}

TrayState trayState(bool running, const models::AppSettingProps& app,
                    const models::NetworkProps& network, const models::PatchBrannocConfig& patch,
                    const GroupsState& shown, const SelectedMap& selected) {
  TrayState t;
  t.mode = patch.mode;
  t.port = patch.mixedPort;
  t.autoLaunch = app.autoLaunch;
  t.systemProxy = network.systemProxy;
  t.tunEnable = patch.tun.enable;
  t.isStart = running;
  t.groups = shown.value;
  t.selectedMap = selected;
  t.showTrayTitle = app.showTrayTitle;
  return t;
}

boost::json::object updateParams(const models::PatchBrannocConfig& patch,
                                 const models::NetworkProps& network) {
  // Works on a copy so that the caller's patch keeps its own tun settings. The tun for the route
  // mode must be in place before makeUpdateParams reads the copy.
  models::PatchBrannocConfig p = patch;
  p.tun = models::getRealTun(patch.tun, network.routeMode);
  return manager::makeUpdateParams(p, models::credentials(network.authentication));
}

// Records whether the network detection widget is present, not where, so reordering the dashboard
// leaves the key unchanged.
CheckIpKey checkIpKey(int64_t checkIpNum, const models::AppSettingProps& app, bool init) {
  const auto& w = app.dashboardWidgets;
  return CheckIpKey{
      checkIpNum,
      std::find(w.begin(), w.end(), models::DashboardWidget::networkDetection) != w.end(), init};
}

// This order is kept by currentNavigationItems, so it decides the positions that currentIndex
// returns for that list.
std::vector<NavigationItem> navigationItems() {
  const std::vector<NavigationItemMode> both = {NavigationItemMode::mobile,
                                                NavigationItemMode::desktop};
  return {{PageLabel::dashboard, false, std::nullopt, both},
          {PageLabel::proxies, true, std::nullopt, both},
          {PageLabel::account, true, std::nullopt, both}};
}

std::vector<NavigationItem> currentNavigationItems(double viewWidth) {
  const NavigationItemMode mode =
      !(viewWidth <= 600) ? NavigationItemMode::desktop : NavigationItemMode::mobile;
  std::vector<NavigationItem> out;
  for (auto& item : navigationItems()) {
    if (std::find(item.modes.begin(), item.modes.end(), mode) != item.modes.end()) {
      out.push_back(item);
    }
  }
  return out;
}

// A page not in the list gives 0, the same as the first item, and so does an empty list, where 0
// is no valid index. If a label occurs twice, the last one wins.
int currentIndex(const std::vector<NavigationItem>& items, PageLabel page) {
  int index = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].label == page) index = static_cast<int>(i);
  }
  return index;
}

}  // namespace velora::state
