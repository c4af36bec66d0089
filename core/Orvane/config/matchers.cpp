#include "config/matchers.h"

#include "common/errors/error.h"
#include "common/strings/strings.h"
#include "component/cidr/ipcidr_set.h"
#include "log/log.h"
#include "rules/common/geo.h"

namespace orvane::config {

namespace {

bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A rule provider matched as an address or domain set; the provider decides on a connection made
// of that one address or name.
class RuleSetMatcher final : public constant::IpMatcher, public constant::DomainMatcher {
 public:
  RuleSetMatcher(constant::provider::RuleProviderPtr p, std::string label)
      : provider_(std::move(p)), label_(std::move(label)) {}
  bool MatchIp(const netip::Addr& ip) const override {
    constant::Metadata m;
    m.dst_ip = ip;
    return provider_->Match(m, {}).matched;
  }
  bool MatchDomain(std::string_view domain) const override {
    constant::Metadata m;
    m.host = std::string(domain);
    return provider_->Match(m, {}).matched;
  }
  const std::string& Label() const { return label_; }

 private:
  constant::provider::RuleProviderPtr provider_;
  std::string label_;
};

Result<std::shared_ptr<RuleSetMatcher>> FindRuleSet(const std::string& name, std::string_view label,
                                                    const MatcherEnv& env,
                                                    constant::provider::RuleBehavior refused,
                                                    std::string_view expect,
                                                    std::string_view only) {
  using constant::provider::RuleBehavior;
  constant::provider::RuleProviderPtr p;
  if (env.rule_providers) {
    if (auto it = env.rule_providers->find(name); it != env.rule_providers->end()) p = it->second;
  }
  if (!p) return Fail(Errorf("not found rule-set: %s", name));
  auto behavior = p->Behavior();
  if (behavior == refused) {
    return Fail(Errorf("rule provider type error, expect %s,actual %s", expect,
                       constant::provider::String(behavior)));
  }
  if (behavior == RuleBehavior::kClassical) {
    log::Warnln("%s provider is %s, only matching it contain %s rule", name,
                constant::provider::String(behavior), only);
  }
  return std::make_shared<RuleSetMatcher>(p, std::string(label));
}

}  // namespace

std::vector<std::string> PrefixedNames(std::string_view entry) {
  std::vector<std::string> out;
  size_t first = entry.find(':');
  if (first == std::string_view::npos) return out;
  std::string_view rest = entry.substr(first + 1);
  if (size_t second = rest.find(':'); second != std::string_view::npos)
    rest = rest.substr(0, second);
  while (true) {
    size_t comma = rest.find(',');
    out.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    rest.remove_prefix(comma + 1);
  }
}

Result<IpMatcherPtr> ParseIPRuleSet(const std::string& name, std::string_view label,
                                    const MatcherEnv& env) {
  auto m = FindRuleSet(name, label, env, constant::provider::RuleBehavior::kDomain, "ipcidr", "ip");
  if (!m) return Fail(m.error());
  return IpMatcherPtr(*m);
}

Result<DomainMatcherPtr> ParseDomainRuleSet(const std::string& name, std::string_view label,
                                            const MatcherEnv& env) {
  auto m =
      FindRuleSet(name, label, env, constant::provider::RuleBehavior::kIPCIDR, "domain", "domain");
  if (!m) return Fail(m.error());
  return DomainMatcherPtr(*m);
}

Result<std::vector<IpMatcherPtr>> ParseIPCIDR(const std::vector<std::string>& entries,
                                              std::string_view label, const MatcherEnv& env) {
  std::vector<IpMatcherPtr> out;
  std::shared_ptr<component::cidr::IpCidrSet> set;
  for (const auto& entry : entries) {
    std::string lower = strings::ToLower(entry);
    if (HasPrefix(lower, "geoip:")) {
      for (const auto& code : PrefixedNames(entry)) {
        auto r = rules::common::NewGEOIP(env.geo, code, std::string(label), false, false);
        if (!r) return Fail(r.error());
        out.push_back(std::dynamic_pointer_cast<const constant::IpMatcher>(*r));
      }
    } else if (HasPrefix(lower, "rule-set:")) {
      for (const auto& name : PrefixedNames(entry)) {
        auto m = ParseIPRuleSet(name, label, env);
        if (!m) return Fail(m.error());
        out.push_back(*m);
      }
    } else {
      if (!set) set = std::make_shared<component::cidr::IpCidrSet>();
      if (auto s = set->AddIpCidrForString(entry); !s) return Fail(s.error());
    }
  }
  if (set) {
    if (auto s = set->Merge(); !s) return Fail(s.error());
    if (!set->IsEmpty()) out.push_back(set);
  }
  return out;
}

Result<std::vector<DomainMatcherPtr>> ParseDomain(
    const std::vector<std::string>& entries,
    std::unique_ptr<component::trie::DomainTrie<bool>> trie, std::string_view label,
    const MatcherEnv& env) {
  std::vector<DomainMatcherPtr> out;
  for (const auto& entry : entries) {
    std::string lower = strings::ToLower(entry);
    if (HasPrefix(lower, "geosite:")) {
      for (const auto& name : PrefixedNames(entry)) {
        auto r = rules::common::NewGEOSITE(env.geo, name, std::string(label));
        if (!r) return Fail(r.error());
        out.push_back(std::dynamic_pointer_cast<const constant::DomainMatcher>(*r));
      }
    } else if (HasPrefix(lower, "rule-set:")) {
      for (const auto& name : PrefixedNames(entry)) {
        auto m = ParseDomainRuleSet(name, label, env);
        if (!m) return Fail(m.error());
        out.push_back(*m);
      }
    } else {
      if (!trie) trie = std::make_unique<component::trie::DomainTrie<bool>>();
      if (auto s = trie->Insert(entry, true); !s) return Fail(s.error());
    }
  }
  if (trie) {
    if (auto set = trie->NewDomainSet()) out.push_back(set);
  }
  return out;
}

}  // namespace orvane::config
