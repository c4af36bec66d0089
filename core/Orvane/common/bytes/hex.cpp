#include "common/bytes/hex.h"

namespace orvane::bytes {
namespace {

template <class Out>
bool Decode(std::string_view s, Out& out, HexError* err) {
  auto fail = [&](HexError::Kind kind, size_t at) {
    if (err) *err = {kind, static_cast<uint8_t>(at < s.size() ? s[at] : 0), at};
    return false;
  };
  out.reserve(s.size() / 2);
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = HexValue(s[i]), lo = HexValue(s[i + 1]);
    if (hi < 0) return fail(HexError::Kind::kInvalidByte, i);
    if (lo < 0) return fail(HexError::Kind::kInvalidByte, i + 1);
    out.push_back(static_cast<typename Out::value_type>(hi << 4 | lo));
  }
  if (i < s.size()) {
    if (HexValue(s[i]) < 0) return fail(HexError::Kind::kInvalidByte, i);
    return fail(HexError::Kind::kOddLength, 0);
  }
  return true;
}

}  // namespace

void AppendHex(std::string& out, std::span<const uint8_t> b, bool upper) {
  out.reserve(out.size() + 2 * b.size());
  for (uint8_t c : b) AppendHexByte(out, c, upper);
}

std::string HexEncode(std::span<const uint8_t> b, bool upper) {
  std::string out;
  AppendHex(out, b, upper);
  return out;
}

std::string HexInvalidByteText(uint8_t b) {
  static constexpr char kPrefix[] = "encoding/hex: invalid byte: U+00";
  std::string text = kPrefix;
  AppendHexByte(text, b, true);
  bool printable = (b >= 0x20 && b < 0x7F) || (b >= 0xA1 && b != 0xAD);
  if (printable) {
    text += " '";
    if (b < 0x80) {
      text.push_back(static_cast<char>(b));
    } else {
      text.push_back(static_cast<char>(0xC0 | (b >> 6)));
      text.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    text += "'";
  }
  return text;
}

std::string HexError::Text() const {
  if (kind == Kind::kInvalidByte) return HexInvalidByteText(byte);
  return std::string(kHexOddLengthText);
}

std::optional<std::vector<uint8_t>> HexDecode(std::string_view s, HexError* err) {
  std::vector<uint8_t> out;
  if (!Decode(s, out, err)) return std::nullopt;
  return out;
}

std::optional<std::string> HexDecodeString(std::string_view s, HexError* err) {
  std::string out;
  if (!Decode(s, out, err)) return std::nullopt;
  return out;
}

bool HexDecodeInto(std::string_view s, std::span<uint8_t> out) {
  if (s.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace orvane::bytes
