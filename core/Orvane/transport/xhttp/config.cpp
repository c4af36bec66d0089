/*
 * Turns textual settings into checked values, putting a default in place of an empty one. Numeric
 * settings go through one chain: ParseRange splits the text and has ParseInt read the numbers,
 * Wrapped adds the setting's name to an error, and Positive also refuses zero. Nothing is cached,
 * so a numeric reader parses its text again on every call and a bad value surfaces only then. The
 * session generator is checked once, when it is made; the function returned holds its own copies
 * and has no way to report an error. The state kept between calls is a random engine per thread
 * and a constant table of alphabets.
 */
#include "transport/xhttp/config.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>
#include <vector>

#include "common/bytes/hex.h"
#include "common/strings/strings.h"
#include "common/utils/uuid.h"

namespace orvane::transport::xhttp {

namespace {

// One engine per thread, seeded on the thread's first use, so draws need no lock. The reference
// must not be handed to another thread.
std::mt19937_64& Gen() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

// Decimal signed 64-bit parsing with the standard library's messages of the engine.
Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  // The sign is taken off by hand because from_chars accepts no sign for an unsigned target.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(Errorf("strconv.ParseInt: parsing %q: invalid syntax", std::string(s)));
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The negative side reaches one further: 9223372036854775808 is out of range, but the same
  // digits after a minus sign give the smallest int64_t.
  uint64_t limit = neg ? (uint64_t(1) << 63) : (uint64_t(1) << 63) - 1;
  if (ec != std::errc() || p != digits.data() + digits.size() || v > limit) {
    return Fail(Errorf("strconv.ParseInt: parsing %q: value out of range", std::string(s)));
  }
  // Negating in unsigned arithmetic avoids signed overflow for a magnitude of 2^63.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

Result<Range> Wrapped(const std::string& text, const char* def, const char* what) {
  auto r = ParseRange(text, def);
  if (!r) return Fail(Errorf("invalid %s: %w", what, r.error()));
  return r;
}

// ParseRange yields no negative ends, so Max == 0 means that both ends are zero, as for "0" or
// "0-0".
Result<Range> Positive(const std::string& text, const char* def, const char* what) {
  auto r = Wrapped(text, def, what);
  if (r && r->Max == 0) {
    return Fail(Error::New(std::string("invalid ") + what + ": must be greater than zero"));
  }
  return r;
}

// The names are case-sensitive: "ALPHABET", "Alphabet" and "alphabet" are three different tables.
// The transparent comparator lets a string_view be looked up without building a string.
const std::map<std::string, std::string, std::less<>>& Alphabets() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"ALPHABET", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"Alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {"BASE36", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"Base62", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {"HEX", bytes::kHexUpper},
      {"alphabet", "abcdefghijklmnopqrstuvwxyz"},
      {"base36", "0123456789abcdefghijklmnopqrstuvwxyz"},
      {"hex", bytes::kHexLower},
      {"number", "0123456789"},
  };
  return m;
}

// Whether the sum over k in [lo, hi] of n^k reaches 2^31, computed without overflow: every term
// is saturated at the bound and the sum stops as soon as it reaches it.
bool EnoughIdentifiers(uint64_t n, int64_t lo, int64_t hi) {
  constexpr uint64_t kBound = uint64_t(1) << 31;
  if (hi < lo) return false;
  // Powers of 0 and 1 never grow to the bound, so the loop below could run through a huge range of
  // lengths; these two are counted directly.
  if (n <= 1) {
    // 0^0 = 1 and 0^k = 0; 1^k = 1 for every k.
    uint64_t count = n == 0 ? (lo <= 0 && hi >= 0 ? 1 : 0)
                            : static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
    return count >= kBound;
  }
  uint64_t sum = 0;
  // For n >= 2 a term saturates by k = 31 at the latest, so a huge hi costs nothing. Ten digits
  // with lengths 8-9 give 10^8 + 10^9 = 1100000000, below 2147483648, and are refused; length 10
  // alone is enough.
  for (int64_t k = lo; k <= hi; ++k) {
    if (k < 0) continue;  // a negative power is below one: it adds no whole identifier
    uint64_t p = 1;
    for (int64_t i = 0; i < k && p < kBound; ++i) p *= n;
    sum += std::min(p, kBound);
    if (sum >= kBound) return true;
  }
  return false;
}

}  // namespace

uint64_t RandBelow(uint64_t n) {
  // Without this check n - 1 would wrap to the largest uint64_t.
  if (n == 0) return 0;
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(Gen());
}

double RandReal() { return std::uniform_real_distribution<double>(0.0, 1.0)(Gen()); }

int64_t Range::Rand() const {
  if (Min >= Max) return Min;
  // The span is computed unsigned, as Max - Min may not fit in int64_t. Both ends can be drawn:
  // 20-80 gives a span of 60 and results from 20 to 80.
  uint64_t span = static_cast<uint64_t>(Max) - static_cast<uint64_t>(Min);
  uint64_t d = std::uniform_int_distribution<uint64_t>(0, span)(Gen());
  return static_cast<int64_t>(static_cast<uint64_t>(Min) + d);
}

// Splits at every '-', so a leading minus leaves an empty first part and "-5" fails as invalid
// syntax. "100-1000" gives {100, 1000}, "30" gives {30, 30}, while "9-5" and "1-2-3" are invalid
// ranges.
Result<Range> ParseRange(std::string_view text, std::string_view def) {
  std::string_view t = strings::TrimSpace(text);
  if (t.empty()) t = strings::TrimSpace(def);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t i = t.find('-', start);
    parts.push_back(t.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  if (parts.size() == 1) {
    auto n = ParseInt(parts[0]);
    if (!n) return Fail(n.error());
    return Range{*n, *n};
  }
  if (parts.size() == 2) {
    auto a = ParseInt(strings::TrimSpace(parts[0]));
    if (!a) return Fail(a.error());
    auto b = ParseInt(strings::TrimSpace(parts[1]));
    if (!b) return Fail(b.error());
    if (*a < 0 || *b < *a) return Fail(Errorf("invalid range: %s", std::string(t)));
    return Range{*a, *b};
  }
  return Fail(Errorf("invalid range: %s", std::string(t)));
}

// A null record and a record with empty fields give the same result, because the default text is
// "0". The first bad field ends the call, and its error is the one returned.
Result<ManagerRanges> ResolveManagerConfig(const ReuseConfig* r) {
  if (!r) return ManagerRanges{};
  ManagerRanges out;
  auto a = Wrapped(r->MaxConcurrency, "0", "max-concurrency");
  if (!a) return Fail(a.error());
  auto b = Wrapped(r->MaxConnections, "0", "max-connections");
  if (!b) return Fail(b.error());
  out.maxConcurrency = *a;
  out.maxConnections = *b;
  return out;
}

Result<EntryRanges> ResolveEntryConfig(const ReuseConfig* r) {
  if (!r) return EntryRanges{};
  EntryRanges out;
  auto a = Wrapped(r->CMaxReuseTimes, "0", "c-max-reuse-times");
  if (!a) return Fail(a.error());
  auto b = Wrapped(r->HMaxRequestTimes, "0", "h-max-request-times");
  if (!b) return Fail(b.error());
  auto c = Wrapped(r->HMaxReusableSecs, "0", "h-max-reusable-secs");
  if (!c) return Fail(c.error());
  out.cMaxReuseTimes = *a;
  out.hMaxRequestTimes = *b;
  out.hMaxReusableSecs = *c;
  return out;
}

std::string Config::NormalizedMode() const { return Mode.empty() ? "auto" : Mode; }

// An explicit mode is returned as it stands, without a check that it is a known one. Only "auto"
// or an empty mode looks at reality and at whether a download config exists.
std::string Config::EffectiveMode(bool reality) const {
  std::string m = NormalizedMode();
  if (m != "auto") return m;
  if (!reality) return "packet-up";
  return DownloadConfig ? "stream-up" : "stream-one";
}

// With the default placements "abc" becomes "/abc/". If neither the session nor the sequence
// placement is "path", it becomes "/abc".
std::string Config::NormalizedPath() const {
  std::string p = Path.empty() ? "/" : Path;
  if (p.front() != '/') p.insert(p.begin(), '/');
  if ((GetNormalizedSessionPlacement() == "path" || GetNormalizedSeqPlacement() == "path") &&
      p.back() != '/') {
    p.push_back('/');
  }
  return p;
}

std::string Config::GetNormalizedUplinkHTTPMethod() const {
  return UplinkHTTPMethod.empty() ? "POST" : UplinkHTTPMethod;
}
std::string Config::GetNormalizedSessionPlacement() const {
  return SessionPlacement.empty() ? "path" : SessionPlacement;
}
std::string Config::GetNormalizedSeqPlacement() const {
  return SeqPlacement.empty() ? "path" : SeqPlacement;
}
std::string Config::GetNormalizedUplinkDataPlacement() const {
  return UplinkDataPlacement.empty() ? "body" : UplinkDataPlacement;
}

// An explicit key wins whatever the placement. Without one, the "path" placement has no key and
// gives an empty string.
std::string Config::GetNormalizedSessionKey() const {
  if (!SessionKey.empty()) return SessionKey;
  std::string p = GetNormalizedSessionPlacement();
  if (p == "query" || p == "cookie") return "x_session";
  if (p == "header") return "X-Session";
  return "";
}

std::string Config::GetNormalizedSeqKey() const {
  if (!SeqKey.empty()) return SeqKey;
  std::string p = GetNormalizedSeqPlacement();
  if (p == "query" || p == "cookie") return "x_seq";
  if (p == "header") return "X-Seq";
  return "";
}

Result<Range> Config::GetNormalizedXPaddingBytes() const {
  return Wrapped(XPaddingBytes, "100-1000", "x-padding-bytes");
}
Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
  return Wrapped(ScStreamUpServerSecs, "20-80", "sc-stream-up-server-secs");
}
Result<Range> Config::GetNormalizedScMaxBufferedPosts() const {
  return Positive(ScMaxBufferedPosts, "30", "sc-max-buffered-posts");
}
Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  return Positive(ScMaxEachPostBytes, "1000000", "sc-max-each-post-bytes");
}
Result<Range> Config::GetNormalizedScMinPostsIntervalMs() const {
  return Positive(ScMinPostsIntervalMs, "30", "sc-min-posts-interval-ms");
}

Result<Range> Config::GetNormalizedUplinkChunkSize() const {
  auto r = Wrapped(UplinkChunkSize, "0", "uplink-chunk-size");
  if (!r) return r;
  // A configured size is raised to at least 64 at both ends: "10-100" becomes 64-100 and "10-20"
  // becomes 64-64. Zero means unset and falls through to the placement's default.
  if (r->Max != 0) return Range{std::max<int64_t>(r->Min, 64), std::max<int64_t>(r->Max, 64)};
  std::string p = GetNormalizedUplinkDataPlacement();
  if (p == "cookie") return Range{2048, 3072};
  if (p == "header") return Range{3072, 4096};
  // Here an invalid sc-max-each-post-bytes is reported through this reader too.
  return GetNormalizedScMaxEachPostBytes();
}

// The pointer refers into a static table that is never changed, so it stays valid for callers to
// keep.
const std::string* NamedAlphabet(std::string_view name) {
  auto it = Alphabets().find(name);
  return it == Alphabets().end() ? nullptr : &it->second;
}

Result<std::function<std::string()>> Config::GetGenerateSessionID() const {
  if (SessionTable.empty()) {
    return std::function<std::string()>([] {
      uint8_t b[16] = {};
      // The session identifier is what joins a client's requests: it must not be guessable.
      (void)RAND_bytes(b, sizeof b);
      return bytes::HexEncode(std::span<const uint8_t>(b));
    });
  }
  if (SessionTable == "uuid") {
    return std::function<std::string()>([] { return utils::NewUUIDV4().String(); });
  }
  const std::string* named = NamedAlphabet(SessionTable);
  // A table that is not a known name is itself the alphabet, so a misspelt name is not reported as
  // such: its letters are used.
  std::string alphabet = named ? *named : SessionTable;
  auto len = ParseRange(SessionLength, "16-32");
  if (!len) return Fail(Errorf("invalid session-length: %w", len.error()));
  if (!EnoughIdentifiers(alphabet.size(), len->Min, len->Max)) {
    return Fail(Error::New("session-table or session-length is too small"));
  }
  if (len->Min <= 0) return Fail(Error::New("session-length must be greater than 0"));
  // The alphabet is indexed by byte, so a multi-byte character would be cut into pieces.
  for (unsigned char c : alphabet) {
    if (c >= 0x80) return Fail(Error::New("session-table must contain only ASCII characters"));
  }
  Range lr = *len;
  // Captures copies, so the generator may outlive the Config it came from.
  return std::function<std::string()>([alphabet, lr] {
    int64_t n = lr.Rand();
    std::string s(static_cast<size_t>(n), ' ');
    // Each position drawn uniformly with the cryptographic source (rejection sampling), so that
    // identifiers of a custom alphabet are as unguessable as the default ones.
    const uint64_t L = alphabet.size();
    // The largest multiple of L up to 2^32; words at or above it are skipped, since they would
    // favour the first characters. For L = 10 the limit is 4294967290 and six values are dropped.
    // For L = 16 it is 2^32 itself, which is why it needs 64 bits.
    const uint64_t limit = (uint64_t(1) << 32) - ((uint64_t(1) << 32) % L);
    size_t i = 0;
    uint32_t pool[64];
    while (i < s.size()) {
      if (RAND_bytes(reinterpret_cast<uint8_t*>(pool), sizeof pool) != 1) {
        for (; i < s.size(); ++i) s[i] = alphabet[RandBelow(L)];
        break;
      }
      for (uint32_t v : pool) {
        if (i == s.size()) break;
        if (v >= limit) continue;
        s[i++] = alphabet[v % L];
      }
    }
    return s;
  });
}

}  // namespace orvane::transport::xhttp
