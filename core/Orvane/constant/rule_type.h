// The kinds of routing rule: the words themselves. Only the code that names a word includes this;
// everything else holds the kind through its declaration in constant/kinds.h.
#pragma once

#include <cstdint>

#include "constant/kinds.h"

namespace orvane::constant {

// Kind of routing rule.
enum class RuleType : int64_t {
  kDomain,
  kDomainSuffix,
  kDomainKeyword,
  kDomainRegex,
  kDomainWildcard,
  kGeoSite,
  kGeoIP,
  kSrcGeoIP,
  kIPASN,
  kSrcIPASN,
  kIPCIDR,
  kSrcIPCIDR,
  kIPSuffix,
  kSrcIPSuffix,
  kSrcPort,
  kDstPort,
  kInPort,
  kDSCP,
  kInUser,
  kInName,
  kInType,
  kProcessName,
  kProcessPath,
  kProcessNameRegex,
  kProcessPathRegex,
  kProcessNameWildcard,
  kProcessPathWildcard,
  kRematchName,
  kRuleSet,
  kNetwork,
  kUid,
  kSubRules,
  kMatch,
  kAND,
  kOR,
  kNOT,
};

}  // namespace orvane::constant
