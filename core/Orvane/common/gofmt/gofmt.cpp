/*
 * Renders Go-style format strings over typed Arg values. Format copies literal text, has
 * ParseDirective read the flags, width and precision into a Spec, and passes the argument to
 * FormatOne, which chooses a rendering by kind and verb and usually finishes in Pad. Mismatched
 * verbs and missing or surplus arguments appear in the output as "%!" markers instead of raising
 * an error. WrapIndices uses the same directive parser, so the positions it reports agree with the
 * arguments Format consumes.
 */
#include "common/gofmt/gofmt.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "common/bytes/hex.h"

namespace orvane::gofmt {
namespace {

// Go's IsPrint approximated for the ranges that matter in engine texts: controls, the C1 block,
// the replacement of invalid bytes and a few format characters are not printable.
bool IsPrint(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  return true;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // A negative rune marks an invalid byte. Only that one byte is escaped, and decoding resumes
    // at the next, so the rest of the text stays readable.
    if (r < 0) {
      auto b = static_cast<uint8_t>(s[i]);
      out += "\\x";
      bytes::AppendHexByte(out, b);
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrint(r)) {
          // The original bytes are copied, which avoids encoding the rune again.
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          bytes::AppendHexByte(out, static_cast<uint8_t>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += n;
  }
  out.push_back('"');
}

// A width or precision of -1 means it was not given, which keeps an explicit precision of 0
// distinct.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1, prec = -1;
};

void Pad(std::string& out, const Spec& sp, std::string_view body, bool numeric) {
  // Width counts runes, as Go does.
  size_t runes = 0;
  for (size_t i = 0; i < body.size();) {
    // DecodeRune reports a length of at least 1 even for invalid bytes, so the loop always
    // advances.
    i += DecodeRune(body, i).second;
    ++runes;
  }
  // Width is a minimum: a longer body is written whole, never cut.
  if (sp.width < 0 || runes >= static_cast<size_t>(sp.width)) {
    out.append(body);
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - runes;
  // Left alignment is tested before zero, so the fill on the right is always spaces.
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: "-42" at width 6 becomes "-00042", not "000-42".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, sp.zero ? '0' : ' ');
    out.append(body);
  }
}

std::string Hex(std::string_view s, bool upper, bool sharp, bool space) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (space && i > 0) r.push_back(' ');
    // With space each byte gets its own prefix, otherwise only the first does: the text "ab" gives
    // "0x61 0x62" or "0x6162".
    if (sharp && (space || i == 0)) r += upper ? "0X" : "0x";
    bytes::AppendHexByte(r, static_cast<uint8_t>(s[i]), upper);
  }
  return r;
}

// Sign and magnitude come separately so that the most negative 64-bit value can be shown in any
// base.
std::string Integer(bool neg, uint64_t mag, char verb, const Spec& sp) {
  std::string digits;
  switch (verb) {
    case 'x': digits = fmt::format("{:x}", mag); break;
    case 'X': digits = fmt::format("{:X}", mag); break;
    case 'o': digits = fmt::format("{:o}", mag); break;
    case 'b': digits = fmt::format("{:b}", mag); break;
    default: digits = fmt::format("{}", mag);
  }
  // Precision is the minimum number of digits, so 7 with precision 3 gives 007. This runs before
  // the prefix and the sign are added, so 255 with %#.4x gives 0x00ff.
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  if (sp.sharp) {
    if (verb == 'x') digits.insert(0, "0x");
    if (verb == 'X') digits.insert(0, "0X");
    if (verb == 'o') digits.insert(0, "0");
  }
  // The sign goes on last to stand before any prefix, as in -0xff. A plus flag wins over a space
  // flag.
  if (neg) digits.insert(0, "-");
  else if (sp.plus) digits.insert(0, "+");
  else if (sp.space) digits.insert(0, " ");
  return digits;
}

std::string Float(double v, char verb, const Spec& sp) {
  std::string r;
  // Returning here skips the plus handling at the end, which would add a second sign.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";  // Go always signs infinities
  if (std::isnan(v)) return "NaN";
  switch (verb) {
    case 'f':
    case 'F': r = fmt::format("{:.{}f}", v, sp.prec < 0 ? 6 : sp.prec); break;
    case 'e': r = fmt::format("{:.{}e}", v, sp.prec < 0 ? 6 : sp.prec); break;
    default:
      // %v and %g: shortest representation, Go style exponent from 1e21 / below 1e-4.
      if (sp.prec >= 0) {
        r = fmt::format("{:.{}g}", v, sp.prec);
      } else {
        // Zero is excluded explicitly because it is below 1e-4 and would otherwise get an
        // exponent.
        double a = std::fabs(v);
        if (a != 0 && (a < 1e-4 || a >= 1e21)) {
          r = fmt::format("{:e}", v);
          // {fmt} prints the shortest mantissa; Go uses at least two exponent digits too.
        } else {
          r = fmt::format("{}", v);
          if (r.find_first_of("e") != std::string::npos) r = fmt::format("{:f}", v);
          // Shortest round trip without a trailing ".0" for integral values, like Go.
          if (r.size() > 2 && r.ends_with(".0")) r.resize(r.size() - 2);
        }
      }
  }
  if (sp.plus && v >= 0) r.insert(0, "+");
  return r;
}

void FormatOne(std::string& out, const Arg& a, char verb, const Spec& sp) {
  using K = Arg::Kind;
  // Writes the mismatch marker straight to out, without padding: the string hi under %d gives
  // %!d(string=hi).
  auto bad = [&](std::string_view shown) {
    out += "%!";
    out.push_back(verb);
    out += "(";
    out.append(shown);
    out += ")";
  };
  switch (a.kind()) {
    case K::kNil:
      if (verb == 'v' || verb == 's' || verb == 'w') return Pad(out, sp, "<nil>", false);
      return bad("<nil>");
    case K::kString:
    case K::kBytes: {
      std::string_view s = a.str();
      if (verb == 'v' || verb == 's' || verb == 'w') {
        if (sp.prec >= 0 && s.size() > static_cast<size_t>(sp.prec)) s = s.substr(0, sp.prec);
        return Pad(out, sp, s, false);
      }
      if (verb == 'q') {
        std::string q;
        AppendQuoted(q, s);
        return Pad(out, sp, q, false);
      }
      if (verb == 'x' || verb == 'X') return Pad(out, sp, Hex(s, verb == 'X', sp.sharp, sp.space), false);
      return bad(fmt::format("string={}", s));
    }
    case K::kBool:
      if (verb == 'v' || verb == 't') return Pad(out, sp, a.b() ? "true" : "false", false);
      return bad(a.b() ? "bool=true" : "bool=false");
    case K::kInt:
    case K::kUint: {
      bool neg = a.kind() == K::kInt && a.i() < 0;
      // The negation is done in unsigned arithmetic, where it wraps with a defined result;
      // negating the smallest int64_t as a signed value would overflow.
      uint64_t mag = a.kind() == K::kUint ? a.u()
                     : neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i())
                           : static_cast<uint64_t>(a.i());
      switch (verb) {
        case 'v':
        case 'd':
        case 'x':
        case 'X':
        case 'o':
        case 'b':
          return Pad(out, sp, Integer(neg, mag, verb, sp), true);
        case 'c': {
          std::string s;
          uint32_t r = static_cast<uint32_t>(mag);
          if (r < 0x80) s.push_back(static_cast<char>(r));
          else s = fmt::format("{}", r);  // rare; keep the number visible
          return Pad(out, sp, s, false);
        }
        case 'q': {
          std::string s = "'";
          s.push_back(static_cast<char>(mag));
          s += "'";
          return Pad(out, sp, s, false);
        }
        case 'f':
        case 'g':
        case 'e':
          return bad(fmt::format("int={}{}", neg ? "-" : "", mag));
        default:
          return bad(fmt::format("int={}{}", neg ? "-" : "", mag));
      }
    }
    case K::kDouble:
      if (verb == 'v' || verb == 'f' || verb == 'F' || verb == 'g' || verb == 'e')
        return Pad(out, sp, Float(a.d(), verb, sp), true);
      return bad(fmt::format("float64={}", a.d()));
    case K::kDuration:
      if (verb == 'v' || verb == 's') return Pad(out, sp, FormatDuration(Duration(a.i())), false);
      // %d shows the raw count of the duration instead of its text with units.
      if (verb == 'd') return Pad(out, sp, Integer(a.i() < 0, a.i() < 0 ? -static_cast<uint64_t>(a.i()) : a.i(), 'd', sp), true);
      return bad(FormatDuration(Duration(a.i())));
  }
}

// Writes the fractional part of v/10^prec into buf ending at w, omitting trailing zeros.
// Mirrors Go's time.Duration.String.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* nv) {
  // Digits are written from right to left, and the return value is the new start of the text. For
  // v = 1500 and prec = 3 the two zeros are skipped, 5 and the point are written, and *nv receives
  // 1. Once a nonzero digit is printed, later zeros are kept, so 1050 gives .05.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>(digit + '0');
    }
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *nv = v;
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, so its single digit needs its own branch.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>(v % 10 + '0');
      v /= 10;
    }
  }
  return w;
}

}  // namespace

// Decodes the UTF-8 sequence at s[i] and returns the rune with its length, or {-1, 1} if it is
// malformed. The caller must ensure i < s.size(). The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9 with
// length 2.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  // min is the smallest value that needs this many bytes. The check at the end uses it to reject
  // overlong forms, such as C0 80 for zero, along with surrogates and values above 0x10FFFF.
  int32_t r, min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  // This bounds check must come before the loop, which reads the n - 1 following bytes.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
  return {r, n};
}

std::string FormatDuration(Duration d) {
  // Filled from the end towards the front. The longest text, that of the smallest int64_t, has 25
  // characters and fits.
  char buf[32];
  size_t w = sizeof(buf);
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negating the unsigned copy also works for the smallest int64_t, whose positive counterpart
  // does not fit the signed type.
  if (neg) u = -u;
  if (u < 1000000000ULL) {
    int prec = 0;
    w--;
    buf[w] = 's';
    // Reserves the slot before the 's' for the unit letter, filled in by the branches below.
    w--;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      w--;
      // The extra step left gives two slots, this one and the one reserved earlier, for the two
      // bytes.
      buf[w] = '\xC2';
      buf[w + 1] = '\xB5';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    // prec scales nanoseconds to the chosen unit: 1500 with prec 3 is written as 1.5, and u keeps
    // only the whole part for FmtInt.
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    w--;
    buf[w] = 's';
    // Nine fraction digits turn nanoseconds into seconds, and u holds whole seconds from here on.
    // 90 seconds then gives 30s, leaves u = 1 and ends as 1m30s.
    w = FmtFrac(buf, w, u, 9, &u);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // Leading zero units are left out, but lower ones are not: 3600 seconds gives 1h0m0s.
    if (u > 0) {
      w--;
      buf[w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        w--;
        buf[w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

namespace {

// Parses one directive starting after '%'; returns the verb and advances i past it.
char ParseDirective(std::string_view f, size_t& i, Spec& sp) {
  for (; i < f.size(); ++i) {
    // Zeros read here are flags, so the width starts at a nonzero digit. A '0' after '-' has no
    // effect; in the reverse order zero stays set, but Pad tests minus first.
    char c = f[i];
    if (c == '-') sp.minus = true;
    else if (c == '+') sp.plus = true;
    else if (c == '#') sp.sharp = true;
    else if (c == ' ') sp.space = true;
    else if (c == '0') sp.zero = !sp.minus;
    else break;
  }
  // Leaves dst untouched when there are no digits, so an absent width stays -1.
  auto num = [&](int& dst) {
    bool any = false;
    int v = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      v = v * 10 + (f[i] - '0');
      // The cap keeps v * 10 + 9 within int however many digits follow.
      if (v > 1000000) v = 1000000;
      ++i;
      any = true;
    }
    if (any) dst = v;
    return any;
  };
  num(sp.width);
  if (i < f.size() && f[i] == '.') {
    ++i;
    // A point without digits means precision 0, not the default.
    if (!num(sp.prec)) sp.prec = 0;
  }
  // Zero tells both callers that the string ended before a verb.
  if (i >= f.size()) return 0;
  return f[i++];
}

}  // namespace

std::string Format(std::string_view f, std::span<const Arg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    char verb = ParseDirective(f, i, sp);
    // Nothing is left to parse, but the check after the loop still reports unused arguments.
    if (verb == 0) {
      out += "%!(NOVERB)";
      break;
    }
    // A literal percent takes no argument, so argi stays put; WrapIndices follows the same rule.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // Parsing goes on after the marker, so later literal text still appears.
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, args[argi++], verb, sp);
  }
  // Leftover arguments are listed by value: the format "x" with 1 and 2 gives x%!(EXTRA 1, 2).
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      std::string v;
      FormatOne(v, args[k], 'v', Spec{});
      out += v;
    }
    out += ")";
  }
  return out;
}

// Returns argument positions, not text offsets: "%s: %w" gives {1}. The number of arguments is
// unknown here, so an index may lie past the last one; Errorf ignores it because it compares
// against real positions only.
std::vector<size_t> WrapIndices(std::string_view f) {
  std::vector<size_t> idx;
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) break;
    i = pct + 1;
    Spec sp;
    char verb = ParseDirective(f, i, sp);
    if (verb == 0) break;
    if (verb == '%') continue;
    if (verb == 'w') idx.push_back(argi);
    ++argi;
  }
  return idx;
}

}  // namespace orvane::gofmt
