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
#include "dns/resolver.h"

namespace orvane::config {

// "system" -> "system://"; an address literal -> "udp://" + address (IPv6 bracketed); a text
// with "://" as it is; anything else "udp://" + text.
std::string ParsePureDNSServer(std::string_view server);

// host:port, adding the default port when the text has none.
Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view default_port);

Result<std::vector<dns::NameServer>> ParseNameServer(const std::vector<std::string>& servers,
                                                     bool respect_rules, bool prefer_h3);

// The policy map in document order; null (absent) yields no policies.
Result<std::vector<dns::Policy>> ParseNameServerPolicy(const boost::json::object* policies,
                                                       const MatcherEnv& env, bool respect_rules,
                                                       bool prefer_h3);

}  // namespace orvane::config
