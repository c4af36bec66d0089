// RuleWrapper wraps one rule of the top-level rule list with an on/off switch and hit and miss
// statistics. Every field is a single atomic value: connection tasks match it concurrently and
// the external controller reads or switches it at any time without a lock.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "common/errors/error.h"
#include "constant/rule.h"

namespace orvane::rules::wrapper {

// A point in time kept as nanoseconds since the Unix epoch; 0 reads as the epoch itself.
class AtomicTime {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  TimePoint Load() const;
  void Store(TimePoint t);
  bool CompareAndSwap(TimePoint expected, TimePoint desired);
  // RFC 3339 with nanoseconds (trailing zeros dropped) in the local time zone.
  Result<std::string> MarshalText() const;
  Status UnmarshalText(std::string_view text);

 private:
  std::atomic<int64_t> i_{0};
};

class RuleWrapper : public constant::RuleWrapper {
 public:
  explicit RuleWrapper(constant::RulePtr rule) : rule_(std::move(rule)) {}

  std::string Adapter() const override { return rule_->Adapter(); }
  constant::RuleMatch Match(const constant::Metadata& m,
                            const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return rule_->Payload(); }
  std::vector<std::string> ProviderNames() const override { return rule_->ProviderNames(); }
  constant::RuleType RuleType() const override { return rule_->RuleType(); }

  std::chrono::system_clock::time_point HitAt() const override { return hit_at_.Load(); }
  uint64_t HitCount() const override { return hit_count_.load(); }
  bool IsDisabled() const override { return disabled_.load(); }
  std::chrono::system_clock::time_point MissAt() const override { return miss_at_.Load(); }
  uint64_t MissCount() const override { return miss_count_.load(); }
  void SetDisabled(bool v) override { disabled_.store(v); }
  constant::RulePtr Unwrap() const override { return rule_; }

  void Hit() const;
  void Miss() const;

 private:
  constant::RulePtr rule_;
  std::atomic<bool> disabled_{false};
  mutable std::atomic<uint64_t> hit_count_{0};
  mutable AtomicTime hit_at_;
  mutable std::atomic<uint64_t> miss_count_{0};
  mutable AtomicTime miss_at_;
};

}  // namespace orvane::rules::wrapper
