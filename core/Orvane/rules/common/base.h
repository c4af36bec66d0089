// Shared vocabulary of the rule kinds: the line splitter, the parse-function type that logic and
// rule-set lines are parsed through, the sub-rule map, and small helpers every kind uses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors/error.h"
#include "constant/rule.h"

namespace orvane::rules::common {

using constant::Metadata;
using constant::RuleMatch;
using constant::RuleMatchHelper;
using constant::RulePtr;
using constant::RuleType;

// Sub-rule set name -> its ordered rules. Shared by the whole configuration: the configuration
// parser fills it while it parses the sub-rules section, SUB-RULE rules look it up at match time.
using SubRuleMap = std::unordered_map<std::string, std::vector<RulePtr>>;
using SubRuleMapPtr = std::shared_ptr<SubRuleMap>;

// (type word, payload, target, parameters, sub-rule map) -> rule.
using ParseRuleFunc =
    std::function<Result<RulePtr>(std::string_view, std::string_view, std::string_view,
                                  const std::vector<std::string>&, const SubRuleMapPtr&)>;

struct RulePayload {
  std::string type;  // upper case
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

// Splits a rule line at every "," (no quoting), trims blanks around each piece and upper-cases the
// type word. Lines of logic, sub-rule and regular-expression kinds keep the commas of their
// payload; with need_target false the line carries no target.
RulePayload ParseRulePayload(std::string_view line, bool need_target);

// Base of the simple kinds: a target and no rule providers.
class RuleBase : public constant::Rule {
 public:
  explicit RuleBase(std::string adapter) : adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::vector<std::string> ProviderNames() const override { return {}; }

 protected:
  RuleMatch Hit() const { return RuleMatch::Yes(adapter_); }
  std::string adapter_;
};

// Whether an address rule must wait for the connection's lazy DNS lookup before it can answer:
// only when it may resolve, the lookup has not run, the host is known and no address is.
inline bool NeedsResolve(const Metadata& m, const RuleMatchHelper& h, bool is_src,
                         bool no_resolve) {
  return !no_resolve && !is_src && !h.ip_resolved && !m.dst_ip.IsValid() && !m.host.empty();
}

}  // namespace orvane::rules::common
