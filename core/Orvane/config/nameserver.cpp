#include "config/nameserver.h"

#include "common/netip/netip.h"
#include "common/strings/strings.h"
#include "common/utils/strings.h"
#include "component/trie/domain.h"
#include "rules/common/geo.h"

namespace orvane::config {

namespace {

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t i = s.find(sep);
    out.emplace_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

}  // namespace

Result<std::vector<dns::Policy>> ParseNameServerPolicy(const boost::json::object* policies,
                                                       const MatcherEnv& env, bool respect_rules,
                                                       bool prefer_h3) {
  std::vector<dns::Policy> out;
  if (policies == nullptr) return out;
  for (const auto& kv : *policies) {
    std::string key(kv.key());
    auto texts = utils::ToStringSlice(kv.value());
    if (!texts) return Fail(texts.error());
    auto servers = ParseNameServer(*texts, respect_rules, prefer_h3);
    if (!servers) return Fail(servers.error());
    std::string lower = strings::ToLower(key);
    auto add = [&](std::string domain) {
      dns::Policy p;
      p.Domain = std::move(domain);
      p.NameServers = *servers;
      out.push_back(std::move(p));
    };
    if (key.find(',') != std::string::npos) {
      if (HasPrefix(lower, "geosite:")) {
        for (const auto& name : PrefixedNames(key)) add("geosite:" + name);
      } else if (HasPrefix(lower, "rule-set:")) {
        for (const auto& name : PrefixedNames(key)) add("rule-set:" + name);
      } else {
        for (const auto& part : SplitAll(key, ',')) add(part);
      }
    } else if (HasPrefix(lower, "geosite:")) {
      add("geosite:" + key.substr(8));
    } else if (HasPrefix(lower, "rule-set:")) {
      add("rule-set:" + key.substr(9));
    } else {
      add(key);
    }
  }
  for (auto& p : out) {
    if (HasPrefix(p.Domain, "rule-set:")) {
      auto m = ParseDomainRuleSet(p.Domain.substr(9), "dns.nameserver-policy", env);
      if (!m) return Fail(m.error());
      p.Matcher = *m;
      p.Domain.clear();
    } else if (HasPrefix(p.Domain, "geosite:")) {
      auto r = rules::common::NewGEOSITE(env.geo, p.Domain.substr(8), "dns.nameserver-policy");
      if (!r) return Fail(r.error());
      p.Matcher = std::dynamic_pointer_cast<const constant::DomainMatcher>(*r);
      p.Domain.clear();
    } else if (!component::trie::ValidAndSplitDomain(p.Domain)) {
      return Fail(Errorf("DNS ResoverRule invalid domain: %s", p.Domain));
    }
  }
  return out;
}

}  // namespace orvane::config
