// Provider override expressions: small programs in a path-and-pipe language that rewrite one
// proxy option mapping, e.g. `.udp = true | .name |= "hk-" + .`.
//
// An OverrideExpr is compiled once from its text and then applied to every proxy of every load.
// It is immutable after compilation, so one expression may be applied from many threads at once;
// applying reads the input and builds a new mapping, it never changes the caller's value.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/provider/override_value.h"
#include "common/errors/error.h"

namespace orvane::adapter::provider {

class OverrideStatement;

class OverrideExpr {
 public:
  OverrideExpr() = default;

  // Compiles a text; the error carries the column of the offending token.
  static Result<OverrideExpr> New(std::string_view text);

  // Compiles text and, on success only, replaces this expression (the option decoder's hook).
  Status UnmarshalText(std::string_view text);
  std::string MarshalText() const { return source_; }
  const std::string& String() const { return source_; }
  size_t StatementCount() const { return statements_ ? statements_->size() : 0; }

  // Runs the statements in order on a proxy mapping and returns the resulting mapping; the first
  // failing statement's error is returned unchanged.
  Result<OverrideValue> Apply(const OverrideValue& proxy) const;
  Result<boost::json::object> Apply(const boost::json::object& proxy) const;
  // Replaces proxy with the result when every statement succeeds; leaves it alone otherwise.
  Status ApplyTo(boost::json::object& proxy) const;

 private:
  std::string source_;
  std::shared_ptr<const std::vector<std::unique_ptr<const OverrideStatement>>> statements_;
};

// Applies a provider's `override-expr` list in order to one proxy map, converting the map once.
// The first failure ends it with "override-expr[%d] %q: %w" (position, text, cause) and leaves
// proxy as it was; on success proxy holds the result.
Status ApplyOverrideExprs(std::span<const OverrideExpr> exprs, boost::json::object& proxy);

}  // namespace orvane::adapter::provider
