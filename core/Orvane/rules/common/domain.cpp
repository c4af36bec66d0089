/*
 * Holds the host tests that need more than a one-line comparison, and the factory that compiles a
 * regular expression.
 */
#include "rules/common/domain.h"

#include "component/wildcard/wildcard.h"

namespace orvane::rules::common {

RuleMatch DomainSuffix::Match(const Metadata& m, const RuleMatchHelper&) const {
  const std::string& host = m.RuleHost();
  if (host == suffix_) return Hit();
  // With suffix "example.com", "a.example.com" has a dot at index 13-11-1 = 1 and hits;
  // "badexample.com" has "d" at index 2 and misses.
  if (host.size() > suffix_.size() && host.ends_with(suffix_) &&
      host[host.size() - suffix_.size() - 1] == '.') {
    return Hit();
  }
  return RuleMatch::No();
}

RuleMatch DomainWildcard::Match(const Metadata& m, const RuleMatchHelper&) const {
  return component::wildcard::Match(pattern_, m.RuleHost()) ? Hit() : RuleMatch::No();
}

Result<RulePtr> NewDomainRegex(std::string_view regex, std::string adapter) {
  auto re = Regexp::CompileIgnoreCase(regex);
  if (!re) return Fail(re.error());
  return std::make_shared<DomainRegex>(std::move(*re), std::move(adapter));
}

}  // namespace orvane::rules::common
