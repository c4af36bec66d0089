// The compiled form of override expressions: tokens, paths, expression nodes and statements.
// Nodes are built once by the parser and only read afterwards, so one tree may be evaluated by
// many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/provider/override_value.h"
#include "common/errors/error.h"

namespace re2 {
class RE2;
}

namespace orvane::adapter::provider {

using OverrideStream = std::vector<OverrideValue>;
// One result or none (the no-value marker).
using OverrideSingle = std::optional<OverrideValue>;

// Token kinds in their fixed numeric order; the parser tests ranges of them.
enum class OverrideTokenKind : uint8_t {
  kEnd = 0,
  kDot,
  kIdent,
  kString,
  kNumber,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kLBrace,
  kRBrace,
  kComma,
  kSemicolon,
  kColon,
  kPipe,
  kAssign,  // 15
  kPipeAssign,
  kAddAssign,
  kSubAssign,
  kMulAssign,  // 19
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kAlt,
  kEq,  // 26
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,  // 31
};

inline bool IsAssignOperator(OverrideTokenKind k) {
  return k >= OverrideTokenKind::kAssign && k <= OverrideTokenKind::kMulAssign;
}
inline bool IsComparisonOperator(OverrideTokenKind k) {
  return k >= OverrideTokenKind::kEq && k <= OverrideTokenKind::kGe;
}

struct OverrideToken {
  OverrideTokenKind kind = OverrideTokenKind::kEnd;
  std::string text;
  size_t pos = 0;  // zero-based byte offset of the first character (a string's opening quote)
};

// Lexes the whole text; the list always ends with the end-of-input token.
Result<std::vector<OverrideToken>> LexOverrideExpr(std::string_view text);

struct OverridePathSegment {
  enum Kind : uint8_t { kKey = 0, kIndex = 1, kIterate = 2 };
  Kind kind = kKey;
  std::string key;
  int64_t index = 0;
};

struct OverridePath {
  std::vector<OverridePathSegment> segments;
  // ".a.b[0][]", ".[2]", "."
  std::string String() const;
};

class OverrideNode {
 public:
  virtual ~OverrideNode() = default;
  // Single mode: one value or none. Stream nodes answer through their stream.
  virtual Result<OverrideSingle> Eval(const OverrideValue& in) const;
  // Whether the node yields a stream of its own.
  virtual bool Streams() const { return false; }
  // Appends the node's stream for one input to out.
  virtual Status EvalAll(const OverrideValue& in, OverrideStream& out) const;
  // Appends the streams for a batch of inputs (the union node groups by alternative).
  virtual Status EvalAllInputs(const OverrideStream& inputs, OverrideStream& out) const;
};
using OverrideNodePtr = std::unique_ptr<const OverrideNode>;

// The evaluation entry points shared by nodes, statements and functions.
Status EvalOverrideStream(const OverrideNode& node, const OverrideValue& in, OverrideStream& out);
Result<OverrideSingle> EvalOverrideSingle(const OverrideNode& node, const OverrideValue& in);
Status EvalOverrideStreamInputs(const OverrideNode& node, const OverrideStream& inputs,
                                OverrideStream& out);
Status EvalOverrideExpressionList(const std::vector<OverrideNodePtr>& nodes,
                                  const OverrideValue& in, OverrideStream& out);
Result<OverrideValue> EvaluateOverrideBinary(std::string_view op, const OverrideValue& l,
                                             const OverrideValue& r);
Result<OverrideValue> MergeOverrideMaps(const OverrideValue& l, const OverrideValue& r);

// An updater maps the current value at a place to its new value.
class OverrideUpdater {
 public:
  virtual ~OverrideUpdater() = default;
  virtual Result<OverrideValue> operator()(const OverrideValue& current) const = 0;
};
// Returns value with the place at path changed by the updater (missing places are created).
Result<OverrideValue> UpdateOverridePath(const OverrideValue& value,
                                         const std::vector<OverridePathSegment>& path, size_t from,
                                         const OverrideUpdater& updater);
// Builds the updater for an assignment operator. The value expression is evaluated up front on
// root for every operator but "|="; a null updater means that it had no result, so nothing
// changes.
Result<std::unique_ptr<OverrideUpdater>> MakeOverrideUpdater(OverrideTokenKind op,
                                                             const OverrideNode& value,
                                                             const OverrideValue& root);

// Removes the values at the paths; positions refer to the value as it was before.
OverrideValue DeleteOverridePaths(const OverrideValue& value,
                                  const std::vector<OverridePath>& paths);
// Splits a string at every occurrence of sep (between UTF-8 characters when sep is empty).
Result<OverrideSeq> SplitOverrideString(std::string_view s, std::string_view sep);

struct OverridePathExpr final : OverrideNode {
  OverridePath path;
  bool Streams() const override { return true; }
  Status EvalAll(const OverrideValue& in, OverrideStream& out) const override;
};

struct OverridePipelineExpr final : OverrideNode {
  std::vector<OverrideNodePtr> stages;
  bool Streams() const override { return true; }
  Status EvalAll(const OverrideValue& in, OverrideStream& out) const override;
};

struct OverrideUnionExpr final : OverrideNode {
  std::vector<OverrideNodePtr> values;
  bool Streams() const override { return true; }
  Status EvalAll(const OverrideValue& in, OverrideStream& out) const override;
  Status EvalAllInputs(const OverrideStream& inputs, OverrideStream& out) const override;
};

struct OverrideLiteralExpr final : OverrideNode {
  OverrideValue value;
  Result<OverrideSingle> Eval(const OverrideValue& in) const override;
};

struct OverrideStringPart {
  std::string literal;
  OverrideNodePtr expression;
};

struct OverrideStringExpr final : OverrideNode {
  std::vector<OverrideStringPart> parts;
  Result<OverrideSingle> Eval(const OverrideValue& in) const override;
};

struct OverrideArrayExpr final : OverrideNode {
  std::vector<OverrideNodePtr> values;
  Result<OverrideSingle> Eval(const OverrideValue& in) const override;
};

struct OverrideMapEntry {
  std::string key;
  OverrideNodePtr value;
};

struct OverrideMapExpr final : OverrideNode {
  std::vector<OverrideMapEntry> entries;
  Result<OverrideSingle> Eval(const OverrideValue& in) const override;
};

struct OverrideValueUpdateExpr final : OverrideNode {
  OverridePath path;
  OverrideTokenKind op = OverrideTokenKind::kAssign;
  OverrideNodePtr value;
  Result<OverrideSingle> Eval(const OverrideValue& in) const override;
};

struct OverrideBinaryExpr final : OverrideNode {
  std::string op;
  OverrideNodePtr left, right;
  bool Streams() const override { return true; }
  Status EvalAll(const OverrideValue& in, OverrideStream& out) const override;
};

struct OverrideFunctionExpr final : OverrideNode {
  std::string name;
  std::vector<OverrideNodePtr> args;
  // "test" and "sub" with a literal pattern compile it once, when the expression is compiled.
  std::shared_ptr<const re2::RE2> regex;
  Result<OverrideSingle> Eval(const OverrideValue& in) const override;
};

struct OverrideStreamFunctionExpr final : OverrideNode {
  std::string name;
  std::vector<OverrideNodePtr> args;
  bool Streams() const override { return true; }
  Status EvalAll(const OverrideValue& in, OverrideStream& out) const override;
};

bool IsOverridePlainFunction(std::string_view name);
// Compiles a pattern of "test" or "sub"; the error is the regular-expression engine's text.
Result<std::shared_ptr<const re2::RE2>> CompileOverrideRegex(std::string_view pattern);
bool IsOverrideStreamFunction(std::string_view name);

// Statements take the proxy mapping and return the new mapping.
class OverrideStatement {
 public:
  virtual ~OverrideStatement() = default;
  virtual Result<OverrideValue> Apply(const OverrideValue& root) const = 0;
};
using OverrideStatementPtr = std::unique_ptr<const OverrideStatement>;

struct OverrideDeleteStatement final : OverrideStatement {
  std::vector<OverridePath> paths;
  Result<OverrideValue> Apply(const OverrideValue& root) const override;
};

struct OverrideTargetStage {
  std::optional<OverridePath> path;
  OverrideNodePtr condition;
};

struct OverrideAssignStatement final : OverrideStatement {
  OverridePath path;
  std::optional<std::vector<OverrideTargetStage>> target;
  OverrideTokenKind op = OverrideTokenKind::kAssign;
  OverrideNodePtr value;
  Result<OverrideValue> Apply(const OverrideValue& root) const override;
};

struct OverrideFilterStatement final : OverrideStatement {
  OverrideNodePtr expression;
  Result<OverrideValue> Apply(const OverrideValue& root) const override;
};

// The deepest nesting of parentheses, brackets, braces and interpolations the parser accepts,
// and of values that evaluation may build.
inline constexpr int kMaxOverrideNesting = 64;
inline constexpr uint32_t kMaxOverrideValueDepth = 512;
// The most values one expression may produce: a binary operator over two streams yields one
// result for every pair, so a short chain of them would otherwise grow without end.
inline constexpr size_t kMaxOverrideStreamValues = 1 << 18;
// The largest string that a repetition ("x" * n) may build.
inline constexpr size_t kMaxOverrideRepeatBytes = 16 << 20;
// The largest value (by OverrideValue::weight, about the bytes of its full written-out form) that
// an expression may build, and the most that the values of one stream may weigh together. An
// override works on one proxy, a few KiB; even a value holding a whole subscription's list of
// proxies (one of a dozen or so fields weighs about 2 KiB, so 10,000 of them about 19 MiB) stays
// well under it up to several tens of thousands, while a value at the bound still fits easily in
// a desktop's memory. Without it a short chain of self-concatenations (. + . doubles a value)
// reaches gigabytes in seconds.
inline constexpr uint64_t kMaxOverrideValueBytes = 128 << 20;
// The error for a value or stream past kMaxOverrideValueBytes.
Error OverrideValueTooLarge();
// For a loop that builds a new value per step: adds v's weight to the running total, and fails
// once the values built so far together pass kMaxOverrideValueBytes.
Status AddOverrideBuilt(uint64_t& total, const OverrideValue& v);
// The same for the values a step appended to a stream (from `from` on).
Status AddOverrideBuilt(uint64_t& total, const OverrideStream& out, size_t from);
// The furthest past its end that an update may grow a list (.a[n] = x fills the gap with nulls).
inline constexpr int64_t kMaxOverrideListGrowth = 1 << 16;

// Parses the statements of a program.
Result<std::vector<OverrideStatementPtr>> ParseOverrideProgram(std::string_view text);
// Parses one union expression in wide mode that must span the whole text.
Result<OverrideNodePtr> ParseOverrideValueExpr(std::string_view text, int depth = 0);

}  // namespace orvane::adapter::provider
