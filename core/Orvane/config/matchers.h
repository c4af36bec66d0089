// Matcher lists from configuration entries: lists that mix literal domains or address ranges
// with "geoip:", "geosite:" and "rule-set:" references become ordered lists of matchers, the
// literal entries gathered into one set that comes last.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "component/geodata/geodata.h"
#include "component/trie/domain.h"
#include "constant/provider/provider.h"
#include "constant/rule.h"

namespace orvane::config {

using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;
using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using RuleProviderMap = std::map<std::string, constant::provider::RuleProviderPtr>;

// What the matchers read: the engine's geo data (null: geo entries fail) and the parsed rule
// providers.
struct MatcherEnv {
  component::geodata::GeoDataPtr geo;
  const RuleProviderMap* rule_providers = nullptr;
};

Result<std::vector<IpMatcherPtr>> ParseIPCIDR(const std::vector<std::string>& entries,
                                              std::string_view label, const MatcherEnv& env);
// `trie` may already hold entries that belong in the same domain set; it is consumed.
Result<std::vector<DomainMatcherPtr>> ParseDomain(
    const std::vector<std::string>& entries,
    std::unique_ptr<component::trie::DomainTrie<bool>> trie, std::string_view label,
    const MatcherEnv& env);

Result<IpMatcherPtr> ParseIPRuleSet(const std::string& name, std::string_view label,
                                    const MatcherEnv& env);
Result<DomainMatcherPtr> ParseDomainRuleSet(const std::string& name, std::string_view label,
                                            const MatcherEnv& env);

// The names between the first and the second ":" of an entry, split at ",".
std::vector<std::string> PrefixedNames(std::string_view entry);

}  // namespace orvane::config
