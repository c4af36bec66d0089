/*
 * Builds JSON text by appending to one string, with no tree in between. Each value or key first
 * calls separate(), which decides whether a comma is due from a stack holding one flag per open
 * container. A key raises a further flag so that its value follows the colon directly. Nesting is
 * not checked, so callers must pair each begin with its end and write a key before each value in
 * an object.
 */
#include "app/models/json_writer.h"

#include <cmath>

#include <fmt/format.h>

namespace velora::models {

void JsonWriter::separate() {
  // The value after a key takes no comma, and the container's flag was already cleared by the key.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  // At the top level the stack is empty and nothing is written. In [1,2] the 1 clears the flag, so
  // the 2 gets the comma.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::beginObject() {
  // Must run before the push, because the comma belongs to the enclosing container and not to the
  // new one.
  separate();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::endObject() {
  out_ += '}';
  // Needs a matching begin, since popping an empty vector is undefined.
  first_.pop_back();
}

void JsonWriter::key(std::string_view k) {
  separate();
  quote(out_, k);
  out_ += ':';
  afterKey_ = true;
}

void JsonWriter::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::endArray() {
  out_ += ']';
  first_.pop_back();
}

void JsonWriter::string(std::string_view s) {
  separate();
  quote(out_, s);
}

void JsonWriter::integer(int64_t v) {
  separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JsonWriter::number(double v) {
  separate();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  std::string s = fmt::format("{}", v);
  // 3.0 is formatted as "3" and becomes "3.0", while "0.5" and "1e+20" already read as real
  // numbers and stay unchanged.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  out_ += s;
}

void JsonWriter::boolean(bool v) {
  separate();
  out_ += v ? "true" : "false";
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

void JsonWriter::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      null();
      break;
    case boost::json::kind::bool_:
      boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      integer(v.get_int64());
      break;
    case boost::json::kind::uint64:
      // Written here and not through integer(), whose int64_t cannot hold values above
      // 9223372036854775807.
      separate();
      fmt::format_to(std::back_inserter(out_), "{}", v.get_uint64());
      break;
    case boost::json::kind::double_:
      number(v.get_double());
      break;
    case boost::json::kind::string:
      string(v.get_string());
      break;
    case boost::json::kind::array:
      beginArray();
      for (const auto& e : v.get_array()) value(e);
      endArray();
      break;
    case boost::json::kind::object:
      beginObject();
      for (const auto& kv : v.get_object()) {
        key(kv.key());
        value(kv.value());
      }
      endObject();
      break;
  }
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) {
    // The bounds test comes first, so a sequence cut off at the end of the text counts as invalid
    // and is not read past.
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    // A smaller second byte would be an overlong form of a character below U+10000.
    if (c == 0xF0 && c1 < 0x90) return 0;
    // A larger second byte would go beyond U+10FFFF, the last code point.
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool JsonWriter::isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void JsonWriter::quote(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so valid text right after a bad byte survives: 0xE2 followed by
      // "A" gives U+FFFD and then "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

}  // namespace velora::models
