// Text helpers on ASCII: trimming by a set of bytes and case folding. Bytes from 0x80 up are left
// as they are, so UTF-8 text passes through unchanged.
#pragma once

#include <string>
#include <string_view>

namespace orvane::strings {

// Go's ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// s without the leading (TrimLeft), trailing (TrimRight) or both (Trim) bytes found in cutset.
constexpr std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}
constexpr std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  size_t e = s.find_last_not_of(cutset);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}
constexpr std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}
// s without leading and trailing ASCII white space.
constexpr std::string_view TrimSpace(std::string_view s) { return Trim(s, kAsciiSpace); }

constexpr char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
// Copies of s with its ASCII letters in lower (upper) case.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Whether a and b are equal when ASCII letters are compared without case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace orvane::strings
