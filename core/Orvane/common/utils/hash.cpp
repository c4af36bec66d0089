/*
 * Provides an MD5 digest that converts to and from hex or raw bytes, and a fast seeded 64-bit
 * string hash. MapHash and GlobalID share one random seed per process, so their results must not
 * be stored or compared between runs.
 */
#include "common/utils/hash.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/bytes/hex.h"

namespace orvane::utils {
namespace {

const Error& ErrInvalidHashLength() {
  static const Error e = Error::New("invalid hash length");
  return e;
}

uint64_t Seed() {
  // Drawn once, even when threads race to the first call. Zero is drawn again, so it can stand for
  // "not yet set" in the loop.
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

std::string HashType::String() const { return bytes::HexEncode(md5_); }

Status HashType::UnmarshalText(std::string_view text) {
  if (text.size() / 2 != 16) return Fail(ErrInvalidHashLength());
  bytes::HexError bad;
  auto out = bytes::HexDecode(text, &bad);
  if (!out) return Fail(Error::New(bad.Text()));
  // Reached only after a full decode, so bad text leaves the old digest unchanged.
  std::copy(out->begin(), out->end(), md5_.begin());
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
  // Lowest byte first on any machine: 0x0102 gives 2, then 1, then zeros.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(h >> (8 * i));
  return out;
}

}  // namespace orvane::utils
