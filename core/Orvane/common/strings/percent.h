// Percent escaping with Go's net/url rules. Each part of a URL has its own set of bytes that stay
// as they are (PercentMode); letters, digits and "-_.~" always do. Escaping writes upper-case
// digits, and a space in a query component becomes "+". Unescaping refuses a "%" that two hex
// digits do not follow ("invalid URL escape \"%zz\"") and, in a host, bytes a host may not hold
// ("invalid character \" \" in host name"); in a query component "+" reads as a space.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace orvane::strings {

// kUnreserved escapes every byte but letters, digits and "-_.~" (a space too, as "%20").
enum class PercentMode {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
  kUnreserved,
};

// Whether byte c is written escaped in the given part.
bool ShouldEscape(unsigned char c, PercentMode mode);
std::string Escape(std::string_view s, PercentMode mode);
Result<std::string> Unescape(std::string_view s, PercentMode mode);
// Escapes the bytes for which escape is true, as "%XX".
std::string EscapeIf(std::string_view s, bool (*escape)(unsigned char c));
// Query unescaping that never fails: "+" is a space and a "%" that two hex digits do not follow
// stands for itself.
std::string QueryUnescapeLenient(std::string_view s);

// Whether s is a valid escaped form for the part: every byte either may stand there or is one of
// the sub-delimiters and "%".
bool ValidEncoded(std::string_view s, PercentMode mode);

inline std::string QueryEscape(std::string_view s) {
  return Escape(s, PercentMode::kQueryComponent);
}
inline Result<std::string> QueryUnescape(std::string_view s) {
  return Unescape(s, PercentMode::kQueryComponent);
}
inline std::string PathEscape(std::string_view s) { return Escape(s, PercentMode::kPathSegment); }
inline Result<std::string> PathUnescape(std::string_view s) {
  return Unescape(s, PercentMode::kPathSegment);
}

}  // namespace orvane::strings
