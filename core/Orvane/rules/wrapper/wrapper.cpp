#include "rules/wrapper/wrapper.h"

#include <cstdio>
#include <ctime>

namespace orvane::rules::wrapper {

namespace {

int64_t ToNanos(AtomicTime::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
AtomicTime::TimePoint FromNanos(int64_t n) {
  return AtomicTime::TimePoint(
      std::chrono::duration_cast<AtomicTime::TimePoint::duration>(std::chrono::nanoseconds(n)));
}

}  // namespace

AtomicTime::TimePoint AtomicTime::Load() const { return FromNanos(i_.load()); }
void AtomicTime::Store(TimePoint t) { i_.store(ToNanos(t)); }
bool AtomicTime::CompareAndSwap(TimePoint expected, TimePoint desired) {
  int64_t e = ToNanos(expected);
  return i_.compare_exchange_strong(e, ToNanos(desired));
}

Result<std::string> AtomicTime::MarshalText() const {
  int64_t ns = i_.load();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return Fail("Time.MarshalText: cannot convert time");
  int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) return Fail("Time.MarshalText: year outside of range [0,9999]");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char z[32];
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                  (std::labs(off) % 3600) / 60);
    out += z;
  }
  return out;
}

Status AtomicTime::UnmarshalText(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  auto bad = [&] {
    return Fail(Errorf("parsing time %q as \"2006-01-02T15:04:05Z07:00\": cannot parse",
                       std::string(text)));
  };
  int y, mo, d, h, mi, s;
  if (!digits(0, 4, y) || text.size() < 20 || text[4] != '-' || !digits(5, 2, mo) ||
      text[7] != '-' || !digits(8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
      !digits(11, 2, h) || text[13] != ':' || !digits(14, 2, mi) || text[16] != ':' ||
      !digits(17, 2, s)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return bad();
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (scale > 0) frac += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(pos + 4, 2, om)) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  i_.store(secs * 1'000'000'000 + frac);
  return Ok();
}

void RuleWrapper::Hit() const {
  hit_count_.fetch_add(1);
  hit_at_.Store(std::chrono::system_clock::now());
}

void RuleWrapper::Miss() const {
  miss_count_.fetch_add(1);
  miss_at_.Store(std::chrono::system_clock::now());
}

constant::RuleMatch RuleWrapper::Match(const constant::Metadata& m,
                                       const constant::RuleMatchHelper& h) const {
  if (disabled_.load()) return constant::RuleMatch::No();
  auto r = rule_->Match(m, h);
  // A rule that asks for a lookup has not decided yet: it is counted when it answers.
  if (r.need != constant::RuleMatch::Need::kNone) return r;
  if (r.matched) {
    Hit();
  } else {
    Miss();
  }
  return r;
}

}  // namespace orvane::rules::wrapper
