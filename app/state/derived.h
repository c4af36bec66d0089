// The derived values that the proxies page, the tray, the dashboard, the system-proxy manager and
// the actions read: each a function of the containers it reads. The container layer recomputes
// them when an input changes and tells watchers only when the value differs.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/models/config.h"
#include "app/models/profile.h"
#include "app/state/computations.h"

namespace velora::state {

// ---- Proxies ----

const models::Profile* currentProfile(const std::vector<models::Profile>& profiles,
                                      std::optional<int64_t> id);
SelectedMap selectedMap(const models::Profile* current);
models::OrderedSet<std::string> unfoldSet(const models::Profile* current);

struct GroupsState {
  std::vector<models::Group> value;
  bool operator==(const GroupsState&) const = default;
};

// The groups shown in a mode, with every current member blanked so that a group switching its
// member alone gives an equal value.
GroupsState currentGroupsState(const std::vector<models::Group>& coreGroups, models::Mode mode);
// Members whose lower-cased name contains the lower-cased query; empty groups dropped.
GroupsState filterGroupsState(const GroupsState& shown, const std::string& query);

struct ProxiesListState {
  std::vector<models::Group> groups;
  models::OrderedSet<std::string> currentUnfoldSet;
  models::ProxyCardType proxyCardType = models::ProxyCardType::expand;
  bool operator==(const ProxiesListState&) const = default;
};
struct ProxiesTabState {
  std::vector<models::Group> groups;
  std::optional<std::string> currentGroupName;
  models::ProxyCardType proxyCardType = models::ProxyCardType::expand;
  bool operator==(const ProxiesTabState&) const = default;
};
struct ProxiesTabControllerState {
  std::vector<std::string> groupNames;
  std::optional<std::string> currentGroupName;
  bool operator==(const ProxiesTabControllerState&) const = default;
};
ProxiesTabControllerState tabControllerState(const ProxiesTabState& tab);

std::string realTestUrl(const std::optional<std::string>& testUrl, const std::string& appTestUrl);
std::optional<std::string> proxyName(const SelectedMap& selected, const std::string& group);
std::optional<std::string> selectedProxyName(const std::vector<models::Group>& coreGroups,
                                             const SelectedMap& selected, const std::string& group);
std::string proxyDesc(const models::Proxy& member, const std::vector<models::Group>& coreGroups,
                      const SelectedMap& selected);

// The test URL that applies to a resolved member: its group's own, else the given one.
std::string delayTestUrl(const SelectedProxyState& resolved, const std::string& realTestUrl);
// The delay map's entry for the URL and the resolved name; none when there is none.
std::optional<int64_t> delayEntry(const DelayMap& delays, const std::string& url,
                                  const std::string& proxyName);

// Where each group starts in the proxies list.
struct GroupOffsets {
  std::vector<models::Group> groups;
  std::vector<double> offsets;
  const models::Group* groupOf(const std::string& name) const;
  double offsetOf(const std::string& name) const;
};

// ---- Shell ----

bool isStart(const std::optional<int64_t>& runTime);
bool suspended(const std::vector<std::string>& excludeSSIDs,
               const std::optional<std::string>& currentSSID);

struct ProxyState {
  bool isStart = false;
  bool systemProxy = false;
  std::vector<std::string> bassDomain;
  int64_t port = 0;
  bool operator==(const ProxyState&) const = default;
};
ProxyState proxyState(bool running, bool paused, const models::NetworkProps& network,
                      const models::PatchBrannocConfig& patch);

struct TrayState {
  models::Mode mode = models::Mode::rule;
  int64_t port = 0;
  bool autoLaunch = false;
  bool systemProxy = false;
  bool tunEnable = false;
  bool isStart = false;
  std::vector<models::Group> groups;
  SelectedMap selectedMap;
  bool showTrayTitle = false;
  bool operator==(const TrayState&) const = default;
};
TrayState trayState(bool running, const models::AppSettingProps& app,
                    const models::NetworkProps& network, const models::PatchBrannocConfig& patch,
                    const GroupsState& shown, const SelectedMap& selected);

// The engine settings pushed to a running core, as its updateConfig argument.
boost::json::object updateParams(const models::PatchBrannocConfig& patch,
                                 const models::NetworkProps& network);

struct CheckIpKey {
  int64_t checkIpNum = 0;
  bool containsDetection = false;
  bool isInit = false;
  bool operator==(const CheckIpKey&) const = default;
};
CheckIpKey checkIpKey(int64_t checkIpNum, const models::AppSettingProps& app, bool init);

enum class PageLabel { dashboard, proxies, account };
enum class NavigationItemMode { mobile, desktop };
struct NavigationItem {
  PageLabel label = PageLabel::dashboard;
  bool keep = false;
  std::optional<std::string> path;
  std::vector<NavigationItemMode> modes;
  bool operator==(const NavigationItem&) const = default;
};
std::vector<NavigationItem> navigationItems();
std::vector<NavigationItem> currentNavigationItems(double viewWidth);
int currentIndex(const std::vector<NavigationItem>& items, PageLabel page);
inline constexpr double kOverlayTopOffset = 88;

}  // namespace velora::state
