// Rules that test the connection's host name (the sniffed host when there is one). Comparisons
// are byte-wise: the parser lower-cases the payloads of the plain kinds, the host is used as is.
#pragma once

#include "rules/common/base.h"
#include "constant/rule_type.h"
#include "rules/common/regex.h"

namespace orvane::rules::common {

class Domain : public RuleBase {
 public:
  Domain(std::string domain, std::string adapter)
      : RuleBase(std::move(adapter)), domain_(std::move(domain)) {}
  RuleMatch Match(const Metadata& m, const RuleMatchHelper&) const override {
    return m.RuleHost() == domain_ ? Hit() : RuleMatch::No();
  }
  std::string Payload() const override { return domain_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomain; }

 private:
  std::string domain_;
};

// Hits the named domain and all names below it. The stored suffix has no leading dot, because
// Match looks for the dot itself.
class DomainSuffix : public RuleBase {
 public:
  DomainSuffix(std::string suffix, std::string adapter)
      : RuleBase(std::move(adapter)), suffix_(std::move(suffix)) {}
  RuleMatch Match(const Metadata& m, const RuleMatchHelper&) const override;
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainSuffix; }

 private:
  std::string suffix_;
};

// Finds the text anywhere in the host, across label borders: "goo" hits "mygoods.net". An empty
// keyword would hit every host, since find then succeeds at position 0.
class DomainKeyword : public RuleBase {
 public:
  DomainKeyword(std::string keyword, std::string adapter)
      : RuleBase(std::move(adapter)), keyword_(std::move(keyword)) {}
  RuleMatch Match(const Metadata& m, const RuleMatchHelper&) const override {
    return m.RuleHost().find(keyword_) != std::string::npos ? Hit() : RuleMatch::No();
  }
  std::string Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainKeyword; }

 private:
  std::string keyword_;
};

// The pattern stays plain text and is interpreted at each match, so there is no compile step that
// could reject it when the rule is built.
class DomainWildcard : public RuleBase {
 public:
  DomainWildcard(std::string pattern, std::string adapter)
      : RuleBase(std::move(adapter)), pattern_(std::move(pattern)) {}
  RuleMatch Match(const Metadata& m, const RuleMatchHelper&) const override;
  std::string Payload() const override { return pattern_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainWildcard; }

 private:
  std::string pattern_;
};

class DomainRegex : public RuleBase {
 public:
  // Expects an expression that is already compiled and not null, as Match and Payload dereference
  // it without a test.
  DomainRegex(RegexpPtr regex, std::string adapter)
      : RuleBase(std::move(adapter)), regex_(std::move(regex)) {}
  RuleMatch Match(const Metadata& m, const RuleMatchHelper&) const override {
    return regex_->Match(m.RuleHost()) ? Hit() : RuleMatch::No();
  }
  // The text comes from the compiled expression, so no second copy has to be kept in step with it.
  std::string Payload() const override { return regex_->String(); }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomainRegex; }

 private:
  RegexpPtr regex_;
};

// Compiles without regard to case, which matters because the host is not lower-cased first. A
// pattern that does not compile returns the error and no rule.
Result<RulePtr> NewDomainRegex(std::string_view regex, std::string adapter);

}  // namespace orvane::rules::common
