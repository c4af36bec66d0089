/*
 * Checks that a RuleSet rule looks up its matcher by name at match time, through a holder shared
 * with the test, and answers with its own target. A stub matcher takes the place of a real
 * provider and records the flags the rule passes on.
 */
#include "rules/provider/rule_set.h"

#include <gtest/gtest.h>

namespace orvane::rules::provider {
namespace {

class HostSet : public RuleSetMatcher {
 public:
  constant::RuleMatch MatchSet(const constant::Metadata& m, const constant::RuleMatchHelper&,
                               bool is_src, bool no_resolve) const override {
    seen_src = is_src;
    seen_no_resolve = no_resolve;
    return m.host == "a.test" ? constant::RuleMatch::Yes("ignored") : constant::RuleMatch::No();
  }
  // Mutable because MatchSet is const but must still record what it was given.
  mutable bool seen_src = false, seen_no_resolve = false;
};

TEST(RuleSet, MatchesThroughTheInstalledLookup) {
  auto providers = std::make_shared<RuleSetProviders>();
  RuleSet r(providers, "ads", "reject", true, true);
  constant::Metadata m;
  m.host = "a.test";
  EXPECT_FALSE(r.Match(m, {}).matched);  // no providers yet
  auto set = std::make_shared<HostSet>();
  providers->SetRuleSetLookup(
      [set](const std::string& name) -> std::shared_ptr<const RuleSetMatcher> {
        return name == "ads" ? set : nullptr;
      });
  auto res = r.Match(m, {});
  EXPECT_TRUE(res.matched);
  EXPECT_EQ(res.adapter, "reject");  // the rule's own target
  EXPECT_TRUE(set->seen_src);
  EXPECT_TRUE(set->seen_no_resolve);
  m.host = "b.test";
  EXPECT_FALSE(r.Match(m, {}).matched);
  RuleSet other(providers, "missing", "p", false, false);
  m.host = "a.test";
  EXPECT_FALSE(other.Match(m, {}).matched);
  // The same rule object must stop matching once the lookup is cleared, so it may not hold on to a
  // matcher found by an earlier call.
  providers->SetRuleSetLookup(nullptr);
  EXPECT_FALSE(r.Match(m, {}).matched);
  RuleSet parsed_alone(nullptr, "ads", "p", false, false);  // no providers were handed over
  EXPECT_FALSE(parsed_alone.Match(m, {}).matched);
}

}  // namespace
}  // namespace orvane::rules::provider
