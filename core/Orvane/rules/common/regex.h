// The backtracking regular-expression engine of the rules (PCRE2 with JIT), compiled
// case-insensitive and searched unanchored. Rule lines also come from downloaded rule sets, so a
// match runs under fixed match and depth limits: a search that reaches a limit counts as no match
// and is logged once per expression.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace orvane::rules::common {

class Regexp {
 public:
  // The engine's compile error text, unchanged, for a bad expression.
  static Result<std::shared_ptr<Regexp>> CompileIgnoreCase(std::string_view pattern);
  ~Regexp();

  // Whether the expression matches somewhere in text. Safe to call from many tasks at once.
  bool Match(std::string_view text) const;
  const std::string& String() const { return source_; }

  // Limits applied to every search.
  static constexpr uint32_t kMatchLimit = 1'000'000;
  static constexpr uint32_t kDepthLimit = 10'000;

 private:
  Regexp() = default;
  std::string source_;
  void* code_ = nullptr;  // pcre2_code_8
  void* ctx_ = nullptr;   // pcre2_match_context_8
  mutable std::atomic<bool> limit_logged_{false};
};

using RegexpPtr = std::shared_ptr<Regexp>;

}  // namespace orvane::rules::common
