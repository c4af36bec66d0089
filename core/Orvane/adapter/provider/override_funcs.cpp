// Built-in functions of the override language.
#include <re2/re2.h>
#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "adapter/provider/override_ast.h"
#include "common/structure/structure.h"

namespace orvane::adapter::provider {

namespace {

using V = OverrideValue;

// One row per plain function. Eval accepts a call when the argument count equals a or b. A b of -1
// can't match, since a count isn't negative. The allowed text goes straight into the error
// message, so it has to be changed together with a and b.
struct Arity {
  std::string_view name;
  std::string_view allowed;  // as written in the error
  int a, b;                  // allowed counts (b == -1: only a)
};

// Eval looks a name up here before it dispatches, so a new function needs both a row here and a
// branch in Eval. A row without a branch ends in the "unsupported function" error at the bottom of
// Eval.
constexpr Arity kPlain[] = {
    {"not", "[0]", 0, -1},      {"sub", "[2]", 2, -1},      {"all", "[0]", 0, -1},
    {"any", "[0]", 0, -1},      {"has", "[1]", 1, -1},      {"test", "[1 2]", 1, 2},
    {"trim", "[0]", 0, -1},     {"type", "[0]", 0, -1},     {"join", "[1]", 1, -1},
    {"keys", "[0]", 0, -1},     {"sort", "[0]", 0, -1},     {"split", "[1]", 1, -1},
    {"select", "[1]", 1, -1},   {"unique", "[0]", 0, -1},   {"upcase", "[0]", 0, -1},
    {"length", "[0]", 0, -1},   {"flatten", "[0 1]", 0, 1}, {"reverse", "[0]", 0, -1},
    {"tonumber", "[0]", 0, -1}, {"tostring", "[0]", 0, -1}, {"contains", "[1]", 1, -1},
    {"downcase", "[0]", 0, -1},
};

// Names that EvalAll dispatches on. No argument counts are tabled for them, so each branch there
// checks args itself.
constexpr std::string_view kStream[] = {"map",        "all_c",      "any_c",        "filter",
                                        "map_values", "to_entries", "from_entries", "with_entries"};

// The decoded code point at s[i] and its length; invalid bytes decode as U+FFFD of length 1.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // utf8proc returns a negative code for malformed input. Reporting length 1 keeps the callers'
  // loops moving forward one byte at a time instead of stalling.
  if (n <= 0) return {0xFFFD, 1};
  return {cp, static_cast<size_t>(n)};
}

void AppendRune(std::string& out, int32_t cp) {
  // Four bytes is the longest UTF-8 form of a code point.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool IsUnicodeSpace(int32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool IsLetterOrDigitRune(int32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  // Beyond ASCII the Unicode category decides: the five letter categories and decimal digits
  // count, while marks and other kinds of number do not.
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL ||
         cat == UTF8PROC_CATEGORY_LT || cat == UTF8PROC_CATEGORY_LM ||
         cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND;
}

// RE2 of this vintage knows named groups only as (?P<name>...); accept (?<name>...) too.
std::string NormalizeNamedGroups(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 4);
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    // An escape is copied as a pair, so "\[" does not open a class and "\(" does not start a
    // group.
    if (c == '\\' && i + 1 < p.size()) {
      out.push_back(c);
      out.push_back(p[++i]);
      continue;
    }
    if (in_class) {
      // A named class such as "[:alpha:]" is copied whole; otherwise its "]" would be taken for
      // the end of the enclosing class. Without a closing ":]" the "[" is an ordinary member.
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        size_t end = p.find(":]", i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
          i = end + 1;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out.push_back(c);
      continue;
    }
    if (c == '[') {
      in_class = true;
      out.push_back(c);
      // A "]" right after "[" or "[^" is a literal member.
      if (i + 1 < p.size() && p[i + 1] == '^') out.push_back(p[++i]);
      if (i + 1 < p.size() && p[i + 1] == ']') out.push_back(p[++i]);
      continue;
    }
    if (c == '(' && p.substr(i, 3) == "(?<" && i + 3 < p.size()) {
      unsigned char n = static_cast<unsigned char>(p[i + 3]);
      // The character after "(?<" must be able to start a name. This leaves "(?<=" and "(?<!" as
      // they are, for RE2 to judge.
      if (std::isalnum(n) || n == '_') {
        out += "(?P<";
        // Together with the loop's own increment this lands on the first character of the name, so
        // "(?<y>a)" becomes "(?P<y>a)".
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

// Null covers two cases: no argument at that position, and an argument whose expression gave no
// value. A caller that gets a non-null result, or true from ArgIsStr, may dereference a[i].
const V* Arg(const std::vector<OverrideSingle>& a, size_t i) {
  return i < a.size() && a[i] ? &*a[i] : nullptr;
}
bool ArgIsStr(const std::vector<OverrideSingle>& a, size_t i) {
  const V* v = Arg(a, i);
  return v != nullptr && v->IsStr();
}
Error NotString(std::string_view fn, int n) {
  return Errorf("%s argument %d must be a string", fn, n);
}

Result<std::shared_ptr<const re2::RE2>> RegexFor(const OverrideFunctionExpr& f,
                                                 const std::string& pattern) {
  // A regex already stored on the node wins and the pattern is not looked at, so the stored one
  // has to belong to the same pattern. Otherwise the pattern is compiled again on each evaluation.
  if (f.regex) return f.regex;
  auto re = CompileOverrideRegex(pattern);
  if (!re) return Fail(Errorf("invalid regular expression: %w", re.error()));
  return re;
}

// Go's template expansion: $name, ${name}, $$; a malformed reference keeps its "$".
void Expand(std::string& dst, std::string_view tmpl, const re2::RE2& re,
            const std::vector<re2::StringPiece>& groups) {
  while (!tmpl.empty()) {
    size_t d = tmpl.find('$');
    if (d == std::string_view::npos) break;
    dst.append(tmpl.substr(0, d));
    tmpl.remove_prefix(d + 1);
    if (!tmpl.empty() && tmpl.front() == '$') {
      dst.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    // Looks ahead on a copy. tmpl moves on only once the reference proves well formed, so "${a"
    // writes "$" and then has "{a" copied as ordinary text.
    std::string_view str = tmpl;
    bool brace = !str.empty() && str.front() == '{';
    if (brace) str.remove_prefix(1);
    size_t i = 0;
    // The name is the longest run of letters, digits and underscores: "$1x" asks for a group named
    // "1x", while "${1}x" is group 1 followed by an x.
    while (i < str.size()) {
      auto [cp, n] = DecodeRune(str, i);
      if (!IsLetterOrDigitRune(cp) && cp != '_') break;
      i += n;
    }
    if (i == 0 || (brace && (i >= str.size() || str[i] != '}'))) {
      dst.push_back('$');
      continue;
    }
    std::string_view name = str.substr(0, i);
    tmpl = str.substr(i + (brace ? 1 : 0));
    int64_t num = 0;
    for (char c : name) {
      // Stopping at this bound keeps num within an int: the largest value that can result is
      // 99999999 * 10 + 9 = 999999999. Anything longer, or with a non-digit, is looked up as a
      // name.
      if (c < '0' || c > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (c - '0');
    }
    // "$0" is the whole match, but "$01" is treated as a name, not as group 1.
    if (name.size() > 1 && name[0] == '0') num = -1;
    int idx = -1;
    if (num >= 0) {
      idx = num < static_cast<int64_t>(groups.size()) ? static_cast<int>(num) : -1;
    } else {
      auto it = re.NamedCapturingGroups().find(std::string(name));
      if (it != re.NamedCapturingGroups().end()) idx = it->second;
    }
    // A group that took no part in the match has null data. It expands to nothing, as do unknown
    // names and numbers past the last group.
    if (idx >= 0 && idx < static_cast<int>(groups.size()) && groups[idx].data() != nullptr) {
      dst.append(groups[idx].data(), groups[idx].size());
    }
  }
  dst.append(tmpl);
}

// Nothing once the result would grow past the value size bound (an empty pattern puts the
// replacement between every two characters).
std::optional<std::string> ReplaceAll(const re2::RE2& re, const std::string& src,
                                      std::string_view repl) {
  // One more than the capturing groups, because slot 0 holds the whole match.
  int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  std::string out;
  size_t last_end = 0;
  size_t search = 0;
  re2::StringPiece text(src);
  while (search <= src.size()) {
    // The full text is passed with a start offset rather than a cut-off substring, so "^" and "\b"
    // still see what precedes the search position.
    if (!re.Match(text, search, src.size(), re2::RE2::UNANCHORED, groups.data(), ngroups)) break;
    size_t a0 = static_cast<size_t>(groups[0].data() - src.data());
    size_t a1 = a0 + groups[0].size();
    out.append(src, last_end, a0 - last_end);
    // An empty match right after the previous match is not replaced.
    if (a1 > last_end || a0 == 0) Expand(out, repl, re, groups);
    // Checked after each match, so a replacement that multiplies the text stops soon after it
    // crosses the bound.
    if (out.size() > kMaxOverrideValueBytes) return std::nullopt;
    last_end = a1;
    size_t width = search < src.size() ? DecodeRune(src, search).second : 0;
    // The search has to advance even after an empty match, and by a whole character so that it
    // does not land inside one. With pattern "x*", replacement "-" and text "abc", empty matches
    // at 0, 1, 2 and 3 give "-a-b-c-". At the end of the text width is 0, so the next branch steps
    // past the end and finishes the loop.
    if (search + width > a1) {
      search += width;
    } else if (search + 1 > a1) {
      ++search;
    } else {
      search = a1;
    }
  }
  // Copies what follows the last match, which is the entire source when nothing matched.
  out.append(src, last_end, std::string::npos);
  return out;
}

// Maps one code point at a time, so a character never turns into several. An invalid byte decodes
// as U+FFFD and is written back as that character's three bytes, so the result can be longer than
// the input.
std::string MapRunes(const std::string& s, bool upper) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = DecodeRune(s, i);
    // utf8proc maps U+00DF to U+1E9E, which is no simple case mapping; keep it as it is.
    int32_t mapped = upper ? (cp == 0xDF ? cp : utf8proc_toupper(cp)) : utf8proc_tolower(cp);
    AppendRune(out, mapped);
    i += n;
  }
  return out;
}

std::string TrimSpace(const std::string& s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [cp, n] = DecodeRune(s, start);
    // Invalid bytes decode as U+FFFD, which is not a space, so trimming stops at them and leaves
    // them in place.
    if (!IsUnicodeSpace(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    auto [cp, n] = DecodeRune(s, b);
    // The character found by stepping back must end exactly at end. If it doesn't, the tail is
    // malformed, and its last byte is judged alone as U+FFFD, which ends the trimming.
    if (b + n != end) {
      b = end - 1;
      cp = 0xFFFD;
    }
    if (!IsUnicodeSpace(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

bool IsDecDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts an optional sign, then inf, infinity or nan in any letter case, a decimal number or a
// hexadecimal float. Anything else gives nothing.
std::optional<double> ParseReal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower;
  for (char c : body)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "inf" || lower == "infinity") return neg ? -INFINITY : INFINITY;
  if (lower == "nan") return std::nan("");
  // The placement of underscores is checked on the text as given, sign included, before they are
  // stripped for from_chars, which does not accept them.
  if (s.find('_') != std::string_view::npos && !structure::UnderscoreOK(s)) return std::nullopt;
  std::string clean;
  for (char c : body) {
    if (c != '_') clean.push_back(c);
  }
  if (clean.empty()) return std::nullopt;
  double d = 0;
  const char* first = clean.data();
  const char* last = clean.data() + clean.size();
  std::from_chars_result r;
  if (clean.size() >= 2 && clean[0] == '0' && (clean[1] == 'x' || clean[1] == 'X')) {
    // A hexadecimal float needs a binary exponent: "0x1p4" is 16, but "0x10" is refused here.
    // from_chars expects no "0x", hence the skip of two characters below.
    if (clean.find_first_of("pP") == std::string::npos) return std::nullopt;
    r = std::from_chars(first + 2, last, d, std::chars_format::hex);
  } else {
    // from_chars would itself accept a minus sign and words such as "inf". Requiring a digit or a
    // point rejects a second sign, as in "+-5".
    if (!(IsDecDigit(clean[0]) || clean[0] == '.')) return std::nullopt;
    r = std::from_chars(first, last, d, std::chars_format::general);
  }
  // The whole text must be consumed, so "1.5x" fails. A value out of double's range, such as
  // "1e400", also fails rather than becoming infinity.
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return neg ? -d : d;
}

// Parses the magnitude as unsigned and applies the sign at the end, so that the full int64 range
// is reachable. Overflow gives nothing, as does trailing text.
std::optional<int64_t> ParseInt(std::string_view s, int base) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t u = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), u, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  // The negative side reaches one further: a magnitude of 2^63 is allowed with a minus sign and
  // refused without one.
  if (neg ? u > (uint64_t{1} << 63) : u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  // Negating in unsigned arithmetic is well defined even for 2^63, which becomes INT64_MIN;
  // negating the signed value would overflow.
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

Result<V> ToNumber(const V& in) {
  if (in.IsNumber()) return in;
  if (!in.IsStr()) return Fail("tonumber requires string or number input");
  const std::string& s = in.AsStr();
  auto bad = [&] { return Fail(Errorf("cannot convert %q to number", s)); };
  std::optional<int64_t> i;
  // The prefix picks the base: "0x1F" is 31 and "0o17" is 15. Plain leading zeros stay decimal, so
  // "010" is 10. The tests look at the very start of the text, so "-0x10" is tried as decimal, and
  // fails.
  if (s.starts_with("0x") || s.starts_with("0X")) {
    i = ParseInt(std::string_view(s).substr(2), 16);
  } else if (s.starts_with("0o")) {
    i = ParseInt(std::string_view(s).substr(2), 8);
  } else if (s.starts_with("0b") || s.starts_with("0B")) {
    return bad();
  } else {
    i = ParseInt(s, 10);
  }
  if (i) return V::Int(*i);
  // Text that is no int64 gets a second chance as a float: "1.5", "0x1p4", or
  // "9223372036854775808", which is one too large for an int64 and so loses exactness.
  if (auto d = ParseReal(s)) return V::Float(*d);
  return bad();
}

// Order between kinds: null, booleans, numbers, strings, then everything else. Integers and floats
// share a rank so that they are compared by value.
int SortRank(const V& v) {
  switch (v.kind()) {
    case V::Kind::kNull:
      return 0;
    case V::Kind::kBool:
      return 1;
    case V::Kind::kInt:
    case V::Kind::kFloat:
      return 2;
    case V::Kind::kStr:
      return 3;
    default:
      return 4;
  }
}

Result<int> CompareSortValues(const V& a, const V& b) {
  int ra = SortRank(a), rb = SortRank(b);
  // Different ranks settle the order without looking at the values, so ["a", 3, null, true] sorts
  // to [null, true, 3, "a"].
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0:
      return 0;
    case 1:
      return a.AsBool() == b.AsBool() ? 0 : (a.AsBool() ? 1 : -1);
    case 2:
    case 3:
      return CompareOverrideValues(a, b);
    default:
      return Fail("sort only supports scalar array values in override-expr");
  }
}

// A stable merge sort whose comparison may fail: the sort still finishes, and the first error is
// kept for the caller.
void MergeSort(std::vector<V>& v, std::vector<V>& tmp, size_t lo, size_t hi, Error& err) {
  // Sorts the half-open range [lo, hi). tmp must be at least hi long; all recursion levels share
  // it, each using just its own range.
  if (hi - lo < 2) return;
  size_t mid = lo + (hi - lo) / 2;
  MergeSort(v, tmp, lo, mid, err);
  MergeSort(v, tmp, mid, hi, err);
  size_t i = lo, j = mid, k = lo;
  while (i < mid && j < hi) {
    auto c = CompareSortValues(v[j], v[i]);
    if (!c && !err) err = c.error();
    // The right element goes first only when strictly smaller. Ties take the left one, which makes
    // the sort stable, and so do failed comparisons, which lets the merge run to its end.
    if (c && *c < 0) {
      tmp[k++] = v[j++];
    } else {
      tmp[k++] = v[i++];
    }
  }
  while (i < mid) tmp[k++] = v[i++];
  while (j < hi) tmp[k++] = v[j++];
  for (size_t x = lo; x < hi; ++x) v[x] = std::move(tmp[x]);
}

// Depth counts the levels still to open; a negative depth has no limit and is passed down
// unchanged. [1, [2, [3]]] with depth 1 gives [1, 2, [3]], and with -1 gives [1, 2, 3].
OverrideSeq Flatten(const OverrideSeq& s, int64_t depth) {
  OverrideSeq out;
  for (const auto& e : s) {
    if (e.IsSeq() && depth != 0) {
      auto inner = Flatten(e.AsSeq(), depth < 0 ? depth : depth - 1);
      out.insert(out.end(), inner.begin(), inner.end());
    } else {
      out.push_back(e);
    }
  }
  return out;
}

bool Contains(const V& c, const V& item) {
  if (c.IsMap()) {
    if (!item.IsMap()) return false;
    // Each key of item must exist in c with a value that is equal or itself contains the wanted
    // one. So {a: {b: 1, c: 2}} contains {a: {b: 1}}, and an empty item is contained in any
    // mapping.
    for (const auto& [k, iv] : item.AsMap()) {
      auto it = c.AsMap().find(k);
      if (it == c.AsMap().end()) return false;
      if (!OverrideEqual(it->second, iv) && !Contains(it->second, iv)) return false;
    }
    return true;
  }
  if (c.IsSeq()) {
    OverrideSeq single;
    const OverrideSeq* items = &item.AsSeq();
    if (!item.IsSeq()) {
      single.push_back(item);
      items = &single;
    }
    // Each wanted item needs some match, but matches are not used up: [1] contains [1, 1]. Strings
    // inside arrays match by substring too, so ["foobar"] contains ["bar"].
    for (const auto& e : *items) {
      bool found = false;
      for (const auto& ce : c.AsSeq()) {
        if (OverrideEqual(ce, e) || Contains(ce, e)) {
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    return true;
  }
  if (c.IsStr() && item.IsStr()) return c.AsStr().find(item.AsStr()) != std::string::npos;
  return false;
}

// Builds the key/value mapping that FromEntries reads back. The key may be of any kind here,
// though FromEntries accepts string keys alone.
V Entry(V key, V value) {
  OverrideMap m;
  m.emplace("key", std::move(key));
  m.emplace("value", std::move(value));
  return V::Map(std::move(m));
}

// Gives the elements of an array or the values of a mapping. The keys are dropped, which is why
// map and filter return an array even for a mapping.
Result<OverrideSeq> CollectionValues(const V& v) {
  if (v.IsSeq()) return v.AsSeq();
  if (v.IsMap()) {
    OverrideSeq out;
    for (const auto& [k, e] : v.AsMap()) out.push_back(e);
    return out;
  }
  return Fail(Errorf("expected array or mapping, got %s", OverrideType(v)));
}

Result<V> FromEntries(const V& v) {
  if (!v.IsSeq()) return Fail("from_entries only supports arrays");
  OverrideMap m;
  const auto& s = v.AsSeq();
  for (size_t i = 0; i < s.size(); ++i) {
    const V& e = s[i];
    if (!e.IsMap()) return Fail(Errorf("entry %d must be a mapping", i));
    auto k = e.AsMap().find("key");
    if (k == e.AsMap().end()) return Fail(Errorf("entry %d has no key", i));
    auto val = e.AsMap().find("value");
    if (val == e.AsMap().end()) return Fail(Errorf("entry %d has no value", i));
    if (!k->second.IsStr())
      return Fail(Errorf("entry %d key must be a string in override-expr", i));
    // On a duplicate key the later entry wins.
    m.insert_or_assign(k->second.AsStr(), val->second);
  }
  return V::Map(std::move(m));
}

Result<OverrideSingle> Some(Result<V> r) {
  if (!r) return Fail(r.error());
  return OverrideSingle(std::move(*r));
}

}  // namespace

bool IsOverridePlainFunction(std::string_view name) {
  for (const auto& a : kPlain) {
    if (a.name == name) return true;
  }
  return false;
}

bool IsOverrideStreamFunction(std::string_view name) {
  for (auto n : kStream) {
    if (n == name) return true;
  }
  return false;
}

Result<std::shared_ptr<const re2::RE2>> CompileOverrideRegex(std::string_view pattern) {
  re2::RE2::Options opts;
  // Failures are returned to the caller with their text, so RE2's own logging is turned off.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(NormalizeNamedGroups(pattern), opts);
  if (!re->ok()) {
    std::string msg = re->error();
    const std::string& arg = re->error_arg();
    // When RE2's message ends in ": " plus the offending fragment, the fragment is put in
    // backquotes: "missing ]: [a" becomes "missing ]: `[a`". Other messages pass unchanged.
    if (!arg.empty() && msg.size() > arg.size() + 2 &&
        msg.compare(msg.size() - arg.size() - 2, std::string::npos, ": " + arg) == 0) {
      msg = msg.substr(0, msg.size() - arg.size() - 2) + ": `" + arg + "`";
    }
    return Fail("error parsing regexp: " + msg);
  }
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

// Arguments are evaluated against the input first, before the name and the count are checked, so
// an argument that fails is reported ahead of a wrong count. An argument without a value keeps its
// slot as an empty entry and still counts.
Result<OverrideSingle> OverrideFunctionExpr::Eval(const V& in) const {
  std::vector<OverrideSingle> a;
  a.reserve(args.size());
  for (const auto& arg : args) {
    auto r = EvalOverrideSingle(*arg, in);
    if (!r) return Fail(r.error());
    a.push_back(std::move(*r));
  }
  const Arity* arity = nullptr;
  for (const auto& x : kPlain) {
    if (x.name == name) arity = &x;
  }
  if (arity == nullptr) return Fail(Errorf("unsupported function %q", name));
  int n = static_cast<int>(a.size());
  if (n != arity->a && n != arity->b) {
    return Fail(Errorf("%s expects %s arguments, got %d", name, arity->allowed, n));
  }
  const std::string& fn = name;

  if (fn == "not") return OverrideSingle(V::Bool(!OverrideTruthy(in)));
  if (fn == "has") {
    if (in.IsMap()) {
      if (!ArgIsStr(a, 0)) return Fail(NotString(fn, 1));
      return OverrideSingle(V::Bool(in.AsMap().count(a[0]->AsStr()) > 0));
    }
    // A negative index counts from the end: on three elements -1 becomes 2 and exists, while -4
    // becomes -1 and does not. Any other pairing of input and argument answers false rather than
    // failing.
    if (in.IsSeq() && Arg(a, 0) && a[0]->IsInt() && !a[0]->IsBigUnsigned()) {
      int64_t len = static_cast<int64_t>(in.AsSeq().size());
      int64_t idx = a[0]->AsInt();
      if (idx < 0) idx += len;
      return OverrideSingle(V::Bool(idx >= 0 && idx < len));
    }
    return OverrideSingle(V::Bool(false));
  }
  if (fn == "all" || fn == "any") {
    if (!in.IsSeq()) {
      return Fail(Errorf("%s only supports arrays, got %s", fn, OverrideType(in)));
    }
    // One loop serves both: any stops at the first truthy element, all at the first falsy one. For
    // an empty array any is false and all is true.
    bool want = fn == "any";
    for (const auto& e : in.AsSeq()) {
      if (OverrideTruthy(e) == want) return OverrideSingle(V::Bool(want));
    }
    return OverrideSingle(V::Bool(!want));
  }
  if (fn == "test") {
    if (n == 2) {
      if (!ArgIsStr(a, 1)) return Fail(NotString(fn, 2));
      const std::string& flags = a[1]->AsStr();
      // "g" is accepted, even repeated, but changes nothing, because test just asks whether a
      // match exists.
      size_t b = flags.find_first_not_of('g');
      if (b != std::string::npos) return Fail(Errorf("unsupported test options %q", flags));
    }
    if (!in.IsStr()) return Fail(Errorf("%s requires string input", fn));
    if (!ArgIsStr(a, 0)) return Fail(NotString(fn, 1));
    auto re = RegexFor(*this, a[0]->AsStr());
    if (!re) return Fail(re.error());
    return OverrideSingle(V::Bool(re2::RE2::PartialMatch(in.AsStr(), **re)));
  }
  if (fn == "sub") {
    if (!in.IsStr()) return Fail(Errorf("%s requires string input", fn));
    if (!ArgIsStr(a, 0)) return Fail(NotString(fn, 1));
    auto re = RegexFor(*this, a[0]->AsStr());
    if (!re) return Fail(re.error());
    if (!ArgIsStr(a, 1)) return Fail(NotString(fn, 2));
    auto replaced = ReplaceAll(**re, in.AsStr(), a[1]->AsStr());
    if (!replaced) return Fail(OverrideValueTooLarge());
    return OverrideSingle(V::Str(std::move(*replaced)));
  }
  if (fn == "trim" || fn == "upcase" || fn == "downcase") {
    if (!in.IsStr()) return Fail(Errorf("%s requires string input", fn));
    if (fn == "trim") return OverrideSingle(V::Str(TrimSpace(in.AsStr())));
    return OverrideSingle(V::Str(MapRunes(in.AsStr(), fn == "upcase")));
  }
  if (fn == "split") {
    // A null input gives no value at all, not an empty array.
    if (in.IsNull()) return OverrideSingle();
    if (!in.IsStr()) return Fail("split requires string input");
    if (!ArgIsStr(a, 0)) return Fail(NotString(fn, 1));
    auto parts = SplitOverrideString(in.AsStr(), a[0]->AsStr());
    if (!parts) return Fail(parts.error());
    return OverrideSingle(V::Seq(std::move(*parts)));
  }
  if (fn == "join") {
    if (!in.IsSeq()) return Fail("join requires array input");
    if (!ArgIsStr(a, 0)) return Fail(NotString(fn, 1));
    // Each element's text is no longer than its weight; the separators come on top. The elements
    // may all be one shared string, so the sum is what counts, not the memory they hold now.
    uint64_t seps = static_cast<uint64_t>(in.AsSeq().size()) * a[0]->AsStr().size();
    // seps counts one separator per element, one more than is written: three elements with a
    // two-byte separator count 6 where 4 are used. The check runs before any text is built.
    if (AddOverrideWeight(in.weight(), seps) > kMaxOverrideValueBytes) {
      return Fail(OverrideValueTooLarge());
    }
    std::string out;
    bool first = true;
    for (const auto& e : in.AsSeq()) {
      if (!first) out += a[0]->AsStr();
      first = false;
      // Nulls, arrays and mappings add no text but keep their separators, so [1, null, 2] joined
      // with "," is "1,,2".
      if (e.IsScalar() && !e.IsNull()) out += OverrideScalarText(e);
    }
    return OverrideSingle(V::Str(std::move(out)));
  }
  if (fn == "type") return OverrideSingle(V::Str(std::string(OverrideType(in))));
  if (fn == "keys") {
    OverrideSeq out;
    if (in.IsMap()) {
      for (const auto& [k, v] : in.AsMap()) out.push_back(V::Str(k));
    } else if (in.IsSeq()) {
      for (size_t i = 0; i < in.AsSeq().size(); ++i) out.push_back(V::Int(static_cast<int64_t>(i)));
    } else {
      return Fail(Errorf("%s cannot be used with %s", fn, OverrideType(in)));
    }
    return OverrideSingle(V::Seq(std::move(out)));
  }
  if (fn == "length") {
    switch (in.kind()) {
      case V::Kind::kNull:
        return OverrideSingle(V::Int(0));
      case V::Kind::kMap:
        return OverrideSingle(V::Int(static_cast<int64_t>(in.AsMap().size())));
      case V::Kind::kSeq:
        return OverrideSingle(V::Int(static_cast<int64_t>(in.AsSeq().size())));
      // For scalars this is the byte length of the text form, so a string with non-ASCII
      // characters reports more than its character count.
      default:
        return OverrideSingle(V::Int(static_cast<int64_t>(OverrideScalarText(in).size())));
    }
  }
  if (fn == "sort") {
    if (!in.IsSeq()) {
      return Fail(Errorf("sort only supports arrays in override-expr, got %s", OverrideType(in)));
    }
    OverrideSeq s = in.AsSeq();
    OverrideSeq tmp(s.size());
    Error err;
    MergeSort(s, tmp, 0, s.size(), err);
    if (err) return Fail(err);
    return OverrideSingle(V::Seq(std::move(s)));
  }
  if (fn == "unique") {
    if (!in.IsSeq()) return Fail(Errorf("unique only supports arrays, got %s", OverrideType(in)));
    OverrideSeq out;
    std::vector<std::string> seen;
    // The texts kept for comparison together stay within the value size bound.
    size_t budget = kMaxOverrideValueBytes;
    for (const auto& e : in.AsSeq()) {
      // Elements are compared by text, not by kind, so a null and a scalar whose text is "null"
      // are duplicates. The first of them is kept, and order is preserved.
      std::optional<std::string> key = e.IsNull()     ? std::string("null")
                                       : e.IsScalar() ? OverrideScalarText(e)
                                                      : OverrideYamlText(e, budget);
      if (!key || key->size() > budget) return Fail(OverrideValueTooLarge());
      // Duplicates are charged as well, since this runs before the lookup. The subtraction can't
      // wrap, because a key longer than the budget was refused just above.
      budget -= key->size();
      if (std::find(seen.begin(), seen.end(), *key) != seen.end()) continue;
      seen.push_back(std::move(*key));
      out.push_back(e);
    }
    return OverrideSingle(V::Seq(std::move(out)));
  }
  if (fn == "flatten") {
    if (!in.IsSeq()) return Fail(Errorf("flatten only supports arrays, got %s", OverrideType(in)));
    // Without an argument the depth is unlimited. The user can't ask for that with a negative
    // number, which is refused below.
    int64_t depth = -1;
    if (n == 1) {
      const V* d = Arg(a, 0);
      if (d == nullptr || !d->IsInt() || d->IsBigUnsigned() || d->AsInt() < 0) {
        return Fail("flatten depth must be a non-negative integer");
      }
      depth = d->AsInt();
    }
    return OverrideSingle(V::Seq(Flatten(in.AsSeq(), depth)));
  }
  if (fn == "reverse") {
    if (!in.IsSeq()) return Fail(Errorf("reverse only supports arrays, got %s", OverrideType(in)));
    OverrideSeq s(in.AsSeq().rbegin(), in.AsSeq().rend());
    return OverrideSingle(V::Seq(std::move(s)));
  }
  if (fn == "select") {
    const V* c = Arg(a, 0);
    // Returns the input itself, not the condition's value. A condition that gave no value counts
    // as false, and the result is then empty.
    if (c != nullptr && OverrideTruthy(*c)) return OverrideSingle(in);
    return OverrideSingle();
  }
  if (fn == "tonumber") return Some(ToNumber(in));
  if (fn == "tostring") {
    // A string is returned untouched; sending it through the YAML form could add quoting.
    if (in.IsStr()) return OverrideSingle(in);
    auto text = OverrideYamlText(in, kMaxOverrideValueBytes);
    if (!text) return Fail(OverrideValueTooLarge());
    return OverrideSingle(V::Str(std::move(*text)));
  }
  if (fn == "contains") {
    const V* item = Arg(a, 0);
    std::string_view item_type = item ? OverrideType(*item) : "!!null";
    if (in.IsStr()) {
      if (!ArgIsStr(a, 0)) return Fail(NotString(fn, 1));
      return OverrideSingle(V::Bool(in.AsStr().find(item->AsStr()) != std::string::npos));
    }
    if (in.IsMap()) {
      if (!item || !item->IsMap())
        return Fail(Errorf("%s cannot check contained in !!map", item_type));
      return OverrideSingle(V::Bool(Contains(in, *item)));
    }
    if (in.IsSeq()) {
      if (!item || !item->IsSeq())
        return Fail(Errorf("%s cannot check contained in !!seq", item_type));
      return OverrideSingle(V::Bool(Contains(in, *item)));
    }
    if (!item || !item->IsScalar()) {
      return Fail(Errorf("%s cannot check contained in %s", item_type, OverrideType(in)));
    }
    // Other scalars are contained only when type and value both agree; the text forms are not
    // searched as they are for strings.
    return OverrideSingle(
        V::Bool(OverrideType(in) == OverrideType(*item) && OverrideEqual(in, *item)));
  }
  return Fail(Errorf("unsupported function %q", name));
}

// Arguments arrive unevaluated, because most branches run them once per element. Results are
// appended to out, and a branch that fails returns before it has pushed anything.
Status OverrideStreamFunctionExpr::EvalAll(const V& in, OverrideStream& out) const {
  const std::string& fn = name;
  if (fn == "map" || fn == "filter") {
    if (args.empty()) return Fail(Errorf("%s expects an expression", fn));
    auto values = CollectionValues(in);
    if (!values) return Fail(Errorf("%s: %w", fn, values.error()));
    OverrideStream results;
    if (fn == "map") {
      // Each argument goes over the complete value list before the next one starts, so results are
      // grouped by argument, not by element.
      for (const auto& arg : args) {
        if (auto s = EvalOverrideStreamInputs(*arg, *values, results); !s) return s;
      }
    } else {
      for (const auto& v : *values) {
        OverrideStream s;
        if (auto st = EvalOverrideExpressionList(args, v, s); !st) return st;
        for (const auto& r : s) {
          // One truthy result is enough. The break keeps an element from being added again when
          // its expressions give several.
          if (OverrideTruthy(r)) {
            results.push_back(v);
            break;
          }
        }
      }
    }
    out.push_back(V::Seq(std::move(results)));
    return Ok();
  }
  if (fn == "all_c" || fn == "any_c") {
    if (args.empty()) return Fail(Errorf("%s expects a condition", fn));
    if (!in.IsSeq()) return Fail(Errorf("%s only supports arrays, got %s", fn, OverrideType(in)));
    bool any = fn == "any_c";
    for (const auto& e : in.AsSeq()) {
      OverrideStream s;
      if (auto st = EvalOverrideExpressionList(args, e, s); !st) return st;
      // Just the first result decides for an element, and an element without results is skipped.
      // If nothing decides, all_c is true and any_c is false.
      if (s.empty()) continue;
      if (OverrideTruthy(s[0]) == any) {
        out.push_back(V::Bool(any));
        return Ok();
      }
    }
    out.push_back(V::Bool(!any));
    return Ok();
  }
  if (fn == "map_values") {
    if (args.empty()) return Fail("map_values expects an expression");
    // Running total across all elements, so that many results are bounded together and not just
    // one by one.
    uint64_t built = 0;
    if (in.IsMap()) {
      OverrideMap m = in.AsMap();
      for (auto& [k, v] : m) {
        OverrideStream s;
        if (auto st = EvalOverrideExpressionList(args, v, s); !st) return st;
        // An element whose expression gives no result keeps its old value; it is not removed. Of
        // several results the first is used.
        if (s.empty()) continue;
        if (auto st = AddOverrideBuilt(built, s[0]); !st) return st;
        v = std::move(s[0]);
      }
      out.push_back(V::Map(std::move(m)));
      return Ok();
    }
    if (in.IsSeq()) {
      OverrideSeq l = in.AsSeq();
      for (auto& v : l) {
        OverrideStream s;
        if (auto st = EvalOverrideExpressionList(args, v, s); !st) return st;
        if (s.empty()) continue;
        if (auto st = AddOverrideBuilt(built, s[0]); !st) return st;
        v = std::move(s[0]);
      }
      out.push_back(V::Seq(std::move(l)));
      return Ok();
    }
    return Fail(Errorf("map_values only supports arrays and mappings, got %s", OverrideType(in)));
  }
  if (fn == "to_entries") {
    if (!args.empty()) return Fail("to_entries expects no arguments");
    // Null gives no output at all, whereas an empty array or mapping gives an empty array.
    if (in.IsNull()) return Ok();
    OverrideSeq entries;
    if (in.IsMap()) {
      for (const auto& [k, v] : in.AsMap()) entries.push_back(Entry(V::Str(k), v));
    } else if (in.IsSeq()) {
      const auto& s = in.AsSeq();
      for (size_t i = 0; i < s.size(); ++i) {
        // Array entries get integer keys, which from_entries refuses, so the round trip works for
        // mappings alone.
        entries.push_back(Entry(V::Int(static_cast<int64_t>(i)), s[i]));
      }
    } else {
      return Fail(Errorf("%s has no keys", OverrideType(in)));
    }
    out.push_back(V::Seq(std::move(entries)));
    return Ok();
  }
  if (fn == "from_entries") {
    if (!args.empty()) return Fail("from_entries expects no arguments");
    auto m = FromEntries(in);
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
    return Ok();
  }
  if (fn == "with_entries") {
    if (args.empty()) return Fail("with_entries expects an expression");
    if (!in.IsMap()) {
      return Fail(Errorf("with_entries only supports mappings, got %s", OverrideType(in)));
    }
    OverrideStream collected;
    uint64_t built = 0;
    for (const auto& [k, v] : in.AsMap()) {
      // Marks where this entry's results begin, so that the size accounting below adds the new
      // ones and does not count earlier ones twice.
      size_t from = collected.size();
      if (auto st = EvalOverrideExpressionList(args, Entry(V::Str(k), v), collected); !st) {
        return st;
      }
      if (auto st = AddOverrideBuilt(built, collected, from); !st) return st;
    }
    // Each collected result must again be a mapping with a string key and a value. An entry that
    // gave no results disappears, one that gave several adds several, and when two end up with the
    // same key the later one stays.
    auto m = FromEntries(V::Seq(std::move(collected)));
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
    return Ok();
  }
  return Fail(Errorf("unsupported stream function %q", name));
}

}  // namespace orvane::adapter::provider
