#include "common/utils/hash.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace orvane::utils {
namespace {

const Error& ErrInvalidHashLength() {
  static const Error e = Error::New("invalid hash length");
  return e;
}

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hex reader's error for a byte that is not a hex digit: the byte as a code point, with the
// character itself when it is printable ("encoding/hex: invalid byte: U+0067 'g'").
Error InvalidByte(uint8_t b) {
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", b);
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
  return Error::New(std::move(text));
}

uint64_t Seed() {
  static const uint64_t seed = [] {
    uint64_t s = 0;
    while (s == 0) {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&s), sizeof s) != 1) {
        throw std::runtime_error("the random source failed");
      }
    }
    return s;
  }();
  return seed;
}

}  // namespace

std::string HashType::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    s[2 * i] = kHex[md5_[i] >> 4];
    s[2 * i + 1] = kHex[md5_[i] & 0xF];
  }
  return s;
}

Status HashType::UnmarshalText(std::string_view text) {
  if (text.size() / 2 != 16) return Fail(ErrInvalidHashLength());
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; ++i) {
    auto p = static_cast<uint8_t>(text[2 * i]), q = static_cast<uint8_t>(text[2 * i + 1]);
    int a = HexValue(p), b = HexValue(q);
    if (a < 0) return Fail(InvalidByte(p));
    if (b < 0) return Fail(InvalidByte(q));
    out[i] = static_cast<uint8_t>(a << 4 | b);
  }
  if (text.size() == 33) {
    auto last = static_cast<uint8_t>(text[32]);
    if (HexValue(last) < 0) return Fail(InvalidByte(last));
    return Fail("encoding/hex: odd length hex string");
  }
  md5_ = out;
  return Ok();
}

Status HashType::UnmarshalBinary(std::span<const uint8_t> data) {
  if (data.size() != 16) return Fail(ErrInvalidHashLength());
  std::copy(data.begin(), data.end(), md5_.begin());
  return Ok();
}

HashType MakeHash(std::span<const uint8_t> data) {
  std::array<uint8_t, 16> md5{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md5.data(), &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 is not available");
  }
  return HashType(md5);
}

uint64_t MapHash(std::string_view s) { return XXH3_64bits_withSeed(s.data(), s.size(), Seed()); }

std::array<uint8_t, 8> GlobalID(std::string_view s) {
  uint64_t h = MapHash(s);
  std::array<uint8_t, 8> out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(h >> (8 * i));
  return out;
}

}  // namespace orvane::utils
