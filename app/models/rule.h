// A routing rule line held as fields, and an engine proxy group with every option the application
// can set.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/common/common.h"
#include "app/models/codec.h"
#include "app/models/core_records.h"

namespace velora::models {

enum class RuleAction {
  DOMAIN, DOMAIN_SUFFIX, DOMAIN_KEYWORD, DOMAIN_REGEX, DOMAIN_WILDCARD, GEOSITE, IP_CIDR,
  IP_CIDR6, IP_SUFFIX, IP_ASN, GEOIP, SRC_GEOIP, SRC_IP_ASN, SRC_IP_CIDR, SRC_IP_SUFFIX, DST_PORT,
  SRC_PORT, IN_PORT, IN_TYPE, IN_USER, IN_NAME, REMATCH_NAME, PROCESS_PATH, PROCESS_PATH_REGEX,
  PROCESS_PATH_WILDCARD, PROCESS_NAME, PROCESS_NAME_REGEX, PROCESS_NAME_WILDCARD, UID, NETWORK,
  DSCP, RULE_SET, AND, OR, NOT, SUB_RULE, MATCH
};
// Stored and written in JSON by member name; rule lines use the engine text (ruleActionText).
VELORA_ENUM_NAMES(RuleAction, "DOMAIN", "DOMAIN_SUFFIX", "DOMAIN_KEYWORD", "DOMAIN_REGEX",
                  "DOMAIN_WILDCARD", "GEOSITE", "IP_CIDR", "IP_CIDR6", "IP_SUFFIX", "IP_ASN",
                  "GEOIP", "SRC_GEOIP", "SRC_IP_ASN", "SRC_IP_CIDR", "SRC_IP_SUFFIX", "DST_PORT",
                  "SRC_PORT", "IN_PORT", "IN_TYPE", "IN_USER", "IN_NAME", "REMATCH_NAME",
                  "PROCESS_PATH", "PROCESS_PATH_REGEX", "PROCESS_PATH_WILDCARD", "PROCESS_NAME",
                  "PROCESS_NAME_REGEX", "PROCESS_NAME_WILDCARD", "UID", "NETWORK", "DSCP",
                  "RULE_SET", "AND", "OR", "NOT", "SUB_RULE", "MATCH");

// The engine text: the member name with hyphens for underscores.
std::string ruleActionText(RuleAction a);
bool hasParams(RuleAction a);
bool hasCommaPayload(RuleAction a);

struct Rule {
  int64_t id = 0;
  RuleAction ruleAction = RuleAction::DOMAIN;
  std::optional<std::string> content;
  std::optional<std::string> ruleTarget;
  std::optional<std::string> ruleProvider;
  std::optional<std::string> subRule;
  bool noResolve = false;
  bool src = false;
  std::optional<std::string> order;

  static const RecordDesc<Rule>& descriptor();
  bool operator==(const Rule& o) const { return recordEqual(*this, o); }

  // Reads a rule line with its id.
  static Result<Rule> parse(std::string_view line, int64_t id);
  // Reads a rule line with a new id drawn from ids. Only the id generator can fail.
  static Result<Rule> parse(std::string_view line, common::Snowflake& ids);
};
// The rule line for the engine configuration.
std::string rawValue(const Rule& r);

struct ProxyGroup {
  std::optional<int64_t> profileId;
  int64_t id = 0;
  std::string name;
  GroupType type = GroupType::Selector;
  std::optional<std::vector<std::string>> proxies;
  std::optional<std::vector<std::string>> use;
  std::optional<int64_t> interval;
  std::optional<bool> lazy;
  std::optional<bool> disableUDP;
  std::optional<std::string> url;
  std::optional<int64_t> timeout;
  std::optional<int64_t> maxFailedTimes;
  std::optional<std::string> filter;
  std::optional<std::string> excludeFilter;
  std::optional<std::string> excludeType;
  std::optional<std::string> expectedStatus;
  std::optional<bool> includeAll;
  std::optional<bool> includeAllProxies;
  std::optional<bool> includeAllProviders;
  std::optional<bool> hidden;
  std::optional<std::string> icon;
  std::optional<std::string> order;

  static const RecordDesc<ProxyGroup>& descriptor();
  bool operator==(const ProxyGroup& o) const { return recordEqual(*this, o); }
};

}  // namespace velora::models
