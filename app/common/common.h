// The small services of the application shell that the data layer relies on: identifiers, paths,
// the application log and a few text helpers. Qt-free, so that the data layer can be tested alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace velora::common {

using orvane::Error;
using orvane::Result;
using orvane::Status;

// Snowflake draws 64-bit identifiers that grow strictly within a process: milliseconds since
// 2024-01-01 UTC shifted left by 22 bits, bit 12 set, and a per-millisecond sequence in the low 12
// bits.
class Snowflake {
 public:
  using Clock = std::function<int64_t()>;  // milliseconds since the Unix epoch

  static constexpr int64_t kEpochMillis = 1704067200000;  // 2024-01-01T00:00:00Z

  // One generator per run, made by the program's root and handed to what draws ids.
  explicit Snowflake(Clock clock = {});

  Result<int64_t> id();

 private:
  Clock clock_;
  std::mutex mu_;
  int64_t lastMillis_ = -1;
  int64_t sequence_ = 0;
};

// Levels of the application log, lowest first.
enum class LogLevel { debug, info, warning, error, silent };

// log prints "[APP] " and the text to the debug output and hands the line to the installed sink
// (the in-app log once the application state exists). Never fails.
void log(std::string_view text, LogLevel level = LogLevel::info);

using LogSink = std::function<void(std::string_view line, LogLevel level)>;
// Installs the sink that receives every application log line; returns the previous one.
LogSink setLogSink(LogSink sink);

// compactError is the short text of an error for logs.
std::string compactError(const Error& err);

// takeFirstValid: the trimmed text when present and not blank, else the first such candidate,
// else the empty text.
std::string takeFirstValid(const std::optional<std::string>& text,
                           const std::vector<std::optional<std::string>>& candidates);

// getOverwriteLabel: "Work" -> "Work(1)", "Work(9)" -> "Work(10)".
std::string getOverwriteLabel(std::string_view label);

std::string trim(std::string_view s);

// Paths below the application's home directory.
std::string databasePath(std::string_view homeDir);
std::string getScriptPath(std::string_view homeDir, std::string_view id);

// fixed: one decimal, trailing zeros and a trailing point removed (1.0 -> "1", 1.5 -> "1.5").
std::string fixed(double value);

struct TrafficShow {
  std::string value;
  std::string unit;
  std::string show() const { return value + unit; }
  bool operator==(const TrafficShow&) const = default;
};
// traffic scales a byte count or rate to B, KB, MB, GB or TB.
TrafficShow traffic(double value);

// showFull: "YYYY-MM-DD hh:mm:ss" of a point in local time.
std::string showFull(std::chrono::system_clock::time_point t);

// Standard Base64 (RFC 4648 section 4) and its URL-safe alphabet (section 5), padded.
std::string base64Encode(std::string_view bytes, bool urlSafe = false);
std::optional<std::string> base64Decode(std::string_view text, bool urlSafe = false);

// getBase64: the bytes of a data URL after the first "base64,", up to the end of the line.
std::optional<std::string> getBase64(std::string_view text);

}  // namespace velora::common
