#include "common/jsonw/jsonw.h"

#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/bytes/hex.h"
#include "common/gofmt/gofmt.h"

namespace orvane::jsonw {
namespace {

// Which bytes can be written as they are: printable ASCII except the quote, the backslash and the
// three HTML characters. Bytes from 0x80 up need a UTF-8 check.
struct SafeTable {
  bool safe[256] = {};
  constexpr SafeTable() {
    for (int c = 0x20; c < 0x80; ++c) safe[c] = true;
    for (char c : {'"', '\\', '<', '>', '&'}) safe[static_cast<uint8_t>(c)] = false;
  }
};
constexpr SafeTable kSafe;

constexpr bool Safe(uint8_t c) { return kSafe.safe[c]; }

// Go's float64 form: the shortest text that reads back, in exponent form outside [1e-6, 1e21).
void AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";  // JSON has no such numbers
    return;
  }
  char buf[64];
  const double a = std::fabs(v);
  std::to_chars_result r;
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string e(buf, r.ptr);
  // 1e-07 becomes 1e-7, as Go writes it.
  const size_t n = e.size();
  if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
  out += e;
}

}  // namespace

namespace {

// Writes the escaped form of s at p (room for 6 bytes per input byte); returns the end.
char* WriteEscaped(char* p, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of safe bytes at once.
    size_t run = i;
    while (run < s.size() && Safe(static_cast<uint8_t>(s[run]))) ++run;
    if (run > i) {
      std::memcpy(p, s.data() + i, run - i);
      p += run - i;
      i = run;
      if (i == s.size()) break;
    }
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      *p++ = '\\';
      switch (c) {
        case '"':
          *p++ = '"';
          break;
        case '\\':
          *p++ = '\\';
          break;
        case '\b':
          *p++ = 'b';
          break;
        case '\f':
          *p++ = 'f';
          break;
        case '\n':
          *p++ = 'n';
          break;
        case '\r':
          *p++ = 'r';
          break;
        case '\t':
          *p++ = 't';
          break;
        default:
          *p++ = 'u';
          *p++ = '0';
          *p++ = '0';
          *p++ = bytes::HexDigit(c >> 4);
          *p++ = bytes::HexDigit(c);
      }
      ++i;
      continue;
    }
    auto [rune, n] = gofmt::DecodeRune(s, i);
    if (rune < 0 || rune == 0x2028 || rune == 0x2029) {
      const char* esc = rune < 0 ? "\\ufffd" : (rune == 0x2028 ? "\\u2028" : "\\u2029");
      std::memcpy(p, esc, 6);
      p += 6;
      i += n;
      continue;
    }
    std::memcpy(p, s.data() + i, n);
    p += n;
    i += n;
  }
  return p;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  size_t old = out.size();
  out.resize_and_overwrite(old + s.size() * 6 + 2, [&](char* buf, size_t) {
    char* p = buf + old;
    *p++ = '"';
    p = WriteEscaped(p, s);
    *p++ = '"';
    return static_cast<size_t>(p - buf);
  });
}

void AppendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendFloat(out, v.get_double());
      break;
    case boost::json::kind::string:
      jsonw::AppendString(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.get_object()) {
        if (!first) out += ',';
        first = false;
        jsonw::AppendString(out, k);
        out += ':';
        AppendValue(out, e);
      }
      out += '}';
      break;
    }
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendString(out, s);
  return out;
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_value_.empty()) {
    if (has_value_.back()) out_.push_back(',');
    has_value_.back() = true;
  }
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_value_.push_back(false);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  has_value_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_value_.push_back(false);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  has_value_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  bool comma = !has_value_.empty() && has_value_.back();
  if (!has_value_.empty()) has_value_.back() = true;
  size_t old = out_.size();
  out_.resize_and_overwrite(old + key.size() * 6 + 4, [&](char* buf, size_t) {
    char* p = buf + old;
    if (comma) *p++ = ',';
    *p++ = '"';
    p = WriteEscaped(p, key);
    *p++ = '"';
    *p++ = ':';
    return static_cast<size_t>(p - buf);
  });
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Value(const boost::json::value& v) {
  BeforeValue();
  AppendValue(out_, v);
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

Writer& Writer::Strings(const std::optional<std::vector<std::string>>& list) {
  if (!list) return Null();
  BeginArray();
  for (const auto& s : *list) String(s);
  return EndArray();
}

}  // namespace orvane::jsonw
