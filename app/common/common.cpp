/*
 * Draws time-based ids, writes the application log and offers helpers for labels, paths, sizes,
 * times and Base64. Ids and the log sink are each guarded by a mutex; the text helpers keep no
 * state between calls. Only getBase64 ties the parts together, as it decodes through base64Decode
 * and logs data it cannot read.
 */
#include "app/common/common.h"

#include <cstdio>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "common/base64/base64.h"

namespace velora::common {

namespace {

int64_t systemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The mutex and the sink are built on first use, so logging also works while other static objects
// are still being constructed.
std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

LogSink& sinkSlot() {
  static LogSink sink;
  return sink;
}

}  // namespace

Snowflake::Snowflake(Clock clock) : clock_(clock ? std::move(clock) : Clock(systemMillis)) {}

// The mutex is held throughout, including the wait for a new millisecond, so concurrent callers
// get distinct, growing ids. A clock behind the last id yields an error and changes no state, so a
// later call succeeds once the clock has caught up.
Result<int64_t> Snowflake::id() {
  std::lock_guard lock(mu_);
  int64_t now = clock_();
  if (now < lastMillis_) {
    return orvane::Fail(fmt::format(
        "Clock moved backwards. Refusing to generate id for {} milliseconds", lastMillis_ - now));
  }
  if (now == lastMillis_) {
    // Runs from 0 to 4095; the mask turns 4096 into 0, which marks the millisecond as used up.
    sequence_ = (sequence_ + 1) & 0xfff;
    if (sequence_ == 0) {
      // The sequence of this millisecond is used up: wait for the next one.
      while ((now = clock_()) <= lastMillis_) std::this_thread::yield();
    }
  } else {
    sequence_ = 0;
  }
  lastMillis_ = now;
  // For 1000 ms after the epoch and sequence 0 this is 1000 * 4194304 + 4096 = 4194308096.
  return ((now - kEpochMillis) << 22) | 4096 | sequence_;
}

void log(std::string_view text, LogLevel level) {
  std::string line = "[APP] ";
  line += text;
  std::fprintf(stderr, "%s\n", line.c_str());
  LogSink sink;
  {
    // The sink is copied under the lock and called outside it, so a sink may itself log or install
    // another sink without a deadlock.
    std::lock_guard lock(sinkMutex());
    sink = sinkSlot();
  }
  if (sink) sink(line, level);
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(sinkMutex());
  std::swap(sinkSlot(), sink);
  return sink;
}

std::string compactError(const Error& err) { return err ? err.Text() : std::string("<nil>"); }

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string takeFirstValid(const std::optional<std::string>& text,
                           const std::vector<std::optional<std::string>>& candidates) {
  if (text) {
    std::string t = trim(*text);
    if (!t.empty()) return t;
  }
  for (const auto& c : candidates) {
    if (!c) continue;
    std::string t = trim(*c);
    if (!t.empty()) return t;
  }
  return {};
}

std::string getOverwriteLabel(std::string_view label) {
  // Matches "\((\d+)\)$".
  if (label.size() >= 3 && label.back() == ')') {
    size_t close = label.size() - 1;
    size_t i = close;
    while (i > 0 && label[i - 1] >= '0' && label[i - 1] <= '9') --i;
    // At least one digit and an opening bracket are required; "Work()" fails here and becomes
    // "Work()(1)".
    if (i < close && i > 0 && label[i - 1] == '(') {
      std::string_view digits = label.substr(i, close - i);
      // Arbitrary-length decimal increment, so that a long run of digits never overflows.
      std::string n(digits);
      int k = static_cast<int>(n.size()) - 1;
      while (k >= 0 && n[k] == '9') n[k--] = '0';
      // All digits were nines and are zeros now, so a leading 1 is added: "a(99)" goes through
      // "00" to "a(100)".
      if (k < 0) {
        n.insert(n.begin(), '1');
      } else {
        ++n[k];
      }
      return std::string(label.substr(0, i - 1)) + "(" + n + ")";
    }
  }
  return std::string(label) + "(1)";
}

std::string databasePath(std::string_view homeDir) {
  std::string p(homeDir);
  if (!p.empty() && p.back() != '/') p += '/';
  return p + "database.sqlite";
}

std::string getScriptPath(std::string_view homeDir, std::string_view id) {
  std::string p(homeDir);
  if (!p.empty() && p.back() != '/') p += '/';
  return p + "scripts/" + std::string(id) + ".js";
}

std::string fixed(double value) {
  std::string s = fmt::format("{:.1f}", value);
  // Without a point, as for infinity, there are no decimals to strip.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A small negative such as -0.04 is formatted as "-0.0" and stripped to "-0".
  if (s == "-0") s = "0";
  return s;
}

TrafficShow traffic(double value) {
  static const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  int unit = 0;
  // Stops at TB, the last unit, so larger values keep growing in number: 2048 TB stays "2048TB".
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  return {fixed(value), kUnits[unit]};
}

std::string showFull(std::chrono::system_clock::time_point t) {
  // Rounds down, so times before 1970 also show the second they fall in.
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string base64Encode(std::string_view bytes, bool urlSafe) {
  return orvane::base64::Encode(urlSafe ? orvane::base64::kURLEncoding : orvane::base64::kStdEncoding,
                                bytes);
}

std::optional<std::string> base64Decode(std::string_view text, bool urlSafe) {
  auto enc = urlSafe ? orvane::base64::kURLEncoding : orvane::base64::kStdEncoding;
  auto bytes = orvane::base64::Decode(enc, text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::string> getBase64(std::string_view text) {
  size_t p = text.find("base64,");
  if (p == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(p + 7);
  size_t nl = rest.find_first_of("\r\n");
  if (nl != std::string_view::npos) rest = rest.substr(0, nl);
  // A marker with nothing after it counts as no data, not as empty bytes.
  if (rest.empty()) return std::nullopt;
  auto bytes = base64Decode(rest);
  if (!bytes) log("invalid base64 data Invalid Base64 text", LogLevel::debug);
  return bytes;
}

}  // namespace velora::common
