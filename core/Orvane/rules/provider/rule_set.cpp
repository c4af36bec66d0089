#include "rules/provider/rule_set.h"

#include <atomic>

namespace orvane::rules::provider {

namespace {

// Read on every match of every RULE-SET rule, replaced on reload: an atomic shared pointer keeps
// the read path free of locks and copies.
std::atomic<std::shared_ptr<const RuleSetLookup>>& Lookup() {
  static std::atomic<std::shared_ptr<const RuleSetLookup>> lookup;
  return lookup;
}

}  // namespace

void SetRuleSetLookup(RuleSetLookup lookup) {
  Lookup().store(lookup ? std::make_shared<const RuleSetLookup>(std::move(lookup)) : nullptr);
}

constant::RuleMatch RuleSet::Match(const constant::Metadata& m,
                                   const constant::RuleMatchHelper& h) const {
  auto lookup = Lookup().load();
  if (!lookup) return constant::RuleMatch::No();
  auto p = (*lookup)(rule_provider_name_);
  if (!p) return constant::RuleMatch::No();
  auto r = p->MatchSet(m, h, is_src_, no_resolve_ip_);
  if (r.need != constant::RuleMatch::Need::kNone) return r;
  return r.matched ? constant::RuleMatch::Yes(adapter_) : constant::RuleMatch::No();
}

}  // namespace orvane::rules::provider
