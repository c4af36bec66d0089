// Name-server texts of the DNS section: bare addresses, URLs whose scheme picks the transport,
// and a fragment that names a proxy and passes parameters ("tls://192.0.2.1#proxy&key=value").
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "config/matchers.h"
#include "dns/client.h"
#include "dns/nameserver.h"
#include "dns/resolver.h"

namespace orvane::config {

// The name-server texts themselves are read by the DNS package (dns/nameserver.h).
using dns::HostWithDefaultPort;
using dns::ParseNameServer;
using dns::ParsePureDNSServer;

// The policy map in document order; null (absent) yields no policies.
Result<std::vector<dns::Policy>> ParseNameServerPolicy(const boost::json::object* policies,
                                                       const MatcherEnv& env, bool respect_rules,
                                                       bool prefer_h3);

}  // namespace orvane::config
