/*
 * Evaluates rules on the process behind a connection and on its DSCP value. NewProcess prepares
 * each form of the pattern once, and Process::Match picks the one its rule type needs, after the
 * process lookup has run.
 */
#include "rules/common/process.h"

#include <utf8proc.h>

#include "component/trie/text.h"
#include "component/wildcard/wildcard.h"
#include "constant/rule_type.h"

namespace orvane::rules::common {

// Makes texts comparable without regard to case. Going through upper case first also unites
// letters with two lower-case forms: both Greek sigmas become the same one.
std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Bytes that are not valid UTF-8 are copied as they are, one at a time, so such paths still
    // compare and the loop still advances.
    if (n <= 0) {
      out.push_back(s[i++]);
      continue;
    }
    // Simple folding: upper and title case map to lower case, one code point for one.
    utf8proc_int32_t f = utf8proc_tolower(utf8proc_toupper(cp));
    utf8proc_uint8_t buf[4];
    auto m = utf8proc_encode_char(f, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    // Advances by the length read, not written: the Kelvin sign takes three bytes but folds to a
    // one-byte "k".
    i += static_cast<size_t>(n);
  }
  return out;
}

Result<RulePtr> NewProcess(std::string_view pattern, std::string adapter, constant::RuleType t) {
  // Stays null for the other kinds; Match uses it only in the two regex cases.
  RegexpPtr re;
  if (t == constant::RuleType::kProcessNameRegex || t == constant::RuleType::kProcessPathRegex) {
    auto r = Regexp::CompileIgnoreCase(pattern);
    if (!r) return Fail(r.error());
    re = std::move(*r);
  }
  std::shared_ptr<Process> p(new Process(std::string(pattern), std::move(adapter), t, re));
  p->lower_pattern_ = component::trie::ToLower(pattern);
  p->folded_pattern_ = FoldCase(pattern);
  return p;
}

RuleMatch Process::Match(const Metadata& m, const RuleMatchHelper& h) const {
  // Tests the flag and not the text, so a lookup that found nothing is not requested again.
  if (!h.process_found) return RuleMatch::Needs(RuleMatch::Need::kFindProcess);
  bool name_kind = rule_type_ == constant::RuleType::kProcessName ||
                   rule_type_ == constant::RuleType::kProcessNameRegex ||
                   rule_type_ == constant::RuleType::kProcessNameWildcard;
  const std::string& text = name_kind ? m.process : m.process_path;
  bool ok = false;
  switch (rule_type_) {
    case constant::RuleType::kProcessName:
    case constant::RuleType::kProcessPath:
      ok = FoldCase(text) == folded_pattern_;
      break;
    case constant::RuleType::kProcessNameRegex:
    case constant::RuleType::kProcessPathRegex:
      ok = regexp_->Match(text);
      break;
    // The wildcard kinds end here, with both sides lower-cased.
    default:
      ok = component::wildcard::Match(lower_pattern_, component::trie::ToLower(text));
      break;
  }
  return ok ? Hit() : RuleMatch::No();
}

Result<RulePtr> NewDSCP(std::string_view payload, std::string adapter) {
  // Read with 64-bit bounds so that any number above 63 gets the rule's own error.
  auto wide = utils::NewUnsignedRanges<uint64_t>(payload);
  if (!wide) return Fail(Errorf("parse DSCP rule fail: %w", wide.error()));
  std::vector<utils::Range<uint8_t>> ranges;
  for (const auto& r : wide->ranges()) {
    // Checked before narrowing, since 300 cast to 8 bits would become 44 and pass. "0-63" is
    // accepted, "60-64" is not.
    if (r.Start() > 63 || r.End() > 63) {
      return Fail("DSCP couldn't be negative or exceed 63");
    }
    ranges.emplace_back(static_cast<uint8_t>(r.Start()), static_cast<uint8_t>(r.End()));
  }
  return std::shared_ptr<DSCP>(new DSCP(utils::IntRanges<uint8_t>(std::move(ranges)),
                                        std::string(payload), std::move(adapter)));
}

RuleMatch DSCP::Match(const Metadata& m, const RuleMatchHelper&) const {
  return ranges_.Check(m.dscp) ? Hit() : RuleMatch::No();
}

// Fails for any input, so a uid rule is refused at creation.
Result<RulePtr> NewUid(std::string_view, std::string) {
  return Fail("uid rule not support this platform");
}

}  // namespace orvane::rules::common
