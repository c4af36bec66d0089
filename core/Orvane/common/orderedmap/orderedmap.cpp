#include "common/orderedmap/orderedmap.h"

#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "common/jsonw/jsonw.h"
#include "common/yamljson/yamljson.h"

namespace orvane::orderedmap {
namespace json = boost::json;

namespace {

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Reads one JSON value at s[i]; *consumed is the number of bytes it took. The map is the first
// level of the document, so its values may nest one level less than the engine's limit.
Result<json::value> ReadValue(std::string_view s, size_t i, size_t* consumed) {
  json::parse_options options;
  options.max_depth = yamljson::kMaxDepth - 1;
  json::parser p(json::storage_ptr(), options);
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
    jsonw::AppendValue(out, p->Value);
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
