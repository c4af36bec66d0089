// Number, base64 and case-folding readers for the option decoder. Their error texts follow the
// configuration format's established wording: strconv.ParseInt: parsing "44x": invalid syntax.
#include <utf8proc.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/bytes/hex.h"
#include "common/structure/structure.h"

namespace orvane::structure {
namespace {

Error NumError(std::string_view fn, std::string_view s, bool range) {
  return Errorf("strconv.%s: parsing %s: %s", fn, gofmt::Quote(s),
                range ? "value out of range" : "invalid syntax");
}

char Lower(char c) { return static_cast<char>(c | 0x20); }

struct UintResult {
  uint64_t value = 0;
  enum { kOk, kSyntax, kRange } err = kOk;
};

// Base-prefixed literal: 0x, 0o, 0b, a bare leading 0 for octal, else decimal.
UintResult ParseUintRaw(std::string_view s, unsigned bits) {
  UintResult r;
  if (s.empty()) return {0, UintResult::kSyntax};
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  const uint64_t max = bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  const uint64_t cutoff = ~uint64_t{0} / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return {0, UintResult::kSyntax};
    }
    if (d >= base) return {0, UintResult::kSyntax};
    if (n >= cutoff) return {max, UintResult::kRange};
    n *= base;
    const uint64_t n1 = n + d;
    if (n1 < n || n1 > max) return {max, UintResult::kRange};
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return {0, UintResult::kSyntax};
  r.value = n;
  return r;
}

}  // namespace

bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && bytes::IsHexDigit(c))) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Result<uint64_t> ParseUint(std::string_view s, unsigned bits) {
  auto r = ParseUintRaw(s, bits);
  if (r.err != UintResult::kOk) return Fail(NumError("ParseUint", s, r.err == UintResult::kRange));
  return r.value;
}

Result<int64_t> ParseInt(std::string_view s, unsigned bits) {
  if (s.empty()) return Fail(NumError("ParseInt", s, false));
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  auto r = ParseUintRaw(digits, bits);
  if (r.err == UintResult::kSyntax) return Fail(NumError("ParseInt", s, false));
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (r.err == UintResult::kRange || (!neg && r.value >= cutoff) || (neg && r.value > cutoff))
    return Fail(NumError("ParseInt", s, true));
  return neg ? static_cast<int64_t>(0 - r.value) : static_cast<int64_t>(r.value);
}

Result<double> ParseFloat(std::string_view s, unsigned bits) {
  auto syntax = [&] { return Fail(NumError("ParseFloat", s, false)); };
  if (s.empty()) return syntax();
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower;
  for (char c : body) lower += Lower(c);
  const double inf = std::numeric_limits<double>::infinity();
  if (lower == "inf" || lower == "infinity") return neg ? -inf : inf;
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  // Validate the literal: [digits][.digits][e[+-]digits], or 0x hexdigits[.hexdigits]p[+-]digits.
  const bool hex = body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x';
  size_t i = hex ? 2 : 0;
  size_t mantissa_digits = 0;
  bool underscores = false, dot = false;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else if ((c >= '0' && c <= '9') || (hex && bytes::IsHexDigit(c))) {
      ++mantissa_digits;
    } else {
      break;
    }
  }
  if (mantissa_digits == 0) return syntax();
  if (i < body.size() && Lower(body[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    for (; i < body.size(); ++i) {
      if (body[i] == '_') {
        underscores = true;
      } else if (body[i] >= '0' && body[i] <= '9') {
        ++exp_digits;
      } else {
        break;
      }
    }
    if (exp_digits == 0) return syntax();
  } else if (hex) {
    return syntax();  // a hexadecimal float needs its binary exponent
  }
  if (i != body.size()) return syntax();
  if (underscores && !UnderscoreOK(s)) return syntax();

  std::string clean;
  for (char c : body)
    if (c != '_') clean += c;
  if (hex) clean = "0x" + clean.substr(2);
  // strtod reads both forms; the literal was checked above, so locale plays no part in practice.
  errno = 0;
  double v;
  if (bits == 32) {
    v = std::strtof(clean.c_str(), nullptr);
  } else {
    v = std::strtod(clean.c_str(), nullptr);
  }
  if (errno == ERANGE && std::isinf(v)) return Fail(NumError("ParseFloat", s, true));
  return neg ? -v : v;
}

std::string FormatFloat(double v, unsigned bits) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  char buf[64];
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out(buf, r.ptr);
  for (auto& c : out)
    if (c == 'e') c = 'E';
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    utf8proc_int32_t ra, rb;
    auto na = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(a.data() + i),
                               static_cast<utf8proc_ssize_t>(a.size() - i), &ra);
    auto nb = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(b.data() + j),
                               static_cast<utf8proc_ssize_t>(b.size() - j), &rb);
    if (na <= 0 || nb <= 0) {  // invalid UTF-8: compare the byte as is
      if (a[i] != b[j]) return false;
      ++i, ++j;
      continue;
    }
    i += static_cast<size_t>(na);
    j += static_cast<size_t>(nb);
    if (ra == rb) continue;
    if (utf8proc_tolower(ra) == utf8proc_tolower(rb) ||
        utf8proc_toupper(ra) == utf8proc_toupper(rb))
      continue;
    return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace orvane::structure
