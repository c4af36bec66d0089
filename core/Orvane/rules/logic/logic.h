// AND, OR, NOT and SUB-RULE: rules made of other rules, written as rule lines in parentheses,
// e.g. "((DOMAIN,a.com),(NETWORK,UDP))". Inner lines are parsed by the same table as every other
// rule line, passed in as a ParseRuleFunc. An inner rule that needs a lookup makes the whole rule
// ask for it, so the caller runs it and matches again.
#pragma once

#include <mutex>

#include "rules/common/base.h"

namespace orvane::rules::logic {

using common::ParseRuleFunc;
using common::SubRuleMapPtr;
using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using constant::RulePtr;
using constant::RuleType;

class Logic : public constant::Rule {
 public:
  std::string Adapter() const override { return adapter_; }
  RuleMatch Match(const Metadata& m, const RuleMatchHelper& h) const override;
  // AND/OR/NOT: the normalised text, e.g. "((Domain,abc) && (Network,udp))", computed once.
  std::string Payload() const override;
  std::vector<std::string> ProviderNames() const override;
  constant::RuleType RuleType() const override { return rule_type_; }
  const std::vector<RulePtr>& Rules() const { return rules_; }

 private:
  friend struct LogicBuilder;
  Logic(std::string payload, std::string adapter, constant::RuleType t)
      : payload_(std::move(payload)), adapter_(std::move(adapter)), rule_type_(t) {}

  std::string payload_;
  std::string adapter_;
  constant::RuleType rule_type_;
  std::vector<RulePtr> rules_;
  // Not owned: the configuration (and the tunnel after it) holds the map, whose sets may contain
  // SUB-RULE rules themselves; an owning reference here would make a cycle that is never freed.
  std::weak_ptr<common::SubRuleMap> sub_rules_;
  mutable std::once_flag payload_once_;
  mutable std::string normalized_;
};

Result<RulePtr> NewAND(std::string_view payload, std::string adapter, const ParseRuleFunc& parse);
Result<RulePtr> NewOR(std::string_view payload, std::string adapter, const ParseRuleFunc& parse);
Result<RulePtr> NewNOT(std::string_view payload, std::string adapter, const ParseRuleFunc& parse);
// payload is the condition; adapter names the sub-rule set. The rule refers to sub_rules without
// owning it: the caller keeps the map alive as long as the rules (a dropped map matches nothing).
Result<RulePtr> NewSubRule(std::string_view payload, std::string adapter, SubRuleMapPtr sub_rules,
                           const ParseRuleFunc& parse);

// The walk of a sub-rule set: the first matching rule whose target is not passed over.
RuleMatch MatchSubRules(const Metadata& m, const std::string& name, const SubRuleMapPtr& sub_rules,
                        const RuleMatchHelper& h);

}  // namespace orvane::rules::logic
