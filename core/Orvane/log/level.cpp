/*
 * Converts log levels to their lowercase words and back. MarshalText builds on String, and
 * ParseLevel wraps UnmarshalText, so each direction has one table of words.
 */
#include "log/level.h"

#include <array>
#include <cctype>
#include <utility>

#include "common/strings/strings.h"

namespace orvane::log {

std::string_view String(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kError:
      return "error";
    case LogLevel::kSilent:
      return "silent";
  }
  // Reached by a value cast from an integer outside 0 to 4, such as 7. "unknown" is missing from
  // kLevels, so this word can't be parsed back.
  return "unknown";
}

std::string MarshalText(LogLevel level) { return std::string(String(level)); }

Status UnmarshalText(std::string_view text, LogLevel* level) {
  static constexpr std::array<std::pair<std::string_view, LogLevel>, 5> kLevels = {{
      {"error", LogLevel::kError},
      {"warning", LogLevel::kWarning},
      {"info", LogLevel::kInfo},
      {"debug", LogLevel::kDebug},
      {"silent", LogLevel::kSilent},
  }};
  std::string lower(text);
  lower = strings::ToLower(lower);
  for (const auto& [word, value] : kLevels) {
    // The whole word must match: "WARNING" is found once lowered, "warn" is not.
    if (lower == word) {
      *level = value;
      return Ok();
    }
  }
  return Fail("invalid log-level");
}

Result<LogLevel> ParseLevel(std::string_view text) {
  LogLevel level = LogLevel::kInfo;
  if (auto st = UnmarshalText(text, &level); !st) return Fail(st.error());
  return level;
}

}  // namespace orvane::log
