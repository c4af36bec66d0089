// The proxy groups of the core's proxy table, in the core's order, each with its members' own
// records in place of their names. Sorting and resolving the selections is done by the proxy
// computations afterwards.
#pragma once

#include <vector>

#include "app/models/core_records.h"
#include "common/errors/error.h"

namespace velora::manager {

// proxiesData: {"proxies": name -> the core's object, "all": names in the core's order}. Names
// whose object is a map of a group kind ("Selector", "URLTest", "Fallback", "LoadBalance",
// "Relay") are taken; members without an object are dropped. A group that does not read as a
// Group fails the whole list.
orvane::Result<std::vector<models::Group>> groupsFromProxies(const boost::json::value& proxiesData);

}  // namespace velora::manager
