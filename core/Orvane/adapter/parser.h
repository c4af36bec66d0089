// Turns one proxy entry of a configuration (a map with a `type` word) into a Proxy: the map is
// decoded into the kind's option record, the kind's constructor makes the outbound, and the
// outbound is wrapped so that it is closed once nothing uses it any more.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/proxy.h"
#include "constant/tunnel.h"

namespace orvane::adapter {

// What the proxy options set: copied into the option record's dial settings before decoding.
struct ProxySetting {
  constant::TunnelPtr tunnel_for_api;
  std::string provider_name;
};
using ProxyOption = std::function<void(ProxySetting&)>;
ProxyOption WithTunnelForAPI(constant::TunnelPtr t);
ProxyOption WithProviderName(std::string name);

// The engine parts a parse hands to the outbounds and to the Proxy wrapper.
struct ParseEnv {
  outbound::EnvironmentPtr outbound;
  ProxyDeps proxy;
};

// Makes an outbound of one kind from the entry's map; settings are already known.
using OutboundConstructor = std::function<Result<outbound::ProxyAdapterPtr>(
    const boost::json::object& mapping, const ProxySetting& setting, const ParseEnv& env)>;

// The decoder of option records: tag proxy, weak typing, "_" read as "-".
const structure::Decoder& ProxyDecoder();

// Decodes mapping into a fresh T whose dial settings carry `setting`.
template <class T>
Result<T> DecodeOption(const boost::json::object& mapping, const ProxySetting& setting) {
  T opt{};
  opt.basic.tunnel_for_api = setting.tunnel_for_api;
  opt.basic.provider_name = setting.provider_name;
  if (auto s = ProxyDecoder().Decode(mapping, &opt); !s) return Fail(s.error());
  return opt;
}

// The kinds by type word. The built-in kinds (direct, dns, reject, rematch) are registered by
// the constructor; the words of protocol kinds whose outbounds are not in this build are known
// and refused with an error that names them.
class ProxyParser {
 public:
  ProxyParser();
  void Register(std::string type, OutboundConstructor c);
  Result<constant::ProxyPtr> Parse(const boost::json::object& mapping, const ParseEnv& env,
                                   const std::vector<ProxyOption>& options = {}) const;

 private:
  std::map<std::string, OutboundConstructor> kinds_;
};

// Parses with the kinds of this build.
Result<constant::ProxyPtr> ParseProxy(const boost::json::object& mapping, const ParseEnv& env,
                                      const std::vector<ProxyOption>& options = {});

// "proxy type %s: its outbound is not built yet"
Error ErrTypeNotBuilt(const std::string& type);

// The closing wrapper: shared by the Proxy and every connection made through it; the outbound is
// closed by the first Close, or when the last holder lets go.
outbound::ProxyAdapterPtr NewAutoCloseProxyAdapter(outbound::ProxyAdapterPtr a);

}  // namespace orvane::adapter
