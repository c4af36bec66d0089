/*
 * Turns routing rule lines into records and back, and describes how rules and proxy groups are
 * stored. Parsing splits a line at its commas, finds the action by its engine text, and then lets
 * the action decide which pieces are payload, target and flags. Writing makes the same choices in
 * reverse, so a change to the layout of an action has to be made in both directions. The two share
 * the spelling of the actions but not the check on flags, which applies to writing alone.
 */
#include "app/models/rule.h"

#include <algorithm>

#include "app/common/common.h"

namespace velora::models {

// IP_CIDR becomes "IP-CIDR". Both parse and rawValue use this text, so the spelling read is the
// spelling written.
std::string ruleActionText(RuleAction a) {
  std::string s(enumName(a));
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// Lists the actions for which rawValue writes src and no-resolve. parse sets the flags for other
// actions too: "DOMAIN,a.com,DIRECT,no-resolve" sets noResolve, but the line written from it has
// no such flag.
bool hasParams(RuleAction a) {
  using R = RuleAction;
  switch (a) {
    case R::IP_CIDR:
    case R::IP_CIDR6:
    case R::IP_SUFFIX:
    case R::IP_ASN:
    case R::GEOIP:
    case R::RULE_SET:
      return true;
    default:
      return false;
  }
}

// These payloads can hold commas themselves, as in the regex "a{1,3}" or a list of nested
// conditions. parse therefore takes the target from the end of the line and reads no flags for
// them.
bool hasCommaPayload(RuleAction a) {
  using R = RuleAction;
  switch (a) {
    case R::DOMAIN_REGEX:
    case R::PROCESS_PATH_REGEX:
    case R::PROCESS_NAME_REGEX:
    case R::AND:
    case R::OR:
    case R::NOT:
    case R::SUB_RULE:
      return true;
    default:
      return false;
  }
}

Result<Rule> Rule::parse(std::string_view line, common::Snowflake& ids) {
  auto drawn = ids.id();
  if (!drawn) return Fail(drawn.error());
  // The overload called here succeeds for any text, so the id is the one source of errors.
  return parse(line, *drawn);
}

Result<Rule> Rule::parse(std::string_view line, int64_t id) {
  Rule r;
  r.id = id;
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t comma = line.find(',', start);
    parts.push_back(
        common::trim(line.substr(start, comma == line.npos ? line.npos : comma - start)));
    if (comma == line.npos) break;
    start = comma + 1;
  }
  std::string kind = parts[0];
  // The action is matched in any letter case. Taking unsigned char keeps bytes above 127 from
  // reaching toupper as negative values, which is undefined.
  std::transform(kind.begin(), kind.end(), kind.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  // An empty line, or one that starts with a comma, becomes a DOMAIN rule to DIRECT without
  // content; whatever follows the comma is dropped.
  if (kind.empty()) {
    r.ruleAction = RuleAction::DOMAIN;
    r.ruleTarget = "DIRECT";
    return r;
  }
  // DOMAIN stays in place when no action text matches. The index is cast to the enum, so the names
  // must be listed in the order of the members.
  r.ruleAction = RuleAction::DOMAIN;
  for (size_t i = 0; i < EnumDef<RuleAction>::names.size(); ++i) {
    if (ruleActionText(static_cast<RuleAction>(i)) == kind) {
      r.ruleAction = static_cast<RuleAction>(i);
      break;
    }
  }
  std::vector<std::string> args(parts.begin() + 1, parts.end());
  std::optional<std::string> content, target;
  std::vector<std::string> params;
  if (r.ruleAction == RuleAction::MATCH) {
    if (!args.empty()) target = args[0];
  } else if (hasCommaPayload(r.ruleAction)) {
    // With a single argument, that argument is the target and there is no content.
    if (!args.empty()) target = args.back();
    if (args.size() >= 2) {
      std::string joined;
      // Puts the split payload together again. "AND,((DOMAIN,a.com),(NETWORK,udp)),DIRECT" gives
      // the content "((DOMAIN,a.com),(NETWORK,udp))" and the target DIRECT. Spaces next to the
      // commas are lost, since each piece was trimmed.
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (i) joined += ',';
        joined += args[i];
      }
      content = joined;
    }
  } else {
    if (args.size() >= 1) content = args[0];
    if (args.size() >= 2) target = args[1];
    for (size_t i = 2; i < args.size(); ++i) params.push_back(args[i]);
  }
  // Empty pieces become absent values before the moves below, so ruleProvider and subRule never
  // receive an empty string here.
  if (content && content->empty()) content.reset();
  if (target && target->empty()) target.reset();
  // A rule set keeps its payload in ruleProvider: "RULE-SET,ads,REJECT" leaves content absent. A
  // sub-rule likewise keeps its last piece in subRule and has no ruleTarget.
  if (r.ruleAction == RuleAction::RULE_SET) {
    r.ruleProvider = content;
    content.reset();
  }
  if (r.ruleAction == RuleAction::SUB_RULE) {
    r.subRule = target;
    target.reset();
  }
  r.content = content;
  r.ruleTarget = target;
  // Flags may come in any order and are matched in lower case; other words are ignored.
  for (const auto& p : params) {
    if (p == "src") r.src = true;
    if (p == "no-resolve") r.noResolve = true;
  }
  return r;
}

std::string rawValue(const Rule& r) {
  std::vector<std::string> parts{ruleActionText(r.ruleAction)};
  std::optional<std::string> payload;
  if (r.ruleAction == RuleAction::RULE_SET) {
    payload = r.ruleProvider;
  } else if (r.ruleAction != RuleAction::MATCH) {
    // MATCH gets no payload, even if the record has content.
    payload = r.content;
  }
  if (payload && !payload->empty()) parts.push_back(*payload);
  const auto& target = r.ruleAction == RuleAction::SUB_RULE ? r.subRule : r.ruleTarget;
  if (target && !target->empty()) parts.push_back(*target);
  if (hasParams(r.ruleAction)) {
    if (r.src) parts.push_back("src");
    if (r.noResolve) parts.push_back("no-resolve");
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

const RecordDesc<Rule>& Rule::descriptor() {
  static const RecordDesc<Rule> d{"Rule",
                                  {
                                      field<&Rule::id>("id", "id"),
                                      field<&Rule::ruleAction>("ruleAction", "ruleAction"),
                                      field<&Rule::content>("content", "content"),
                                      field<&Rule::ruleTarget>("ruleTarget", "ruleTarget"),
                                      field<&Rule::ruleProvider>("ruleProvider", "ruleProvider"),
                                      field<&Rule::subRule>("subRule", "subRule"),
                                      field<&Rule::noResolve>("noResolve", "noResolve"),
                                      field<&Rule::src>("src", "src"),
                                      field<&Rule::order>("order", "order"),
                                  }};
  return d;
}

const RecordDesc<ProxyGroup>& ProxyGroup::descriptor() {
  using G = ProxyGroup;
  // The two strings of a field differ where the option has a hyphenated spelling, as with
  // maxFailedTimes and "max-failed-times", so one cannot be derived by copying the other.
  static const RecordDesc<G> d{
      "ProxyGroup",
      {
          field<&G::profileId>("profileId", "profileId"),
          field<&G::id>("id", "id"),
          field<&G::name>("name", "name"),
          field<&G::type>("type", "type"),
          field<&G::proxies>("proxies", "proxies"),
          field<&G::use>("use", "use"),
          field<&G::interval>("interval", "interval"),
          field<&G::lazy>("lazy", "lazy"),
          field<&G::disableUDP>("disableUDP", "disable-udp"),
          field<&G::url>("url", "url"),
          field<&G::timeout>("timeout", "timeout"),
          field<&G::maxFailedTimes>("maxFailedTimes", "max-failed-times"),
          field<&G::filter>("filter", "filter"),
          field<&G::excludeFilter>("excludeFilter", "exclude-filter"),
          field<&G::excludeType>("excludeType", "exclude-type"),
          field<&G::expectedStatus>("expectedStatus", "expected-status"),
          field<&G::includeAll>("includeAll", "include-all"),
          field<&G::includeAllProxies>("includeAllProxies", "include-all-proxies"),
          field<&G::includeAllProviders>("includeAllProviders", "include-all-providers"),
          field<&G::hidden>("hidden", "hidden"),
          field<&G::icon>("icon", "icon"),
          field<&G::order>("order", "order"),
      }};
  return d;
}

}  // namespace velora::models
