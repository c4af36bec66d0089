/*
 * Resolves a rule's provider name at match time and turns the provider's answer into one that
 * carries the rule's own adapter.
 */
#include "rules/provider/rule_set.h"

namespace orvane::rules::provider {

void RuleSetProviders::SetRuleSetLookup(RuleSetLookup lookup) {
  // An empty function is stored as null, because calling an empty std::function would throw in
  // Find.
  lookup_.store(lookup ? std::make_shared<const RuleSetLookup>(std::move(lookup)) : nullptr);
}

std::shared_ptr<const RuleSetMatcher> RuleSetProviders::Find(const std::string& name) const {
  // The local copy keeps the lookup alive during the call if it is replaced meanwhile.
  auto lookup = lookup_.load();
  if (!lookup) return nullptr;
  return (*lookup)(name);
}

constant::RuleMatch RuleSet::Match(const constant::Metadata& m,
                                   const constant::RuleMatchHelper& h) const {
  if (!providers_) return constant::RuleMatch::No();
  auto p = providers_->Find(rule_provider_name_);
  if (!p) return constant::RuleMatch::No();
  auto r = p->MatchSet(m, h, is_src_, no_resolve_ip_);
  // A request for more data goes back unchanged, since matched is not a final answer yet.
  if (r.need != constant::RuleMatch::Need::kNone) return r;
  return r.matched ? constant::RuleMatch::Yes(adapter_) : constant::RuleMatch::No();
}

}  // namespace orvane::rules::provider
