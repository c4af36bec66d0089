// Rule-set strategies: the matching engine of one rule set, filled entry by entry (or in one
// piece from a VBX file), finished once, then only read. One per behaviour: domain (a succinct
// domain set), ipcidr (an IP range set) and classical (a list of ordinary rules).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "component/cidr/ipcidr_set.h"
#include "component/trie/binio.h"
#include "component/trie/domain.h"
#include "constant/provider/provider.h"
#include "constant/rule.h"
#include "rules/common/base.h"

namespace orvane::rules::provider {

using constant::provider::RuleBehavior;

class RuleStrategy {
 public:
  // Warnings kept per load: a body of garbage is reported by its count, not line by line.
  static constexpr size_t kKeptWarnings = 10;

  virtual ~RuleStrategy() = default;
  virtual RuleBehavior Behavior() const = 0;
  virtual int64_t Count() const = 0;
  // Also forgets the refused entries.
  virtual void Reset() = 0;
  // Adds one entry; an entry the strategy refuses is skipped and counted, and the warning of the
  // first kKeptWarnings refusals is kept for the loader to log.
  virtual void Insert(std::string_view entry) = 0;
  virtual void FinishInsert() = 0;
  // Whether the set holds the connection. is_src tests the source side (never resolving), and
  // no_resolve forbids asking for the destination's DNS lookup. May answer a need (see Rule).
  virtual constant::RuleMatch Match(const constant::Metadata& m, const constant::RuleMatchHelper& h,
                                    bool is_src, bool no_resolve) const = 0;

  // Entries refused since the last Reset, and the warnings kept of them.
  int64_t Refused() const { return refused_; }
  const std::vector<std::string>& RefusalWarnings() const { return warnings_; }

 protected:
  void Refuse(std::string warning);
  void ClearRefusals();

 private:
  int64_t refused_ = 0;
  std::vector<std::string> warnings_;
};
using RuleStrategyPtr = std::shared_ptr<RuleStrategy>;

// A strategy with a binary form (domain and ipcidr).
class VbxStrategy : public RuleStrategy {
 public:
  // Reads the set's binary form; on success the set and the given count are taken.
  virtual Status FromVbx(component::trie::BinReader& r, int64_t count) = 0;
  // Writes the set's binary form; "nil domainSet" / "nil cidrSet" without a set.
  virtual Status WriteVbx(component::trie::BinWriter& w) const = 0;
  // The entries in text form until the visitor returns false.
  virtual void DumpVbx(const std::function<bool(const std::string&)>& visit) const = 0;
};

class DomainStrategy final : public VbxStrategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::kDomain; }
  int64_t Count() const override { return count_; }
  void Reset() override;
  void Insert(std::string_view entry) override;
  void FinishInsert() override;
  constant::RuleMatch Match(const constant::Metadata& m, const constant::RuleMatchHelper& h,
                            bool is_src, bool no_resolve) const override;
  Status FromVbx(component::trie::BinReader& r, int64_t count) override;
  Status WriteVbx(component::trie::BinWriter& w) const override;
  void DumpVbx(const std::function<bool(const std::string&)>& visit) const override;
  const component::trie::DomainSetPtr& Set() const { return set_; }

 private:
  int64_t count_ = 0;
  std::unique_ptr<component::trie::DomainTrie<component::trie::Empty>> trie_;
  component::trie::DomainSetPtr set_;
};

class IPCidrStrategy final : public VbxStrategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::kIPCIDR; }
  int64_t Count() const override { return count_; }
  void Reset() override;
  void Insert(std::string_view entry) override;
  void FinishInsert() override;
  constant::RuleMatch Match(const constant::Metadata& m, const constant::RuleMatchHelper& h,
                            bool is_src, bool no_resolve) const override;
  Status FromVbx(component::trie::BinReader& r, int64_t count) override;
  Status WriteVbx(component::trie::BinWriter& w) const override;
  void DumpVbx(const std::function<bool(const std::string&)>& visit) const override;

 private:
  int64_t count_ = 0;
  component::cidr::IpCidrSetPtr set_;
};

class ClassicalStrategy final : public RuleStrategy {
 public:
  explicit ClassicalStrategy(common::ParseRuleFunc parse) : parse_(std::move(parse)) {}
  RuleBehavior Behavior() const override { return RuleBehavior::kClassical; }
  int64_t Count() const override { return count_; }
  void Reset() override;
  void Insert(std::string_view entry) override;
  void FinishInsert() override {}
  constant::RuleMatch Match(const constant::Metadata& m, const constant::RuleMatchHelper& h,
                            bool is_src, bool no_resolve) const override;

 private:
  std::vector<constant::RulePtr> rules_;
  int64_t count_ = 0;
  common::ParseRuleFunc parse_;
};

// The strategy of a behaviour (null for any other value).
RuleStrategyPtr NewStrategy(RuleBehavior behavior, common::ParseRuleFunc parse);

}  // namespace orvane::rules::provider
