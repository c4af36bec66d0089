/*
 * Supplies the parts of the codecs that need no template: error texts, number and date-time
 * conversion, and the JSON parser. parseJson runs the text through a handler that stacks up values
 * and hands out the finished tree, which the codecs then read node by node. Wrong types, numbers
 * out of range and malformed text come back as failed results. The text forms made here follow
 * what the readers accept, so a written date-time can be read again.
 */
#include "app/models/codec.h"

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace velora::models {

// The separator goes before each name but the first, so one name stands alone and n = 0 gives an
// empty text.
std::string joinNames(const std::string_view* names, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

Error unsupportedValue(std::string_view value, const std::string_view* supported, size_t n) {
  return Error::New(fmt::format("`{}` is not one of the supported values: {}", value,
                                joinNames(supported, n)));
}

Error missingValue(const std::string_view* supported, size_t n) {
  return Error::New("A value must be provided. Supported values: " + joinNames(supported, n));
}

namespace {
// Names a JSON value's kind for error messages. Both integer kinds share one name, since which of
// them the parser chose depends only on the number's size.
const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "Null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
      return "int";
    case json::kind::double_:
      return "double";
    case json::kind::string:
      return "String";
    case json::kind::array:
      return "List";
    case json::kind::object:
      return "Map";
  }
  return "?";
}
}  // namespace

// Reading an array as a boolean gives "type 'List' is not a subtype of type 'bool'".
Error typeError(std::string_view expected, const json::value& got) {
  return Error::New(
      fmt::format("type '{}' is not a subtype of type '{}'", kindName(got), expected));
}

Error requiredKey(std::string_view key) {
  return Error::New(fmt::format("Required key \"{}\" is missing", key));
}

// The parser delivers numbers in three kinds, and each needs its own range check before it becomes
// a signed 64-bit integer.
Result<int64_t> Codec<int64_t>::read(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      return v.get_int64();
    case json::kind::uint64:
      // Compared as unsigned, before the cast: afterwards a value above the limit would already
      // have turned negative.
      if (v.get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Fail("number out of the 64-bit integer range");
      }
      return static_cast<int64_t>(v.get_uint64());
    case json::kind::double_: {
      // Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. The range test is written as a
      // negation so that NaN, for which both comparisons are false, is refused too. It must
      // precede the cast, which is undefined for values that do not fit.
      double d = std::trunc(v.get_double());
      // 2^63 itself is out of range; everything strictly inside converts exactly.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        return Fail("number out of the 64-bit integer range");
      }
      return static_cast<int64_t>(d);
    }
    default:
      return Fail(typeError("num", v));
  }
}

// Accepts integers as well. Beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
Result<double> Codec<double>::read(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      return static_cast<double>(v.get_int64());
    case json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case json::kind::double_:
      return v.get_double();
    default:
      return Fail(typeError("num", v));
  }
}

void Codec<double>::text(std::string& out, double v) {
  std::string s = fmt::format("{}", v);
  // A whole number written without a point gets one, so "3" becomes "3.0" and differs from an
  // integer's text. Exponents such as "1e+20" stay as they are, and the "n" in the list covers
  // both "nan" and "inf".
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  out += s;
}

void appendQuoted(std::string& out, std::string_view s) { JsonWriter::quote(out, s); }

namespace {

// Reads exactly n decimal digits at pos. The length is checked first, so callers may pass a
// position past the end. Use out only after true, as a failure can leave part of a number in it.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Days since 1970-01-01, negative before it: 1970-01-02 gives 1 and 1969-12-31 gives -1. The date
// has to be valid already.
int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)).time_since_epoch().count();
}

}  // namespace

Result<DateTime> parseIso8601(std::string_view s) {
  auto bad = [&] { return Fail(Error::New("Invalid date format " + std::string(s))); };
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // The order matters: the length test comes before s[4] and s[7] are looked at.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d)) {
    return bad();
  }
  if (mo < 1 || mo > 12) return bad();
  {
    using namespace std::chrono;
    // Refuses days the month does not have, such as 2023-02-29.
    if (!(year(y) / month(mo) / day(d)).ok()) return bad();
  }
  size_t p = 10;
  int64_t micros = 0;
  bool hasZone = false;
  int64_t offsetSeconds = 0;
  // A date alone is complete; it means midnight local time, as no zone was given.
  if (p < s.size()) {
    if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return bad();
    ++p;
    // Hours and minutes are both needed, with a colon between them; seconds may be left out.
    if (!digits(s, p, 2, h) || p + 2 >= s.size() || s[p + 2] != ':' || !digits(s, p + 3, 2, mi)) {
      return bad();
    }
    p += 5;
    if (p < s.size() && s[p] == ':') {
      if (!digits(s, p + 1, 2, sec)) return bad();
      p += 3;
      if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
        ++p;
        size_t start = p;
        // The first digit is worth 100000 microseconds, so ".25" gives 200000 + 50000. After six
        // digits the scale is 0, and further digits are passed over without rounding.
        int64_t scale = 100000;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
          if (scale > 0) micros += (s[p] - '0') * scale;
          scale /= 10;
          ++p;
        }
        if (p == start) return bad();
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return bad();
    if (p < s.size()) {
      if (s[p] == 'Z' || s[p] == 'z') {
        hasZone = true;
        ++p;
      } else if (s[p] == '+' || s[p] == '-') {
        int sign = s[p] == '-' ? -1 : 1;
        int oh, om = 0;
        if (!digits(s, p + 1, 2, oh)) return bad();
        p += 3;
        // The colon is optional and so are the minutes: "+02:00", "+0200" and "+02" all mean 7200
        // seconds.
        if (p < s.size() && s[p] == ':') ++p;
        if (p < s.size()) {
          if (!digits(s, p, 2, om)) return bad();
          p += 2;
        }
        if (oh > 23 || om > 59) return bad();
        hasZone = true;
        offsetSeconds = sign * (oh * 3600 + om * 60);
      }
    }
    // Also catches an unknown zone letter, since neither branch above moved past it.
    if (p != s.size()) return bad();
  }
  int64_t seconds;
  if (hasZone) {
    // The offset is subtracted to reach UTC: 1970-01-01T02:00:00+02:00 gives 7200 - 7200 = 0.
    seconds = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offsetSeconds;
  } else {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    // A negative value lets mktime work out whether daylight saving applies on that local date.
    tm.tm_isdst = -1;
    seconds = static_cast<int64_t>(std::mktime(&tm));
  }
  return DateTime(std::chrono::microseconds(seconds * 1000000 + micros));
}

std::string formatIso8601(DateTime t) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so the fraction stays positive before 1970: one microsecond
  // before the epoch gives second -1 and 999999 microseconds, written as
  // 1969-12-31T23:59:59.999999Z.
  auto secs = floor<seconds>(t);
  int64_t micros = (t - secs).count();
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd(days);
  hh_mm_ss<seconds> hms(secs - days);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  // 250000 microseconds are written ".250Z", 250001 as ".250001Z".
  if (micros % 1000 == 0) {
    out += fmt::format(".{:03}Z", micros / 1000);
  } else {
    out += fmt::format(".{:06}Z", micros);
  }
  return out;
}

// Joins 0 to 11 pieces. They include quotes, a backslash, control characters and multi-byte
// characters, to exercise the escaping; drawing whole pieces keeps each multi-byte character
// intact.
std::string arbitraryText(std::mt19937_64& g) {
  static const char* kPieces[] = {"a", "Z", "0", " ", "\"", "\\", "\n", "\t", "\x01", "é",
                                  "中", "😀", ",", ":", "{", "/", "\x7f", "-", "_", "."};
  std::string s;
  for (size_t n = g() % 12; n > 0; --n) s += kPieces[g() % std::size(kPieces)];
  return s;
}

}  // namespace velora::models

namespace velora::models {

namespace {

// A parser handler that builds a json::value like json::parse, but converts real numbers from
// their text with std::from_chars (correctly rounded).
class PreciseHandler {
 public:
  // basic_parser demands these limits from its handler; the largest size_t in effect turns them
  // off.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Scalars are pushed as they are met, and the end of an array or object replaces its parts on
  // top of the stack with one value.
  json::value_stack st;
  // The text of the number being read, which may arrive in several pieces. It has to be empty
  // again when the number ends, or its digits would lead the next one.
  std::string number;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  // n counts the members: for {"a":1,"b":2} two keys with their values are taken off and one
  // object is put back.
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    st.push_array(n);
    return true;
  }
  // Pieces are gathered on the stack until on_key, or on_string for a text, adds the last one and
  // completes it.
  bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, boost::system::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, boost::system::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  // The parser's integer is exact already, so only the gathered text has to go.
  bool on_int64(std::int64_t v, json::string_view, boost::system::error_code&) {
    number.clear();
    st.push_int64(v);
    return true;
  }
  bool on_uint64(std::uint64_t v, json::string_view, boost::system::error_code&) {
    number.clear();
    st.push_uint64(v);
    return true;
  }
  bool on_double(double d, json::string_view s, boost::system::error_code&) {
    number.append(s.data(), s.size());
    double precise = 0;
    // The result counts only when the whole text was used without an error.
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), precise);
    // Out of range texts keep the parser's own value (an infinity or zero).
    st.push_double(ec == std::errc() && ptr == number.data() + number.size() ? precise : d);
    number.clear();
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    st.push_null();
    return true;
  }
  // The default parse options do not allow comments; the parser still requires both functions to
  // exist.
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

Result<json::value> parseJson(std::string_view text) {
  json::basic_parser<PreciseHandler> p(json::parse_options{});
  p.handler().st.reset();
  boost::system::error_code ec;
  // The false says that no more input follows, so a text cut short, such as "[1", is an error
  // rather than a pause.
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  // The parser stops without an error after one complete value, so text left over, as in "{} 1",
  // has to be detected here.
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) return Fail(Error::FromCode(ec, "invalid JSON: " + ec.message()));
  return p.handler().st.release();
}

}  // namespace velora::models
