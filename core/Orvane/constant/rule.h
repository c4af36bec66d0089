// Routing rules. Matching is synchronous and never blocks: a rule that needs the destination's IP
// address or the owning process, and finds that the lookup has not run yet for this connection,
// answers "need" instead of matching. The caller then runs the lookup (awaiting it outside any
// lock), records that it ran, and asks the rule again. MatchRule below is that loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "constant/kinds.h"
#include "constant/metadata.h"

namespace orvane::constant {

// Passed into every match: which lazy lookups have already run for the connection being matched
// (each runs at most once per connection), and the pass-rule check.
struct RuleMatchHelper {
  bool ip_resolved = false;    // the Host was resolved into DstIP (or the attempt was made)
  bool process_found = false;  // Process, ProcessPath and Uid were looked up
  // True when that proxy, or the member its groups currently choose, is of kind PassRule.
  std::function<bool(std::string_view proxy)> CheckPassRule;
};

struct RuleMatch {
  enum class Need { kNone, kResolveIP, kFindProcess };
  bool matched = false;
  std::string adapter;  // the target to use (sub-rules and logic rules may choose their own)
  Need need = Need::kNone;

  static RuleMatch No() { return {}; }
  static RuleMatch Yes(std::string adapter) { return {true, std::move(adapter), Need::kNone}; }
  static RuleMatch Needs(Need n) { return {false, {}, n}; }
};

class Rule {
 public:
  virtual ~Rule() = default;
  // Name of the target proxy or group.
  virtual std::string Adapter() const = 0;
  virtual RuleMatch Match(const Metadata& m, const RuleMatchHelper& h) const = 0;
  // The rule's argument as written.
  virtual std::string Payload() const = 0;
  // Rule providers the rule reads.
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

// A rule backed by a data set of many records (GeoIP, GeoSite).
class RuleGroup : public Rule {
 public:
  // Records in its data set; 0 when the set cannot be loaded.
  virtual int64_t GetRecodeSize() const = 0;
};

// A rule with hit statistics and a switch.
class RuleWrapper : public Rule {
 public:
  virtual std::chrono::system_clock::time_point HitAt() const = 0;
  virtual uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual std::chrono::system_clock::time_point MissAt() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool v) = 0;
  virtual RulePtr Unwrap() const = 0;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const netip::Addr& ip) const = 0;
};

// Matches rule against m, running the lookups the rule asks for (each at most once) and asking
// again. resolve_ip and find_process fill m; they may suspend, and are awaited with no lock held.
template <class ResolveIP, class FindProcess>
boost::asio::awaitable<RuleMatch> MatchRule(const Rule& rule, Metadata& m, RuleMatchHelper& h,
                                            ResolveIP resolve_ip, FindProcess find_process) {
  for (;;) {
    RuleMatch r = rule.Match(m, h);
    if (r.need == RuleMatch::Need::kResolveIP && !h.ip_resolved) {
      h.ip_resolved = true;
      co_await resolve_ip(m);
      continue;
    }
    if (r.need == RuleMatch::Need::kFindProcess && !h.process_found) {
      h.process_found = true;
      co_await find_process(m);
      continue;
    }
    // A rule that still needs a lookup that already ran does not match.
    if (r.need != RuleMatch::Need::kNone) co_return RuleMatch::No();
    co_return r;
  }
}

}  // namespace orvane::constant
