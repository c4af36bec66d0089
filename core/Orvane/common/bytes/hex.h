// The engine's one hexadecimal codec. Encoding writes two digits per byte, high nibble first, in
// lower or upper case; decoding reads digits of either case with Go's rules and error texts:
// "encoding/hex: invalid byte: U+0067 'g'" for a byte that is not a digit (the first one met,
// checked pair by pair, so that it wins over an odd length) and
// "encoding/hex: odd length hex string". The package sits below the error package (the formatter
// under it writes hex too), so a failed decode reports its text rather than an Error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::bytes {

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// The value of one hex digit of either case, or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// The digit of a nibble (0..15).
constexpr char HexDigit(unsigned nibble, bool upper = false) {
  return (upper ? kHexUpper : kHexLower)[nibble & 0xF];
}

// Appends the two digits of one byte.
inline void AppendHexByte(std::string& out, uint8_t b, bool upper = false) {
  out.push_back(HexDigit(b >> 4, upper));
  out.push_back(HexDigit(b, upper));
}
void AppendHex(std::string& out, std::span<const uint8_t> b, bool upper = false);
inline void AppendHex(std::string& out, std::string_view s, bool upper = false) {
  AppendHex(out, {reinterpret_cast<const uint8_t*>(s.data()), s.size()}, upper);
}

std::string HexEncode(std::span<const uint8_t> b, bool upper = false);
inline std::string HexEncode(std::string_view s, bool upper = false) {
  return HexEncode({reinterpret_cast<const uint8_t*>(s.data()), s.size()}, upper);
}

// Why a decode failed.
struct HexError {
  enum class Kind { kInvalidByte, kOddLength };
  Kind kind = Kind::kOddLength;
  uint8_t byte = 0;  // the offending byte (kInvalidByte)
  size_t at = 0;     // its offset in the input (kInvalidByte)

  // Go's text of the error (see above).
  std::string Text() const;
};

// The text of an invalid-byte error: the byte as a code point, followed by the character itself
// when it is printable ("encoding/hex: invalid byte: U+0067 'g'").
std::string HexInvalidByteText(uint8_t b);
inline constexpr std::string_view kHexOddLengthText = "encoding/hex: odd length hex string";

// Decodes s. On failure returns nullopt and, when err is given, why.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view s, HexError* err = nullptr);
std::optional<std::string> HexDecodeString(std::string_view s, HexError* err = nullptr);
// Decodes exactly out.size() bytes from s, which must hold 2 * out.size() digits; false on any
// other length or a bad digit (out is then unspecified).
bool HexDecodeInto(std::string_view s, std::span<uint8_t> out);

}  // namespace orvane::bytes
