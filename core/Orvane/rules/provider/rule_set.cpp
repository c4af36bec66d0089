#include "rules/provider/rule_set.h"

#include <mutex>

namespace orvane::rules::provider {

namespace {

std::mutex& LookupMutex() {
  static std::mutex mu;
  return mu;
}
RuleSetLookup& Lookup() {
  static RuleSetLookup lookup;
  return lookup;
}

}  // namespace

void SetRuleSetLookup(RuleSetLookup lookup) {
  std::lock_guard lk(LookupMutex());
  Lookup() = std::move(lookup);
}

constant::RuleMatch RuleSet::Match(const constant::Metadata& m,
                                   const constant::RuleMatchHelper& h) const {
  RuleSetLookup lookup;
  {
    std::lock_guard lk(LookupMutex());
    lookup = Lookup();
  }
  if (!lookup) return constant::RuleMatch::No();
  auto p = lookup(rule_provider_name_);
  if (!p) return constant::RuleMatch::No();
  auto r = p->MatchSet(m, h, is_src_, no_resolve_ip_);
  if (r.need != constant::RuleMatch::Need::kNone) return r;
  return r.matched ? constant::RuleMatch::Yes(adapter_) : constant::RuleMatch::No();
}

}  // namespace orvane::rules::provider
