// Name patterns of providers and groups: a backtracking engine (PCRE2 with JIT, look-around
// included) with default options, searched unanchored, so the empty pattern matches every name.
// Patterns come from downloaded subscriptions as well as from the configuration, so every search
// runs under fixed match and depth limits; a search that reaches a limit counts as no match.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::adapter::provider {

class Regexp {
 public:
  // The engine's compile error text for a bad pattern.
  static Result<std::shared_ptr<const Regexp>> Compile(std::string_view pattern);
  ~Regexp();
  Regexp(const Regexp&) = delete;
  Regexp& operator=(const Regexp&) = delete;

  // Whether the pattern matches somewhere in text; a search error is no match. Thread-safe.
  bool Match(std::string_view text) const;
  // Every match replaced by target, in which $1, ${1} and ${name} stand for groups.
  Result<std::string> ReplaceAll(std::string_view text, std::string_view target) const;
  const std::string& String() const { return source_; }

  static constexpr uint32_t kMatchLimit = 1'000'000;
  static constexpr uint32_t kDepthLimit = 10'000;

 private:
  Regexp() = default;
  std::string source_;
  void* code_ = nullptr;  // pcre2_code_8
  void* ctx_ = nullptr;   // pcre2_match_context_8
};
using RegexpPtr = std::shared_ptr<const Regexp>;

// Splits text at every backquote (empty pieces kept) and compiles each piece.
Result<std::vector<RegexpPtr>> CompileBackquoteList(std::string_view text);
// Pieces of text between separators, empty ones kept ("" gives one empty piece).
std::vector<std::string> SplitAll(std::string_view text, char sep);

}  // namespace orvane::adapter::provider
