/*
 * Implements the value type that override expressions work on, along with its conversions to and
 * from JSON, its YAML and scalar text, and its comparisons. Values are built by the static
 * factories, which set the kind together with the matching payload; strings, sequences and maps
 * sit behind a shared pointer to const data, with depth and weight computed once at construction.
 * The free functions read a value through its kind and accessors, and recurse for nested
 * collections. Numbers meet in OverrideNumber, which equality and ordering both use, and real
 * numbers get their text from FormatOverrideReal, for scalar text and YAML alike.
 */
#include "adapter/provider/override_value.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/bytes/hex.h"

namespace orvane::adapter::provider {

namespace {
// Static objects, so that the accessors below can return a reference even when the value is of
// another kind.
const std::string kEmptyString;
const OverrideSeq kEmptySeq;
const OverrideMap kEmptyMap;
}  // namespace

OverrideValue OverrideValue::Bool(bool b) {
  OverrideValue v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

OverrideValue OverrideValue::Int(int64_t i) {
  OverrideValue v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}

// Keeps the 64 bits in the signed field and flags values above INT64_MAX. 18446744073709551615 is
// stored as -1 with big_unsigned_ set, so whoever reads AsInt() must check IsBigUnsigned() and
// cast back to uint64_t.
OverrideValue OverrideValue::Uint(uint64_t u) {
  OverrideValue v;
  v.kind_ = Kind::kInt;
  v.i_ = static_cast<int64_t>(u);
  v.big_unsigned_ = u > static_cast<uint64_t>(INT64_MAX);
  return v;
}

OverrideValue OverrideValue::Float(double d) {
  OverrideValue v;
  v.kind_ = Kind::kFloat;
  v.d_ = d;
  return v;
}

OverrideValue OverrideValue::Str(std::string s) {
  OverrideValue v;
  v.kind_ = Kind::kStr;
  // The size has to be read before the string is moved into the shared payload on the next line.
  v.weight_ = AddOverrideWeight(kNodeWeight, s.size());
  v.ptr_ = std::make_shared<const std::string>(std::move(s));
  return v;
}

// Depth is one more than that of the deepest element and 0 for an empty sequence, so [[]] has
// depth 1. Elements already carry their own depth and weight, so only the direct children are
// visited. The loop must run before s is moved away.
OverrideValue OverrideValue::Seq(OverrideSeq s) {
  OverrideValue v;
  v.kind_ = Kind::kSeq;
  uint32_t d = 0;
  uint64_t w = kNodeWeight;
  for (const auto& e : s) {
    d = std::max(d, e.depth_ + 1);
    w = AddOverrideWeight(w, e.weight_);
  }
  v.depth_ = d;
  v.weight_ = w;
  v.ptr_ = std::make_shared<const OverrideSeq>(std::move(s));
  return v;
}

OverrideValue OverrideValue::Map(OverrideMap m) {
  OverrideValue v;
  v.kind_ = Kind::kMap;
  uint32_t d = 0;
  uint64_t w = kNodeWeight;
  for (const auto& [k, e] : m) {
    d = std::max(d, e.depth_ + 1);
    // An entry costs a fixed amount plus the key's length, on top of the weight of its value.
    w = AddOverrideWeight(w, AddOverrideWeight(kEntryWeight + k.size(), e.weight_));
  }
  v.depth_ = d;
  v.weight_ = w;
  v.ptr_ = std::make_shared<const OverrideMap>(std::move(m));
  return v;
}

// The payload pointer is untyped, so the kind check is what makes the cast valid. The reference
// points into the shared payload and must not outlive the last value that holds it.
const std::string& OverrideValue::AsStr() const {
  return kind_ == Kind::kStr ? *static_cast<const std::string*>(ptr_.get()) : kEmptyString;
}
const OverrideSeq& OverrideValue::AsSeq() const {
  return kind_ == Kind::kSeq ? *static_cast<const OverrideSeq*>(ptr_.get()) : kEmptySeq;
}
const OverrideMap& OverrideValue::AsMap() const {
  return kind_ == Kind::kMap ? *static_cast<const OverrideMap*>(ptr_.get()) : kEmptyMap;
}

// Gives integers and reals a common double for comparing, plus whether the value is a number and
// whether it is an integer. Flagged unsigned values are cast back first, or 18446744073709551615
// would count as -1. A value that is not a number yields the empty info.
OverrideNumberInfo OverrideNumber(const OverrideValue& v) {
  if (v.IsInt()) {
    double r = v.IsBigUnsigned() ? static_cast<double>(static_cast<uint64_t>(v.AsInt()))
                                 : static_cast<double>(v.AsInt());
    return {true, true, r};
  }
  if (v.IsFloat()) return {true, false, v.AsFloat()};
  return {};
}

std::string_view OverrideType(const OverrideValue& v) {
  switch (v.kind()) {
    case OverrideValue::Kind::kNull:
      return "!!null";
    case OverrideValue::Kind::kBool:
      return "!!bool";
    case OverrideValue::Kind::kInt:
      return "!!int";
    case OverrideValue::Kind::kFloat:
      return "!!float";
    case OverrideValue::Kind::kStr:
      return "!!str";
    case OverrideValue::Kind::kSeq:
      return "!!seq";
    case OverrideValue::Kind::kMap:
      return "!!map";
  }
  return "!!null";
}

// Only null and false are falsy; 0, the empty string and empty collections all count as true.
bool OverrideTruthy(const OverrideValue& v) { return !(v.IsNull() || (v.IsBool() && !v.AsBool())); }

// Takes the shortest digits that read back as the same double and lays them out again: plain
// notation for exponents from -4 to 5, otherwise an exponent of at least two digits. 100000 stays
// "100000", 1000000 becomes "1e+06" and 0.00001 becomes "1e-05". A whole real gets no decimal
// point, so 2.0 prints as "2".
std::string FormatOverrideReal(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  std::string out;
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus has to be skipped or the exponent
  // would stay 0.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  if (exp >= 0) {
    // The integer part has exp + 1 digits. 1234.5 has digits "12345" and exponent 3, so the point
    // goes after four of them; when digits run out, zeros fill up.
    size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len);
    }
    return out;
  }
  out += "0.";
  // 0.002 has the digit "2" and exponent -3, which needs two zeros after the point.
  out.append(static_cast<size_t>(-exp - 1), '0');
  out += digits;
  return out;
}

std::string OverrideScalarText(const OverrideValue& v) {
  switch (v.kind()) {
    case OverrideValue::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case OverrideValue::Kind::kInt:
      return v.IsBigUnsigned() ? std::to_string(static_cast<uint64_t>(v.AsInt()))
                               : std::to_string(v.AsInt());
    case OverrideValue::Kind::kFloat:
      return FormatOverrideReal(v.AsFloat());
    case OverrideValue::Kind::kStr:
      return v.AsStr();
    // Null, sequences and maps have no scalar text and give an empty string.
    default:
      return {};
  }
}

namespace {

// Whether a plain scalar with this text would be read back by a YAML 1.2 core-schema reader as
// something other than this very string.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  // yes, no, on, off, y and n are booleans only to YAML 1.1 readers; listing them keeps such
  // strings intact there too.
  static constexpr std::string_view kWords[] = {
      "~",     "null", "Null", "NULL", "true",  "True",  "TRUE",  "false", "False",
      "FALSE", ".inf", ".Inf", ".INF", "-.inf", "-.Inf", "-.INF", "+.inf", ".nan",
      ".NaN",  ".NAN", "yes",  "Yes",  "YES",   "no",    "No",    "NO",    "on",
      "On",    "ON",   "off",  "Off",  "OFF",   "y",     "Y",     "n",     "N"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  // These characters have a meaning in YAML at the start of a scalar. The minus sign is among
  // them, so negative numbers are already caught here and the number check further down need not
  // look for it.
  if (std::strchr("-?:,[]{}#&*!|>'\"%@` ", s.front()) != nullptr) return true;
  // A plain scalar would lose its trailing space, and a trailing colon would turn it into a map
  // key.
  if (s.back() == ' ' || s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return true;
  }
  // The bytes are taken as unsigned; as signed char, the bytes of non-ASCII UTF-8 text would be
  // negative and look like control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  // Anything that starts like a number may read back as one.
  unsigned char f = s.front();
  // Deliberately broad: text made up only of digits, hex letters and number punctuation is quoted
  // even if it is no valid number. "1.2.3" and "10ab" get quotes, "0day" does not because of its
  // y.
  if ((f >= '0' && f <= '9') || f == '.' || f == '+') {
    std::string_view t = s;
    if (t.front() == '+') t.remove_prefix(1);
    bool numeric = !t.empty();
    for (char c : t) {
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' ||
            c == '_' || c == 'x' || c == 'o' || bytes::IsHexDigit(c))) {
        numeric = false;
      }
    }
    if (numeric) return true;
  }
  return false;
}

std::string QuoteYaml(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Other control characters become \x escapes, while bytes from 0x80 up are copied, so
        // UTF-8 text stays readable.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          bytes::AppendHexByte(out, static_cast<uint8_t>(c), true);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// Text for a value that fits on one line. Any sequence or map comes out as empty brackets, so
// callers must send non-empty ones through IsBlock and EmitYaml instead.
std::string YamlScalar(const OverrideValue& v) {
  switch (v.kind()) {
    case OverrideValue::Kind::kNull:
      return "null";
    case OverrideValue::Kind::kFloat: {
      double d = v.AsFloat();
      if (std::isnan(d)) return ".nan";
      if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
      return FormatOverrideReal(d);
    }
    case OverrideValue::Kind::kStr:
      return NeedsQuotes(v.AsStr()) ? QuoteYaml(v.AsStr()) : v.AsStr();
    case OverrideValue::Kind::kSeq:
      return "[]";
    case OverrideValue::Kind::kMap:
      return "{}";
    default:
      return OverrideScalarText(v);
  }
}

bool IsBlock(const OverrideValue& v) {
  return (v.IsSeq() && !v.AsSeq().empty()) || (v.IsMap() && !v.AsMap().empty());
}

// Stops (false) once the text is longer than max.
bool EmitYaml(const OverrideValue& v, size_t indent, std::string& out, size_t max) {
  if (out.size() > max) return false;
  std::string pad(indent, ' ');
  if (v.IsMap() && !v.AsMap().empty()) {
    for (const auto& [k, e] : v.AsMap()) {
      out += pad;
      out += NeedsQuotes(k) ? QuoteYaml(k) : k;
      out += ':';
      // A block starts on the line after its key, four columns further in; everything else, empty
      // collections included, follows the key on the same line.
      if (IsBlock(e)) {
        out += '\n';
        if (!EmitYaml(e, indent + 4, out, max)) return false;
      } else {
        out += ' ';
        out += YamlScalar(e);
        out += '\n';
      }
      if (out.size() > max) return false;
    }
    return true;
  }
  if (v.IsSeq() && !v.AsSeq().empty()) {
    for (const auto& e : v.AsSeq()) {
      if (IsBlock(e)) {
        // The first line of a nested block shares the line of its dash.
        size_t start = out.size();
        if (!EmitYaml(e, indent + 4, out, max)) return false;
        // The nested block begins with indent + 4 spaces, which are swapped for a dash marker of
        // the same width, so its later lines still align. [[1]] is first written as "    - 1" and
        // then becomes "-   - 1".
        out.replace(start, indent + 4, pad + "-   ");
      } else {
        out += pad;
        out += "- ";
        out += YamlScalar(e);
        out += '\n';
      }
      if (out.size() > max) return false;
    }
    return true;
  }
  // Reached only for a top-level scalar or empty collection, since the recursive calls pass
  // non-empty collections.
  out += pad;
  out += YamlScalar(v);
  out += '\n';
  return out.size() <= max;
}

}  // namespace

std::string OverrideYamlText(const OverrideValue& v) {
  std::string out;
  EmitYaml(v, 0, out, SIZE_MAX);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Returns nullopt instead of a cut-off text when the result is over max_bytes. The limit is tested
// between entries, so the buffer can briefly grow past it by one entry.
std::optional<std::string> OverrideYamlText(const OverrideValue& v, size_t max_bytes) {
  std::string out;
  // One byte of slack for the final line break that is dropped.
  if (!EmitYaml(v, 0, out, max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1)) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.size() > max_bytes) return std::nullopt;
  return out;
}

// Looser than OverrideEqual: apart from null and number pairs, scalars are compared by their text,
// so the integer 1 equals the string "1" and true equals "true". Null equals only null, and an
// integer never equals a real.
bool OverrideScalarEqual(const OverrideValue& a, const OverrideValue& b) {
  if (!a.IsScalar() || !b.IsScalar()) return false;
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull();
  if (a.IsNumber() && b.IsNumber()) {
    if (a.IsInt() != b.IsInt()) return false;
    return OverrideNumber(a).real == OverrideNumber(b).real;
  }
  return OverrideScalarText(a) == OverrideScalarText(b);
}

// Strict and deep: kinds must match, and 1 differs from both 1.0 and "1". A NaN is unequal even to
// itself, and so is any collection that holds one.
bool OverrideEqual(const OverrideValue& a, const OverrideValue& b) {
  if (a.IsNumber() || b.IsNumber()) {
    if (!a.IsNumber() || !b.IsNumber() || a.IsInt() != b.IsInt()) return false;
    return OverrideNumber(a).real == OverrideNumber(b).real;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case OverrideValue::Kind::kNull:
      return true;
    case OverrideValue::Kind::kBool:
      return a.AsBool() == b.AsBool();
    case OverrideValue::Kind::kStr:
      return a.AsStr() == b.AsStr();
    case OverrideValue::Kind::kSeq: {
      const auto& x = a.AsSeq();
      const auto& y = b.AsSeq();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!OverrideEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case OverrideValue::Kind::kMap: {
      const auto& x = a.AsMap();
      const auto& y = b.AsMap();
      if (x.size() != y.size()) return false;
      // Entries are matched by position, so equal maps must iterate their keys in the same order.
      // The size check above keeps j from running past the end of y.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !OverrideEqual(i->second, j->second)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

// Orders two numbers or two strings and fails for any other pair. Integers and reals mix here, so
// 1 against 1.5 gives -1. Strings go character by character, which puts "10" before "9". With a
// number on the left the error says "number"; otherwise it names both type tags.
Result<int> CompareOverrideValues(const OverrideValue& a, const OverrideValue& b) {
  if (a.IsNumber()) {
    if (!b.IsNumber()) return Fail(Errorf("cannot compare number and %s", OverrideType(b)));
    double x = OverrideNumber(a).real;
    double y = OverrideNumber(b).real;
    if (x < y) return -1;
    if (x > y) return 1;
    return 0;
  }
  if (a.IsStr() && b.IsStr()) {
    int c = a.AsStr().compare(b.AsStr());
    // compare() may return any negative or positive number, so it is reduced to -1, 0 or 1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return Fail(Errorf("cannot compare %s and %s", OverrideType(a), OverrideType(b)));
}

OverrideValue OverrideFromJson(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::bool_:
      return OverrideValue::Bool(v.get_bool());
    case boost::json::kind::int64:
      return OverrideValue::Int(v.get_int64());
    case boost::json::kind::uint64:
      // Boost.JSON's parser uses this kind for integers too large for int64; Uint keeps them
      // exact.
      return OverrideValue::Uint(v.get_uint64());
    case boost::json::kind::double_:
      return OverrideValue::Float(v.get_double());
    case boost::json::kind::string:
      return OverrideValue::Str(std::string(v.get_string()));
    case boost::json::kind::array: {
      OverrideSeq s;
      s.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) s.push_back(OverrideFromJson(e));
      return OverrideValue::Seq(std::move(s));
    }
    case boost::json::kind::object:
      return OverrideFromJson(v.get_object());
  }
  return {};
}

OverrideValue OverrideFromJson(const boost::json::object& o) {
  OverrideMap m;
  // A duplicate key keeps its last value, as a mapping reader would.
  for (const auto& kv : o) m.insert_or_assign(std::string(kv.key()), OverrideFromJson(kv.value()));
  return OverrideValue::Map(std::move(m));
}

boost::json::value OverrideToJson(const OverrideValue& v) {
  switch (v.kind()) {
    case OverrideValue::Kind::kNull:
      return nullptr;
    case OverrideValue::Kind::kBool:
      return v.AsBool();
    case OverrideValue::Kind::kInt:
      // Undoes the storage trick of Uint, so that large integers survive a round trip through JSON
      // rather than turning negative.
      if (v.IsBigUnsigned()) return static_cast<uint64_t>(v.AsInt());
      return v.AsInt();
    case OverrideValue::Kind::kFloat:
      return v.AsFloat();
    case OverrideValue::Kind::kStr:
      return boost::json::string(v.AsStr());
    case OverrideValue::Kind::kSeq: {
      boost::json::array a;
      a.reserve(v.AsSeq().size());
      for (const auto& e : v.AsSeq()) a.push_back(OverrideToJson(e));
      return a;
    }
    case OverrideValue::Kind::kMap: {
      boost::json::object o;
      o.reserve(v.AsMap().size());
      for (const auto& [k, e] : v.AsMap()) o.emplace(k, OverrideToJson(e));
      return o;
    }
  }
  return nullptr;
}

}  // namespace orvane::adapter::provider
