// ParseRule turns a split rule line (see common::ParseRulePayload) into a rule object by its type
// word, applying the options "src" and "no-resolve". It neither wraps the rule for statistics nor
// checks that the target or a named rule set exists: the callers do.
#pragma once

#include "component/geodata/geodata.h"
#include "rules/common/base.h"

namespace orvane::rules {

// type must already be upper case; it is compared with the keywords exactly.
// Geo rules (GEOIP, GEOSITE, IP-ASN) use `geo`, the engine's geo data; without it they fail.
Result<constant::RulePtr> ParseRule(std::string_view type, std::string_view payload,
                                    std::string_view target, const std::vector<std::string>& params,
                                    const common::SubRuleMapPtr& sub_rules,
                                    const component::geodata::GeoDataPtr& geo = nullptr);

// ParseRule as a value, for logic rules and rule-set lines.
common::ParseRuleFunc ParseRuleFunction(component::geodata::GeoDataPtr geo = nullptr);

}  // namespace orvane::rules
