// Values of the provider override language.
//
// A value is immutable once built: strings, lists and mappings live behind shared pointers to
// const data, so copying a value is cheap and any number of threads may read the same value.
// Every operation that "changes" a list or mapping builds a new one that shares the untouched
// elements with the old.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::adapter::provider {

class OverrideValue;
using OverrideSeq = std::vector<OverrideValue>;
// Keys in ascending byte order: every walk of a mapping visits them that way.
using OverrideMap = std::map<std::string, OverrideValue, std::less<>>;

class OverrideValue {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kFloat, kStr, kSeq, kMap };

  OverrideValue() = default;
  static OverrideValue Bool(bool b);
  static OverrideValue Int(int64_t i);
  // An unsigned input integer; one above the signed range keeps its unsigned value.
  static OverrideValue Uint(uint64_t u);
  static OverrideValue Float(double d);
  static OverrideValue Str(std::string s);
  static OverrideValue Seq(OverrideSeq s);
  static OverrideValue Map(OverrideMap m);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsInt() const { return kind_ == Kind::kInt; }
  bool IsFloat() const { return kind_ == Kind::kFloat; }
  bool IsNumber() const { return kind_ == Kind::kInt || kind_ == Kind::kFloat; }
  bool IsStr() const { return kind_ == Kind::kStr; }
  bool IsSeq() const { return kind_ == Kind::kSeq; }
  bool IsMap() const { return kind_ == Kind::kMap; }
  bool IsScalar() const { return kind_ <= Kind::kStr; }

  bool AsBool() const { return b_; }
  int64_t AsInt() const { return i_; }
  // Whether an integer holds an unsigned value above the signed range (AsInt then wraps).
  bool IsBigUnsigned() const { return big_unsigned_; }
  double AsFloat() const { return d_; }
  const std::string& AsStr() const;
  const OverrideSeq& AsSeq() const;
  const OverrideMap& AsMap() const;

  // Nesting depth: 0 for scalars and empty collections, else one more than the deepest element.
  uint32_t depth() const { return depth_; }
  // Approximate bytes the value takes once written out in full: a fixed cost per node and per
  // mapping entry, plus the bytes of strings and keys. A sub-value shared by several parents
  // counts once for every place it occurs, so this bounds the expanded size of a shared graph.
  // Saturates instead of wrapping.
  uint64_t weight() const { return weight_; }

 private:
  static constexpr uint64_t kNodeWeight = 48;
  static constexpr uint64_t kEntryWeight = 64;

  Kind kind_ = Kind::kNull;
  bool big_unsigned_ = false;
  uint32_t depth_ = 0;
  uint64_t weight_ = kNodeWeight;
  union {
    bool b_;
    int64_t i_ = 0;
    double d_;
  };
  std::shared_ptr<const void> ptr_;
};

// The number view of a value: whether it is a number, whether an integer, and its value as a real.
struct OverrideNumberInfo {
  bool is_number = false;
  bool is_int = false;
  double real = 0;
};
OverrideNumberInfo OverrideNumber(const OverrideValue& v);

// "!!null", "!!bool", "!!int", "!!float", "!!str", "!!seq", "!!map".
std::string_view OverrideType(const OverrideValue& v);
// Null and false are false; everything else is true.
bool OverrideTruthy(const OverrideValue& v);
// Go's shortest %v form of a real ("3", "0.0001", "1e+06", "+Inf", "NaN").
std::string FormatOverrideReal(double d);
// The default text form of a scalar; empty for collections.
std::string OverrideScalarText(const OverrideValue& v);
// The value as one YAML document, four spaces per level, keys sorted, no final line break.
std::string OverrideYamlText(const OverrideValue& v);
// The same, or nothing once the text would grow past max_bytes (indentation alone can make the
// text of a deep value many times its weight).
std::optional<std::string> OverrideYamlText(const OverrideValue& v, size_t max_bytes);
// a + b, held at the largest value instead of wrapping.
inline uint64_t AddOverrideWeight(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// "==": scalars only, numbers of the same kind, other scalars by their text forms.
bool OverrideScalarEqual(const OverrideValue& a, const OverrideValue& b);
// Deep equality with numbers equal only when of the same kind and value.
bool OverrideEqual(const OverrideValue& a, const OverrideValue& b);
// Ordering of numbers (as reals) and strings (byte-wise): -1, 0 or 1.
Result<int> CompareOverrideValues(const OverrideValue& a, const OverrideValue& b);

// Bridges to the engine's dynamic value. Mappings come back with their keys in ascending order.
OverrideValue OverrideFromJson(const boost::json::value& v);
OverrideValue OverrideFromJson(const boost::json::object& o);
boost::json::value OverrideToJson(const OverrideValue& v);

}  // namespace orvane::adapter::provider
