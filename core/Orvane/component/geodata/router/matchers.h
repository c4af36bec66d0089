// The matchers that geo data hands to GEOSITE and GEOIP rules and to the DNS filters: a GeoSite
// list as a domain matcher (the succinct group or the MPH group, and their negation), and a GeoIP
// entry as an address matcher over a merged range set (and its negation). All are read-only after
// they are built.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "common/netip/netip.h"
#include "component/cidr/ipcidr_set.h"
#include "component/geodata/router/config.h"
#include "component/geodata/strmatcher/strmatcher.h"
#include "component/trie/domain_set.h"

namespace orvane::component::geodata::router {

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  virtual int Count() const = 0;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

// Full and Domain records in a succinct domain set, Plain and Regex records as single matchers;
// records of another type are skipped (but counted).
Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains);
// Every record through an MPH matcher group; a record of another type is refused.
Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains);
DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr m);

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual bool Match(const netip::Addr& ip) const = 0;
  virtual int Count() const = 0;
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs);
IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr m);

}  // namespace orvane::component::geodata::router
