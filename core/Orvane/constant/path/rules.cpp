#include "constant/path/rules.h"

#include <algorithm>
#include <cctype>

#include "common/strings/strings.h"
#include "common/structure/structure.h"

namespace orvane::constant::path {
namespace {

bool IsPosixSep(char c) { return c == '/'; }
bool IsWinSep(char c) { return c == '/' || c == '\\'; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the Windows volume name: "C:" or "\\host\share".
size_t WinVolumeLen(std::string_view p) {
  if (p.size() < 2) return 0;
  if (p[1] == ':' && IsLetter(p[0])) return 2;
  if (p.size() >= 5 && IsWinSep(p[0]) && IsWinSep(p[1]) && !IsWinSep(p[2]) && p[2] != '.') {
    // UNC: \\host\share
    size_t n = 3;
    while (n < p.size() && !IsWinSep(p[n])) ++n;
    if (n >= p.size() - 1 || !IsWinSep(p[n])) return 0;
    ++n;
    if (IsWinSep(p[n])) return 0;
    while (n < p.size() && !IsWinSep(p[n])) ++n;
    return n;
  }
  return 0;
}

// Lexical cleaning shared by both flavours: repeated separators and "." elements go, a name
// followed by ".." folds away, ".." at the root of a rooted path goes.
std::string CleanWith(std::string_view original, size_t vol_len, bool (*is_sep)(char), char sep) {
  std::string_view vol = original.substr(0, vol_len);
  std::string_view p = original.substr(vol_len);
  if (p.empty()) {
    if (vol_len > 1 && is_sep(original[0]) && is_sep(original[1])) {
      std::string out(original);
      std::replace(out.begin(), out.end(), '/', sep);
      return out;
    }
    return std::string(original) + ".";
  }
  const bool rooted = is_sep(p[0]);
  const size_t n = p.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += sep;
    r = dotdot = 1;
  }
  while (r < n) {
    if (is_sep(p[r])) {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || is_sep(p[r + 1]))) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || is_sep(p[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && !is_sep(out.back())) out.pop_back();
        if (out.size() > dotdot && is_sep(out.back())) out.pop_back();
        if (out.size() < dotdot) out.resize(dotdot);
      } else if (!rooted) {
        if (!out.empty()) out += sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      for (; r < n && !is_sep(p[r]); ++r) out += p[r];
    }
  }
  // g++ 12 derives an impossible length for the inlined copy of the one-character literal into
  // the string (a false positive: it copies one byte).
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  if (out.empty()) out = ".";
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
  std::string result(vol);
  result += out;
  std::replace(result.begin(), result.end(), '/', sep);
  return result;
}

std::string PosixClean(std::string_view p) { return CleanWith(p, 0, IsPosixSep, '/'); }

std::string WinClean(std::string_view p) {
  std::string out = CleanWith(p, WinVolumeLen(p), IsWinSep, '\\');
  // A relative path whose first element looks like a drive ("a:b") must not become one.
  if (WinVolumeLen(p) == 0 && out.size() >= 2 && out[1] == ':' && IsLetter(out[0]))
    out = ".\\" + out;
  return out;
}

bool PosixIsAbs(std::string_view p) { return !p.empty() && p[0] == '/'; }

bool WinIsAbs(std::string_view p) {
  const size_t l = WinVolumeLen(p);
  if (l == 0) return false;
  if (IsWinSep(p[0]) && IsWinSep(p[1])) return true;
  p = p.substr(l);
  return !p.empty() && IsWinSep(p[0]);
}

std::string PosixJoin(const std::vector<std::string_view>& elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? std::string() : PosixClean(joined);
}

std::string WinJoin(const std::vector<std::string_view>& elems) {
  std::string b;
  char last = 0;
  for (auto e : elems) {
    if (b.empty()) {
    } else if (IsWinSep(last)) {
      // Do not make a UNC path ("\\") out of elements that are not one.
      while (!e.empty() && IsWinSep(e[0])) e.remove_prefix(1);
    } else if (last == ':') {
      // "C:" + "x" stays relative to the drive's current directory.
    } else {
      b += '\\';
      last = '\\';
    }
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  return b.empty() ? std::string() : WinClean(b);
}

bool SameExact(std::string_view a, std::string_view b) { return a == b; }
bool SameFolded(std::string_view a, std::string_view b) { return structure::EqualFold(a, b); }

Result<std::string> RelWith(std::string_view basepath, std::string_view targpath, bool windows) {
  auto clean = windows ? WinClean : PosixClean;
  auto same = windows ? SameFolded : SameExact;
  const char sep = windows ? '\\' : '/';
  const size_t base_vol_len = windows ? WinVolumeLen(basepath) : 0;
  const size_t targ_vol_len = windows ? WinVolumeLen(targpath) : 0;
  std::string_view base_vol = basepath.substr(0, base_vol_len);
  std::string_view targ_vol = targpath.substr(0, targ_vol_len);
  std::string base_full = clean(basepath);
  std::string targ_full = clean(targpath);
  if (same(targ_full, base_full)) return std::string(".");
  std::string_view base = std::string_view(base_full).substr(base_vol_len);
  std::string_view targ = std::string_view(targ_full).substr(targ_vol_len);
  if (base == ".")
    base = "";
  else if (base.empty() && base_vol_len > 2)
    base = windows ? "\\" : "/";
  const bool base_slashed = !base.empty() && base[0] == sep;
  const bool targ_slashed = !targ.empty() && targ[0] == sep;
  auto cannot = [&] {
    return Fail(Errorf("Rel: can't make %s relative to %s", targpath, basepath));
  };
  if (base_slashed != targ_slashed || !same(base_vol, targ_vol)) return cannot();
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != sep) ++bi;
    while (ti < tl && targ[ti] != sep) ++ti;
    if (!same(targ.substr(t0, ti - t0), base.substr(b0, bi - b0))) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  if (base.substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    // Elements of base are left: go up before going down.
    const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), sep);
    std::string out = "..";
    for (int i = 0; i < seps; ++i) {
      out += sep;
      out += "..";
    }
    if (t0 != tl) {
      out += sep;
      out += targ.substr(t0);
    }
    return out;
  }
  return std::string(targ.substr(t0));
}

Result<std::string> PosixRel(std::string_view b, std::string_view t) {
  return RelWith(b, t, false);
}
Result<std::string> WinRel(std::string_view b, std::string_view t) { return RelWith(b, t, true); }

bool PosixIsLocal(std::string_view p) {
  if (p.empty() || PosixIsAbs(p)) return false;
  std::string c = PosixClean(p);
  return !(c == ".." || c.starts_with("../"));
}

bool IsReservedName(std::string_view name) {
  // The device part ends at the first "." and ignores trailing spaces: "NUL.txt", "nul ".
  name = name.substr(0, name.find('.'));
  name = strings::TrimRight(name, " ");
  std::string upper(name);
  upper = strings::ToUpper(upper);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$")
    return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

bool WinIsLocal(std::string_view p) {
  if (p.empty() || IsWinSep(p[0])) return false;
  if (p.find(':') != std::string_view::npos) return false;
  std::string_view rest = p;
  while (!rest.empty()) {
    size_t i = 0;
    while (i < rest.size() && !IsWinSep(rest[i])) ++i;
    if (IsReservedName(rest.substr(0, i))) return false;
    rest = i < rest.size() ? rest.substr(i + 1) : std::string_view();
  }
  std::string c = WinClean(p);
  return !(c == ".." || c.starts_with("..\\"));
}

std::vector<std::string> PosixSplitList(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ':') {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::vector<std::string> WinSplitList(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      quoted = !quoted;
    } else if (s[i] == ';' && !quoted) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.emplace_back(s.substr(start));
  for (auto& part : out) part.erase(std::remove(part.begin(), part.end(), '"'), part.end());
  return out;
}

}  // namespace

const Rules& PosixRules() {
  static const Rules r{'/',      PosixIsAbs,   PosixClean,    PosixJoin,
                       PosixRel, PosixIsLocal, PosixSplitList};
  return r;
}

const Rules& WindowsRules() {
  static const Rules r{'\\', WinIsAbs, WinClean, WinJoin, WinRel, WinIsLocal, WinSplitList};
  return r;
}

const Rules& HostRules() {
#ifdef _WIN32
  return WindowsRules();
#else
  return PosixRules();
#endif
}

std::string SlashJoin(const std::vector<std::string_view>& elems) { return PosixJoin(elems); }

}  // namespace orvane::constant::path
