/*
 * Maps the type word of a split rule line to the constructor of the matching rule class and hands
 * back a RulePtr or an error. ParseRule works out the two options once, then walks a chain of
 * keyword tests that return on the first hit. Logic rules and SUB-RULE receive ParseRuleFunction,
 * which calls ParseRule again with the same context, so nested rules are built by the same chain.
 * No state is kept between calls.
 */
#include "rules/parser.h"

#include <algorithm>

#include "common/strings/strings.h"
#include "constant/rule_type.h"
#include "rules/common/address.h"
#include "rules/common/domain.h"
#include "rules/common/geo.h"
#include "rules/common/process.h"
#include "rules/logic/logic.h"
#include "rules/provider/rule_set.h"

namespace orvane::rules {

using constant::RulePtr;
using constant::RuleType;
namespace c = common;

namespace {

// Turns a result holding a pointer to a concrete rule class into one holding the base RulePtr. An
// error passes through as it is, and the pointer is moved, so no second owner appears on the way.
template <class T>
Result<RulePtr> Up(Result<std::shared_ptr<T>> r) {
  if (!r) return Fail(r.error());
  return RulePtr(std::move(*r));
}

}  // namespace

Result<RulePtr> ParseRule(std::string_view tp, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params,
                          const common::SubRuleMapPtr& sub_rules, const ParseContext& ctx) {
  const auto& geo = ctx.geo;
  // Runs before the keyword chain, so a word without payload gets this error even when the word
  // itself is unknown. MATCH is exempt because it takes no payload.
  if (payload.empty() && tp != "MATCH") {
    return Fail(Errorf("missing subsequent parameters: %s", tp));
  }
  bool src = std::find(params.begin(), params.end(), "src") != params.end();
  // A rule on the source address needs no lookup of the destination, so "src" implies this flag:
  // params {"src"} set both, {"no-resolve"} sets just this one. Other words in params are ignored.
  bool no_resolve = src || std::find(params.begin(), params.end(), "no-resolve") != params.end();
  std::string t(target);

  if (tp == "DOMAIN") return RulePtr(std::make_shared<c::Domain>(strings::ToLower(payload), t));
  if (tp == "DOMAIN-SUFFIX")
    return RulePtr(std::make_shared<c::DomainSuffix>(strings::ToLower(payload), t));
  if (tp == "DOMAIN-KEYWORD")
    return RulePtr(std::make_shared<c::DomainKeyword>(strings::ToLower(payload), t));
  if (tp == "DOMAIN-WILDCARD") {
    return RulePtr(std::make_shared<c::DomainWildcard>(strings::ToLower(payload), t));
  }
  // Passed on as written, unlike the domain kinds above: lower-casing would change what a pattern
  // means, for instance \S into \s.
  if (tp == "DOMAIN-REGEX") return c::NewDomainRegex(payload, t);
  if (tp == "GEOSITE") return c::NewGEOSITE(geo, payload, t);
  if (tp == "GEOIP") return c::NewGEOIP(geo, payload, t, src, no_resolve);
  // The SRC- forms fix both flags to true, whatever params holds.
  if (tp == "SRC-GEOIP") return c::NewGEOIP(geo, payload, t, true, true);
  if (tp == "IP-ASN") return c::NewIPASN(geo, payload, t, src, no_resolve);
  if (tp == "SRC-IP-ASN") return c::NewIPASN(geo, payload, t, true, true);
  if (tp == "IP-CIDR" || tp == "IP-CIDR6") {
    return Up(
        c::NewIPCIDR(payload, t, {c::WithIPCIDRSourceIP(src), c::WithIPCIDRNoResolve(no_resolve)}));
  }
  if (tp == "SRC-IP-CIDR") {
    return Up(
        c::NewIPCIDR(payload, t, {c::WithIPCIDRSourceIP(true), c::WithIPCIDRNoResolve(true)}));
  }
  if (tp == "IP-SUFFIX") return c::NewIPSuffix(payload, t, src, no_resolve);
  if (tp == "SRC-IP-SUFFIX") return c::NewIPSuffix(payload, t, true, true);
  if (tp == "SRC-PORT") return c::NewPort(payload, t, constant::RuleType::kSrcPort);
  if (tp == "DST-PORT") return c::NewPort(payload, t, constant::RuleType::kDstPort);
  if (tp == "IN-PORT") return c::NewPort(payload, t, constant::RuleType::kInPort);
  if (tp == "NETWORK") return c::NewNetworkType(payload, t);
  if (tp == "IN-TYPE") return c::NewInType(payload, t);
  if (tp == "IN-USER") return c::NewInUser(payload, t);
  if (tp == "IN-NAME") return c::NewInName(payload, t);
  if (tp == "REMATCH-NAME") return c::NewRematchName(payload, t);
  if (tp == "PROCESS-NAME") return c::NewProcess(payload, t, constant::RuleType::kProcessName);
  if (tp == "PROCESS-PATH") return c::NewProcess(payload, t, constant::RuleType::kProcessPath);
  if (tp == "PROCESS-NAME-REGEX")
    return c::NewProcess(payload, t, constant::RuleType::kProcessNameRegex);
  if (tp == "PROCESS-PATH-REGEX")
    return c::NewProcess(payload, t, constant::RuleType::kProcessPathRegex);
  if (tp == "PROCESS-NAME-WILDCARD") {
    return c::NewProcess(payload, t, constant::RuleType::kProcessNameWildcard);
  }
  if (tp == "PROCESS-PATH-WILDCARD") {
    return c::NewProcess(payload, t, constant::RuleType::kProcessPathWildcard);
  }
  if (tp == "DSCP") return c::NewDSCP(payload, t);
  if (tp == "UID") return c::NewUid(payload, t);
  if (tp == "RULE-SET") {
    return RulePtr(std::make_shared<provider::RuleSet>(ctx.rule_sets, std::string(payload), t, src,
                                                       no_resolve));
  }
  // The nested parser carries a copy of ctx, so rules inside the payload see the same geo data and
  // rule sets as the outer line.
  if (tp == "SUB-RULE") return logic::NewSubRule(payload, t, sub_rules, ParseRuleFunction(ctx));
  if (tp == "AND") return logic::NewAND(payload, t, ParseRuleFunction(ctx));
  if (tp == "OR") return logic::NewOR(payload, t, ParseRuleFunction(ctx));
  if (tp == "NOT") return logic::NewNOT(payload, t, ParseRuleFunction(ctx));
  if (tp == "MATCH") return RulePtr(std::make_shared<c::MatchAll>(t));
  return Fail(Errorf("unsupported rule type: %s", tp));
}

// The context is captured by value because the returned function may outlive the caller's
// ParseContext. The sub-rule map is not captured; it comes with each call.
common::ParseRuleFunc ParseRuleFunction(ParseContext ctx) {
  return [ctx = std::move(ctx)](std::string_view tp, std::string_view payload,
                                std::string_view target, const std::vector<std::string>& params,
                                const common::SubRuleMapPtr& sub_rules) {
    return ParseRule(tp, payload, target, params, sub_rules, ctx);
  };
}

}  // namespace orvane::rules
