// Name-server texts of the DNS section: bare addresses, URLs whose scheme picks the transport,
// and a fragment that names a proxy and passes parameters ("tls://192.0.2.1#proxy&key=value").
// The DNS section reads them, and so do the outbounds that resolve names with servers of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "dns/client.h"

namespace orvane::dns {

// "system" -> "system://"; an address literal -> "udp://" + address (IPv6 bracketed); a text
// with "://" as it is; anything else "udp://" + text.
std::string ParsePureDNSServer(std::string_view server);

// host:port, adding the default port when the text has none.
Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view default_port);

// One record per text, in order, duplicates dropped; the first bad text fails the whole list.
Result<std::vector<NameServer>> ParseNameServer(const std::vector<std::string>& servers,
                                                bool respect_rules, bool prefer_h3);

}  // namespace orvane::dns
