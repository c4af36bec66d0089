/*
 * Stores a rule set in one of three forms, as domain names, as address ranges or as full rules
 * tried in order, and matches connections against it. Text entries pass through Insert one at a
 * time, and FinishInsert then prepares what was collected for Match. The domain and address forms
 * can also be read from and written to a binary stream. An entry that cannot be used is counted as
 * refused and does not stop the others.
 */
#include "rules/provider/strategy.h"

#include <algorithm>
#include <set>

#include "common/gofmt/gofmt.h"

namespace orvane::rules::provider {

using constant::RuleMatch;

// The counter goes up for each refusal, but only the first kKeptWarnings texts are stored, so bad
// content of any length cannot fill memory with messages.
void RuleStrategy::Refuse(std::string warning) {
  ++refused_;
  if (warnings_.size() < kKeptWarnings) warnings_.push_back(std::move(warning));
}

void RuleStrategy::ClearRefusals() {
  refused_ = 0;
  warnings_.clear();
}

// ---- domain ------------------------------------------------------------------------------------

void DomainStrategy::Reset() {
  ClearRefusals();
  count_ = 0;
  trie_ = std::make_unique<component::trie::DomainTrie<component::trie::Empty>>();
  set_.reset();
}

void DomainStrategy::Insert(std::string_view entry) {
  if (!trie_) trie_ = std::make_unique<component::trie::DomainTrie<component::trie::Empty>>();
  if (entry.find('/') != std::string_view::npos || !trie_->Insert(entry, {})) {
    Refuse(gofmt::Sprintf("invalid domain:[%s]", entry));
    return;
  }
  ++count_;
}

// The trie serves only while entries come in; matching uses the set built from it. With no
// accepted entry set_ stays null, which Match takes as no match and WriteVbx as an error.
void DomainStrategy::FinishInsert() {
  if (trie_ && count_ > 0) set_ = trie_->NewDomainSet();
  trie_.reset();
}

RuleMatch DomainStrategy::Match(const constant::Metadata& m, const constant::RuleMatchHelper&, bool,
                                bool) const {
  if (!set_) return RuleMatch::No();
  return set_->Has(m.RuleHost()) ? RuleMatch::Yes({}) : RuleMatch::No();
}

Status DomainStrategy::FromVbx(component::trie::BinReader& r, int64_t count) {
  auto s = component::trie::DomainSet::ReadBin(r);
  if (!s) return Fail(s.error());
  // Reached only after a good read, so a failed one leaves the old set and count in place. The
  // count is taken as given and not checked against the set.
  set_ = std::move(*s);
  count_ = count;
  return Ok();
}

Status DomainStrategy::WriteVbx(component::trie::BinWriter& w) const {
  if (!set_) return Fail("nil domainSet");
  return set_->WriteBin(w);
}

void DomainStrategy::DumpVbx(const std::function<bool(const std::string&)>& visit) const {
  if (!set_) return;
  std::vector<std::string> all;
  set_->Foreach([&](const std::string& p) {
    all.push_back(p);
    return true;
  });
  // Sorting gives a fixed order and is also what the binary search below requires.
  std::sort(all.begin(), all.end());
  for (const auto& p : all) {
    if (std::binary_search(all.begin(), all.end(), "+." + p)) continue;
    if (!visit(p)) return;
  }
}

// ---- ipcidr ------------------------------------------------------------------------------------

void IPCidrStrategy::Reset() {
  ClearRefusals();
  count_ = 0;
  set_ = std::make_shared<component::cidr::IpCidrSet>();
}

void IPCidrStrategy::Insert(std::string_view entry) {
  if (!set_) set_ = std::make_shared<component::cidr::IpCidrSet>();
  if (!set_->AddIpCidrForString(entry)) {
    Refuse(gofmt::Sprintf("invalid Ipcidr:[%s]", entry));
    return;
  }
  // Counts accepted entries, not ranges: two /9 halves of one /8 count as 2 even after Merge has
  // joined them.
  ++count_;
}

void IPCidrStrategy::FinishInsert() {
  if (set_) (void)set_->Merge();
}

RuleMatch IPCidrStrategy::Match(const constant::Metadata& m, const constant::RuleMatchHelper& h,
                                bool is_src, bool no_resolve) const {
  // Only the destination can be asked for. On the source side an unset address simply ends in no
  // match.
  if (!is_src && common::NeedsResolve(m, h, false, no_resolve)) {
    return RuleMatch::Needs(RuleMatch::Need::kResolveIP);
  }
  if (!set_) return RuleMatch::No();
  const netip::Addr& ip = is_src ? m.src_ip : m.dst_ip;
  return ip.IsValid() && set_->IsContain(ip) ? RuleMatch::Yes({}) : RuleMatch::No();
}

Status IPCidrStrategy::FromVbx(component::trie::BinReader& r, int64_t count) {
  auto s = component::cidr::IpCidrSet::ReadBin(r);
  if (!s) return Fail(s.error());
  set_ = std::move(*s);
  count_ = count;
  return Ok();
}

Status IPCidrStrategy::WriteVbx(component::trie::BinWriter& w) const {
  if (!set_) return Fail("nil cidrSet");
  return set_->WriteBin(w);
}

void IPCidrStrategy::DumpVbx(const std::function<bool(const std::string&)>& visit) const {
  if (!set_) return;
  set_->Foreach([&](const netip::Prefix& p) { return visit(p.String()); });
}

// ---- classical ---------------------------------------------------------------------------------

void ClassicalStrategy::Reset() {
  ClearRefusals();
  rules_.clear();
  count_ = 0;
}

void ClassicalStrategy::Insert(std::string_view entry) {
  auto p = common::ParseRulePayload(entry, false);
  // These types are refused by name before the parser sees them, since it might accept them.
  Result<constant::RulePtr> r =
      p.type == "MATCH" || p.type == "RULE-SET" || p.type == "SUB-RULE"
          ? Result<constant::RulePtr>(
                Fail(Errorf("unsupported rule type on classical rule-set: %s", p.type)))
          : parse_(p.type, p.payload, "", p.params, nullptr);
  if (!r) {
    Refuse(gofmt::Sprintf("parse classical rule [%s] error: %s", entry, r.error().Text()));
    return;
  }
  rules_.push_back(std::move(*r));
  ++count_;
}

RuleMatch ClassicalStrategy::Match(const constant::Metadata& m, const constant::RuleMatchHelper& h,
                                   bool is_src, bool no_resolve) const {
  // Without resolving, rules see the lookup as done, so address rules answer on what is known.
  constant::RuleMatchHelper inner = h;
  // Example: a host-only connection with no-resolve gets no from an address rule, and the walk
  // goes on to the next rule.
  if (is_src || no_resolve) inner.ip_resolved = true;
  std::optional<constant::Metadata> swapped;
  if (is_src) {
    // The caller's metadata is const, so the swap works on a copy, made only when the source side
    // is asked for.
    swapped.emplace(m);
    swapped->SwapSrcDst();
  }
  const constant::Metadata& mm = swapped ? *swapped : m;
  for (const auto& r : rules_) {
    RuleMatch res = r->Match(mm, inner);
    // A rule that lacks information ends the walk, so a later rule cannot answer ahead of an
    // earlier one that is still undecided.
    if (res.need != RuleMatch::Need::kNone) return RuleMatch::Needs(res.need);
    if (res.matched) return RuleMatch::Yes({});
  }
  return RuleMatch::No();
}

RuleStrategyPtr NewStrategy(RuleBehavior behavior, common::ParseRuleFunc parse) {
  switch (behavior) {
    case RuleBehavior::kDomain:
      return std::make_shared<DomainStrategy>();
    case RuleBehavior::kIPCIDR:
      return std::make_shared<IPCidrStrategy>();
    case RuleBehavior::kClassical:
      return std::make_shared<ClassicalStrategy>(std::move(parse));
  }
  // Reached only when behavior holds a value outside the three cases, as a cast integer can. The
  // caller then gets null.
  return nullptr;
}

}  // namespace orvane::rules::provider
