// Lexer and recursive-descent parser of override expressions.
#include <charconv>
#include <cstring>

#include "adapter/provider/override_ast.h"
#include "common/bytes/hex.h"

namespace orvane::adapter::provider {

namespace {

using K = OverrideTokenKind;

// Bytes are classed one at a time as Latin-1 characters, which is why 0xD7 and 0xF7, the
// multiplication and division signs, are left out. UTF-8 is not decoded: an e with an acute accent
// is 0xC3 0xA9, its second byte is no letter, and so a field with that name has to be quoted.
bool IsLetterByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 || c == 0xBA ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}
bool IsIdentifierStart(unsigned char c) { return c == '_' || IsLetterByte(c); }
// A hyphen may continue a name but not start one. So .a-b is the single field "a-b", and a
// subtraction needs a space before the minus, as in .a - 1.
bool IsIdentifierPart(unsigned char c) {
  return c == '_' || c == '-' || IsLetterByte(c) || (c >= '0' && c <= '9');
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
using bytes::IsHexDigit;

// A byte quoted as a Latin-1 character in single quotes, with escapes for what does not print.
std::string QuoteByte(unsigned char c) {
  std::string out = "'";
  if (c == '\'' || c == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
  } else if (c >= 0x20 && c < 0x7f) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x80) {
    switch (c) {
      case '\a':
        out += "\\a";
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
      case '\v':
        out += "\\v";
        break;
      default:
        out += "\\x";
        bytes::AppendHexByte(out, c);
    }
  } else if (c < 0xA0 || c == 0xAD) {
    // Bytes 0x80 to 0x9F are control characters and 0xAD is the soft hyphen; none of them would be
    // visible in a message.
    out += "\\u00";
    bytes::AppendHexByte(out, c);
  } else {
    // Re-encodes the Latin-1 character as two UTF-8 bytes so that the message stays valid text.
    // For 0xE9 the top two bits give 0xC3 and the low six give 0xA9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  out.push_back('\'');
  return out;
}

// Decodes a literal stretch of a string; base is the stretch's offset in the whole text.
Result<std::string> DecodeStretch(std::string_view s, size_t base) {
  std::string out;
  out.reserve(s.size());
  for (size_t k = 0; k < s.size(); ++k) {
    if (s[k] != '\\') {
      out.push_back(s[k]);
      continue;
    }
    if (k + 1 >= s.size()) return Fail(Errorf("invalid string escape at column %d", base + k));
    char n = s[k + 1];
    if (n == '"' || n == '\\') {
      out.push_back(n);
    } else if (n == 'n') {
      out.push_back('\n');
    } else {
      // An unknown escape keeps its backslash, so a regex may be written with "\d" or "\\d"; both
      // decode to \d. This also means that "\t" stays two characters.
      out.push_back('\\');
      out.push_back(n);
    }
    ++k;
  }
  return out;
}

// Starts just past the opening "\(" and returns the offset of the ')' that closes it, or npos.
// Nested parentheses are counted: in "\(f(1))" the inner pair raises the depth to 1 and lowers it
// to 0, and the last ')' is the one returned.
size_t FindInterpolationEnd(std::string_view raw, size_t j) {
  int depth = 0;
  while (j < raw.size()) {
    char c = raw[j];
    if (c == '\\') {
      // The step may pass the end of the text; the loop condition then ends the search.
      j += 2;
      continue;
    }
    if (c == '"') {
      ++j;
      while (j < raw.size() && raw[j] != '"') j += raw[j] == '\\' ? 2 : 1;
      ++j;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 0) return j;
      --depth;
    }
    ++j;
  }
  return std::string_view::npos;
}

// Recursive descent over a token list that ends in kEnd, one method per precedence level. The
// tokens are not changed after construction, so methods may hold a reference to one while i_ moves
// on, and they go back by restoring i_. depth_ starts above zero when the text was embedded in
// another expression.
class Parser {
 public:
  Parser(std::vector<OverrideToken> toks, int depth) : toks_(std::move(toks)), depth_(depth) {}

  Result<std::vector<OverrideStatementPtr>> Parse() {
    if (Cur().kind == K::kEnd) return Fail("expression is empty");
    std::vector<OverrideStatementPtr> out;
    for (;;) {
      auto st = ParseStatement();
      if (!st) return Fail(st.error());
      out.push_back(std::move(*st));
      // Only a del or an assignment can stop at a pipe here, because ParseUnion takes the pipes
      // after a filter into the filter's own pipeline. So .a = 1 | .b = 2 makes two statements,
      // while .a | .b makes one.
      if (Cur().kind == K::kPipe) {
        Next();
        if (Cur().kind == K::kEnd) return Fail(ErrorAt(Cur(), "expected expression after pipe"));
        continue;
      }
      if (Cur().kind == K::kEnd) break;
      return Fail(ErrorAt(Cur(), gofmt::Sprintf("unexpected %q", Cur().text)));
    }
    return out;
  }

  // The entry for a bare value, as inside a string interpolation. The whole text has to be one
  // union; tokens left over are an error.
  Result<OverrideNodePtr> ParseWhole() {
    auto e = ParseUnion();
    if (!e) return e;
    if (Cur().kind != K::kEnd) {
      return Fail(ErrorAt(Cur(), gofmt::Sprintf("unexpected %q", Cur().text)));
    }
    return e;
  }

 private:
  const OverrideToken& Cur() const { return toks_[i_]; }
  const OverrideToken& Peek(size_t n) const { return toks_[std::min(i_ + n, toks_.size() - 1)]; }
  void Next() {
    // Staying on kEnd keeps i_ inside the list, so Cur needs no bounds check.
    if (Cur().kind != K::kEnd) ++i_;
  }
  bool AtIdent(std::string_view word) const {
    return Cur().kind == K::kIdent && Cur().text == word;
  }

  static Error ErrorAt(const OverrideToken& t, std::string_view msg) {
    return Errorf("column %d: %s", t.pos + 1, msg);
  }

  // Steps forward before comparing, so the token is consumed on a mismatch too. The error still
  // points at the token that was found, not the one after it.
  Status Expect(K kind, std::string_view msg) {
    const OverrideToken& t = Cur();
    Next();
    if (t.kind != kind) return Fail(ErrorAt(t, msg));
    return Ok();
  }

  // Guards every nested value expression, so hostile input cannot exhaust the stack.
  struct DepthGuard {
    // A reference to the parser's own counter, so each early return from ParseValue also lowers it
    // again.
    int& d;
    explicit DepthGuard(int& depth) : d(depth) { ++d; }
    ~DepthGuard() { --d; }
  };
  Status CheckDepth() {
    // The guard has already counted the current level, so exactly kMaxOverrideNesting levels are
    // accepted.
    if (depth_ > kMaxOverrideNesting) {
      return Fail(ErrorAt(
          Cur(), gofmt::Sprintf("expression nested deeper than %d levels", kMaxOverrideNesting)));
    }
    return Ok();
  }

  // del is tested first, since it would otherwise be read as a function call. Assignments come
  // next because they need lookahead, and what remains is a filter.
  Result<OverrideStatementPtr> ParseStatement() {
    if (AtIdent("del")) return ParseDelete();
    if (StartsAssignment()) return ParseAssignment();
    auto e = ParseUnion();
    if (!e) return Fail(e.error());
    auto st = std::make_unique<OverrideFilterStatement>();
    st->expression = std::move(*e);
    return st;
  }

  Result<OverrideStatementPtr> ParseDelete() {
    Next();
    if (auto s = Expect(K::kLParen, "expected '(' after del"); !s) return Fail(s.error());
    auto st = std::make_unique<OverrideDeleteStatement>();
    for (;;) {
      auto p = ParsePath();
      if (!p) return Fail(p.error());
      st->paths.push_back(std::move(*p));
      if (Cur().kind != K::kComma) break;
      Next();
    }
    if (auto s = Expect(K::kRParen, "expected ')' after del arguments"); !s) return Fail(s.error());
    // An empty path stands for the whole document, which has no key that could be removed.
    for (const auto& p : st->paths) {
      if (p.segments.empty()) {
        return Fail(ErrorAt(Cur(), "del(.) cannot be represented by a mapping override"));
      }
    }
    return st;
  }

  // Looks ahead without consuming anything. A path is parsed on trial and i_ is put back, so a
  // broken path gives false here and its error is reported by the real parse later.
  bool StartsAssignment() {
    if (Cur().kind == K::kDot) {
      size_t save = i_;
      auto p = ParsePath();
      bool ok = p && IsAssignOperator(Cur().kind);
      i_ = save;
      return ok;
    }
    if (Cur().kind == K::kLParen) {
      int depth = 0;
      for (size_t j = i_; j < toks_.size(); ++j) {
        if (toks_[j].kind == K::kLParen) ++depth;
        // Finds the parenthesis that matches the first one and looks at the token after it: (.a |
        // .b) = 1 is an assignment, (.a) + 1 is not.
        if (toks_[j].kind == K::kRParen && --depth == 0) {
          return j + 1 < toks_.size() && IsAssignOperator(toks_[j + 1].kind);
        }
      }
    }
    return false;
  }

  Result<OverrideStatementPtr> ParseAssignment() {
    auto st = std::make_unique<OverrideAssignStatement>();
    if (Cur().kind == K::kLParen) {
      auto t = ParseTarget();
      if (!t) return Fail(t.error());
      st->target = std::move(*t);
    } else {
      auto p = ParsePath();
      if (!p) return Fail(p.error());
      st->path = std::move(*p);
    }
    if (!IsAssignOperator(Cur().kind)) {
      return Fail(ErrorAt(Cur(), "expected assignment operator after path"));
    }
    st->op = Cur().kind;
    Next();
    // Narrow mode stops at '|', ',', 'and' and 'or'. The pipe is thereby left for Parse, which
    // starts the next statement there. A value that needs one of these has to be put in
    // parentheses.
    auto v = ParseValue(false);
    if (!v) return Fail(v.error());
    st->value = std::move(*v);
    return st;
  }

  // Parses targets such as (.a[] | select(.b == 1) | .c), with one stage per pipe holding either a
  // path or a condition. At least one stage has to be a path, so (select(.b == 1)) = 2 is
  // rejected.
  Result<std::vector<OverrideTargetStage>> ParseTarget() {
    if (auto s = Expect(K::kLParen, "expected '('"); !s) return Fail(s.error());
    std::vector<OverrideTargetStage> stages;
    bool has_path = false;
    for (;;) {
      OverrideTargetStage stage;
      if (AtIdent("select")) {
        Next();
        if (auto s = Expect(K::kLParen, "expected '(' after select"); !s) return Fail(s.error());
        // The closing parenthesis bounds the condition, so wide mode is fine here and pipes, 'and'
        // and 'or' need no extra parentheses.
        auto c = ParseValue(true);
        if (!c) return Fail(c.error());
        stage.condition = std::move(*c);
        if (auto s = Expect(K::kRParen, "expected ')' after select condition"); !s) {
          return Fail(s.error());
        }
      } else {
        auto p = ParsePath();
        if (!p) return Fail(p.error());
        stage.path = std::move(*p);
        has_path = true;
      }
      stages.push_back(std::move(stage));
      if (Cur().kind != K::kPipe) break;
      Next();
    }
    if (auto s = Expect(K::kRParen, "expected ')' after assignment path"); !s) {
      return Fail(s.error());
    }
    if (!has_path) return Fail(ErrorAt(Cur(), "conditional assignment must select a path"));
    return stages;
  }

  // An identifier is already the field name, but the text of a string token is raw and still holds
  // its escapes. The extra 1 in the offset skips the opening quote.
  Result<std::string> PathField(const OverrideToken& t) {
    if (t.kind == K::kIdent) return t.text;
    auto d = DecodeStretch(t.text, t.pos + 1);
    if (!d) return Fail(ErrorAt(t, d.error().Text()));
    return d;
  }

  // Reads a dot, an optional first field, and then further .field or [...] parts until another
  // token follows. A lone "." gives a path without segments, meaning the input itself. Words like
  // true are ordinary field names here, since they are identifier tokens.
  Result<OverridePath> ParsePath() {
    if (auto s = Expect(K::kDot, "expected path starting with '.'"); !s) return Fail(s.error());
    OverridePath path;
    // Appends a segment without moving on; each caller must call Next itself.
    auto add_key = [&](const OverrideToken& t) -> Status {
      auto f = PathField(t);
      if (!f) return Fail(f.error());
      OverridePathSegment seg;
      seg.kind = OverridePathSegment::kKey;
      seg.key = std::move(*f);
      path.segments.push_back(std::move(seg));
      return Ok();
    };
    if (Cur().kind == K::kIdent || Cur().kind == K::kString) {
      if (auto s = add_key(Cur()); !s) return Fail(s.error());
      Next();
    }
    for (;;) {
      if (Cur().kind == K::kDot) {
        Next();
        if (Cur().kind != K::kIdent && Cur().kind != K::kString) {
          return Fail(ErrorAt(Cur(), "expected field name after '.'"));
        }
        if (auto s = add_key(Cur()); !s) return Fail(s.error());
        Next();
        continue;
      }
      if (Cur().kind != K::kLBracket) break;
      Next();
      if (Cur().kind == K::kRBracket) {
        Next();
        OverridePathSegment seg;
        seg.kind = OverridePathSegment::kIterate;
        path.segments.push_back(std::move(seg));
        continue;
      }
      // A bare word in brackets is a field name, not something to evaluate: .[a] and .["a"] give
      // the same segment.
      if (Cur().kind == K::kIdent || Cur().kind == K::kString) {
        if (auto s = add_key(Cur()); !s) return Fail(s.error());
        Next();
      } else if (Cur().kind == K::kNumber || Cur().kind == K::kMinus) {
        // Kept so that an error about a negative index points at its minus sign, although the
        // parser has moved on by then.
        const OverrideToken& first = Cur();
        std::string text;
        if (first.kind == K::kMinus) {
          Next();
          if (Cur().kind != K::kNumber) {
            return Fail(ErrorAt(Cur(), "expected array index after '-'"));
          }
          text = "-";
        }
        text += Cur().text;
        Next();
        int64_t idx = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), idx);
        // The whole text must be used up. For "1.5" the conversion stops at the dot and for "0x1"
        // at the x, so both are refused, as is a number beyond 64 bits.
        if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
          return Fail(ErrorAt(first, gofmt::Sprintf("invalid array index %q", text)));
        }
        OverridePathSegment seg;
        seg.kind = OverridePathSegment::kIndex;
        seg.index = idx;
        path.segments.push_back(std::move(seg));
      } else {
        return Fail(ErrorAt(Cur(), "expected field name or array index"));
      }
      if (auto s = Expect(K::kRBracket, "expected ']' after path index"); !s) {
        return Fail(s.error());
      }
    }
    return path;
  }

  // A union of wide value expressions joined by ",".
  Result<OverrideNodePtr> ParseUnion() {
    // Each member is a full pipeline, so a pipe binds tighter than a comma: .a, .b | .c means .a
    // and (.b | .c). A single value is returned without a union node around it.
    auto first = ParseValue(true);
    if (!first || Cur().kind != K::kComma) return first;
    auto u = std::make_unique<OverrideUnionExpr>();
    u->values.push_back(std::move(*first));
    while (Cur().kind == K::kComma) {
      Next();
      auto v = ParseValue(true);
      if (!v) return v;
      u->values.push_back(std::move(*v));
    }
    return OverrideNodePtr(std::move(u));
  }

  // A value expression: in wide mode a pipeline of stages, in narrow mode one stage that starts
  // at the alternative level.
  Result<OverrideNodePtr> ParseValue(bool wide) {
    DepthGuard guard(depth_);
    if (auto s = CheckDepth(); !s) return Fail(s.error());
    auto first = ParseStage(wide);
    if (!first || !wide || Cur().kind != K::kPipe) return first;
    auto p = std::make_unique<OverridePipelineExpr>();
    p->stages.push_back(std::move(*first));
    while (Cur().kind == K::kPipe) {
      Next();
      auto s = ParseStage(wide);
      if (!s) return s;
      p->stages.push_back(std::move(*s));
    }
    return OverrideNodePtr(std::move(p));
  }

  // A path followed by an assignment operator is an update inside a value, such as the last stage
  // of . | .a = 1. Otherwise i_ goes back and the path is parsed again as an operand, because an
  // operator may follow it.
  Result<OverrideNodePtr> ParseStage(bool wide) {
    if (Cur().kind == K::kDot) {
      size_t save = i_;
      auto p = ParsePath();
      if (p && IsAssignOperator(Cur().kind)) {
        auto u = std::make_unique<OverrideValueUpdateExpr>();
        u->path = std::move(*p);
        u->op = Cur().kind;
        Next();
        auto v = ParseValue(false);
        if (!v) return v;
        u->value = std::move(*v);
        return OverrideNodePtr(std::move(u));
      }
      i_ = save;
    }
    // Levels from loosest to tightest are or, and, //, comparison, + and -, then *, / and %.
    // Narrow mode enters at //, which leaves out the two word operators.
    return wide ? ParseOr() : ParseAlternative();
  }

  static OverrideNodePtr Binary(std::string op, OverrideNodePtr l, OverrideNodePtr r) {
    auto b = std::make_unique<OverrideBinaryExpr>();
    b->op = std::move(op);
    b->left = std::move(l);
    b->right = std::move(r);
    return b;
  }

  // Parses one operand with the next tighter level and folds each further operand into the left
  // side. So 8 - 3 - 2 becomes (8 - 3) - 2, which is 3, and 1 + 2 * 3 keeps the product together
  // on the right.
  template <class Sub, class Match>
  Result<OverrideNodePtr> LeftAssoc(Sub sub, Match match) {
    auto left = (this->*sub)();
    if (!left) return left;
    OverrideNodePtr node = std::move(*left);
    while (match(Cur())) {
      std::string op = Cur().text;
      Next();
      auto right = (this->*sub)();
      if (!right) return right;
      node = Binary(std::move(op), std::move(node), std::move(*right));
    }
    return node;
  }

  Result<OverrideNodePtr> ParseOr() {
    return LeftAssoc(&Parser::ParseAnd,
                     [](const OverrideToken& t) { return t.kind == K::kIdent && t.text == "or"; });
  }
  Result<OverrideNodePtr> ParseAnd() {
    return LeftAssoc(&Parser::ParseAlternative,
                     [](const OverrideToken& t) { return t.kind == K::kIdent && t.text == "and"; });
  }
  // Looser than comparison, so .a // .b == 1 groups as .a // (.b == 1).
  Result<OverrideNodePtr> ParseAlternative() {
    return LeftAssoc(&Parser::ParseComparison,
                     [](const OverrideToken& t) { return t.kind == K::kAlt; });
  }
  Result<OverrideNodePtr> ParseComparison() {
    return LeftAssoc(&Parser::ParseAdditive,
                     [](const OverrideToken& t) { return IsComparisonOperator(t.kind); });
  }
  Result<OverrideNodePtr> ParseAdditive() {
    return LeftAssoc(&Parser::ParseMultiplicative, [](const OverrideToken& t) {
      return t.kind == K::kPlus || t.kind == K::kMinus;
    });
  }
  Result<OverrideNodePtr> ParseMultiplicative() {
    return LeftAssoc(&Parser::ParseUnary, [](const OverrideToken& t) {
      return t.kind == K::kStar || t.kind == K::kSlash || t.kind == K::kPercent;
    });
  }

  // Number tokens carry no sign, so "1 -2" is a subtraction: ParseAdditive takes the minus before
  // this method sees it. A minus gets here just where an operand is expected.
  Result<OverrideNodePtr> ParseUnary() {
    if (Cur().kind != K::kMinus) return ParsePrimary();
    const OverrideToken& minus = Cur();
    if (Peek(1).kind != K::kNumber) {
      return Fail(ErrorAt(minus, "unary '-' is only supported for number literals"));
    }
    Next();
    const OverrideToken& num = Cur();
    Next();
    // The sign is joined to the digits before conversion because -9223372036854775808 is valid
    // while its digits alone overflow.
    return ParseNumber(num, "-" + num.text);
  }

  // Converts the text of a number token, with the sign that ParseUnary may have put in front. The
  // token is used for the error column; body is a view into text, so both share the same end
  // pointer.
  Result<OverrideNodePtr> ParseNumber(const OverrideToken& t, const std::string& text) {
    auto lit = std::make_unique<OverrideLiteralExpr>();
    auto bad = [&] { return Fail(ErrorAt(t, gofmt::Sprintf("invalid number %q", text))); };
    std::string_view body = text;
    bool neg = !body.empty() && body.front() == '-';
    if (neg) body.remove_prefix(1);
    const char* end = text.data() + text.size();
    // Hex has to be tested first, because a value like 0x1e contains an 'e' and would otherwise be
    // taken for a float.
    if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
      uint64_t u = 0;
      auto r = std::from_chars(body.data() + 2, end, u, 16);
      if (body.size() == 2 || r.ec != std::errc() || r.ptr != end) return bad();
      // The negative range is one larger, so -0x8000000000000000 is allowed but the same digits
      // without a sign are not.
      if (neg ? u > (uint64_t{1} << 63) : u > static_cast<uint64_t>(INT64_MAX)) return bad();
      // Negating as unsigned avoids signed overflow. For -0x10, 0 - 16 wraps to 2^64 - 16, which
      // the cast turns into -16.
      lit->value = OverrideValue::Int(neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u));
    } else if (body.find_first_of(".eE") == std::string_view::npos) {
      int64_t i = 0;
      auto r = std::from_chars(text.data(), end, i);
      // An integer that does not fit 64 bits is an error, not a float; writing it with a '.' or an
      // exponent makes it one.
      if (r.ec != std::errc() || r.ptr != end) return bad();
      lit->value = OverrideValue::Int(i);
    } else {
      double d = 0;
      auto r = std::from_chars(text.data(), end, d);
      // The lexer lets an exponent without digits through. For "1e" the conversion stops after the
      // 1, so the leftover 'e' is caught here.
      if (r.ec != std::errc() || r.ptr != end) return bad();
      lit->value = OverrideValue::Float(d);
    }
    return OverrideNodePtr(std::move(lit));
  }

  // Splits raw string text into literal stretches and interpolated expressions: "a\(.x)b" gives
  // "a", the path .x and "b". stretch marks where the pending literal begins and i is the scan
  // position.
  Result<OverrideNodePtr> ParseString(const OverrideToken& t) {
    std::string_view raw = t.text;
    std::vector<OverrideStringPart> parts;
    bool interpolated = false;
    size_t stretch = 0;
    size_t i = 0;
    auto add_literal = [&](size_t end) -> Status {
      auto d = DecodeStretch(raw.substr(stretch, end - stretch), t.pos + 1 + stretch);
      if (!d) return Fail(d.error());
      // Empty stretches are dropped, so "\(.x)" has one part instead of three.
      if (!d->empty()) parts.push_back({std::move(*d), nullptr});
      return Ok();
    };
    while (i < raw.size()) {
      if (raw[i] != '\\' || i + 1 >= raw.size()) {
        ++i;
        continue;
      }
      if (raw[i + 1] != '(') {
        // Skipping both characters keeps an escaped backslash from pairing with a parenthesis
        // after it: "\\(x)" is plain text.
        i += 2;
        continue;
      }
      if (auto s = add_literal(i); !s) return Fail(s.error());
      size_t end = FindInterpolationEnd(raw, i + 2);
      if (end == std::string_view::npos) return Fail(ErrorAt(t, "unterminated interpolation"));
      std::string inner;
      for (size_t k = i + 2; k < end; ++k) {
        // Quotes inside an interpolation are escaped in the outer string, so "\(.a + \"x\")" must
        // lose those backslashes before the inner text is parsed as .a + "x".
        if (raw[k] == '\\' && k + 1 < end && raw[k + 1] == '"') continue;
        inner.push_back(raw[k]);
      }
      // The inner text gets its own parser, and passing the depth on makes nested interpolations
      // count towards the same nesting limit. Columns in an inner error count from the start of
      // the inner text, so the message is wrapped in one carrying the column of the outer string.
      auto e = ParseOverrideValueExpr(inner, depth_ + 1);
      if (!e) {
        return Fail(ErrorAt(t, gofmt::Sprintf("invalid interpolation: %v", e.error().Text())));
      }
      parts.push_back({std::string(), std::move(*e)});
      interpolated = true;
      i = end + 1;
      stretch = i;
    }
    if (auto s = add_literal(raw.size()); !s) return Fail(s.error());
    if (!interpolated) {
      auto lit = std::make_unique<OverrideLiteralExpr>();
      // Without interpolation there is at most one part, and none at all for an empty string.
      lit->value = OverrideValue::Str(parts.empty() ? std::string() : std::move(parts[0].literal));
      return OverrideNodePtr(std::move(lit));
    }
    auto s = std::make_unique<OverrideStringExpr>();
    s->parts = std::move(parts);
    return OverrideNodePtr(std::move(s));
  }

  Result<OverrideNodePtr> ParsePrimary() {
    const OverrideToken& t = Cur();
    switch (t.kind) {
      case K::kDot: {
        auto p = ParsePath();
        if (!p) return Fail(p.error());
        auto e = std::make_unique<OverridePathExpr>();
        e->path = std::move(*p);
        return OverrideNodePtr(std::move(e));
      }
      case K::kIdent: {
        if (t.text == "~" || t.text == "null" || t.text == "true" || t.text == "false") {
          auto lit = std::make_unique<OverrideLiteralExpr>();
          // For null and ~ the literal keeps its default value.
          if (t.text == "true" || t.text == "false")
            lit->value = OverrideValue::Bool(t.text == "true");
          Next();
          return OverrideNodePtr(std::move(lit));
        }
        return ParseCall();
      }
      case K::kString: {
        Next();
        return ParseString(t);
      }
      case K::kNumber: {
        Next();
        return ParseNumber(t, t.text);
      }
      // No node marks the parentheses; the inner tree is returned as it is. Commas are allowed
      // inside, so (1, 2) is a union.
      case K::kLParen: {
        Next();
        auto e = ParseUnion();
        if (!e) return e;
        if (auto s = Expect(K::kRParen, "expected ')'"); !s) return Fail(s.error());
        return e;
      }
      case K::kLBracket: {
        Next();
        auto a = std::make_unique<OverrideArrayExpr>();
        if (Cur().kind == K::kRBracket) {
          Next();
          return OverrideNodePtr(std::move(a));
        }
        for (;;) {
          // ParseValue is used instead of ParseUnion so that a comma separates elements. After a
          // trailing comma a value is required, which makes [1,] an error.
          auto v = ParseValue(true);
          if (!v) return v;
          a->values.push_back(std::move(*v));
          if (Cur().kind != K::kComma) break;
          Next();
        }
        if (auto s = Expect(K::kRBracket, "expected ']' after array"); !s) return Fail(s.error());
        return OverrideNodePtr(std::move(a));
      }
      case K::kLBrace: {
        Next();
        auto m = std::make_unique<OverrideMapExpr>();
        if (Cur().kind == K::kRBrace) {
          Next();
          return OverrideNodePtr(std::move(m));
        }
        for (;;) {
          const OverrideToken& key = Cur();
          // Keys must be quoted, and they are decoded as plain text without interpolation.
          if (key.kind != K::kString) return Fail(ErrorAt(key, "expected quoted map key"));
          auto k = DecodeStretch(key.text, key.pos + 1);
          if (!k) return Fail(k.error());
          Next();
          if (auto s = Expect(K::kColon, "expected ':' after map key"); !s) return Fail(s.error());
          auto v = ParseValue(true);
          if (!v) return v;
          // Entries keep their written order, and repeated keys are not merged at this point.
          m->entries.push_back({std::move(*k), std::move(*v)});
          if (Cur().kind != K::kComma) break;
          Next();
        }
        if (auto s = Expect(K::kRBrace, "expected '}' after map"); !s) return Fail(s.error());
        return OverrideNodePtr(std::move(m));
      }
      default:
        return Fail(ErrorAt(t, "expected value"));
    }
  }

  // A name without parentheses and a name followed by () both give an empty argument list.
  // Argument counts are not checked here, but an unknown name fails already at parse time.
  Result<OverrideNodePtr> ParseCall() {
    const OverrideToken& name = Cur();
    Next();
    std::vector<OverrideNodePtr> args;
    if (Cur().kind == K::kLParen) {
      Next();
      if (Cur().kind == K::kRParen) {
        Next();
      } else {
        for (;;) {
          auto v = ParseValue(true);
          if (!v) return v;
          args.push_back(std::move(*v));
          if (Cur().kind != K::kComma && Cur().kind != K::kSemicolon) break;
          Next();
        }
        if (auto s = Expect(K::kRParen, "expected ')' after function arguments"); !s) {
          return Fail(s.error());
        }
      }
    }
    // The two kinds of function get different nodes, and a name known as a stream function takes
    // precedence over a plain one.
    if (IsOverrideStreamFunction(name.text)) {
      auto f = std::make_unique<OverrideStreamFunctionExpr>();
      f->name = name.text;
      f->args = std::move(args);
      return OverrideNodePtr(std::move(f));
    }
    if (IsOverridePlainFunction(name.text)) {
      auto f = std::make_unique<OverrideFunctionExpr>();
      f->name = name.text;
      f->args = std::move(args);
      if ((f->name == "test" || f->name == "sub") && !f->args.empty()) {
        // Only a plain string literal can be compiled ahead. An interpolated string is another
        // node type, and its text is not known until evaluation.
        auto* lit = dynamic_cast<const OverrideLiteralExpr*>(f->args[0].get());
        if (lit != nullptr && lit->value.IsStr()) {
          // A bad pattern is reported when the call runs, after the checks that come first.
          if (auto re = CompileOverrideRegex(lit->value.AsStr())) f->regex = *re;
        }
      }
      return OverrideNodePtr(std::move(f));
    }
    return Fail(ErrorAt(name, gofmt::Sprintf("unknown function %q", name.text)));
  }

  std::vector<OverrideToken> toks_;
  size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

// Turns the text into tokens and takes the longest operator first, so "|=" is never read as '|'
// and '='. Inside the switch, continue moves on to the next token, while break falls through to
// the number and identifier checks and, failing those, to the error.
Result<std::vector<OverrideToken>> LexOverrideExpr(std::string_view text) {
  std::vector<OverrideToken> out;
  size_t n = text.size();
  size_t i = 0;
  auto add = [&](K kind, size_t len) {
    // The position is stored before i moves, so pos is the zero-based offset of the token's first
    // byte.
    out.push_back({kind, std::string(text.substr(i, len)), i});
    i += len;
  };
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char next = i + 1 < n ? text[i + 1] : '\0';
    // Whitespace follows Latin-1, so the single bytes 0x85 and 0xA0 count as well.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0) {
      ++i;
      continue;
    }
    // A comment runs to the end of the text, later lines included. A '#' inside quotes is not
    // affected because strings are taken whole below.
    if (c == '#') break;
    switch (c) {
      case '.':
        add(K::kDot, 1);
        continue;
      case '~':
        add(K::kIdent, 1);
        continue;
      case '(':
        add(K::kLParen, 1);
        continue;
      case ')':
        add(K::kRParen, 1);
        continue;
      case '[':
        add(K::kLBracket, 1);
        continue;
      case ']':
        add(K::kRBracket, 1);
        continue;
      case '{':
        add(K::kLBrace, 1);
        continue;
      case '}':
        add(K::kRBrace, 1);
        continue;
      case ',':
        add(K::kComma, 1);
        continue;
      case ';':
        add(K::kSemicolon, 1);
        continue;
      case ':':
        add(K::kColon, 1);
        continue;
      case '%':
        add(K::kPercent, 1);
        continue;
      case '|':
        next == '=' ? add(K::kPipeAssign, 2) : add(K::kPipe, 1);
        continue;
      case '=':
        next == '=' ? add(K::kEq, 2) : add(K::kAssign, 1);
        continue;
      case '+':
        next == '=' ? add(K::kAddAssign, 2) : add(K::kPlus, 1);
        continue;
      case '-':
        next == '=' ? add(K::kSubAssign, 2) : add(K::kMinus, 1);
        continue;
      case '*':
        next == '=' ? add(K::kMulAssign, 2) : add(K::kStar, 1);
        continue;
      case '/':
        next == '/' ? add(K::kAlt, 2) : add(K::kSlash, 1);
        continue;
      case '<':
        next == '=' ? add(K::kLe, 2) : add(K::kLt, 1);
        continue;
      case '>':
        next == '=' ? add(K::kGe, 2) : add(K::kGt, 1);
        continue;
      case '!':
        if (next == '=') {
          add(K::kNe, 2);
          continue;
        }
        break;
      case '"': {
        size_t j = i + 1;
        while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        // j can land one past n when the last character is a backslash, hence >= and not ==.
        if (j >= n) return Fail(Errorf("unterminated string at column %d", i + 1));
        // The token holds the raw text between the quotes, while its position is that of the
        // opening quote. Decoding waits for the parser, which still has to find the
        // interpolations.
        out.push_back({K::kString, std::string(text.substr(i + 1, j - i - 1)), i});
        i = j + 1;
        continue;
      }
      default:
        break;
    }
    if (IsDigit(c)) {
      size_t j = i;
      // "0x" without digits also becomes a token here; ParseNumber is what rejects it.
      if (c == '0' && (next == 'x' || next == 'X')) {
        j += 2;
        while (j < n && IsHexDigit(text[j])) ++j;
      } else {
        while (j < n && IsDigit(text[j])) ++j;
        if (j < n && text[j] == '.') {
          ++j;
          while (j < n && IsDigit(text[j])) ++j;
        }
        if (j < n && (text[j] == 'e' || text[j] == 'E')) {
          ++j;
          if (j < n && (text[j] == '+' || text[j] == '-')) ++j;
          while (j < n && IsDigit(text[j])) ++j;
        }
      }
      add(K::kNumber, j - i);
      continue;
    }
    if (IsIdentifierStart(c)) {
      size_t j = i + 1;
      while (j < n && IsIdentifierPart(static_cast<unsigned char>(text[j]))) ++j;
      add(K::kIdent, j - i);
      continue;
    }
    // Also reached by a lone '!' and by bytes that can start no token.
    return Fail(Errorf("unexpected %s at column %d", QuoteByte(c), i + 1));
  }
  // The parser relies on this last token to stop. Its position is the text length, so errors at
  // the end point one column past the last character.
  out.push_back({K::kEnd, std::string(), n});
  return out;
}

Result<std::vector<OverrideStatementPtr>> ParseOverrideProgram(std::string_view text) {
  auto toks = LexOverrideExpr(text);
  if (!toks) return Fail(toks.error());
  Parser p(std::move(*toks), 0);
  return p.Parse();
}

// depth is the nesting level already used up by the surrounding expression; ParseString passes its
// own level plus one.
Result<OverrideNodePtr> ParseOverrideValueExpr(std::string_view text, int depth) {
  auto toks = LexOverrideExpr(text);
  if (!toks) return Fail(toks.error());
  Parser p(std::move(*toks), depth);
  return p.ParseWhole();
}

// Rebuilds path notation: key a, index 0, iterate, key b gives .a[0][].b. The leading dot already
// serves the first segment, so a key adds its own dot only later on. Keys are written unquoted, so
// a key "a.b" looks the same as two keys.
std::string OverridePath::String() const {
  std::string out = ".";
  bool first = true;
  for (const auto& s : segments) {
    switch (s.kind) {
      case OverridePathSegment::kKey:
        if (!first) out.push_back('.');
        out += s.key;
        break;
      case OverridePathSegment::kIndex:
        out += "[" + std::to_string(s.index) + "]";
        break;
      case OverridePathSegment::kIterate:
        out += "[]";
        break;
    }
    first = false;
  }
  return out;
}

}  // namespace orvane::adapter::provider
