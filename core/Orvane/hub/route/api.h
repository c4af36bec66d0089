// The handlers behind the route tree (package-internal).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hub/route/route.h"
#include "hub/route/router.h"

namespace orvane::hub::route {

struct Api {
  Deps d;
  std::string ui_dir;    // "" = no dashboard routes
  std::string doh_path;  // mounted when it begins with "/"
  bool debug = false;
};

// Every route of the tree (API group, debug mount, dashboard, DoH) in matching order.
std::vector<RouteSpec> BuildRoutes(const std::shared_ptr<const Api>& api);

// The answer object of a DNS message ("Status", "Question", flags, sections).
boost::json::value DnsAnswerJson(const dns::Msg& m);
// A record type's number from its upper-case mnemonic.
std::optional<uint16_t> TypeFromMnemonic(std::string_view s);
// RFC 3339 in local time with up to nine fractional digits, trailing zeros dropped.
std::string Rfc3339Local(std::chrono::system_clock::time_point t);

}  // namespace orvane::hub::route
