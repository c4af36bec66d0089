/*
 * Builds random identifiers, describes times as dates or ages, and splits locale names. Calendar
 * fields come from localTm in the local time zone, while ages are plain differences between two
 * points in time. The random generator is the sole state kept between calls, and a mutex guards
 * it.
 */
#include "app/common/utils.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>

namespace velora::common {

std::string uuidV4() {
  // Identifiers only need to differ, not to be unguessable: a seeded Mersenne Twister will do.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  {
    std::lock_guard lock(mu);
    for (int i = 0; i < 16; i += 8) {
      const uint64_t r = rng();
      for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(r >> (8 * j));
    }
  }
  // The high four bits of byte 6 become 4, so 0xab turns into 0x4b; the top two bits of byte 8
  // become 10, so 0xff turns into 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  return out;
}

namespace {
std::tm localTm(WallTime t) {
  // floor rounds towards the past: half a second before the epoch belongs to second -1, not 0.
  std::time_t tt =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}
}  // namespace

std::string show(WallTime t) {
  std::tm tm = localTm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

bool isBeforeNow(WallTime t, WallTime now) { return t < now; }

std::string getLastUpdateTimeDesc(WallTime t, const Messages& messages, WallTime now) {
  // The local year is tested, so the epoch also counts as unknown where it falls in 1969.
  if (localTm(t).tm_year + 1900 <= 1970) return messages("unknown", {});
  // Units are cut, not rounded: 47 hours give 1 day, 364 days 12 months and 365 days 1 year. For a
  // time in the future the counts are zero or negative, so it ends as justNow.
  const auto diff = now - t;
  const int64_t days = std::chrono::duration_cast<std::chrono::days>(diff).count();
  if (days > 364) return messages("yearsAgo", {std::to_string(days / 365)});
  if (days > 29) return messages("monthsAgo", {std::to_string(days / 30)});
  if (days >= 1) return messages("daysAgo", {std::to_string(days)});
  const int64_t hours = std::chrono::duration_cast<std::chrono::hours>(diff).count();
  if (hours >= 1) return messages("hoursAgo", {std::to_string(hours)});
  const int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(diff).count();
  if (minutes < 1) return messages("justNow", {});
  return messages("minutesAgo", {std::to_string(minutes)});
}

std::optional<Locale> getLocaleForString(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  // The rest after the last underscore is pushed before the loop ends, so a text without any gives
  // one part.
  for (;;) {
    size_t us = text->find('_', start);
    parts.push_back(text->substr(start, us == std::string::npos ? std::string::npos : us - start));
    if (us == std::string::npos) break;
    start = us + 1;
  }
  switch (parts.size()) {
    case 1:
      return Locale{parts[0], std::nullopt, std::nullopt};
    case 2:
      return Locale{parts[0], std::nullopt, parts[1]};
    case 3:
      return Locale{parts[0], parts[1], parts[2]};
    default:
      return std::nullopt;
  }
}

}  // namespace velora::common
