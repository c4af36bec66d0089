#include "common/yamljson/yamljson.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace orvane::yamljson {
namespace json = boost::json;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

template <class Pred>
bool AllOf(std::string_view s, Pred p) {
  if (s.empty()) return false;
  for (char c : s)
    if (!p(c)) return false;
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  } else if (int_digits == 0) {
    return false;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Unsigned magnitude in a base; nullopt on overflow.
std::optional<uint64_t> ParseMagnitude(std::string_view digits, int base) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

json::value IntFromMagnitude(uint64_t mag, bool negative) {
  if (!negative) {
    if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return static_cast<int64_t>(mag);
    return mag;
  }
  if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1)
    return static_cast<int64_t>(0 - mag);
  return nullptr;  // caller falls back
}

}  // namespace

json::value ResolvePlain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;

  const bool negative = !s.empty() && s[0] == '-';
  std::string_view unsigned_part = (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  if (AllOf(unsigned_part, IsDigit)) {
    if (auto mag = ParseMagnitude(unsigned_part, 10)) {
      json::value v = IntFromMagnitude(*mag, negative);
      if (!v.is_null()) return v;
    }
    // Too large for 64 bits: a float, as the core schema's float pattern also matches it.
  }
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    std::string_view digits = s.substr(2);
    const bool hex = s[1] == 'x';
    if (hex ? AllOf(digits, IsHex) : AllOf(digits, IsOctal)) {
      if (auto mag = ParseMagnitude(digits, hex ? 16 : 8)) return IntFromMagnitude(*mag, false);
      return json::string(s);  // no 64-bit value: keep the text
    }
  }
  if (IsCoreFloat(s)) {
    std::string text(unsigned_part);
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str() + text.size() && !(errno == ERANGE && std::isinf(d)))
      return negative ? -d : d;
    return json::string(s);  // beyond the float range: keep the text
  }
  std::string_view inf = unsigned_part;
  if (inf == ".inf" || inf == ".Inf" || inf == ".INF")
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return json::string(s);
}

namespace {

struct BridgeError {
  YAML::Mark mark;
  std::string message;
};

// A finished value with what the limits need to know about it.
struct Built {
  json::value value;
  size_t depth = 0;   // 0 for a scalar, 1 + deepest child for a container
  size_t values = 1;  // number of values in it, itself included
};

class Builder : public YAML::EventHandler {
 public:
  explicit Builder(const Limits& limits) : limits_(limits) {}

  json::value Take() { return std::move(root_); }
  const YAML::Mark& last_mark() const { return last_mark_; }

  void OnDocumentStart(const YAML::Mark& mark) override { last_mark_ = mark; }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    last_mark_ = mark;
    Finish(Built{nullptr}, mark, anchor, std::string());
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    last_mark_ = mark;
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw BridgeError{mark, "alias refers to a node that contains it"};
    const Built& b = it->second;
    alias_values_ += b.values;
    if (alias_values_ > limits_.max_alias_values)
      throw BridgeError{
          mark, fmt::format("aliases expand to more than {} values", limits_.max_alias_values)};
    if (stack_.size() + b.depth > limits_.max_depth) ThrowDepth(mark);
    std::string key_text;
    if (b.value.is_string())
      key_text = std::string(b.value.get_string());
    else if (b.value.is_number() || b.value.is_bool())
      key_text = json::serialize(b.value);
    Finish(Built{b.value, b.depth, b.values}, mark, YAML::NullAnchor, key_text,
           /*scalar_key=*/!b.value.is_structured());
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    last_mark_ = mark;
    Finish(Built{Resolve(mark, tag, value)}, mark, anchor, value, true,
           /*plain=*/tag == "?");
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, anchor, false);
  }
  void OnSequenceEnd() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    Finish(Built{std::move(f.array), f.child_depth + 1, f.values}, f.mark, f.anchor, {}, false);
  }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, anchor, true);
  }
  void OnMapEnd() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.have_key) f.entries.push_back({std::move(f.key), nullptr, f.key_mark, f.key_is_merge});
    json::object obj;
    obj.reserve(f.entries.size());
    for (auto& e : f.entries) {
      if (!e.merge) {
        obj.insert_or_assign(e.key, std::move(e.value));
        continue;
      }
      auto merge_from = [&](const json::object& src) {
        for (const auto& [k, v] : src) {
          if (f.seen.contains(std::string(k)) || obj.contains(k)) continue;
          obj.emplace(k, v);
        }
      };
      if (e.value.is_object()) {
        merge_from(e.value.get_object());
      } else if (e.value.is_array() &&
                 std::all_of(e.value.get_array().begin(), e.value.get_array().end(),
                             [](const json::value& v) { return v.is_object(); })) {
        for (const auto& m : e.value.get_array()) merge_from(m.get_object());
      } else {
        throw BridgeError{e.mark, "map merge requires a mapping or a sequence of mappings"};
      }
    }
    Finish(Built{std::move(obj), f.child_depth + 1, f.values}, f.mark, f.anchor, {}, false);
  }

 private:
  struct Entry {
    std::string key;
    json::value value;
    YAML::Mark mark;
    bool merge = false;
  };
  struct Frame {
    bool is_map = false;
    YAML::Mark mark;
    YAML::anchor_t anchor = YAML::NullAnchor;
    size_t child_depth = 0;
    size_t values = 1;
    json::array array;
    std::vector<Entry> entries;
    std::unordered_map<std::string, YAML::Mark> seen;
    bool have_key = false;
    std::string key;
    YAML::Mark key_mark;
    bool key_is_merge = false;
  };

  [[noreturn]] void ThrowDepth(const YAML::Mark& mark) {
    throw BridgeError{mark,
                      fmt::format("document nested deeper than {} levels", limits_.max_depth)};
  }

  void Open(const YAML::Mark& mark, YAML::anchor_t anchor, bool is_map) {
    last_mark_ = mark;
    if (!stack_.empty() && stack_.back().is_map && !stack_.back().have_key)
      throw BridgeError{mark, "mapping keys must be scalars"};
    if (stack_.size() + 1 > limits_.max_depth) ThrowDepth(mark);
    Frame f;
    f.is_map = is_map;
    f.mark = mark;
    f.anchor = anchor;
    stack_.push_back(std::move(f));
  }

  json::value Resolve(const YAML::Mark& mark, const std::string& tag, const std::string& text) {
    if (tag == "?") return ResolvePlain(text);
    static constexpr std::string_view kCore = "tag:yaml.org,2002:";
    if (tag.starts_with(kCore)) {
      std::string_view kind = std::string_view(tag).substr(kCore.size());
      json::value v = ResolvePlain(text);
      if (kind == "int" && v.is_int64()) return v;
      if (kind == "int" && v.is_uint64()) return v;
      if (kind == "float" && v.is_number()) return v.to_number<double>();
      if (kind == "bool" && v.is_bool()) return v;
      if (kind == "null" && v.is_null()) return v;
      if (kind == "int" || kind == "float" || kind == "bool" || kind == "null")
        throw BridgeError{mark, fmt::format("cannot read {} as !!{}", text, kind)};
    }
    return json::string(text);  // quoted, !!str and other tags
  }

  void Finish(Built b, const YAML::Mark& mark, YAML::anchor_t anchor, const std::string& key_text,
              bool scalar_key = true, bool plain = false) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = Built{b.value, b.depth, b.values};
    if (stack_.empty()) {
      root_ = std::move(b.value);
      return;
    }
    Frame& parent = stack_.back();
    parent.child_depth = std::max(parent.child_depth, b.depth);
    parent.values += b.values;
    if (!parent.is_map) {
      parent.array.push_back(std::move(b.value));
      return;
    }
    if (!parent.have_key) {
      if (!scalar_key) throw BridgeError{mark, "mapping keys must be scalars"};
      auto [it, fresh] = parent.seen.emplace(key_text, mark);
      if (!fresh)
        throw BridgeError{
            mark, fmt::format("mapping key {} already defined at line {}, column {}",
                              gofmt::Quote(key_text), it->second.line + 1, it->second.column + 1)};
      parent.have_key = true;
      parent.key = key_text;
      parent.key_mark = mark;
      parent.key_is_merge = plain && key_text == "<<";
      if (parent.key_is_merge) parent.seen.erase(it);  // merged keys are not explicit keys
      return;
    }
    parent.entries.push_back(
        {std::move(parent.key), std::move(b.value), parent.key_mark, parent.key_is_merge});
    parent.have_key = false;
  }

  const Limits& limits_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Built> anchors_;
  size_t alias_values_ = 0;
  json::value root_;
  YAML::Mark last_mark_;
};

Error MarkedError(const YAML::Mark& mark, std::string_view message) {
  if (mark.is_null()) return Errorf("yaml: line 1, column 1: %s", message);
  return Errorf("yaml: line %d, column %d: %s", mark.line + 1, mark.column + 1, message);
}

// Stops the parser at the start of the next document and remembers where it is.
struct NextDocument : YAML::EventHandler {
  struct Found {};
  bool found = false;
  YAML::Mark mark;
  void OnDocumentStart(const YAML::Mark& m) override {
    found = true;
    mark = m;
    throw Found{};
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// A real next document starts with "---" or a directive, or follows an explicit "..." end.
bool StartsDocument(std::string_view text, const YAML::Mark& mark) {
  if (mark.pos < 0 || static_cast<size_t>(mark.pos) > text.size()) return true;
  std::string_view rest = text.substr(static_cast<size_t>(mark.pos));
  if (rest.starts_with("---") || rest.starts_with("%")) return true;
  std::string_view before = text.substr(0, static_cast<size_t>(mark.pos));
  while (!before.empty() && (before.back() == ' ' || before.back() == '\n' ||
                             before.back() == '\r' || before.back() == '\t'))
    before.remove_suffix(1);
  return before.ends_with("...");
}

}  // namespace

Result<json::value> Parse(std::string_view yaml, const Limits& limits) {
  std::istringstream in{std::string(yaml)};
  Builder builder(limits);
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(builder)) return json::value(nullptr);
    // yaml-cpp starts a new document wherever the first one's top node ends, even without a
    // "---" marker ("- a\nb: c" reads as two documents). Such trailing content is an error.
    NextDocument next;
    try {
      parser.HandleNextDocument(next);
    } catch (const NextDocument::Found&) {
    }
    if (next.found && !StartsDocument(yaml, next.mark))
      return Fail(MarkedError(next.mark, "content after the end of the document"));
  } catch (const BridgeError& e) {
    return Fail(MarkedError(e.mark, e.message));
  } catch (const YAML::Exception& e) {
    return Fail(MarkedError(e.mark.is_null() ? builder.last_mark() : e.mark, e.msg));
  } catch (const std::exception& e) {
    return Fail(MarkedError(builder.last_mark(), e.what()));
  }
  return builder.Take();
}

namespace {

bool NeedsQuotes(std::string_view s) {
  if (!ResolvePlain(s).is_string()) return true;
  // Words that older YAML readers take for booleans.
  static constexpr std::string_view kOld[] = {"y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
                                              "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF"};
  for (auto w : kOld)
    if (s == w) return true;
  return s == "<<";
}

void Emit(YAML::Emitter& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out << YAML::Null;
      break;
    case json::kind::bool_:
      out << (v.get_bool() ? "true" : "false");
      break;
    case json::kind::int64:
      out << v.get_int64();
      break;
    case json::kind::uint64:
      out << v.get_uint64();
      break;
    case json::kind::double_: {
      double d = v.get_double();
      std::string text;
      if (std::isnan(d)) {
        text = ".nan";
      } else if (std::isinf(d)) {
        text = d < 0 ? "-.inf" : ".inf";
      } else {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        text.assign(buf, r.ptr);
        if (text.find_first_of(".e") == std::string::npos) text += ".0";
      }
      out << text;
      break;
    }
    case json::kind::string: {
      std::string_view s = v.get_string();
      if (NeedsQuotes(s)) out << YAML::DoubleQuoted;
      out << std::string(s);
      break;
    }
    case json::kind::array:
      if (v.get_array().empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const auto& e : v.get_array()) Emit(out, e);
      out << YAML::EndSeq;
      break;
    case json::kind::object:
      if (v.get_object().empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& [k, e] : v.get_object()) {
        out << YAML::Key;
        if (NeedsQuotes(k)) out << YAML::DoubleQuoted;
        out << std::string(k) << YAML::Value;
        Emit(out, e);
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace

std::string ToYaml(const json::value& value) {
  YAML::Emitter out;
  Emit(out, value);
  std::string s = out.c_str();
  s += '\n';
  return s;
}

}  // namespace orvane::yamljson
