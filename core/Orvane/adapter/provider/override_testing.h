// Helpers shared by the override tests: values from JSON text and a compact rendering of results
// that keeps integers and reals apart (reals carry an "f": 2f, 3.5f, NaNf).
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/provider/override_ast.h"

namespace orvane::adapter::provider::testing {

inline OverrideValue FromJsonText(std::string_view json) {
  return OverrideFromJson(boost::json::parse(json));
}

inline std::string Show(const OverrideValue& v) {
  switch (v.kind()) {
    case OverrideValue::Kind::kNull:
      return "null";
    case OverrideValue::Kind::kFloat:
      return FormatOverrideReal(v.AsFloat()) + "f";
    case OverrideValue::Kind::kStr:
      return gofmt::Quote(v.AsStr());
    case OverrideValue::Kind::kSeq: {
      std::string out = "[";
      for (const auto& e : v.AsSeq()) out += (out.size() > 1 ? "," : "") + Show(e);
      return out + "]";
    }
    case OverrideValue::Kind::kMap: {
      std::string out = "{";
      for (const auto& [k, e] : v.AsMap()) {
        out += (out.size() > 1 ? "," : "") + gofmt::Quote(k) + ":" + Show(e);
      }
      return out + "}";
    }
    default:
      return OverrideScalarText(v);
  }
}

// The results of a value expression on an input, joined by " ; ", or "error: <text>".
inline std::string Eval(std::string_view expr, std::string_view input = "null") {
  auto node = ParseOverrideValueExpr(expr);
  if (!node) return "compile error: " + node.error().Text();
  OverrideStream out;
  if (auto s = EvalOverrideStream(**node, FromJsonText(input), out); !s) {
    return "error: " + s.error().Text();
  }
  std::string r;
  for (const auto& v : out) r += (r.empty() ? "" : " ; ") + Show(v);
  return r;
}

// A value expression, its input as JSON text and the Eval result wanted.
struct Case {
  std::string expr;
  std::string input;
  std::string want;
};

inline void RunTable(const std::vector<Case>& cases) {
  for (const auto& c : cases)
    EXPECT_EQ(Eval(c.expr, c.input), c.want) << c.expr << " on " << c.input;
}

}  // namespace orvane::adapter::provider::testing
