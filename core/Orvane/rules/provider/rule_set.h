// The RULE-SET rule: a reference by name to a rule provider. The providers themselves (loading,
// refreshing, their strategies) live beside this record; the rule finds its provider at match time
// through the lookup that the provider registry installs in the engine's RuleSetProviders, so a
// configuration can be parsed before its providers are loaded.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "constant/rule.h"
#include "constant/rule_type.h"

namespace orvane::rules::provider {

// What a rule provider offers to the RULE-SET rule.
class RuleSetMatcher {
 public:
  virtual ~RuleSetMatcher() = default;
  // Whether the provider's set holds the connection; is_src and no_resolve carry the line's
  // options. May ask for a lookup like any rule.
  virtual constant::RuleMatch MatchSet(const constant::Metadata& m,
                                       const constant::RuleMatchHelper& h, bool is_src,
                                       bool no_resolve) const = 0;
};

// Provider name -> provider, or null when there is none. Installed by the provider registry.
using RuleSetLookup = std::function<std::shared_ptr<const RuleSetMatcher>(const std::string&)>;

// Where the RULE-SET rules of one engine find their providers; the engine's root owns it and
// the rule parser hands it to each RULE-SET rule. The lookup is read on every match and replaced
// as a whole on reload.
class RuleSetProviders {
 public:
  void SetRuleSetLookup(RuleSetLookup lookup);
  // The provider of that name, or null (also while no lookup is installed).
  std::shared_ptr<const RuleSetMatcher> Find(const std::string& name) const;

 private:
  // An atomic shared pointer keeps the read path free of locks and copies.
  std::atomic<std::shared_ptr<const RuleSetLookup>> lookup_;
};
using RuleSetProvidersPtr = std::shared_ptr<const RuleSetProviders>;

class RuleSet : public constant::Rule {
 public:
  RuleSet(RuleSetProvidersPtr providers, std::string rule_provider_name, std::string adapter,
          bool is_src, bool no_resolve_ip)
      : providers_(std::move(providers)),
        rule_provider_name_(std::move(rule_provider_name)),
        adapter_(std::move(adapter)),
        is_src_(is_src),
        no_resolve_ip_(no_resolve_ip) {}

  std::string Adapter() const override { return adapter_; }
  // No match when the named provider does not exist (the configuration parser refuses such a
  // line before it is ever matched).
  constant::RuleMatch Match(const constant::Metadata& m,
                            const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return rule_provider_name_; }
  std::vector<std::string> ProviderNames() const override { return {rule_provider_name_}; }
  constant::RuleType RuleType() const override { return constant::RuleType::kRuleSet; }
  bool IsSrc() const { return is_src_; }
  bool NoResolveIP() const { return no_resolve_ip_; }

 private:
  RuleSetProvidersPtr providers_;  // null: no providers, nothing matches
  std::string rule_provider_name_;
  std::string adapter_;
  bool is_src_;
  bool no_resolve_ip_;
};

}  // namespace orvane::rules::provider
