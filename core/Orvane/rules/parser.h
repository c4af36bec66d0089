// ParseRule turns a split rule line (see common::ParseRulePayload) into a rule object by its type
// word, applying the options "src" and "no-resolve". It neither wraps the rule for statistics nor
// checks that the target or a named rule set exists: the callers do.
#pragma once

#include "rules/common/base.h"

namespace orvane::rules {

// type must already be upper case; it is compared with the keywords exactly.
Result<constant::RulePtr> ParseRule(std::string_view type, std::string_view payload,
                                    std::string_view target, const std::vector<std::string>& params,
                                    const common::SubRuleMapPtr& sub_rules);

// ParseRule as a value, for logic rules and rule-set lines.
common::ParseRuleFunc ParseRuleFunction();

}  // namespace orvane::rules
