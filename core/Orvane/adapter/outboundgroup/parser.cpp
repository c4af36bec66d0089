#include "adapter/outboundgroup/parser.h"

#include "common/strings/strings.h"
#include "common/structure/structure.h"
#include "common/utils/ranges.h"
#include "log/log.h"

namespace orvane::adapter::outboundgroup {

using constant::provider::VehicleType;

const Error& ErrFormat() {
  static const Error e = Error::New("format error");
  return e;
}
const Error& ErrUnsupportedType() {
  static const Error e = Error::New("unsupported type");
  return e;
}

namespace {

const Error& ErrMissProxy() {
  static const Error e = Error::New("`use` or `proxies` missing");
  return e;
}
const Error& ErrDuplicateProvider() {
  static const Error e = Error::New("duplicate provider name");
  return e;
}

const structure::Decoder& GroupDecoder() {
  static const structure::Decoder d = structure::NewTagDecoder("group");
  return d;
}

struct SelectorOption {
  std::string default_selected;
  static const structure::Fields& StructureFields() {
    static const structure::Fields f = {structure::Field<&SelectorOption::default_selected>(
        "DefaultSelected", R"(group:"default-selected,omitempty")")};
    return f;
  }
};
struct URLTestOption {
  uint16_t tolerance = 0;
  static const structure::Fields& StructureFields() {
    static const structure::Fields f = {
        structure::Field<&URLTestOption::tolerance>("Tolerance", R"(group:"tolerance,omitempty")")};
    return f;
  }
};
struct LoadBalanceOption {
  std::string strategy;
  static const structure::Fields& StructureFields() {
    static const structure::Fields f = {structure::Field<&LoadBalanceOption::strategy>(
        "Strategy", R"(group:"strategy,omitempty")")};
    return f;
  }
};

Result<std::vector<ProxyPtr>> GetProxies(const ProxyTable& table,
                                         const std::vector<std::string>& names) {
  std::vector<ProxyPtr> out;
  for (const auto& n : names) {
    auto it = table.find(n);
    if (it == table.end()) return Fail(Errorf("'%s' not found", n));
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<ProxyProviderPtr>> GetProviders(const ProviderTable& table,
                                                   const std::vector<std::string>& names) {
  std::vector<ProxyProviderPtr> out;
  for (const auto& n : names) {
    auto it = table.find(n);
    if (it == table.end()) return Fail(Errorf("'%s' not found", n));
    if (it->second->VehicleType() == VehicleType::kCompatible) {
      return Fail(Errorf("proxy group %s can't contains in `use`", n));
    }
    out.push_back(it->second);
  }
  return out;
}

bool IsGroup(const ProxyPtr& p) {
  if (std::dynamic_pointer_cast<ProxyGroup>(p)) return true;
  return std::dynamic_pointer_cast<ProxyGroup>(p->Adapter()) != nullptr;
}

}  // namespace

Result<ProxyGroupPtr> ParseProxyGroup(const boost::json::object& mapping, const ProxyTable& proxies,
                                      ProviderTable& providers,
                                      const std::vector<std::string>& all_proxy_names,
                                      const std::vector<std::string>& all_provider_names,
                                      const GroupParseEnv& env) {
  GroupCommonOption opt;  // lazy starts true
  if (auto st = GroupDecoder().Decode(mapping, &opt); !st || opt.name.empty() || opt.type.empty()) {
    return Fail(ErrFormat());
  }
  const std::string& name = opt.name;
  if (mapping.contains("routing-mark")) {
    log::Errorln(
        "The group [%s] with routing-mark configuration was removed, please set it directly on "
        "the proxy instead",
        name);
  }
  if (mapping.contains("interface-name")) {
    log::Errorln(
        "The group [%s] with interface-name configuration was removed, please set it directly on "
        "the proxy instead",
        name);
  }
  if (mapping.contains("dialer-proxy")) {
    log::Errorln(
        "The group [%s] with dialer-proxy configuration is not allowed, please set it directly on "
        "the proxy instead",
        name);
  }

  if (opt.empty_fallback.empty()) opt.empty_fallback = "COMPATIBLE";
  auto fb = proxies.find(opt.empty_fallback);
  if (fb == proxies.end() || IsGroup(fb->second)) {
    return Fail(Errorf("%s: empty fallback proxy '%s' not found", name, opt.empty_fallback));
  }
  ProxyPtr empty_fallback = fb->second;

  if (opt.include_all) {
    opt.include_all_proxies = true;
    opt.include_all_providers = true;
  }
  if (opt.include_all_providers) opt.use = all_provider_names;
  if (opt.include_all_proxies) {
    if (opt.filter.empty()) {
      opt.proxies.insert(opt.proxies.end(), all_proxy_names.begin(), all_proxy_names.end());
    } else {
      auto regs = provider::CompileBackquoteList(opt.filter);
      if (!regs) return Fail(Errorf("%s: %w", name, regs.error()));
      for (const auto& p : all_proxy_names) {
        for (const auto& re : *regs) {
          if (re->Match(p)) {
            opt.proxies.push_back(p);
            break;
          }
        }
      }
    }
    if (opt.proxies.empty() && opt.use.empty()) opt.proxies = {opt.empty_fallback};
  }
  if (opt.proxies.empty() && opt.use.empty()) {
    return Fail(Errorf("%s: %w", name, ErrMissProxy()));
  }

  auto ranges = utils::NewUnsignedRanges<uint16_t>(opt.expected_status);
  if (!ranges) return Fail(Errorf("%s: %w", name, ranges.error()));
  opt.expected_status = std::string(strings::TrimSpace(opt.expected_status));
  if (opt.expected_status.empty()) opt.expected_status = "*";

  std::vector<ProxyProviderPtr> group_providers;
  if (!opt.use.empty()) {
    auto list = GetProviders(providers, opt.use);
    if (!list) return Fail(Errorf("%s: %w", name, list.error()));
    group_providers = std::move(*list);
    if (!opt.url.empty()) {
      for (const auto& p : group_providers) {
        p->RegisterHealthCheckTask(opt.url, *ranges, opt.filter,
                                   static_cast<uint64_t>(std::max<int64_t>(opt.interval, 0)));
      }
    } else {
      for (const auto& p : group_providers) {
        std::string u = p->HealthCheckURL();
        if (!u.empty()) {
          opt.url = u;
          break;
        }
      }
      if (opt.url.empty() && env.group.default_test_url) opt.url = env.group.default_test_url();
    }
  }

  if (!opt.proxies.empty()) {
    auto ps = GetProxies(proxies, opt.proxies);
    if (!ps) return Fail(Errorf("%s: %w", name, ps.error()));
    if (providers.count(name)) return Fail(Errorf("%s: %w", name, ErrDuplicateProvider()));
    if (opt.url.empty() && env.group.default_test_url) opt.url = env.group.default_test_url();
    if (opt.interval == 0 && opt.type != "select") opt.interval = 300;
    // A negative interval cannot drive a ticker: it runs no periodic check.
    auto hc = provider::HealthCheck::New(
        *ps, opt.url, static_cast<uint32_t>(std::max<int64_t>(opt.test_timeout, 0)),
        static_cast<uint64_t>(std::max<int64_t>(opt.interval, 0)), opt.lazy, *ranges,
        env.provider.clock);
    auto pd = provider::NewCompatibleProvider(name, *ps, hc, env.provider);
    if (!pd) return Fail(Errorf("%s: %w", name, pd.error()));
    group_providers.insert(group_providers.begin(), *pd);
    providers[name] = *pd;
  }

  const auto& type = opt.type;
  if (type == "relay") {
    return Fail(
        Errorf("%w: The group [%s] with relay type was removed, please using dialer-proxy instead",
               ErrUnsupportedType(), name));
  }
  if (type == "select") {
    SelectorOption so;
    if (auto st = GroupDecoder().Decode(mapping, &so); !st) return Fail(st.error());
    auto g = NewSelector(opt, so.default_selected, empty_fallback, group_providers, env.group);
    if (!g) return Fail(g.error());
    return ProxyGroupPtr(*g);
  }
  if (type == "fallback") {
    auto g = NewFallback(opt, empty_fallback, group_providers, env.group);
    if (!g) return Fail(g.error());
    return ProxyGroupPtr(*g);
  }
  if (type == "url-test") {
    URLTestOption uo;
    if (auto st = GroupDecoder().Decode(mapping, &uo); !st) return Fail(st.error());
    auto g = NewURLTest(opt, uo.tolerance, empty_fallback, group_providers, env.group);
    if (!g) return Fail(g.error());
    return ProxyGroupPtr(*g);
  }
  if (type == "load-balance") {
    LoadBalanceOption lo;
    if (auto st = GroupDecoder().Decode(mapping, &lo); !st) return Fail(st.error());
    auto g = NewLoadBalance(opt, lo.strategy, empty_fallback, group_providers, env.group);
    if (!g) return Fail(g.error());
    return ProxyGroupPtr(*g);
  }
  return Fail(Errorf("%w: %s", ErrUnsupportedType(), type));
}

}  // namespace orvane::adapter::outboundgroup
