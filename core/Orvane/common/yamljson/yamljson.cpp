#include "common/yamljson/yamljson.h"

#include <libfyaml.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bytes/hex.h"

namespace orvane::yamljson {
namespace json = boost::json;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
using bytes::IsHexDigit;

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
  // Most plain scalars are words; only these first characters can start a non-text value.
  const char first = s[0];
  if (!IsDigit(first) && first != '-' && first != '+' && first != '.' && first != 't' &&
      first != 'T' && first != 'f' && first != 'F')
    return json::string(s);
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;

  const bool negative = s[0] == '-';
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
    if (hex ? AllOf(digits, IsHexDigit) : AllOf(digits, IsOctal)) {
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

// A position in the text, counted from 0.
struct Mark {
  int line = 0;
  int column = 0;
};

struct BridgeError {
  Mark mark;
  std::string message;
};

// A finished value with what the limits need to know about it.
struct Built {
  json::value value;
  size_t depth = 0;   // 0 for a scalar, 1 + deepest child for a container
  size_t values = 1;  // number of values in it, itself included
};

// A block scalar's text comes from its source: its characters other than spaces and line breaks
// stand there in the same order (a block scalar has no escapes). The reader has been seen to hand
// back a stray byte at the end of a malformed one; this catches it.
bool FromItsSource(std::string_view text, std::string_view source) {
  size_t j = 0;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    while (j < source.size() && source[j] != c) ++j;
    if (j == source.size()) return false;
    ++j;
  }
  return true;
}

std::string_view TokenText(fy_token* token) {
  size_t len = 0;
  const char* text = fy_token_get_text(token, &len);
  return text ? std::string_view(text, len) : std::string_view();
}

// The content of a single-quoted scalar from its source text between the quotes: "''" is one quote,
// and line breaks fold as in every flow scalar (one break becomes a space, each further one a line
// feed; the white space around breaks is dropped). The reader's own text for these scalars is
// wrong after two escaped quotes in a row, and leaks a buffer after five.
std::string SingleQuoted(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    const char c = raw[i];
    if (c == '\'') {  // the reader accepted the scalar, so quotes come in pairs
      out += '\'';
      i += 2;
      continue;
    }
    if (c != '\n' && c != '\r') {
      out += c;
      ++i;
      continue;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    size_t breaks = 0;
    while (i < raw.size()) {
      if (raw[i] == '\r') {
        ++breaks;
        ++i;
        if (i < raw.size() && raw[i] == '\n') ++i;
      } else if (raw[i] == '\n') {
        ++breaks;
        ++i;
      } else if (raw[i] == ' ' || raw[i] == '\t') {
        ++i;
      } else {
        break;
      }
    }
    if (breaks == 1)
      out += ' ';
    else
      out.append(breaks - 1, '\n');
  }
  return out;
}

// The reader's diagnostics are collected, never printed.
void DropDiagnostic(fy_diag*, void*, const char*, size_t) {}

struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};
struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};

class Builder {
 public:
  Builder(const Limits& limits, std::string_view text) : limits_(limits), text_(text) {}

  json::value Take() { return std::move(root_); }
  const Mark& last_mark() const { return last_mark_; }

  // Feeds one event; returns false once the first document is complete.
  bool Feed(fy_event* e) {
    switch (e->type) {
      case FYET_DOCUMENT_END:
      case FYET_STREAM_END:
        return false;
      case FYET_SCALAR:
        OnScalar(e);
        break;
      case FYET_ALIAS:
        OnAlias(e);
        break;
      case FYET_SEQUENCE_START:
        Open(StartOf(e, e->sequence_start.anchor, e->sequence_start.tag), e->sequence_start.anchor,
             false);
        break;
      case FYET_MAPPING_START:
        Open(StartOf(e, e->mapping_start.anchor, e->mapping_start.tag), e->mapping_start.anchor,
             true);
        break;
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        Close();
        break;
      default:
        break;
    }
    if (const fy_mark* end = fy_event_end_mark(e); end && end->line >= 0)
      last_mark_ = {end->line, end->column};
    return true;
  }

 private:
  struct Frame {
    bool is_map = false;
    Mark mark;
    std::string anchor;  // empty: none
    uint64_t anchor_serial = 0;
    size_t child_depth = 0;
    size_t values = 1;
    json::array array;
    json::object object;
    std::vector<Mark> key_marks;  // of object's members, in their order
    // Merge sources and how many explicit members came before each.
    struct Merge {
      size_t position;
      json::value source;
      Mark mark;
    };
    std::vector<Merge> merges;
    bool have_key = false;
    std::string key;
    Mark key_mark;
    bool key_is_merge = false;
  };

  // The most recent node that carries an anchor name; open while that node is still being read.
  struct Anchor {
    uint64_t serial = 0;
    bool open = true;
    Built built;
  };

  [[noreturn]] void ThrowDepth(const Mark& mark) {
    throw BridgeError{
        mark, "document nested deeper than " + std::to_string(limits_.max_depth) + " levels"};
  }

  // Where a node starts: its anchor or tag when they come before the content. The reader marks
  // the content inside quotes and after "*"; those are reported at the quote or the "*".
  Mark StartOf(fy_event* e, fy_token* anchor, fy_token* tag) {
    const fy_mark* best = fy_event_start_mark(e);
    bool from_content = true;
    for (fy_token* t : {anchor, tag}) {
      if (!t) continue;
      const fy_mark* m = fy_token_start_mark(t);
      if (m && m->line >= 0 && (!best || best->line < 0 || m->input_pos < best->input_pos)) {
        best = m;
        from_content = false;
      }
    }
    if (!best || best->line < 0) return last_mark_;
    Mark mark{best->line, best->column};
    if (from_content && mark.column > 0 && best->input_pos > 0 && best->input_pos <= text_.size()) {
      const char before = text_[best->input_pos - 1];
      if (e->type == FYET_ALIAS) {
        if (before == '*') --mark.column;
      } else if (e->type == FYET_SCALAR) {
        const fy_scalar_style style = fy_token_scalar_style(e->scalar.value);
        if ((style == FYSS_DOUBLE_QUOTED && before == '"') ||
            (style == FYSS_SINGLE_QUOTED && before == '\''))
          --mark.column;
      }
    }
    return mark;
  }

  void OnScalar(fy_event* e) {
    const Mark mark = StartOf(e, e->scalar.anchor, e->scalar.tag);
    std::string single_quoted;
    std::string_view text;
    const fy_mark* from = fy_token_start_mark(e->scalar.value);
    const fy_mark* to = fy_token_end_mark(e->scalar.value);
    if (fy_token_scalar_style(e->scalar.value) == FYSS_SINGLE_QUOTED && from && to &&
        from->input_pos <= to->input_pos && to->input_pos <= text_.size()) {
      single_quoted = SingleQuoted(text_.substr(from->input_pos, to->input_pos - from->input_pos));
      text = single_quoted;
    } else {
      text = TokenText(e->scalar.value);
      const fy_scalar_style style = fy_token_scalar_style(e->scalar.value);
      if ((style == FYSS_LITERAL || style == FYSS_FOLDED) && from && to &&
          from->input_pos <= to->input_pos && to->input_pos <= text_.size() &&
          !FromItsSource(text, text_.substr(from->input_pos, to->input_pos - from->input_pos)))
        throw BridgeError{mark, "malformed block scalar"};
    }
    const bool plain = !e->scalar.tag && fy_token_scalar_style(e->scalar.value) == FYSS_PLAIN;
    std::string_view tag = e->scalar.tag ? TokenText(e->scalar.tag) : std::string_view();
    Finish(Built{Resolve(mark, plain, tag, text)}, mark, e->scalar.anchor, text, true, plain);
  }

  void OnAlias(fy_event* e) {
    const Mark mark = StartOf(e, nullptr, nullptr);
    const std::string name(TokenText(e->alias.anchor));
    auto it = anchors_.find(name);
    if (it == anchors_.end()) throw BridgeError{mark, "unknown anchor \"" + name + "\""};
    if (it->second.open) throw BridgeError{mark, "alias refers to a node that contains it"};
    const Built& b = it->second.built;
    alias_values_ += b.values;
    if (alias_values_ > limits_.max_alias_values)
      throw BridgeError{mark, "aliases expand to more than " +
                                  std::to_string(limits_.max_alias_values) + " values"};
    if (stack_.size() + b.depth > limits_.max_depth) ThrowDepth(mark);
    std::string key_text;
    if (b.value.is_string())
      key_text = std::string(b.value.get_string());
    else if (b.value.is_number() || b.value.is_bool())
      key_text = json::serialize(b.value);
    Finish(Built{b.value, b.depth, b.values}, mark, nullptr, key_text,
           /*scalar_key=*/!b.value.is_structured());
  }

  void Open(const Mark& mark, fy_token* anchor, bool is_map) {
    if (!stack_.empty() && stack_.back().is_map && !stack_.back().have_key)
      throw BridgeError{mark, "mapping keys must be scalars"};
    if (stack_.size() + 1 > limits_.max_depth) ThrowDepth(mark);
    Frame& f = stack_.emplace_back();
    f.is_map = is_map;
    f.mark = mark;
    if (anchor) {
      f.anchor = std::string(TokenText(anchor));
      f.anchor_serial = ++anchor_serial_;
      anchors_[f.anchor] = Anchor{f.anchor_serial, true, {}};
    }
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (!f.is_map) {
      Finish(Built{std::move(f.array), f.child_depth + 1, f.values}, f.mark, f, {}, false);
      return;
    }
    if (f.have_key) AddMember(f, nullptr);  // a key whose value never came
    if (!f.merges.empty()) f.object = ApplyMerges(f);
    Finish(Built{std::move(f.object), f.child_depth + 1, f.values}, f.mark, f, {}, false);
  }

  // Explicit keys win wherever they are; among merged maps the earlier one wins. Merged members
  // take the place of their "<<" key.
  static json::object ApplyMerges(Frame& f) {
    json::object out;
    out.reserve(f.object.size());
    auto merge_from = [&](const json::object& src) {
      for (const auto& [k, v] : src)
        if (!f.object.contains(k) && !out.contains(k)) out.emplace(k, v);
    };
    size_t next = 0;
    auto it = f.object.begin();
    for (auto& m : f.merges) {
      for (; next < m.position; ++next, ++it) out.emplace(it->key(), std::move(it->value()));
      if (m.source.is_object()) {
        merge_from(m.source.get_object());
      } else if (m.source.is_array() &&
                 std::all_of(m.source.get_array().begin(), m.source.get_array().end(),
                             [](const json::value& v) { return v.is_object(); })) {
        for (const auto& s : m.source.get_array()) merge_from(s.get_object());
      } else {
        throw BridgeError{m.mark, "map merge requires a mapping or a sequence of mappings"};
      }
    }
    for (; it != f.object.end(); ++it) out.emplace(it->key(), std::move(it->value()));
    return out;
  }

  json::value Resolve(const Mark& mark, bool plain, std::string_view tag, std::string_view text) {
    if (plain) return ResolvePlain(text);
    static constexpr std::string_view kCore = "tag:yaml.org,2002:";
    if (tag.starts_with(kCore)) {
      std::string_view kind = tag.substr(kCore.size());
      if (kind == "int" || kind == "float" || kind == "bool" || kind == "null") {
        json::value v = ResolvePlain(text);
        if (kind == "int" && (v.is_int64() || v.is_uint64())) return v;
        if (kind == "float" && v.is_number()) return v.to_number<double>();
        if (kind == "bool" && v.is_bool()) return v;
        if (kind == "null" && v.is_null()) return v;
        throw BridgeError{mark, "cannot read " + std::string(text) + " as !!" + std::string(kind)};
      }
    }
    return json::string(text);  // quoted, block, !!str and other tags
  }

  // Every anchored node is kept as a copy for later aliases. Anchors nested in anchors copy the
  // same values again, once per level, so the copies share the bound of alias expansion.
  void CountAnchorCopy(const Mark& mark, const Built& b) {
    anchor_values_ += b.values;
    if (anchor_values_ > limits_.max_alias_values)
      throw BridgeError{mark, "anchored nodes hold more than " +
                                  std::to_string(limits_.max_alias_values) + " values"};
  }
  void SetAnchor(fy_token* anchor, const Mark& mark, const Built& b) {
    if (!anchor) return;
    CountAnchorCopy(mark, b);
    anchors_[std::string(TokenText(anchor))] = Anchor{++anchor_serial_, false, b};
  }
  void SetAnchor(const Frame& f, const Mark& mark, const Built& b) {
    if (f.anchor.empty()) return;
    // A node anchored again inside this one has become the newer holder of the name.
    auto it = anchors_.find(f.anchor);
    if (it != anchors_.end() && it->second.serial == f.anchor_serial) {
      CountAnchorCopy(mark, b);
      it->second = Anchor{f.anchor_serial, false, b};
    }
  }

  template <class AnchorSource>
  void Finish(Built b, const Mark& mark, const AnchorSource& anchor, std::string_view key_text,
              bool scalar_key = true, bool plain = false) {
    SetAnchor(anchor, mark, b);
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
      parent.key_is_merge = plain && key_text == "<<";
      if (!parent.key_is_merge) {
        if (auto it = parent.object.find(key_text); it != parent.object.end()) {
          const Mark& first = parent.key_marks[static_cast<size_t>(it - parent.object.begin())];
          throw BridgeError{mark, "mapping key " + gofmt::Quote(key_text) +
                                      " already defined at line " + std::to_string(first.line + 1) +
                                      ", column " + std::to_string(first.column + 1)};
        }
      }
      parent.have_key = true;
      parent.key.assign(key_text);
      parent.key_mark = mark;
      return;
    }
    AddMember(parent, &b.value);
  }

  static void AddMember(Frame& f, json::value* value) {
    f.have_key = false;
    if (f.key_is_merge) {
      f.merges.push_back({f.object.size(), value ? std::move(*value) : json::value(), f.key_mark});
      return;
    }
    f.object.emplace(f.key, value ? std::move(*value) : json::value());
    f.key_marks.push_back(f.key_mark);
  }

  const Limits& limits_;
  std::string_view text_;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, Anchor> anchors_;
  uint64_t anchor_serial_ = 0;
  size_t alias_values_ = 0;
  size_t anchor_values_ = 0;
  json::value root_;
  Mark last_mark_;
};

Error MarkedError(const Mark& mark, std::string_view message) {
  return Errorf("yaml: line %d, column %d: %s", mark.line + 1, mark.column + 1, message);
}

// The first error the reader reported, with its position (the reader counts from 1).
Error ReaderError(fy_diag* diag, const Mark& fallback) {
  void* iter = nullptr;
  while (fy_diag_error* err = fy_diag_errors_iterate(diag, &iter)) {
    if (err->type != FYET_ERROR) continue;
    Mark mark = fallback;
    if (err->line > 0) mark = {err->line - 1, std::max(err->column, 1) - 1};
    return MarkedError(mark, err->msg ? err->msg : "invalid YAML");
  }
  return MarkedError(fallback, "invalid YAML");
}

// The position just after a UTF-8 text, counted in characters as the reader counts them.
Mark EndOf(std::string_view utf8) {
  Mark mark;
  for (char c : utf8) {
    if (c == '\n') {
      ++mark.line;
      mark.column = 0;
    } else if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) {
      ++mark.column;
    }
  }
  return mark;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Length of the valid UTF-8 sequence at the start of s, 0 when it is not one.
size_t Utf8SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xc0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xe0 && b(1) < 0xa0) return 0;   // overlong
    if (c == 0xed && b(1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xf0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xf4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// YAML text holds only printable characters: no control characters but tab and line breaks,
// no U+FFFE or U+FFFF (escapes in double quotes can still give them). The reader takes some of
// them for the end of the text and misreads what follows, so they are refused here.
Status CheckCharacters(std::string_view s, bool check_utf8) {
  auto refuse = [&](size_t at, uint32_t cp) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(cp));
    return Fail(MarkedError(EndOf(s.substr(0, at)),
                            "character U+" + std::string(hex) + " is not allowed in YAML text"));
  };
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Printable ASCII is the common case.
    if (c >= 0x20 && c < 0x7f) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (c != '\t' && c != '\n' && c != '\r') return refuse(i, c);
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(s.substr(i));
    if (len == 0) {
      if (check_utf8) return Fail(MarkedError(EndOf(s.substr(0, i)), "invalid UTF-8 text"));
      return refuse(i, c);  // not reached: converted text is valid UTF-8
    }
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (len == 2 && c == 0xc2 && b1 >= 0x80 && b1 <= 0x9f && b1 != 0x85)
      return refuse(i, b1);  // C1 control characters
    if (len == 3 && c == 0xef && b1 == 0xbf && static_cast<unsigned char>(s[i + 2]) >= 0xbe)
      return refuse(i, 0xffc0u | (static_cast<unsigned char>(s[i + 2]) & 0x3fu));
    i += len;
  }
  return Ok();
}

// The text as UTF-8. A YAML stream may also be UTF-16 or UTF-32, told apart by its first bytes
// (a byte order mark, or the zero bytes around a first ASCII character); those are converted
// into *storage. Text that is not valid in its encoding is refused here: the reader does not
// always stop on it.
Result<std::string_view> Utf8Text(std::string_view in, std::string* storage) {
  const auto b = [&](size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  int unit = 1;
  bool big = false;
  size_t skip = 0;
  if (b(0) == 0 && b(1) == 0 && b(2) == 0xfe && b(3) == 0xff) {
    unit = 4, big = true, skip = 4;
  } else if (b(0) == 0 && b(1) == 0 && b(2) == 0 && in.size() >= 4) {
    unit = 4, big = true;
  } else if (b(0) == 0xff && b(1) == 0xfe && b(2) == 0 && b(3) == 0) {
    unit = 4, skip = 4;
  } else if (in.size() >= 4 && b(0) != 0 && b(1) == 0 && b(2) == 0 && b(3) == 0) {
    unit = 4;
  } else if (b(0) == 0xfe && b(1) == 0xff) {
    unit = 2, big = true, skip = 2;
  } else if (b(0) == 0 && in.size() >= 2) {
    unit = 2, big = true;
  } else if (b(0) == 0xff && b(1) == 0xfe) {
    unit = 2, skip = 2;
  } else if (in.size() >= 2 && b(0) != 0 && b(1) == 0) {
    unit = 2;
  }
  if (unit == 1) {
    if (auto st = CheckCharacters(in, true); !st) return Fail(st.error());
    return in;
  }
  const char* name = unit == 2 ? "invalid UTF-16 text" : "invalid UTF-32 text";
  storage->reserve(in.size() / static_cast<size_t>(unit));
  auto read = [&](size_t i) {
    uint32_t v = 0;
    for (int k = 0; k < unit; ++k) {
      const uint32_t byte = static_cast<unsigned char>(in[i + static_cast<size_t>(k)]);
      v |= byte << (8 * (big ? unit - 1 - k : k));
    }
    return v;
  };
  const size_t u = static_cast<size_t>(unit);
  for (size_t i = skip; i < in.size(); i += u) {
    if (i + u > in.size()) return Fail(MarkedError(EndOf(*storage), name));
    uint32_t cp = read(i);
    if (unit == 2 && cp >= 0xd800 && cp <= 0xdbff && i + 2 * u <= in.size()) {
      const uint32_t low = read(i + u);
      if (low >= 0xdc00 && low <= 0xdfff) {
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        i += u;
      }
    }
    if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
      return Fail(MarkedError(EndOf(*storage), name));
    AppendUtf8(*storage, cp);
  }
  if (auto st = CheckCharacters(*storage, false); !st) return Fail(st.error());
  return std::string_view(*storage);
}

}  // namespace

Result<json::value> Parse(std::string_view input, const Limits& limits) {
  if (input.size() > limits.max_bytes)
    return Fail(
        MarkedError({}, "document larger than " + std::to_string(limits.max_bytes) + " bytes"));
  std::string converted;
  auto utf8 = Utf8Text(input, &converted);
  if (!utf8) return Fail(utf8.error());
  const std::string_view yaml = *utf8;
  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;
  diag_cfg.output_fn = DropDiagnostic;
  diag_cfg.level = FYET_ERROR;
  diag_cfg.colorize = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_cfg));
  if (!diag) return Fail(MarkedError({}, "cannot create the YAML reader"));
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg cfg{};
  // The bridge bounds the depth itself, with its own error, before the reader's limit is near.
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 |
                                              FYPCF_JSON_NONE | FYPCF_DISABLE_DEPTH_LIMIT);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) return Fail(MarkedError({}, "cannot create the YAML reader"));
  // The reader is given a copy that ends in a zero byte: on some malformed block scalars it reads
  // one byte past the length it was given, which must be ours and always the same, not whatever
  // follows the caller's text.
  const std::string terminated(yaml);
  if (fy_parser_set_string(parser.get(), terminated.c_str(), terminated.size()) != 0)
    return Fail(MarkedError({}, "cannot create the YAML reader"));

  Builder builder(limits, yaml);
  struct Release {
    fy_parser* p;
    fy_event* e;
    ~Release() { fy_parser_event_free(p, e); }
  };
  try {
    for (;;) {
      fy_event* e = fy_parser_parse(parser.get());
      if (!e) {
        if (fy_parser_get_stream_error(parser.get()))
          return Fail(ReaderError(diag.get(), builder.last_mark()));
        break;
      }
      Release release{parser.get(), e};
      if (builder.Feed(e)) continue;
      // The first document is complete. What follows must start another document or end the
      // text; later documents are not read. The reader ends a document early on some broken
      // nodes ("&a &b x") and reports the rest as a stray next document.
      if (e->type == FYET_DOCUMENT_END) {
        fy_event* next = fy_parser_parse(parser.get());
        if (!next && fy_parser_get_stream_error(parser.get()))
          return Fail(ReaderError(diag.get(), builder.last_mark()));
        if (next) fy_parser_event_free(parser.get(), next);
      }
      break;
    }
  } catch (const BridgeError& e) {
    return Fail(MarkedError(e.mark, e.message));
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
  if (s == "<<" || s.starts_with("...")) return true;
  // Plain only for printable ASCII that cannot be taken for an indicator or a comment.
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s[0]) != std::string_view::npos) return true;
  if (s.back() == ' ' || s.back() == ':') return true;
  for (char c : s)
    if (c < 0x20 || c > 0x7e) return true;
  return s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos ||
         s[0] == ' ';
}

void AppendHex(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int i = digits - 1; i >= 0; --i) out += bytes::HexDigit(v >> (i * 4), true);
}

// Double-quoted form: escapes for what YAML does not allow as printable text, UTF-8 kept.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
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
        case 0:
          out += "\\0";
          break;
        default:
          if (c < 0x20 || c == 0x7f)
            AppendHex(out, 'x', c, 2);
          else
            out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; a broken one is written byte by byte as escapes.
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
    uint32_t cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0f : c & 0x1f;
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xc0) == 0x80;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (!ok) {
      AppendHex(out, 'x', c, 2);
      ++i;
      continue;
    }
    const bool printable = cp == 0x85 || (cp >= 0xa0 && cp <= 0xd7ff) ||
                           (cp >= 0xe000 && cp <= 0xfffd && cp != 0xfeff) ||
                           (cp >= 0x10000 && cp <= 0x10ffff);
    if (printable && cp != 0x85)
      out.append(s.substr(i, len));
    else if (cp <= 0xffff)
      AppendHex(out, 'u', cp, 4);
    else
      AppendHex(out, 'U', cp, 8);
    i += len;
  }
  out += '"';
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuotes(s))
    AppendQuoted(out, s);
  else
    out.append(s);
}

void AppendScalar(std::string& out, const json::value& v) {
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
    case json::kind::double_: {
      double d = v.get_double();
      if (std::isnan(d)) {
        out += ".nan";
      } else if (std::isinf(d)) {
        out += d < 0 ? "-.inf" : ".inf";
      } else {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
        out += text;
        if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
      }
      break;
    }
    case json::kind::string:
      AppendText(out, v.get_string());
      break;
    case json::kind::array:
      out += "[]";  // only empty ones are written inline
      break;
    case json::kind::object:
      out += "{}";
      break;
  }
}

bool IsBlock(const json::value& v) {
  return (v.is_array() && !v.get_array().empty()) || (v.is_object() && !v.get_object().empty());
}

// Keys longer than this cannot be implicit keys and are written with "? ".
constexpr size_t kMaxImplicitKey = 1000;

void AppendBlock(std::string& out, const json::value& v, size_t indent);

// A value after "key:" or "-": inline when it is a scalar, else on the lines below.
void AppendValue(std::string& out, const json::value& v, size_t indent) {
  if (!IsBlock(v)) {
    out += ' ';
    AppendScalar(out, v);
    out += '\n';
    return;
  }
  out += '\n';
  AppendBlock(out, v, indent + 2);
}

void AppendBlock(std::string& out, const json::value& v, size_t indent) {
  if (v.is_array()) {
    for (const auto& e : v.get_array()) {
      out.append(indent, ' ');
      out += '-';
      if (!IsBlock(e)) {
        AppendValue(out, e, indent);
        continue;
      }
      // Compact form: the nested block's first line follows the dash.
      std::string inner;
      AppendBlock(inner, e, indent + 2);
      out += ' ';
      out.append(inner, indent + 2);
    }
    return;
  }
  for (const auto& [k, e] : v.get_object()) {
    out.append(indent, ' ');
    std::string key;
    AppendText(key, k);
    if (key.size() > kMaxImplicitKey) {
      out += "? ";
      out += key;
      out += '\n';
      out.append(indent, ' ');
    } else {
      out += key;
    }
    out += ':';
    AppendValue(out, e, indent);
  }
}

}  // namespace

std::string ToYaml(const json::value& value) {
  std::string out;
  if (IsBlock(value)) {
    AppendBlock(out, value, 0);
  } else {
    AppendScalar(out, value);
    out += '\n';
  }
  return out;
}

}  // namespace orvane::yamljson
