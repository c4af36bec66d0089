// ParseRule turns a split rule line (see common::ParseRulePayload) into a rule object by its type
// word, applying the options "src" and "no-resolve". It neither wraps the rule for statistics nor
// checks that the target or a named rule set exists: the callers do.
#pragma once

#include "component/geodata/geodata.h"
#include "rules/common/base.h"
#include "rules/provider/rule_set.h"

namespace orvane::rules {

// type must already be upper case; it is compared with the keywords exactly.
// What parsed rules use of the engine: its geo data (GEOIP, GEOSITE, IP-ASN fail without it) and
// its rule-set providers (RULE-SET matches nothing without them).
struct ParseContext {
  component::geodata::GeoDataPtr geo;
  provider::RuleSetProvidersPtr rule_sets;
};

Result<constant::RulePtr> ParseRule(std::string_view type, std::string_view payload,
                                    std::string_view target, const std::vector<std::string>& params,
                                    const common::SubRuleMapPtr& sub_rules,
                                    const ParseContext& ctx = {});

// ParseRule as a value, for logic rules and rule-set lines.
common::ParseRuleFunc ParseRuleFunction(ParseContext ctx = {});

}  // namespace orvane::rules
