// Evaluation of override expression nodes, the operators, path lookup, update and deletion, and
// the statements.
#include <cmath>

#include "adapter/provider/override_ast.h"

namespace orvane::adapter::provider {

namespace {

using V = OverrideValue;

Error TooManyValues() {
  return Errorf("expression produced more than %d results", kMaxOverrideStreamValues);
}

// Whether a stream that holds `have` values may take a * b + c more (checked before they are
// built).
bool Room(size_t have, size_t a, size_t b, size_t c = 0) {
  // Clamping `have` keeps the unsigned subtraction from wrapping, and dividing first means that a
  // * b is computed only once it is known to fit. With 262000 values present there is room for
  // 144: a = 12 and b = 12 pass with c = 0 and fail with c = 1.
  const size_t left = kMaxOverrideStreamValues - std::min(have, kMaxOverrideStreamValues);
  return (a == 0 || b <= left / a) && c <= left - a * b;
}

// The values a node added to a stream (from `from` on): within the count, nesting and size bounds.
Status CheckAdded(const OverrideStream& out, size_t from) {
  // The count covers the whole stream, but nesting and weight are checked just for the values
  // added since `from`. Loops that append in several steps, such as EvalAllInputs, therefore keep
  // a running total of their own.
  if (out.size() > kMaxOverrideStreamValues) return Fail(TooManyValues());
  uint64_t weight = 0;
  for (size_t i = from; i < out.size(); ++i) {
    if (out[i].depth() > kMaxOverrideValueDepth) {
      return Fail(Errorf("value nested deeper than %d levels", kMaxOverrideValueDepth));
    }
    weight = AddOverrideWeight(weight, out[i].weight());
    if (weight > kMaxOverrideValueBytes) return Fail(OverrideValueTooLarge());
  }
  return Ok();
}

// Whether a value built from parts of these weights may be too large (checked before building).
bool TooHeavy(uint64_t a, uint64_t b) { return AddOverrideWeight(a, b) > kMaxOverrideValueBytes; }

// Go's conversion of a real to int64 on amd64: out-of-range values become the minimum.
int64_t TruncateReal(double d) {
  // The range test is negated so that NaN, for which both comparisons are false, takes this branch
  // too. Casting such a value to int64_t would be undefined behaviour.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Numeric fallback once EvaluateOverrideBinary has dealt with the string, list and mapping cases.
// Two integers stay an integer for +, -, * and %; one real operand makes the result real, and /
// gives a real even for 6 / 3.
Result<V> Arithmetic(std::string_view op, const V& l, const V& r) {
  auto a = OverrideNumber(l);
  auto b = OverrideNumber(r);
  if (!a.is_number || !b.is_number) {
    return Fail(
        Errorf("operator %s cannot be used with %s and %s", op, OverrideType(l), OverrideType(r)));
  }
  bool ints = a.is_int && b.is_int;
  if (op == "+" || op == "-" || op == "*") {
    if (!ints) {
      double x = op == "+" ? a.real + b.real : op == "-" ? a.real - b.real : a.real * b.real;
      return V::Float(x);
    }
    // Unsigned arithmetic wraps where signed overflow would be undefined: 4611686018427387904 +
    // 4611686018427387904 comes back as -9223372036854775808.
    uint64_t x = static_cast<uint64_t>(TruncateReal(a.real));
    uint64_t y = static_cast<uint64_t>(TruncateReal(b.real));
    uint64_t z = op == "+" ? x + y : op == "-" ? x - y : x * y;
    return V::Int(static_cast<int64_t>(z));
  }
  if (op == "/") return V::Float(a.real / b.real);
  if (op == "%") {
    if (!ints) return V::Float(std::fmod(a.real, b.real));
    int64_t x = TruncateReal(a.real);
    int64_t y = TruncateReal(b.real);
    if (y == 0) return Fail("cannot modulo by zero");
    // INT64_MIN % -1 overflows in C++ although the remainder is 0, so a divisor of -1 is answered
    // without dividing.
    if (y == -1) return V::Int(0);
    return V::Int(x % y);
  }
  return Fail(Errorf("unsupported numeric operator %q", op));
}

Result<V> Repeat(const std::string& s, const V& count) {
  if (!count.IsInt() || count.IsBigUnsigned() || count.AsInt() < 0) {
    if (count.IsInt() && count.IsBigUnsigned()) {
      return Fail("string multiplier cannot exceed 10 million");
    }
    return Fail("string multiplier must be a non-negative integer");
  }
  int64_t n = count.AsInt();
  if (n > 10000000) return Fail("string multiplier cannot exceed 10 million");
  // Dividing the byte limit avoids an overflow in size times n, and the test for an empty string
  // avoids a division by zero. A 4-byte string may be repeated 16777216 / 4 = 4194304 times; a
  // 1-byte string meets the limit of 10 million first.
  if (!s.empty() && static_cast<uint64_t>(n) > kMaxOverrideRepeatBytes / s.size()) {
    return Fail(Errorf("string multiplier result cannot exceed %d bytes", kMaxOverrideRepeatBytes));
  }
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out += s;
  return V::Str(std::move(out));
}

// Length of the UTF-8 character at s[i]; invalid bytes count as one.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n <= 1 || i + n > s.size()) return 1;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. E4 B8 AD decodes to 0x4E2D and returns 3.
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms, surrogates and values above 0x10FFFF count as invalid, so the caller advances
  // by one byte. C0 80 decodes to 0, which is below the two-byte minimum of 0x80, and returns 1.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
  return n;
}

}  // namespace

Error OverrideValueTooLarge() {
  return Errorf("expression built a value larger than %d bytes", kMaxOverrideValueBytes);
}

Status AddOverrideBuilt(uint64_t& total, const OverrideValue& v) {
  total = AddOverrideWeight(total, v.weight());
  if (total > kMaxOverrideValueBytes) return Fail(OverrideValueTooLarge());
  return Ok();
}

Status AddOverrideBuilt(uint64_t& total, const OverrideStream& out, size_t from) {
  for (size_t i = from; i < out.size(); ++i) {
    if (auto s = AddOverrideBuilt(total, out[i]); !s) return s;
  }
  return Ok();
}

Result<OverrideSeq> SplitOverrideString(std::string_view s, std::string_view sep) {
  OverrideSeq out;
  // Each part costs a node of its own: a long string split into characters weighs far more than
  // the string.
  uint64_t weight = 0;
  auto add = [&](std::string_view part) {
    out.push_back(V::Str(std::string(part)));
    weight = AddOverrideWeight(weight, out.back().weight());
    return weight <= kMaxOverrideValueBytes;
  };
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t n = Utf8Len(s, i);
      if (!add(s.substr(i, n))) return Fail(OverrideValueTooLarge());
      i += n;
    }
    return out;
  }
  // The piece after the last separator is added even when it is empty: "a,b," split at "," gives
  // "a", "b" and "". A text without the separator comes back as one part.
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) break;
    if (!add(s.substr(start, p - start))) return Fail(OverrideValueTooLarge());
    start = p + sep.size();
  }
  if (!add(s.substr(start))) return Fail(OverrideValueTooLarge());
  return out;
}

// The right side wins, except that two mappings under the same key are merged in turn:
// {"a":{"x":1}} with {"a":{"y":2}} gives {"a":{"x":1,"y":2}}. Lists are replaced whole, and a null
// on the right overwrites. There is no size check here; EvaluateOverrideBinary compares the
// weights before it calls this.
Result<V> MergeOverrideMaps(const V& l, const V& r) {
  OverrideMap m = l.AsMap();
  for (const auto& [k, rv] : r.AsMap()) {
    auto it = m.find(k);
    if (it != m.end() && it->second.IsMap() && rv.IsMap()) {
      auto merged = MergeOverrideMaps(it->second, rv);
      if (!merged) return merged;
      it->second = std::move(*merged);
    } else {
      m.insert_or_assign(k, rv);
    }
  }
  return V::Map(std::move(m));
}

// Applies one operator to one pair of values; OverrideBinaryExpr does the pairing of streams. The
// order of the tests matters: null, string and container cases are settled first, and what remains
// falls through to Arithmetic, which rejects anything that is not a number.
Result<V> EvaluateOverrideBinary(std::string_view op, const V& l, const V& r) {
  if (op == "+") {
    if (l.IsNull()) return r;
    // A sum weighs at most what its two sides weigh together.
    if (!r.IsNull() && TooHeavy(l.weight(), r.weight())) return Fail(OverrideValueTooLarge());
    // "p" + 80 gives "p80", and the mirrored case further down makes 80 + "p" into "80p". A null
    // on the right adds nothing, not the text "null".
    if (l.IsStr()) {
      if (r.IsNull()) return l;
      if (r.IsScalar()) return V::Str(l.AsStr() + OverrideScalarText(r));
      return Fail(Errorf("cannot add string and %s", OverrideType(r)));
    }
    if (l.IsSeq()) {
      if (r.IsNull()) return l;
      OverrideSeq s = l.AsSeq();
      // Two lists are concatenated, while any other value becomes one new element: [1] + {"a":2}
      // gives [1,{"a":2}].
      if (r.IsSeq()) {
        s.insert(s.end(), r.AsSeq().begin(), r.AsSeq().end());
      } else {
        s.push_back(r);
      }
      return V::Seq(std::move(s));
    }
    if (l.IsMap()) {
      if (!r.IsMap()) return Fail(Errorf("cannot add mapping and %s", OverrideType(r)));
      OverrideMap m = l.AsMap();
      // This is shallow, unlike the merge behind *: {"a":{"x":1}} + {"a":{"y":2}} gives
      // {"a":{"y":2}}.
      for (const auto& [k, v] : r.AsMap()) m.insert_or_assign(k, v);
      return V::Map(std::move(m));
    }
    if ((l.IsBool() || l.IsNumber()) && r.IsStr()) return V::Str(OverrideScalarText(l) + r.AsStr());
    return Arithmetic(op, l, r);
  }
  if (op == "-") {
    if (l.IsNull()) return r;
    if (l.IsSeq()) {
      if (!r.IsSeq()) return Fail(Errorf("%s cannot be subtracted from !!seq", OverrideType(r)));
      OverrideSeq s;
      // Drops every occurrence of each right-hand element and keeps the order of the rest:
      // ["a","b","a"] - ["a"] gives ["b"].
      for (const auto& e : l.AsSeq()) {
        bool found = false;
        for (const auto& x : r.AsSeq()) {
          if (OverrideEqual(e, x)) {
            found = true;
            break;
          }
        }
        if (!found) s.push_back(e);
      }
      return V::Seq(std::move(s));
    }
    return Arithmetic(op, l, r);
  }
  if (op == "*") {
    if (r.IsNull()) return l;
    if (l.IsNull() && (r.IsSeq() || r.IsMap())) return r;
    if (l.IsMap()) {
      if (!r.IsMap()) return Fail(Errorf("cannot multiply mapping and %s", OverrideType(r)));
      if (TooHeavy(l.weight(), r.weight())) return Fail(OverrideValueTooLarge());
      return MergeOverrideMaps(l, r);
    }
    if (l.IsSeq() && r.IsSeq()) return r;
    if (l.IsStr()) return Repeat(l.AsStr(), r);
    if (r.IsStr()) return Repeat(r.AsStr(), l);
    return Arithmetic(op, l, r);
  }
  if (op == "/") {
    if (l.IsStr()) {
      if (!r.IsStr()) {
        return Fail(Errorf("operator / cannot be used with !!str and %s", OverrideType(r)));
      }
      // Without this case an empty text would split at a non-empty separator into one empty part
      // instead of an empty list.
      if (l.AsStr().empty()) return V::Seq({});
      auto parts = SplitOverrideString(l.AsStr(), r.AsStr());
      if (!parts) return Fail(parts.error());
      return V::Seq(std::move(*parts));
    }
    return Arithmetic(op, l, r);
  }
  if (op == "%") return Arithmetic(op, l, r);
  if (op == "<" || op == "<=" || op == ">" || op == ">=") {
    if (!l.IsScalar() || !r.IsScalar()) {
      return Fail(Errorf("cannot compare %s and %s", OverrideType(l), OverrideType(r)));
    }
    // Two nulls count as equal, so <= and >= hold. With a single null all four comparisons are
    // false: neither null < 1 nor null >= 1 holds.
    if (l.IsNull() && r.IsNull()) return V::Bool(op == "<=" || op == ">=");
    if (l.IsNull() || r.IsNull()) return V::Bool(false);
    auto c = CompareOverrideValues(l, r);
    if (!c) return Fail(c.error());
    if (op == "<") return V::Bool(*c < 0);
    if (op == "<=") return V::Bool(*c <= 0);
    if (op == ">") return V::Bool(*c > 0);
    return V::Bool(*c >= 0);
  }
  if (op == "==") return V::Bool(OverrideScalarEqual(l, r));
  if (op == "!=") return V::Bool(!OverrideScalarEqual(l, r));
  if (op == "and") return V::Bool(OverrideTruthy(l) && OverrideTruthy(r));
  if (op == "or") return V::Bool(OverrideTruthy(l) || OverrideTruthy(r));
  if (op == "//") return OverrideTruthy(l) ? l : r;
  return Fail(Errorf("unsupported operator %q", op));
}

// --- evaluation modes ---

Result<OverrideSingle> OverrideNode::Eval(const V& in) const {
  // The default Eval calls EvalAll and the default EvalAll calls Eval, so a node class must
  // override at least one of them; with neither, the two would recurse without end.
  OverrideStream s;
  if (auto st = EvalAll(in, s); !st) return Fail(st.error());
  if (s.empty()) return OverrideSingle();
  if (s.size() > 1) {
    return Fail(Errorf("expression produced %d results; collect them with [...]", s.size()));
  }
  return OverrideSingle(std::move(s[0]));
}

Status OverrideNode::EvalAll(const V& in, OverrideStream& out) const {
  auto r = Eval(in);
  if (!r) return Fail(r.error());
  if (*r) out.push_back(std::move(**r));
  return Ok();
}

Status OverrideNode::EvalAllInputs(const OverrideStream& inputs, OverrideStream& out) const {
  // EvalOverrideStream bounds the output for one input, and this total bounds the batch. If each
  // input builds 2 MiB, the 64th reaches exactly 128 MiB and passes, and the 65th fails.
  uint64_t built = 0;
  for (const auto& in : inputs) {
    size_t from = out.size();
    if (auto s = EvalOverrideStream(*this, in, out); !s) return s;
    if (auto s = AddOverrideBuilt(built, out, from); !s) return s;
  }
  return Ok();
}

// Entry point for evaluating a child node: runs it in its own mode, then puts what it appended
// through CheckAdded. Calling a child's EvalAll directly would skip the bounds on count, nesting
// and size. On failure out may already hold values from the failed step, so its content must not
// be used.
Status EvalOverrideStream(const OverrideNode& node, const V& in, OverrideStream& out) {
  size_t from = out.size();
  if (node.Streams()) {
    if (auto s = node.EvalAll(in, out); !s) return s;
  } else {
    auto r = node.Eval(in);
    if (!r) return Fail(r.error());
    if (*r) out.push_back(std::move(**r));
  }
  return CheckAdded(out, from);
}

// Follows the same none-or-one rule as the default Eval, but goes through EvalOverrideStream and
// so applies the bounds.
Result<OverrideSingle> EvalOverrideSingle(const OverrideNode& node, const V& in) {
  OverrideStream s;
  if (auto st = EvalOverrideStream(node, in, s); !st) return Fail(st.error());
  if (s.empty()) return OverrideSingle();
  if (s.size() > 1) {
    return Fail(Errorf("expression produced %d results; collect them with [...]", s.size()));
  }
  return OverrideSingle(std::move(s[0]));
}

Status EvalOverrideStreamInputs(const OverrideNode& node, const OverrideStream& inputs,
                                OverrideStream& out) {
  size_t from = out.size();
  if (auto s = node.EvalAllInputs(inputs, out); !s) return s;
  return CheckAdded(out, from);
}

Status EvalOverrideExpressionList(const std::vector<OverrideNodePtr>& nodes, const V& in,
                                  OverrideStream& out) {
  uint64_t built = 0;
  for (const auto& n : nodes) {
    size_t from = out.size();
    if (auto s = EvalOverrideStream(*n, in, out); !s) return s;
    if (auto s = AddOverrideBuilt(built, out, from); !s) return s;
  }
  return Ok();
}

// --- nodes ---

namespace {

// Walks the segments from i with a pointer into value and copies just what it finds. A missing key
// reads as null. A key or index on the wrong type ends the walk with one null even if segments
// remain, while iterating over such a value yields nothing: on {"a":5}, .a.b[] gives null and .a[]
// gives no result.
Status Lookup(const V& value, const std::vector<OverridePathSegment>& segs, size_t i,
              OverrideStream& out) {
  const V* cur = &value;
  // Static storage lets cur keep pointing at the null while later segments are walked.
  static const V kNull{};
  for (; i < segs.size(); ++i) {
    const auto& seg = segs[i];
    switch (seg.kind) {
      case OverridePathSegment::kKey: {
        if (!cur->IsMap()) {
          out.push_back(kNull);
          return Ok();
        }
        auto it = cur->AsMap().find(seg.key);
        cur = it == cur->AsMap().end() ? &kNull : &it->second;
        break;
      }
      case OverridePathSegment::kIndex: {
        if (!cur->IsSeq()) {
          out.push_back(kNull);
          return Ok();
        }
        const auto& s = cur->AsSeq();
        int64_t idx = seg.index < 0 ? seg.index + static_cast<int64_t>(s.size()) : seg.index;
        if (idx < 0 || idx >= static_cast<int64_t>(s.size())) {
          out.push_back(kNull);
          return Ok();
        }
        cur = &s[static_cast<size_t>(idx)];
        break;
      }
      case OverridePathSegment::kIterate: {
        if (cur->IsMap()) {
          for (const auto& [k, v] : cur->AsMap()) {
            if (auto st = Lookup(v, segs, i + 1, out); !st) return st;
          }
        } else if (cur->IsSeq()) {
          for (const auto& v : cur->AsSeq()) {
            if (auto st = Lookup(v, segs, i + 1, out); !st) return st;
          }
        }
        // The recursive calls have already walked the remaining segments for every element, so
        // continuing the loop here would be wrong.
        return Ok();
      }
      default:
        return Fail("invalid path");
    }
  }
  out.push_back(*cur);
  return Ok();
}

class ConstUpdater final : public OverrideUpdater {
 public:
  explicit ConstUpdater(V v) : v_(std::move(v)) {}
  Result<V> operator()(const V&) const override { return v_; }

 private:
  V v_;
};

// Evaluates the right side of |= on the current value of each place. Without a result the current
// value stays, so .n |= select(. > 5) leaves a 3 alone. It holds a reference to the node and must
// not outlive the statement or expression that owns it.
class PipeUpdater final : public OverrideUpdater {
 public:
  explicit PipeUpdater(const OverrideNode& n) : n_(n) {}
  Result<V> operator()(const V& cur) const override {
    auto r = EvalOverrideSingle(n_, cur);
    if (!r) return Fail(r.error());
    return *r ? **r : cur;
  }

 private:
  const OverrideNode& n_;
};

// The operator is kept as a view, so its text must outlive the updater; MakeOverrideUpdater passes
// string literals.
class BinaryUpdater final : public OverrideUpdater {
 public:
  BinaryUpdater(std::string_view op, V v) : op_(op), v_(std::move(v)) {}
  Result<V> operator()(const V& cur) const override { return EvaluateOverrideBinary(op_, cur, v_); }

 private:
  std::string_view op_;
  V v_;
};

}  // namespace

Result<std::unique_ptr<OverrideUpdater>> MakeOverrideUpdater(OverrideTokenKind op,
                                                             const OverrideNode& value,
                                                             const V& root) {
  // Returns before the value is evaluated, because |= takes the value at each place as its input
  // and not root.
  if (op == OverrideTokenKind::kPipeAssign) {
    return std::unique_ptr<OverrideUpdater>(std::make_unique<PipeUpdater>(value));
  }
  auto r = EvalOverrideSingle(value, root);
  if (!r) return Fail(r.error());
  // A null pointer is distinct from an updater that assigns null: callers must test for it before
  // dereferencing, and then leave their input unchanged.
  if (!*r) return std::unique_ptr<OverrideUpdater>();
  switch (op) {
    case OverrideTokenKind::kAddAssign:
      return std::unique_ptr<OverrideUpdater>(std::make_unique<BinaryUpdater>("+", **r));
    case OverrideTokenKind::kSubAssign:
      return std::unique_ptr<OverrideUpdater>(std::make_unique<BinaryUpdater>("-", **r));
    case OverrideTokenKind::kMulAssign:
      return std::unique_ptr<OverrideUpdater>(std::make_unique<BinaryUpdater>("*", **r));
    default:
      return std::unique_ptr<OverrideUpdater>(std::make_unique<ConstUpdater>(**r));
  }
}

// Copies the containers along the path and changes the copies, so value stays as it was. A null on
// the way becomes the mapping or list that the segment needs. A value of another type is returned
// unchanged and without an error: .a[0] = 1 leaves {"a":"s"} alone.
Result<V> UpdateOverridePath(const V& value, const std::vector<OverridePathSegment>& path,
                             size_t from, const OverrideUpdater& updater) {
  if (from == path.size()) return updater(value);
  const auto& seg = path[from];
  switch (seg.kind) {
    case OverridePathSegment::kKey: {
      if (!value.IsNull() && !value.IsMap()) return value;
      OverrideMap m = value.AsMap();
      auto it = m.find(seg.key);
      // A missing key reaches the updater as null, so .port += 1 on a mapping without "port"
      // computes null + 1 and stores 1.
      V cur = it == m.end() ? V() : it->second;
      auto r = UpdateOverridePath(cur, path, from + 1, updater);
      if (!r) return r;
      m.insert_or_assign(seg.key, std::move(*r));
      return V::Map(std::move(m));
    }
    case OverridePathSegment::kIndex: {
      if (!value.IsNull() && !value.IsSeq()) return value;
      OverrideSeq s = value.AsSeq();
      int64_t len = static_cast<int64_t>(s.size());
      int64_t pos = seg.index < 0 ? seg.index + len : seg.index;
      // A negative index counts from the end and cannot extend the list: -3 on two elements gives
      // -1 and fails. A positive one may pass the end by a bounded distance: with length 1, index
      // 65537 is the last accepted, as 65537 - 1 is 65536.
      if (pos < 0 || pos - len > kMaxOverrideListGrowth) {
        return Fail(Errorf("array index %d is out of range", seg.index));
      }
      while (static_cast<int64_t>(s.size()) <= pos) s.emplace_back();
      auto r = UpdateOverridePath(s[static_cast<size_t>(pos)], path, from + 1, updater);
      if (!r) return r;
      s[static_cast<size_t>(pos)] = std::move(*r);
      return V::Seq(std::move(s));
    }
    case OverridePathSegment::kIterate: {
      // Each element may grow by itself, for example through |=, so their weights are summed over
      // the whole loop.
      uint64_t built = 0;
      if (value.IsMap()) {
        OverrideMap m = value.AsMap();
        for (auto& [k, v] : m) {
          auto r = UpdateOverridePath(v, path, from + 1, updater);
          if (!r) return r;
          if (auto st = AddOverrideBuilt(built, *r); !st) return Fail(st.error());
          v = std::move(*r);
        }
        return V::Map(std::move(m));
      }
      if (value.IsSeq()) {
        OverrideSeq s = value.AsSeq();
        for (auto& v : s) {
          auto r = UpdateOverridePath(v, path, from + 1, updater);
          if (!r) return r;
          if (auto st = AddOverrideBuilt(built, *r); !st) return Fail(st.error());
          v = std::move(*r);
        }
        return V::Seq(std::move(s));
      }
      // Iterating creates nothing: a null stays null here, while the key and index cases turn it
      // into a container.
      return value;
    }
  }
  return Fail("invalid path");
}

namespace {

// A path still being matched during the descent. It points into the caller's list of paths, which
// must stay alive and unmoved until the recursion ends.
struct PendingDelete {
  const OverridePath* path;
  size_t at;  // the segment this level matches
};

// Matches all paths in a single descent. A path that ends at an element removes it, and a longer
// one is carried on to that element. Removal wins where both apply: del(.a[0], .a[0].x) drops
// element 0 whole. A segment that does not fit the container, such as a key on a list, matches
// nothing.
V DeletePaths(const V& value, const std::vector<PendingDelete>& items) {
  if (value.IsMap()) {
    OverrideMap m = value.AsMap();
    // Loops over the original and erases from the copy, so the iteration and the reference k stay
    // valid.
    for (const auto& [k, v] : value.AsMap()) {
      bool remove = false;
      std::vector<PendingDelete> rest;
      for (const auto& it : items) {
        const auto& seg = it.path->segments[it.at];
        bool applies = seg.kind == OverridePathSegment::kIterate ||
                       (seg.kind == OverridePathSegment::kKey && seg.key == k);
        if (!applies) continue;
        if (it.at + 1 == it.path->segments.size()) {
          remove = true;
        } else {
          rest.push_back({it.path, it.at + 1});
        }
      }
      if (remove) {
        m.erase(k);
      } else if (!rest.empty()) {
        m[k] = DeletePaths(v, rest);
      }
    }
    return V::Map(std::move(m));
  }
  if (value.IsSeq()) {
    const auto& s = value.AsSeq();
    size_t len = s.size();
    std::vector<bool> marked(len, false);
    std::vector<std::vector<PendingDelete>> rest(len);
    for (const auto& it : items) {
      const auto& seg = it.path->segments[it.at];
      bool last = it.at + 1 == it.path->segments.size();
      auto select = [&](size_t pos) {
        if (last) {
          marked[pos] = true;
        } else {
          rest[pos].push_back({it.path, it.at + 1});
        }
      };
      if (seg.kind == OverridePathSegment::kIndex) {
        // Positions are taken from the original length and elements are dropped only after all
        // paths were matched, so on [1,2,3] index -1 means position 2 even if position 0 goes as
        // well.
        int64_t pos = seg.index < 0 ? seg.index + static_cast<int64_t>(len) : seg.index;
        if (pos >= 0 && pos < static_cast<int64_t>(len)) select(static_cast<size_t>(pos));
      } else if (seg.kind == OverridePathSegment::kIterate) {
        for (size_t p = 0; p < len; ++p) select(p);
      }
    }
    OverrideSeq out;
    for (size_t p = 0; p < len; ++p) {
      if (marked[p]) continue;
      out.push_back(rest[p].empty() ? s[p] : DeletePaths(s[p], rest[p]));
    }
    return V::Seq(std::move(out));
  }
  return value;
}

}  // namespace

V DeleteOverridePaths(const V& value, const std::vector<OverridePath>& paths) {
  std::vector<PendingDelete> items;
  for (const auto& p : paths) {
    // A path without segments is skipped because DeletePaths reads the segment at `at` without a
    // check.
    if (!p.segments.empty()) items.push_back({&p, 0});
  }
  return DeletePaths(value, items);
}

Status OverridePathExpr::EvalAll(const V& in, OverrideStream& out) const {
  return Lookup(in, path.segments, 0, out);
}

Status OverridePipelineExpr::EvalAll(const V& in, OverrideStream& out) const {
  // Each stage gets the whole batch of the stage before it, which lets a union order its output by
  // alternative: for two inputs x and y, (.a, .b) gives x.a, y.a, x.b, y.b.
  OverrideStream batch{in};
  for (const auto& stage : stages) {
    OverrideStream next;
    if (auto s = EvalOverrideStreamInputs(*stage, batch, next); !s) return s;
    batch = std::move(next);
    // With nothing left to process, the later stages are not evaluated and cannot fail.
    if (batch.empty()) break;
  }
  out.insert(out.end(), std::make_move_iterator(batch.begin()),
             std::make_move_iterator(batch.end()));
  return Ok();
}

Status OverrideUnionExpr::EvalAll(const V& in, OverrideStream& out) const {
  return EvalAllInputs(OverrideStream{in}, out);
}

Status OverrideUnionExpr::EvalAllInputs(const OverrideStream& inputs, OverrideStream& out) const {
  uint64_t built = 0;
  for (const auto& alt : values) {
    size_t from = out.size();
    if (auto s = EvalOverrideStreamInputs(*alt, inputs, out); !s) return s;
    if (auto s = AddOverrideBuilt(built, out, from); !s) return s;
  }
  return Ok();
}

Result<OverrideSingle> OverrideLiteralExpr::Eval(const V&) const { return OverrideSingle(value); }

Result<OverrideSingle> OverrideStringExpr::Eval(const V& in) const {
  std::string out;
  for (const auto& part : parts) {
    if (!part.expression) {
      out += part.literal;
      continue;
    }
    OverrideStream s;
    if (auto st = EvalOverrideStream(*part.expression, in, s); !st) return Fail(st.error());
    // An interpolation without a result adds nothing, whereas a null adds the text "null". Of
    // several results the first is used.
    if (s.empty()) continue;
    const V& v = s[0];
    if (v.IsNull()) {
      out += "null";
    } else if (v.IsScalar()) {
      if (TooHeavy(out.size(), v.weight())) return Fail(OverrideValueTooLarge());
      out += OverrideScalarText(v);
    } else {
      // The limit handed over is the room left after the text built so far, so the written form of
      // a list or mapping cannot push the string past the bound.
      auto text = OverrideYamlText(
          v, kMaxOverrideValueBytes - std::min<size_t>(out.size(), kMaxOverrideValueBytes));
      if (!text) return Fail(OverrideValueTooLarge());
      out += *text;
    }
    if (out.size() > kMaxOverrideValueBytes) return Fail(OverrideValueTooLarge());
  }
  return OverrideSingle(V::Str(std::move(out)));
}

// The results of all entries are strung together into one list: [1, (2, 3)] gives [1,2,3]. An
// entry without results adds nothing, so the list may be empty.
Result<OverrideSingle> OverrideArrayExpr::Eval(const V& in) const {
  OverrideStream s;
  for (const auto& v : values) {
    if (auto st = EvalOverrideStream(*v, in, s); !st) return Fail(st.error());
  }
  return OverrideSingle(V::Seq(std::move(s)));
}

Result<OverrideSingle> OverrideMapExpr::Eval(const V& in) const {
  OverrideMap m;
  for (const auto& e : entries) {
    OverrideStream s;
    if (auto st = EvalOverrideStream(*e.value, in, s); !st) return Fail(st.error());
    // An entry without a result is left out, not set to null. Of several results the last is kept:
    // {"a": (1, 2)} gives {"a":2}.
    if (s.empty()) continue;
    m.insert_or_assign(e.key, std::move(s.back()));
  }
  return OverrideSingle(V::Map(std::move(m)));
}

// The assignment as an expression: it returns the changed value and leaves its input alone. It has
// no rule that the result must be a mapping, which the assignment statement enforces.
Result<OverrideSingle> OverrideValueUpdateExpr::Eval(const V& in) const {
  auto upd = MakeOverrideUpdater(op, *value, in);
  if (!upd) return Fail(upd.error());
  if (!*upd) return OverrideSingle(in);
  auto r = UpdateOverridePath(in, path.segments, 0, **upd);
  if (!r) return Fail(Errorf("update %s: %w", path.String(), r.error()));
  return OverrideSingle(std::move(*r));
}

// Evaluates both sides on the same input and combines their streams. The operators //, and, or are
// handled first because they may not need the right side; the others are applied to every pair.
Status OverrideBinaryExpr::EvalAll(const V& in, OverrideStream& out) const {
  OverrideStream l;
  if (auto s = EvalOverrideStream(*left, in, l); !s) return s;
  if (op == "//") {
    // A left side without results yields the right stream once. Otherwise truthy left values pass
    // through and each of the others is replaced, in its place, by the whole right stream: (null,
    // 1) // "x" gives "x", 1.
    if (l.empty()) return EvalOverrideStream(*right, in, out);
    for (auto& v : l) {
      if (OverrideTruthy(v)) {
        out.push_back(std::move(v));
      } else if (auto s = EvalOverrideStream(*right, in, out); !s) {
        return s;
      }
    }
    return Ok();
  }
  if (op == "and" || op == "or") {
    // An open left value yields one result per right value, a decided one yields a single result.
    // For (true, false) and (true, false), the true is open and gives true, false, and the false
    // adds one false: three results in all.
    bool is_and = op == "and";
    size_t open = 0;  // left values the right side decides
    for (const auto& v : l) {
      if (OverrideTruthy(v) == is_and) ++open;
    }
    if (open == 0) {
      // "and" with no true value, or "or" with no false value: the left side decides alone.
      for (size_t i = 0; i < l.size(); ++i) out.push_back(V::Bool(!is_and));
      return Ok();
    }
    OverrideStream r;
    if (auto s = EvalOverrideStream(*right, in, r); !s) return s;
    if (!Room(out.size(), open, r.size(), l.size() - open)) return Fail(TooManyValues());
    for (const auto& v : l) {
      if (OverrideTruthy(v) != is_and) {
        out.push_back(V::Bool(!is_and));
        continue;
      }
      for (const auto& x : r) out.push_back(V::Bool(OverrideTruthy(x)));
    }
    return Ok();
  }
  OverrideStream r;
  if (auto s = EvalOverrideStream(*right, in, r); !s) return s;
  // Checked before pairing: two streams of 1000 values would make 1000000 results, above the limit
  // of 262144.
  if (!Room(out.size(), l.size(), r.size())) return Fail(TooManyValues());
  // Every pair may build a new value: the results together stay within the size bound too.
  uint64_t weight = 0;
  // The left side varies slowest: (1, 2) + (10, 20) gives 11, 21, 12, 22.
  for (const auto& a : l) {
    for (const auto& b : r) {
      auto v = EvaluateOverrideBinary(op, a, b);
      if (!v) return Fail(v.error());
      weight = AddOverrideWeight(weight, v->weight());
      if (weight > kMaxOverrideValueBytes) return Fail(OverrideValueTooLarge());
      out.push_back(std::move(*v));
    }
  }
  return Ok();
}

// --- statements ---

Result<V> OverrideFilterStatement::Apply(const V& root) const {
  auto r = EvalOverrideSingle(*expression, root);
  if (!r) return Fail(r.error());
  // The result replaces the whole proxy mapping, so a select that does not match fails the
  // statement and does not leave the proxy as it was.
  if (!*r) return Fail("filter expression produced no result; a mapping is required");
  if (!(*r)->IsMap()) {
    return Fail(Errorf("filter expression must produce a mapping, got %s", OverrideType(**r)));
  }
  return **r;
}

Result<V> OverrideDeleteStatement::Apply(const V& root) const {
  V r = DeleteOverridePaths(root, paths);
  if (!r.IsMap()) return Fail("root expression must produce a mapping");
  return r;
}

namespace {

// A place chosen by an assignment target: the value it had when resolved, which conditions test,
// and its concrete path, which the update follows.
struct Selection {
  V value;
  std::vector<OverridePathSegment> path;
};

// Records every place that the segments reach, with a concrete path: iteration becomes actual keys
// or positions, and on a two-element list -1 becomes 1. Missing keys and positions past the end
// are selected with a null value, so that the update can create them. A value of the wrong type,
// or a negative index before the start, selects nothing.
Status Expand(const V& value, std::vector<OverridePathSegment>& prefix,
              const std::vector<OverridePathSegment>& segs, size_t i, std::vector<Selection>& out) {
  if (i == segs.size()) {
    out.push_back({value, prefix});
    return Ok();
  }
  const auto& seg = segs[i];
  auto go = [&](const V& v, OverridePathSegment s) -> Status {
    // The whole recursion shares one prefix. It is popped on failure as well as on success, so the
    // caller finds it as it was.
    prefix.push_back(std::move(s));
    auto st = Expand(v, prefix, segs, i + 1, out);
    prefix.pop_back();
    return st;
  };
  auto key_seg = [](const std::string& k) {
    OverridePathSegment s;
    s.kind = OverridePathSegment::kKey;
    s.key = k;
    return s;
  };
  auto index_seg = [](int64_t idx) {
    OverridePathSegment s;
    s.kind = OverridePathSegment::kIndex;
    s.index = idx;
    return s;
  };
  switch (seg.kind) {
    case OverridePathSegment::kKey:
      if (value.IsNull()) return go(V(), seg);
      if (value.IsMap()) {
        auto it = value.AsMap().find(seg.key);
        return go(it == value.AsMap().end() ? V() : it->second, seg);
      }
      return Ok();
    case OverridePathSegment::kIndex: {
      if (value.IsNull()) return go(V(), seg);
      if (!value.IsSeq()) return Ok();
      const auto& s = value.AsSeq();
      int64_t len = static_cast<int64_t>(s.size());
      int64_t pos = seg.index < 0 ? seg.index + len : seg.index;
      if (pos < 0) return Ok();
      return go(pos < len ? s[static_cast<size_t>(pos)] : V(), index_seg(pos));
    }
    case OverridePathSegment::kIterate:
      if (value.IsMap()) {
        for (const auto& [k, v] : value.AsMap()) {
          if (auto st = go(v, key_seg(k)); !st) return st;
        }
      } else if (value.IsSeq()) {
        const auto& s = value.AsSeq();
        for (size_t p = 0; p < s.size(); ++p) {
          if (auto st = go(s[p], index_seg(static_cast<int64_t>(p))); !st) return st;
        }
      }
      return Ok();
  }
  return Fail("invalid path");
}

// Starts from the root and works stage by stage: a path stage replaces a selection with the places
// beneath it, a condition stage keeps or drops it. All stages see the values from before the
// assignment.
Result<std::vector<Selection>> Resolve(const std::vector<OverrideTargetStage>& stages,
                                       const V& root) {
  std::vector<Selection> sels{{root, {}}};
  for (const auto& stage : stages) {
    std::vector<Selection> next;
    for (auto& sel : sels) {
      if (stage.path) {
        if (auto st = Expand(sel.value, sel.path, stage.path->segments, 0, next); !st) {
          return Fail(st.error());
        }
        continue;
      }
      OverrideStream s;
      if (auto st = EvalOverrideStream(*stage.condition, sel.value, s); !st) {
        return Fail(st.error());
      }
      for (const auto& v : s) {
        if (OverrideTruthy(v)) {
          // One truthy result is enough. The break keeps the selection from being added twice, the
          // second time already moved from.
          next.push_back(std::move(sel));
          break;
        }
      }
    }
    sels = std::move(next);
  }
  return sels;
}

}  // namespace

Result<V> OverrideAssignStatement::Apply(const V& root) const {
  // This comes before the target is resolved, so for operators other than |= a failing value fails
  // the statement even when the target selects nothing.
  auto upd = MakeOverrideUpdater(op, *value, root);
  if (!upd) return Fail(upd.error());
  if (!*upd) return root;
  if (!target) {
    auto r = UpdateOverridePath(root, path.segments, 0, **upd);
    if (!r) return Fail(Errorf("update %s: %w", path.String(), r.error()));
    if (!r->IsMap()) {
      return Fail(Errorf("root expression must produce a mapping, got %s", OverrideType(*r)));
    }
    return r;
  }
  auto sels = Resolve(*target, root);
  if (!sels) return Fail(sels.error());
  // The paths were fixed against root, but each update is applied to the result of the one before,
  // so they add up. With no selection the loop does not run and root is returned unchanged.
  V cur = root;
  for (const auto& sel : *sels) {
    auto r = UpdateOverridePath(cur, sel.path, 0, **upd);
    if (!r) return Fail(Errorf("update selected path: %w", r.error()));
    if (!r->IsMap()) {
      return Fail(Errorf("root expression must produce a mapping, got %s", OverrideType(*r)));
    }
    // The value so far holds every update made: it stays within the bound at each step.
    if (r->weight() > kMaxOverrideValueBytes) return Fail(OverrideValueTooLarge());
    cur = std::move(*r);
  }
  return cur;
}

}  // namespace orvane::adapter::provider
