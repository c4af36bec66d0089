#include "common/base64/base64.h"

#include <array>

namespace orvane::base64 {

namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> MakeMap(std::string_view alphabet) {
  std::array<int8_t, 256> m{};
  for (auto& v : m) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) m[static_cast<unsigned char>(alphabet[i])] = i;
  return m;
}

constexpr auto kStdMap = MakeMap(kStd);
constexpr auto kUrlMap = MakeMap(kUrl);

// Where decoding of one group stopped, and the offset of the offending input byte on error.
struct Quantum {
  size_t si;
  bool err = false;
  size_t at = 0;
};

// Decodes one group of up to four characters starting at si and appends its bytes to dst.
Quantum DecodeQuantum(std::string& dst, std::string_view src, size_t si,
                      const std::array<int8_t, 256>& map, bool padded, bool strict) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  bool err = false;
  size_t at = 0;
  auto skip_newlines = [&] {
    while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) ++si;
  };
  for (int j = 0; j < 4; ++j) {
    if (si == src.size()) {
      if (j == 0) return {si};
      if (j == 1 || padded) return {si, true, si - j};
      dlen = j;
      break;
    }
    unsigned char in = static_cast<unsigned char>(src[si++]);
    int8_t out = map[in];
    if (out >= 0) {
      dbuf[j] = static_cast<uint8_t>(out);
      continue;
    }
    if (in == '\n' || in == '\r') {
      --j;
      continue;
    }
    if (!padded || in != '=') return {si, true, si - 1};
    // Padding: only after two or three characters, and nothing but line breaks after it.
    if (j == 0 || j == 1) return {si, true, si - 1};
    if (j == 2) {
      skip_newlines();
      if (si == src.size()) return {si, true, src.size()};
      if (src[si] != '=') return {si, true, si - 1};
      ++si;
    }
    skip_newlines();
    if (si < src.size()) {
      err = true;
      at = si;
    }
    dlen = j;
    break;
  }
  uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 | uint32_t{dbuf[2]} << 6 |
                 uint32_t{dbuf[3]};
  // Strict: the bits past the last whole byte must be zero.
  if (strict && dlen == 3 && (val & 0xff) != 0) return {si, true, si - 1};
  if (strict && dlen == 2 && (val & 0xffff) != 0) return {si, true, si - 2};
  dst.push_back(static_cast<char>(val >> 16));
  if (dlen >= 3) dst.push_back(static_cast<char>(val >> 8));
  if (dlen == 4) dst.push_back(static_cast<char>(val));
  return {si, err, at};
}

}  // namespace

Result<std::string> Decode(const Encoding& enc, std::string_view s, std::string* partial) {
  const auto& map = enc.alphabet == Alphabet::kStd ? kStdMap : kUrlMap;
  std::string out;
  out.reserve(s.size() / 4 * 3 + 3);
  size_t si = 0;
  while (si < s.size()) {
    // Fast path: four alphabet characters make three bytes.
    if (si + 4 <= s.size()) {
      int a = map[static_cast<unsigned char>(s[si])],
          b = map[static_cast<unsigned char>(s[si + 1])],
          c = map[static_cast<unsigned char>(s[si + 2])],
          d = map[static_cast<unsigned char>(s[si + 3])];
      if ((a | b | c | d) >= 0) {
        uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
        char three[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
        out.append(three, 3);
        si += 4;
        continue;
      }
    }
    Quantum q = DecodeQuantum(out, s, si, map, enc.padded, enc.strict);
    si = q.si;
    if (q.err) {
      if (partial) *partial = std::move(out);
      return Fail(Errorf("illegal base64 data at input byte %d", q.at));
    }
  }
  return out;
}

Result<std::string> DecodeStdEither(std::string_view s) {
  auto r = Decode(kRawStdEncoding, s);
  if (r) return r;
  return Decode(kStdEncoding, s);
}

std::string Encode(const Encoding& enc, std::string_view data) {
  const std::string_view alphabet = enc.alphabet == Alphabet::kStd ? kStd : kUrl;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t{static_cast<uint8_t>(data[i])} << 16 |
                 uint32_t{static_cast<uint8_t>(data[i + 1])} << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out.push_back(alphabet[(v >> k) & 63]);
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{static_cast<uint8_t>(data[i])} << 16;
    if (rest == 2) v |= uint32_t{static_cast<uint8_t>(data[i + 1])} << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (enc.padded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

}  // namespace orvane::base64
