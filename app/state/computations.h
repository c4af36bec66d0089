// Pure functions over the application's view of proxy groups: the sort of every group's members,
// the delay state they sort by, the resolution of a name through nested groups to the proxy
// really used, the country a proxy's name suggests, the proxy in use, and the key of a running
// delay test. Nothing here keeps state or touches a container.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/models/config.h"
#include "app/models/core_records.h"

namespace velora::state {

using SelectedMap = models::OrderedMap<std::string, std::string>;
// Test URL -> proxy name -> delay in milliseconds (none: tested without a result yet).
using DelayMap = std::map<std::string, std::map<std::string, std::optional<int64_t>>>;

struct SelectedProxyState {
  std::string proxyName;
  bool group = false;
  std::optional<std::string> testUrl;
  bool operator==(const SelectedProxyState&) const = default;
  std::string toString() const;
};

// Follows the name through the groups' selections. Stored selections may lead back to a group
// already passed after the configuration changed; the walk then stops at that group's name.
SelectedProxyState getRealSelectedProxyState(SelectedProxyState state,
                                             const std::vector<models::Group>& groups,
                                             const SelectedMap& selectedMap);
SelectedProxyState computeRealSelectedProxyState(const std::string& proxyName,
                                                 const std::vector<models::Group>& groups,
                                                 const SelectedMap& selectedMap);

models::DelayState computeProxyDelayState(const DelayMap& delayMap,
                                          const std::vector<models::Group>& groups,
                                          const std::string& proxyName,
                                          const SelectedMap& selectedMap,
                                          const std::string& testUrl);

std::vector<models::Group> computeSort(const std::string& defaultTestUrl, const DelayMap& delayMap,
                                       const std::vector<models::Group>& groups,
                                       const SelectedMap& selectedMap,
                                       models::ProxiesSortType sortType);

struct Country {
  std::string flag;
  std::string label;
  bool operator==(const Country&) const = default;
};
std::optional<Country> inferProxyCountry(std::string_view proxyName);
// upperName and token in UTF-8; tokens of one to three characters without ideographs match only
// between word limits (anything but A to Z).
bool matchesCountryToken(std::string_view upperName, std::string_view token);

std::string computeActiveProxyName(const std::vector<models::Group>& groups, models::Mode mode,
                                   const SelectedMap& selectedMap);

std::string delayTestKey(std::string_view testUrl, std::string_view proxyName);

// takeFirstValid of a with b as the only fallback.
std::string firstValid(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace velora::state
