// bcrypt-pbkdf: a PBKDF2-like construction whose inner function is bcrypt's expensive Blowfish key
// schedule over SHA-512 digests of the passphrase and the salt.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "transport/ssh/keys.h"

namespace orvane::transport::ssh {

namespace {

// The table holds both parts of the starting state back to back, 18 words for p and then 4 * 256
// words for s, which is why the constructor's second copy starts at kPi + 18.
constexpr uint32_t kPi[18 + 1024] = {
#include "transport/ssh/blowfish_pi.inc"
};

struct Blowfish {
  uint32_t p[18];
  uint32_t s[4][256];

  Blowfish() {
    std::memcpy(p, kPi, sizeof(p));
    std::memcpy(s, kPi + 18, sizeof(s));
  }

  uint32_t F(uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xff]) ^ s[2][(x >> 8) & 0xff]) + s[3][x & 0xff];
  }

  // Each pass does two rounds, so the halves trade roles without being swapped. The crossed
  // assignment at the end puts the last swap right.
  void Encipher(uint32_t& xl, uint32_t& xr) const {
    uint32_t l = xl ^ p[0], r = xr;
    for (int i = 1; i <= 16; i += 2) {
      r ^= F(l) ^ p[i];
      l ^= F(r) ^ p[i + 1];
    }
    xl = r ^ p[17];
    xr = l;
  }

  // Reads four bytes big-endian and wraps at the end of d. With a 64-byte key the 18 words of p
  // take 72 bytes, so words 16 and 17 reuse bytes 0 to 7. d must not be empty.
  static uint32_t Word(std::span<const uint8_t> d, size_t& j) {
    uint32_t w = 0;
    for (int k = 0; k < 4; ++k) {
      w = (w << 8) | d[j];
      j = (j + 1) % d.size();
    }
    return w;
  }

  // Mixes key into the P-array, then re-keys every word, xoring data into the chain when given.
  void Expand(std::span<const uint8_t> data, std::span<const uint8_t> key) {
    size_t j = 0;
    for (auto& w : p) w ^= Word(key, j);
    j = 0;
    uint32_t l = 0, r = 0;
    // l and r carry over from call to call, and Encipher already uses the words replaced so far,
    // so the p-then-s order is part of the result. j also runs on from p into the boxes.
    auto next = [&](uint32_t& a, uint32_t& b) {
      if (!data.empty()) {
        l ^= Word(data, j);
        r ^= Word(data, j);
      }
      Encipher(l, r);
      a = l;
      b = r;
    };
    for (int i = 0; i < 18; i += 2) next(p[i], p[i + 1]);
    for (auto& box : s) {
      for (int k = 0; k < 256; k += 2) next(box[k], box[k + 1]);
    }
  }
};

void BcryptHash(const uint8_t pass[64], const uint8_t salt[64], uint8_t out[32]) {
  Blowfish bf;
  bf.Expand({salt, 64}, {pass, 64});
  for (int i = 0; i < 64; ++i) {
    bf.Expand({}, {salt, 64});
    bf.Expand({}, {pass, 64});
  }
  static constexpr char kMagic[] = "OxychromaticBlowfishSwatDynamite";
  uint32_t c[8];
  size_t j = 0;
  for (auto& w : c) w = Blowfish::Word({reinterpret_cast<const uint8_t*>(kMagic), 32}, j);
  for (int i = 0; i < 64; ++i) {
    for (int k = 0; k < 8; k += 2) bf.Encipher(c[k], c[k + 1]);
  }
  // Words go out little-endian, although Word read them big-endian.
  for (int i = 0; i < 8; ++i) {
    out[4 * i + 3] = static_cast<uint8_t>(c[i] >> 24);
    out[4 * i + 2] = static_cast<uint8_t>(c[i] >> 16);
    out[4 * i + 1] = static_cast<uint8_t>(c[i] >> 8);
    out[4 * i + 0] = static_cast<uint8_t>(c[i]);
  }
}

}  // namespace

Status BcryptPbkdf(std::string_view pass, std::span<const uint8_t> salt, std::span<uint8_t> key,
                   uint32_t rounds) {
  if (rounds < 1 || pass.empty() || salt.empty() || key.empty() || key.size() > 32 * 32) {
    return Fail("ssh: bad bcrypt-pbkdf parameters");
  }
  // Each 32-byte block is spread over the key instead of filling one run of it. For a 48-byte key,
  // stride is 2 and amt is 24: block 1 fills bytes 0, 2, ... 46 and block 2 fills bytes 1, 3, ...
  // 47.
  const size_t stride = (key.size() + 31) / 32;
  size_t amt = (key.size() + stride - 1) / stride;
  uint8_t sha_pass[64], sha_salt[64], tmp[32], out[32];
  SHA512(reinterpret_cast<const uint8_t*>(pass.data()), pass.size(), sha_pass);
  Bytes count_salt(salt.begin(), salt.end());
  count_salt.resize(salt.size() + 4);
  size_t left = key.size();
  for (uint32_t count = 1; left > 0; ++count) {
    for (int k = 0; k < 4; ++k) count_salt[salt.size() + k] = static_cast<uint8_t>(count >> (24 - 8 * k));
    SHA512(count_salt.data(), count_salt.size(), sha_salt);
    BcryptHash(sha_pass, sha_salt, tmp);
    std::memcpy(out, tmp, 32);
    // Block 1 of the chain was computed above, so rounds == 1 skips this loop. Each later round
    // salts with the digest of the previous tmp, not of out.
    for (uint32_t i = 1; i < rounds; ++i) {
      SHA512(tmp, 32, sha_salt);
      BcryptHash(sha_pass, sha_salt, tmp);
      for (int k = 0; k < 32; ++k) out[k] ^= tmp[k];
    }
    amt = std::min(amt, left);
    size_t i = 0;
    for (; i < amt; ++i) {
      const size_t dest = i * stride + (count - 1);
      if (dest >= key.size()) break;
      key[dest] = out[i];
    }
    left -= i;
  }
  return Ok();
}

}  // namespace orvane::transport::ssh
