/*
 * Turns a parenthesised payload into a list of inner rules and combines their answers as AND, OR,
 * NOT or a sub-rule walk. ParsePayload cuts out the top-level pairs and hands their text to the
 * parse callback, which may come back here for a nested logic rule; LogicBuilder then fills the
 * object. At match time an inner request for a lookup is passed up before its matched flag is
 * read, so the caller can run the lookup and match again from the start.
 */
#include "rules/logic/logic.h"
#include "constant/rule_type.h"

#include <algorithm>

namespace orvane::rules::logic {

namespace {

constexpr size_t kMaxNesting = 64;

struct Range {
  size_t start, end;
};

Result<RulePtr> PayloadToRule(std::string_view text, const ParseRuleFunc& parse) {
  auto p = common::ParseRulePayload(text, false);
  if (p.type.empty()) return Fail(Errorf("[%s] format is error", text));
  if (p.type == "MATCH" || p.type == "SUB-RULE") {
    return Fail(Errorf("unsupported rule type [%s] on logic rule", p.type));
  }
  return parse(p.type, p.payload, "", p.params, nullptr);
}

// For ((A,b),(C,d)) the stack yields the pairs 1-5, 7-11 and 0-12. The last spans the text and is
// dropped, so A,b and C,d are parsed. Text between pairs is ignored, and a deeper pair is left to
// the inner parse.
Result<std::vector<RulePtr>> ParsePayload(std::string_view text, const ParseRuleFunc& parse) {
  if (text.empty() || text.front() != '(' || text.back() != ')') {
    return Fail("payload format error");
  }
  std::vector<size_t> open;
  std::vector<Range> pairs;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '(') {
      open.push_back(i);
      // Each level of parentheses may become one more level of nested parsing; lines from
      // downloaded rule sets must not be able to exhaust the stack.
      if (open.size() > kMaxNesting) return Fail("logic rule is nested too deeply");
    } else if (text[i] == ')') {
      if (open.empty()) return Fail("missing '('");
      pairs.push_back({open.back(), i});
      open.pop_back();
    }
  }
  if (!open.empty()) return Fail("format error is missing )");
  // Pairs are stored as they close, inner before outer. Sorting by start puts an enclosing pair
  // first, so it is already in top when the pairs inside it are tested.
  std::sort(pairs.begin(), pairs.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  std::vector<Range> top;
  for (const auto& r : pairs) {
    if (r.start == 0 && r.end == text.size() - 1) continue;
    bool inside = std::any_of(top.begin(), top.end(),
                              [&](const Range& t) { return t.start < r.start && r.end < t.end; });
    if (!inside) top.push_back(r);
  }
  std::vector<RulePtr> rules;
  for (const auto& r : top) {
    auto rule = PayloadToRule(text.substr(r.start + 1, r.end - r.start - 1), parse);
    if (!rule) return Fail(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

}  // namespace

// Logic has a private constructor and names this struct as friend, so it has to stay in the logic
// namespace and not in the anonymous one.
struct LogicBuilder {
  static std::shared_ptr<Logic> Make(std::string payload, std::string adapter, constant::RuleType t,
                                     std::vector<RulePtr> rules, SubRuleMapPtr sub_rules) {
    std::shared_ptr<Logic> l(new Logic(std::move(payload), std::move(adapter), t));
    l->rules_ = std::move(rules);
    l->sub_rules_ = std::move(sub_rules);
    return l;
  }
};

namespace {

Result<RulePtr> Build(std::string_view payload, std::string adapter, constant::RuleType t,
                      const ParseRuleFunc& parse) {
  auto rules = ParsePayload(payload, parse);
  if (!rules) return Fail(rules.error());
  // Match and Payload read rules_[0] for NOT without a check, so the count is enforced here.
  if (t == constant::RuleType::kNOT && rules->size() != 1)
    return Fail("not rule must contain one rule");
  return RulePtr(
      LogicBuilder::Make(std::string(payload), std::move(adapter), t, std::move(*rules), nullptr));
}

std::string Inner(const RulePtr& r) {
  return std::string(constant::String(r->RuleType())) + "," + r->Payload();
}

}  // namespace

Result<RulePtr> NewAND(std::string_view payload, std::string adapter, const ParseRuleFunc& parse) {
  return Build(payload, std::move(adapter), constant::RuleType::kAND, parse);
}
Result<RulePtr> NewOR(std::string_view payload, std::string adapter, const ParseRuleFunc& parse) {
  return Build(payload, std::move(adapter), constant::RuleType::kOR, parse);
}
Result<RulePtr> NewNOT(std::string_view payload, std::string adapter, const ParseRuleFunc& parse) {
  return Build(payload, std::move(adapter), constant::RuleType::kNOT, parse);
}

Result<RulePtr> NewSubRule(std::string_view payload, std::string adapter, SubRuleMapPtr sub_rules,
                           const ParseRuleFunc& parse) {
  // The extra pair is the one that ParsePayload drops. (NETWORK,tcp) becomes ((NETWORK,tcp)) and
  // leaves one inner rule, while Payload still returns the unwrapped text.
  std::string wrapped = "(" + std::string(payload) + ")";
  auto rules = ParsePayload(wrapped, parse);
  if (!rules) return Fail(rules.error());
  if (rules->size() != 1) return Fail("Sub-Rule rule must contain one rule");
  return RulePtr(LogicBuilder::Make(std::string(payload), std::move(adapter),
                                    constant::RuleType::kSubRules, std::move(*rules),
                                    std::move(sub_rules)));
}

// Inner rules are tried in order, up to the first that decides. With no inner rules AND gives yes
// and OR gives no. Yes carries this rule's own adapter, as the inner rules were parsed with an
// empty one.
RuleMatch Logic::Match(const Metadata& m, const RuleMatchHelper& h) const {
  switch (rule_type_) {
    case constant::RuleType::kAND:
      for (const auto& r : rules_) {
        auto res = r->Match(m, h);
        if (res.need != RuleMatch::Need::kNone) return res;
        if (!res.matched) return RuleMatch::No();
      }
      return RuleMatch::Yes(adapter_);
    case constant::RuleType::kOR:
      for (const auto& r : rules_) {
        auto res = r->Match(m, h);
        if (res.need != RuleMatch::Need::kNone) return res;
        if (res.matched) return RuleMatch::Yes(adapter_);
      }
      return RuleMatch::No();
    case constant::RuleType::kNOT: {
      auto res = rules_[0]->Match(m, h);
      if (res.need != RuleMatch::Need::kNone) return res;
      return res.matched ? RuleMatch::No() : RuleMatch::Yes(adapter_);
    }
    case constant::RuleType::kSubRules: {
      auto res = rules_[0]->Match(m, h);
      if (res.need != RuleMatch::Need::kNone) return res;
      if (!res.matched) return RuleMatch::No();
      // adapter_ is the name of the set here, not a target. lock gives null once the map is gone,
      // which counts as no match.
      return MatchSubRules(m, adapter_, sub_rules_.lock(), h);
    }
    default:
      return RuleMatch::No();
  }
}

RuleMatch MatchSubRules(const Metadata& m, const std::string& name, const SubRuleMapPtr& sub_rules,
                        const RuleMatchHelper& h) {
  if (!sub_rules) return RuleMatch::No();
  auto it = sub_rules->find(name);
  if (it == sub_rules->end()) return RuleMatch::No();
  for (const auto& r : it->second) {
    RuleMatch cand = r->Match(m, h);
    if (cand.need != RuleMatch::Need::kNone) return cand;
    if (!cand.matched) continue;
    // A matching SUB-RULE rule already answered with the walk of its own set.
    if (cand.adapter == "PASS-RULE" || (h.CheckPassRule && h.CheckPassRule(cand.adapter))) {
      continue;
    }
    // Returned whole, so the adapter is the one the inner rule answered with and not the set name.
    return cand;
  }
  return RuleMatch::No();
}

std::string Logic::Payload() const {
  if (rule_type_ == constant::RuleType::kSubRules) return payload_;
  // Several threads may ask for the text together; call_once lets one build it while the others
  // wait, and rules_ does not change after building.
  std::call_once(payload_once_, [&] {
    if (rule_type_ == constant::RuleType::kNOT) {
      normalized_ = "(!(" + Inner(rules_[0]) + "))";
      return;
    }
    const char* sep = rule_type_ == constant::RuleType::kAND ? " && " : " || ";
    std::string out = "(";
    for (size_t i = 0; i < rules_.size(); ++i) {
      if (i) out += sep;
      out += "(" + Inner(rules_[i]) + ")";
    }
    out += ")";
    normalized_ = std::move(out);
  });
  return normalized_;
}

// Inner names are joined in rule order, duplicates included.
std::vector<std::string> Logic::ProviderNames() const {
  std::vector<std::string> out;
  for (const auto& r : rules_) {
    auto n = r->ProviderNames();
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

}  // namespace orvane::rules::logic
