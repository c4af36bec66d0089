// Turns one proxy entry of a configuration (a map with a `type` word) into a Proxy: the map is
// decoded into the kind's option record, the kind's constructor makes the outbound, and the
// outbound is wrapped so that it is closed once nothing uses it any more. The kinds come from an
// outbound::Registry (adapter/outbound/registry.h); the engine's parser holds the kinds of this
// build (adapter/outbound/protocols), and any other registry can be parsed with in its place.
#pragma once

#include <boost/json/object.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/registry.h"
#include "adapter/proxy.h"
#include "constant/tunnel.h"

namespace orvane::adapter {

using outbound::DecodeOption;
using outbound::ProxyDecoder;
using outbound::ProxySetting;
using ProxyOption = std::function<void(ProxySetting&)>;
ProxyOption WithTunnelForAPI(constant::TunnelPtr t);
ProxyOption WithProviderName(std::string name);

class ProxyParser;

// The engine parts a parse hands to the outbounds and to the Proxy wrapper.
struct ParseEnv {
  outbound::EnvironmentPtr outbound;
  ProxyDeps proxy;
  // The kinds ParseProxy knows; null: the kinds of this build, made for the call.
  std::shared_ptr<const ProxyParser> parser;
};

// Makes an outbound of one kind from the entry's map; settings are already known.
using OutboundConstructor = std::function<Result<outbound::ProxyAdapterPtr>(
    const boost::json::object& mapping, const ProxySetting& setting, const ParseEnv& env)>;

// The kinds by type word.
class ProxyParser {
 public:
  // The kinds of this build (outbound::BuiltProtocols).
  ProxyParser();
  explicit ProxyParser(outbound::Registry kinds) : kinds_(std::move(kinds)) {}
  void Register(std::string type, OutboundConstructor c);
  void Register(std::string type, outbound::Constructor c) {
    kinds_.Register(std::move(type), std::move(c));
  }
  Result<constant::ProxyPtr> Parse(const boost::json::object& mapping, const ParseEnv& env,
                                   const std::vector<ProxyOption>& options = {}) const;

 private:
  outbound::Registry kinds_;
};

// Parses with env.parser, or with the kinds of this build.
Result<constant::ProxyPtr> ParseProxy(const boost::json::object& mapping, const ParseEnv& env,
                                      const std::vector<ProxyOption>& options = {});

// The closing wrapper: shared by the Proxy and every connection made through it; the outbound is
// closed by the first Close, or when the last holder lets go.
outbound::ProxyAdapterPtr NewAutoCloseProxyAdapter(outbound::ProxyAdapterPtr a);

}  // namespace orvane::adapter
