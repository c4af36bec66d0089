#include "app/config/yaml.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "app/models/json_writer.h"

namespace velora::manager {

namespace json = boost::json;

namespace {

// Decodes one UTF-8 sequence at s[i]; answers the code point and its length (0 when invalid).
std::pair<uint32_t, size_t> decodeUtf8(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (i + len > s.size()) return {0, 0};
  uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// Characters the YAML stream may not hold as they are.
bool printable(uint32_t cp) {
  if (cp == '\t' || cp == '\n') return true;
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  if (cp == 0xFEFF || cp == 0x2028 || cp == 0x2029 || cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

std::string validText(std::string_view s) {
  if (models::JsonWriter::isValidUtf8(s)) return std::string(s);
  // The JSON writer's quoting replaces broken sequences by U+FFFD; unquote its result.
  std::string quoted;
  models::JsonWriter::quote(quoted, s);
  auto v = json::parse(quoted);
  return std::string(v.as_string());
}

void appendHex(std::string& out, char kind, uint32_t cp, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '\\';
  out += kind;
  for (int d = digits - 1; d >= 0; --d) out += kHex[(cp >> (4 * d)) & 0xF];
}

void appendDoubleQuoted(std::string& out, std::string_view raw) {
  const std::string s = validText(raw);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeUtf8(s, i);
    if (cp == '"') {
      out += "\\\"";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (!printable(cp)) {
      if (cp <= 0xFF) {
        appendHex(out, 'x', cp, 2);
      } else {
        appendHex(out, 'u', cp, 4);
      }
    } else {
      out.append(s, i, len);
    }
    i += len;
  }
  out += '"';
}

bool allPrintable(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeUtf8(s, i);
    if (!printable(cp)) return false;
    i += len;
  }
  return true;
}

// A key stays plain when it cannot read as anything but this text.
bool plainKey(std::string_view k) {
  if (k.empty()) return false;
  auto first = static_cast<unsigned char>(k[0]);
  if (!(std::isalpha(first) || first == '_')) return false;
  for (char c : k) {
    auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || c == '-' || c == '.' || c == '/')) return false;
  }
  static constexpr std::string_view kReserved[] = {
      "true", "True", "TRUE", "false", "False", "FALSE", "null", "Null", "NULL",
      "y",    "Y",    "yes",  "Yes",   "YES",   "n",     "N",    "no",   "No",
      "NO",   "on",   "On",   "ON",    "off",   "Off",   "OFF"};
  for (auto r : kReserved) {
    if (k == r) return false;
  }
  return true;
}

void appendKey(std::string& out, std::string_view k) {
  if (plainKey(k)) {
    out += k;
  } else {
    appendDoubleQuoted(out, k);
  }
}

void appendNumber(std::string& out, double d) {
  if (std::isnan(d)) {
    out += ".nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-.inf" : ".inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  out += text;
  // An integral real keeps a fraction so that it reads back as a real.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void pad(std::string& out, int indent) { out.append(static_cast<size_t>(indent), ' '); }

bool isBlock(const json::value& v) {
  if (v.is_object()) return !v.get_object().empty();
  if (v.is_array()) return !v.get_array().empty();
  return false;
}

bool literalCandidate(const json::value& v) {
  if (!v.is_string()) return false;
  std::string_view s = v.get_string();
  if (s.find('\n') == std::string_view::npos) return false;
  if (!models::JsonWriter::isValidUtf8(s) || !allPrintable(s)) return false;
  // Only line feeds: nothing for a block to hold.
  return s.find_first_not_of('\n') != std::string_view::npos;
}

// Writes a literal block header and body; the body lines sit at indent.
void appendLiteral(std::string& out, std::string_view s, int indent) {
  size_t end = s.size();
  while (end > 0 && s[end - 1] == '\n') --end;
  const size_t trailing = s.size() - end;
  std::string_view body = s.substr(0, end);
  out += '|';
  // The first line with content fixes the indentation unless it starts with a blank.
  size_t firstContent = body.find_first_not_of('\n');
  if (firstContent != std::string_view::npos && body[firstContent] == ' ') out += '2';
  if (trailing == 0) out += '-';
  if (trailing > 1) out += '+';
  out += '\n';
  size_t start = 0;
  while (true) {
    size_t nl = body.find('\n', start);
    std::string_view line =
        body.substr(start, nl == std::string_view::npos ? body.npos : nl - start);
    if (!line.empty()) {
      pad(out, indent);
      out += line;
    }
    out += '\n';
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  for (size_t k = 1; k < trailing; ++k) out += '\n';
}

void appendScalar(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case json::kind::double_:
      appendNumber(out, v.get_double());
      break;
    case json::kind::string:
      appendDoubleQuoted(out, v.get_string());
      break;
    case json::kind::array:
      out += "[]";
      break;
    case json::kind::object:
      out += "{}";
      break;
  }
}

void appendNode(std::string& out, const json::value& v, int indent, bool inlineFirst);

// The value after "key:" or "-": a scalar on the same line, a block on the next lines.
void appendAfterIndicator(std::string& out, const json::value& v, int indent, bool listItem) {
  if (literalCandidate(v)) {
    out += ' ';
    appendLiteral(out, v.get_string(), indent);
    return;
  }
  if (!isBlock(v)) {
    out += ' ';
    appendScalar(out, v);
    out += '\n';
    return;
  }
  if (listItem) {
    // "- key: value" and "- - item": the block starts on the dash's line.
    out += ' ';
    appendNode(out, v, indent, true);
    return;
  }
  out += '\n';
  appendNode(out, v, indent, false);
}

void appendNode(std::string& out, const json::value& v, int indent, bool inlineFirst) {
  bool first = true;
  if (v.is_object()) {
    for (const auto& e : v.get_object()) {
      if (!(first && inlineFirst)) pad(out, indent);
      first = false;
      appendKey(out, e.key());
      out += ':';
      appendAfterIndicator(out, e.value(), indent + 2, false);
    }
    return;
  }
  for (const auto& item : v.get_array()) {
    if (!(first && inlineFirst)) pad(out, indent);
    first = false;
    out += '-';
    appendAfterIndicator(out, item, indent + 2, true);
  }
}

}  // namespace

std::string Yaml::encode(const json::value& value) {
  std::string out;
  if (isBlock(value)) {
    appendNode(out, value, 0, false);
  } else if (literalCandidate(value)) {
    appendLiteral(out, value.get_string(), 0);
  } else {
    appendScalar(out, value);
    out += '\n';
  }
  return out;
}

}  // namespace velora::manager
