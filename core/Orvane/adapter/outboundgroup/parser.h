// Turns one entry of the configuration's proxy groups into a group: resolves its member proxies
// and providers, wraps its own proxies in a compatible provider registered under the group's
// name, and calls the constructor of its kind.
#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <string>
#include <vector>

#include "adapter/outboundgroup/kinds.h"
#include "adapter/provider/provider.h"

namespace orvane::adapter::outboundgroup {

using ProxyTable = std::map<std::string, ProxyPtr>;
using ProviderTable = std::map<std::string, ProxyProviderPtr>;

// What the parser needs besides the tables.
struct GroupParseEnv {
  GroupEnv group;
  provider::ProviderEnv provider;
};

// mapping: the group's entry; proxies: the proxy table (built-ins, configured proxies, groups
// parsed so far); providers: the provider table, to which the group's own provider is added;
// all_proxy_names / all_provider_names: the configured proxies and providers sorted by name.
Result<ProxyGroupPtr> ParseProxyGroup(const boost::json::object& mapping, const ProxyTable& proxies,
                                      ProviderTable& providers,
                                      const std::vector<std::string>& all_proxy_names,
                                      const std::vector<std::string>& all_provider_names,
                                      const GroupParseEnv& env = {});

// "format error"
const Error& ErrFormat();
// "unsupported type"
const Error& ErrUnsupportedType();

}  // namespace orvane::adapter::outboundgroup
