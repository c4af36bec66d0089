/*
 * Encodes bytes as Bech32 text and decodes them again with the checksum verified. Encode regroups
 * the data into 5-bit values, appends a six-character checksum over prefix and data, and maps each
 * value to a letter; Decode reverses these steps and checks the sum before regrouping. Both refuse
 * mixed case and compute the checksum on the lower-case prefix.
 */
#include "common/crypto/bech32/bech32.h"

#include <cctype>

#include "common/strings/strings.h"

namespace orvane::crypto::bech32 {
namespace {

// A character's position is its 5-bit value. The digit 1 is absent, so the last 1 in a string is
// always the separator.
constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Keeps a 30-bit remainder: each step shifts in one 5-bit value and folds the five bits pushed out
// at the top back in through kGen.
uint32_t Polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint8_t b = static_cast<uint8_t>(chk >> 25);
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((b >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// Puts the high bits of every character first, then a zero, then the low five bits. The prefix "a"
// (97) becomes 3, 0, 1.
std::vector<uint8_t> HrpExpand(std::string_view hrp) {
  std::vector<uint8_t> out;
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<uint8_t>(c) & 31);
  return out;
}

// Regroups bits; pad adds zero bits at the end, otherwise leftover bits must be zero padding.
Result<std::vector<uint8_t>> ConvertBits(std::span<const uint8_t> in, int from, int to, bool pad) {
  uint32_t acc = 0;
  int bits = 0;
  std::vector<uint8_t> out;
  const uint32_t maxv = (1u << to) - 1;
  for (uint8_t v : in) {
    if (v >> from) return Fail("invalid data range");
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<uint8_t>((acc >> bits) & maxv));
    }
  }
  if (pad) {
    // The byte 255 gives 31 and leaves three bits, which are padded to 28. Going back, 31 and 28
    // give 255 and two zero bits, which pass the check below.
    if (bits > 0) out.push_back(static_cast<uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    return Fail("invalid padding");
  }
  return out;
}

}  // namespace

Result<std::string> Encode(std::string_view hrp, std::span<const uint8_t> data) {
  if (hrp.empty()) return Fail("invalid human-readable part");
  bool upper = false, lower = false;
  for (char c : hrp) {
    if (c < 33 || c > 126) return Fail("invalid human-readable part");
    if (std::islower(static_cast<unsigned char>(c))) lower = true;
    if (std::isupper(static_cast<unsigned char>(c))) upper = true;
  }
  if (upper && lower) return Fail("mixed case");
  std::string h = strings::ToLower(hrp);
  auto five = ConvertBits(data, 8, 5, true);
  if (!five) return Fail(five.error());
  std::vector<uint8_t> values = HrpExpand(h);
  values.insert(values.end(), five->begin(), five->end());
  // Six zeros hold the place of the checksum, so that XOR with 1 yields the values that make
  // Decode's Polymod come out as 1.
  values.insert(values.end(), 6, 0);
  uint32_t mod = Polymod(values) ^ 1;
  std::string out = h + "1";
  for (uint8_t v : *five) out.push_back(kCharset[v]);
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  if (upper) {
    out = strings::ToUpper(out);
  }
  return out;
}

Result<Decoded> Decode(std::string_view text) {
  bool upper = false, lower = false;
  for (char c : text) {
    if (c < 33 || c > 126) return Fail("invalid character");
    if (std::islower(static_cast<unsigned char>(c))) lower = true;
    if (std::isupper(static_cast<unsigned char>(c))) upper = true;
  }
  if (upper && lower) return Fail("mixed case");
  auto pos = text.rfind('1');
  // Requires a non-empty prefix and at least six characters after the separator, which also keeps
  // the later removal of six checksum values in range.
  if (pos == std::string_view::npos || pos < 1 || pos + 7 > text.size()) {
    return Fail("invalid separator index");
  }
  std::string s = strings::ToLower(text);
  std::string_view hrp = std::string_view(s).substr(0, pos);
  std::vector<uint8_t> values;
  for (char c : std::string_view(s).substr(pos + 1)) {
    const char* p = std::char_traits<char>::find(kCharset, 32, c);
    if (!p) return Fail("invalid character in data part");
    values.push_back(static_cast<uint8_t>(p - kCharset));
  }
  std::vector<uint8_t> check = HrpExpand(hrp);
  check.insert(check.end(), values.begin(), values.end());
  if (Polymod(check) != 1) return Fail("invalid checksum");
  values.resize(values.size() - 6);
  auto bytes = ConvertBits(values, 5, 8, false);
  if (!bytes) return Fail(bytes.error());
  // The prefix is cut from the original text, so it keeps the caller's case.
  return Decoded{std::string(text.substr(0, pos)), std::move(*bytes)};
}

}  // namespace orvane::crypto::bech32
