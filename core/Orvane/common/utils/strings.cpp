/*
 * Turns loosely written configuration text and JSON values into plain numbers and strings.
 * Bandwidth texts go through one strict matcher; a bare integer is first rewritten with a megabit
 * unit so that it takes the same path. Bad bandwidth yields 0 instead of an error, so callers
 * cannot tell it from a real zero. Reversal decodes the whole text into code points before
 * encoding them again backwards.
 */
#include "common/utils/strings.h"

#include <fmt/format.h>

#include "common/gofmt/gofmt.h"

#include <boost/json.hpp>
#include <charconv>
#include <limits>

namespace orvane::utils {
namespace {

bool IsRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Reads the pattern ^(\d+)\s*([KMGT]?)([Bb])ps$; 0 when the text does not match or overflows.
uint64_t MatchBps(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0) return 0;
  std::string_view digits = s.substr(0, i);
  while (i < s.size() && IsRegexSpace(s[i])) ++i;
  uint64_t factor = 1;
  if (i < s.size()) {
    switch (s[i]) {
      case 'K':
        factor = 1'000ULL, ++i;
        break;
      case 'M':
        factor = 1'000'000ULL, ++i;
        break;
      case 'G':
        factor = 1'000'000'000ULL, ++i;
        break;
      case 'T':
        factor = 1'000'000'000'000ULL, ++i;
        break;
      default:
        break;
    }
  }
  if (i >= s.size() || (s[i] != 'b' && s[i] != 'B')) return 0;
  bool bits = s[i] == 'b';
  // i is still inside the text here, so i + 1 is at most its size and substr cannot throw. The
  // exact comparison also refuses trailing spaces.
  if (s.substr(i + 1) != "ps") return 0;
  uint64_t n = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (r.ec != std::errc()) return 0;
  // Dividing the limit avoids an overflow in the test itself. 20000000 with T would be 2e19, above
  // the 64-bit limit of about 1.84e19, so it gives 0. The test comes before the division by 8, so
  // a bit rate must fit as bits too.
  if (n > std::numeric_limits<uint64_t>::max() / factor) return 0;
  uint64_t value = n * factor;
  // Integer division drops the remainder: 12 bits give 1 byte.
  return bits ? value / 8 : value;
}

// A whole decimal integer with an optional sign, as strconv.Atoi reads it.
bool ParseInt(std::string_view s, int64_t& out) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return false;
  for (char c : d) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t mag = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), mag);
  if (r.ec != std::errc()) return false;
  if (!neg && mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  // The negative side reaches one further, to a magnitude of 2^63.
  if (neg && mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
  // Negating while still unsigned keeps 2^63 from overflowing a signed value.
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

// Appends r as one to four UTF-8 bytes. For U+00E9, r >> 6 is 3 and the low six bits are 0x29,
// giving C3 A9. The value is not checked, so it must already be a valid code point.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string ElementText(const boost::json::value& e) {
  switch (e.kind()) {
    case boost::json::kind::string:
      return std::string(e.get_string());
    case boost::json::kind::int64:
      return std::to_string(e.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(e.get_uint64());
    case boost::json::kind::bool_:
      return e.get_bool() ? "true" : "false";
    case boost::json::kind::double_:
      return fmt::format("{}", e.get_double());
    case boost::json::kind::null:
      return "<nil>";
    default:
      return boost::json::serialize(e);
  }
}

}  // namespace

uint64_t StringToBps(std::string_view s) {
  if (s.empty()) return 0;
  int64_t n = 0;
  // Printing the parsed number drops a leading plus, so "+100" becomes "100 Mbps". An integer too
  // large for 64 signed bits falls through and, having no unit, gives 0.
  if (ParseInt(s, n)) {
    // A bare number counts megabits; a negative one reads as "-5 Mbps", which matches nothing.
    return MatchBps(fmt::format("{} Mbps", n));
  }
  return MatchBps(s);
}

Result<std::vector<std::string>> ToStringSlice(const boost::json::value& v) {
  if (v.is_string()) return std::vector<std::string>{std::string(v.get_string())};
  if (v.is_array()) {
    std::vector<std::string> out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) out.push_back(ElementText(e));
    return out;
  }
  return Fail("value format error, must be string or array");
}

std::string Reverse(std::string_view s) {
  std::vector<uint32_t> runes;
  runes.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = gofmt::DecodeRune(s, i);
    runes.push_back(r < 0 ? 0xFFFD : static_cast<uint32_t>(r));
    i += n;
  }
  std::string out;
  // Just a starting size: an invalid byte grows to the three bytes of U+FFFD, so the result can be
  // longer than the input.
  out.reserve(s.size());
  for (auto it = runes.rbegin(); it != runes.rend(); ++it) AppendRune(out, *it);
  return out;
}

}  // namespace orvane::utils
