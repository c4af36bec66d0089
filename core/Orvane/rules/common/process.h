// Rules on the local process behind a connection, its DSCP value, and the user id (refused on
// this platform). A process rule first asks for the process lookup when it has not run yet.
#pragma once

#include "common/utils/ranges.h"
#include "constant/rule_type.h"
#include "rules/common/base.h"
#include "rules/common/regex.h"

namespace orvane::rules::common {

class Process : public RuleBase {
 public:
  RuleMatch Match(const Metadata& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return rule_type_; }

 private:
  friend Result<RulePtr> NewProcess(std::string_view, std::string, constant::RuleType);
  Process(std::string pattern, std::string adapter, constant::RuleType t, RegexpPtr re)
      : RuleBase(std::move(adapter)),
        pattern_(std::move(pattern)),
        rule_type_(t),
        regexp_(std::move(re)) {}
  std::string pattern_;
  std::string lower_pattern_;   // for the wildcard kinds
  std::string folded_pattern_;  // for the plain kinds
  constant::RuleType rule_type_;
  RegexpPtr regexp_;
};

// t is one of the six process kinds.
Result<RulePtr> NewProcess(std::string_view pattern, std::string adapter, constant::RuleType t);

class DSCP : public RuleBase {
 public:
  RuleMatch Match(const Metadata& m, const RuleMatchHelper&) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDSCP; }

 private:
  friend Result<RulePtr> NewDSCP(std::string_view, std::string);
  DSCP(utils::IntRanges<uint8_t> ranges, std::string payload, std::string adapter)
      : RuleBase(std::move(adapter)), ranges_(std::move(ranges)), payload_(std::move(payload)) {}
  utils::IntRanges<uint8_t> ranges_;
  std::string payload_;
};

Result<RulePtr> NewDSCP(std::string_view payload, std::string adapter);

// Always fails: user ids of connections are not known on this platform.
Result<RulePtr> NewUid(std::string_view payload, std::string adapter);

// Unicode simple case folding of a UTF-8 text (bytes that are not valid UTF-8 are kept).
std::string FoldCase(std::string_view s);

}  // namespace orvane::rules::common
