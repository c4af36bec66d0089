#include "config/groups.h"

#include "adapter/outboundgroup/kinds.h"
#include "adapter/provider/healthcheck.h"
#include "adapter/proxy.h"

namespace orvane::config {

namespace og = adapter::outboundgroup;
namespace pv = adapter::provider;

void UseGroupsAndProviders(ParseEnv& env, GroupDeps deps) {
  auto d = std::make_shared<const GroupDeps>(std::move(deps));
  auto proxy_deps = env.proxy_env.proxy;
  env.proxy_group =
      [d, proxy_deps](
          const boost::json::object& options, const ProxyMap& proxies, ProviderMap& providers,
          const std::vector<std::string>& proxy_names,
          const std::vector<std::string>& provider_names) -> Result<constant::ProxyPtr> {
    auto g =
        og::ParseProxyGroup(options, proxies, providers, proxy_names, provider_names, d->groups);
    if (!g) return Fail(g.error());
    return adapter::NewProxy(*g, proxy_deps);
  };
  env.proxy_provider =
      [d](const std::string& name,
          const boost::json::object& options) -> Result<constant::provider::ProxyProviderPtr> {
    if (!d->paths) return Fail("proxy provider: the engine has no path record");
    auto p = pv::ParseProxyProvider(name, options, *d->paths, d->providers);
    if (!p) return Fail(p.error());
    return constant::provider::ProxyProviderPtr(*p);
  };
  env.default_provider = [d](const std::vector<constant::ProxyPtr>& members)
      -> Result<constant::provider::ProxyProviderPtr> {
    // No test address, 5 s timeout, no periodic check, lazy, any status.
    auto hc = pv::HealthCheck::New(members, "", 5000, 0, true, {}, d->groups.group.clock);
    auto p = pv::NewCompatibleProvider("default", members, hc, d->groups.provider);
    if (!p) return Fail(p.error());
    return constant::provider::ProxyProviderPtr(*p);
  };
  env.global_group = [d, proxy_deps](
                         const constant::provider::ProxyProviderPtr& def,
                         const constant::ProxyPtr& compatible) -> Result<constant::ProxyPtr> {
    og::GroupCommonOption opt;
    opt.name = "GLOBAL";
    auto g = og::NewSelector(opt, "", compatible, {def}, d->groups.group);
    if (!g) return Fail(g.error());
    return adapter::NewProxy(*g, proxy_deps);
  };
}

}  // namespace orvane::config
