#include "common/orderedmap/orderedmap.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "common/jsonw/jsonw.h"

namespace orvane::orderedmap {
namespace json = boost::json;

namespace {

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Reads one JSON value at s[i]; *consumed is the number of bytes it took.
Result<json::value> ReadValue(std::string_view s, size_t i, size_t* consumed) {
  json::parser p;
  boost::system::error_code ec;
  const size_t n = p.write_some(s.data() + i, s.size() - i, ec);
  if (ec) return Fail(Errorf("%s", ec.message()));
  *consumed = n;
  return p.release();
}

// The type a Go token stream reports for a token that is not a text.
std::string_view TokenTypeName(char c) {
  if (c == '{' || c == '[' || c == '}' || c == ']') return "json.Delim";
  if (c == 't' || c == 'f') return "bool";
  if (c == 'n') return "<nil>";
  return "float64";
}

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

void AppendValue(std::string& out, const json::value& v) {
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
      AppendFloat(out, v.get_double());
      break;
    case json::kind::string:
      jsonw::AppendString(out, v.get_string());
      break;
    case json::kind::array: {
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
    case json::kind::object: {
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

}  // namespace

Status UnmarshalJSON(Map& m, std::string_view s) {
  m.Initialize();
  size_t i = SkipSpace(s, 0);
  if (i >= s.size()) return Fail("unexpected end of JSON input");
  if (s[i] != '{') return Fail("expect JSON object open with '{'");
  i = SkipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return Ok();
  while (true) {
    if (i >= s.size()) return Fail("unexpected end of JSON input");
    if (s[i] != '"') return Fail(Errorf("key must be a string, got %s\n", TokenTypeName(s[i])));
    size_t n = 0;
    auto key = ReadValue(s, i, &n);
    if (!key) return Fail(key.error());
    i = SkipSpace(s, i + n);
    if (i >= s.size() || s[i] != ':') return Fail("invalid character after object key");
    i = SkipSpace(s, i + 1);
    if (i >= s.size()) return Fail("unexpected end of JSON input");
    auto value = ReadValue(s, i, &n);
    if (!value) return Fail(value.error());
    m.Set(std::string(key->get_string()), std::move(*value));
    i = SkipSpace(s, i + n);
    if (i < s.size() && s[i] == ',') {
      i = SkipSpace(s, i + 1);
      continue;
    }
    if (i < s.size() && s[i] == '}') return Ok();
    return Fail("expect JSON object close with '}'");
  }
}

std::string MarshalJSON(const Map& m) {
  if (!m.Initialized()) return "null";
  std::string out = "{";
  for (auto* p = m.Oldest(); p; p = p->Next()) {
    if (p != m.Oldest()) out += ',';
    jsonw::AppendString(out, p->Key);
    out += "\n:";
    AppendValue(out, p->Value);
    out += '\n';
  }
  out += '}';
  return out;
}

Status UnmarshalYAML(Map& m, const json::value& node) {
  if (!node.is_object()) {
    const int kind = node.is_array() ? 2 : 8;  // sequence or scalar, as YAML numbers node kinds
    return Fail(Errorf("pipeline must contain YAML mapping, has %v", kind));
  }
  m.Initialize();
  for (const auto& [k, v] : node.get_object()) m.Set(std::string(k), v);
  return Ok();
}

json::value MarshalYAML(const Map& m) {
  json::object o;
  for (auto* p = m.Oldest(); p; p = p->Next()) o.insert_or_assign(p->Key, p->Value);
  return o;
}

}  // namespace orvane::orderedmap
