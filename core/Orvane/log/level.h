// The engine's log levels and their words.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace orvane::log {

// LogLevel orders messages; kSilent is a threshold only (nothing is ever logged at it).
enum class LogLevel : int64_t { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3, kSilent = 4 };

// String gives the level's word, "unknown" for a value outside the table.
std::string_view String(LogLevel level);
// MarshalText gives the same word; it never fails and serves JSON and YAML.
std::string MarshalText(LogLevel level);
// UnmarshalText lowers the text and looks it up; "invalid log-level" leaves *level unchanged.
Status UnmarshalText(std::string_view text, LogLevel* level);
// ParseLevel is UnmarshalText returning the level.
Result<LogLevel> ParseLevel(std::string_view text);

}  // namespace orvane::log
