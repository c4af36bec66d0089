// Keys, derivations and the mask stream of the VMess wire.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

#include "transport/vmess/vmess.h"

namespace orvane::transport::vmess {

namespace {

using Digest = std::array<uint8_t, 32>;
using HashFn = std::function<Digest(std::span<const uint8_t>)>;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Digest HmacOver(const HashFn& h, std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  uint8_t k[64] = {};
  if (key.size() > 64) {
    auto d = h(key);
    std::memcpy(k, d.data(), d.size());
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  std::vector<uint8_t> inner(64 + msg.size());
  for (size_t i = 0; i < 64; ++i) inner[i] = k[i] ^ 0x36;
  if (!msg.empty()) std::memcpy(inner.data() + 64, msg.data(), msg.size());
  const Digest ih = h(inner);
  uint8_t outer[64 + 32];
  for (size_t i = 0; i < 64; ++i) outer[i] = k[i] ^ 0x5c;
  std::memcpy(outer + 64, ih.data(), ih.size());
  return h(outer);
}

Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  Digest out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), msg.data(), msg.size(), out.data(), &len);
  return out;
}

}  // namespace

std::array<uint8_t, 32> Kdf(std::span<const uint8_t> key,
                            std::initializer_list<std::span<const uint8_t>> path) {
  HashFn h = [](std::span<const uint8_t> m) { return HmacSha256(AsBytes("VMess AEAD KDF"), m); };
  for (auto p : path) {
    h = [prev = std::move(h), k = std::vector<uint8_t>(p.begin(), p.end())](
            std::span<const uint8_t> m) { return HmacOver(prev, k, m); };
  }
  return h(key);
}

std::array<uint8_t, 16> Kdf16(std::span<const uint8_t> key,
                              std::initializer_list<std::span<const uint8_t>> path) {
  auto full = Kdf(key, path);
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), full.data(), 16);
  return out;
}

namespace {

Id Md5(std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  Id out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

}  // namespace

Id CmdKey(const Id& uuid) { return Md5(uuid, AsBytes("c48619fe-8f02-49e0-b9e9-edf763e17e21")); }

std::vector<Id> AlterIds(const Id& primary, size_t count) {
  std::vector<Id> out;
  Id prev = primary;
  for (size_t i = 0; i < count; ++i) {
    // MD5 over the previous id and a fixed text, extended by a second text until the result
    // differs from the previous id.
    std::vector<uint8_t> stream(prev.begin(), prev.end());
    auto a = AsBytes("16167dc8-16b6-4e6d-b8bb-65dd68113a81");
    stream.insert(stream.end(), a.begin(), a.end());
    Id next = Md5(stream);
    while (next == prev) {
      auto b = AsBytes("533eff8a-4113-4b10-b5ce-0f5d76b98cd2");
      stream.insert(stream.end(), b.begin(), b.end());
      next = Md5(stream);
    }
    out.push_back(next);
    prev = next;
  }
  return out;
}

uint32_t Fnv1a(std::span<const uint8_t> b) {
  uint32_t h = 2166136261u;
  for (uint8_t x : b) {
    h ^= x;
    h *= 16777619u;
  }
  return h;
}

namespace {

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

}  // namespace

Id AuthId(const Id& cmd_key, uint64_t unix_seconds, std::span<const uint8_t, 4> rand) {
  uint8_t plain[16];
  for (int i = 0; i < 8; ++i) plain[i] = uint8_t(unix_seconds >> (56 - 8 * i));
  std::memcpy(plain + 8, rand.data(), 4);
  const uint32_t crc = Crc32(plain, 12);
  for (int i = 0; i < 4; ++i) plain[12 + i] = uint8_t(crc >> (24 - 8 * i));
  const auto key = Kdf16(cmd_key, {AsBytes("AES Auth ID Encryption")});
  Id out{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, plain, 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

void CryptoRand(std::span<uint8_t> b) {
  if (!b.empty() && RAND_bytes(b.data(), int(b.size())) != 1) std::abort();
}

// SHAKE128 over the Keccak-f[1600] permutation (rate 168 bytes), written out because the
// OpenSSL of the target systems cannot keep squeezing a stream.
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
constexpr int kRotations[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kLanes[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                            15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

inline uint64_t Rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

constexpr size_t kRate = 168;

}  // namespace

void Shake128::Permute() {
  uint64_t bc[5];
  for (int round = 0; round < 24; ++round) {
    for (int i = 0; i < 5; ++i) bc[i] = s_[i] ^ s_[i + 5] ^ s_[i + 10] ^ s_[i + 15] ^ s_[i + 20];
    for (int i = 0; i < 5; ++i) {
      const uint64_t t = bc[(i + 4) % 5] ^ Rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) s_[j + i] ^= t;
    }
    uint64_t t = s_[1];
    for (int i = 0; i < 24; ++i) {
      const int j = kLanes[i];
      const uint64_t b0 = s_[j];
      s_[j] = Rotl(t, kRotations[i]);
      t = b0;
    }
    for (int j = 0; j < 25; j += 5) {
      for (int i = 0; i < 5; ++i) bc[i] = s_[j + i];
      for (int i = 0; i < 5; ++i) s_[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    s_[0] ^= kRoundConstants[round];
  }
}

Shake128::Shake128(std::span<const uint8_t> seed) {
  auto xor_byte = [this](size_t at, uint8_t v) { s_[at / 8] ^= uint64_t(v) << (8 * (at % 8)); };
  size_t at = 0;
  for (uint8_t b : seed) {
    xor_byte(at++, b);
    if (at == kRate) {
      Permute();
      at = 0;
    }
  }
  xor_byte(at, 0x1f);
  xor_byte(kRate - 1, 0x80);
}

uint16_t Shake128::Next16() {
  uint8_t two[2];
  for (uint8_t& x : two) {
    if (used_ == kRate) {
      Permute();
      for (size_t i = 0; i < kRate; ++i) out_[i] = uint8_t(s_[i / 8] >> (8 * (i % 8)));
      used_ = 0;
    }
    x = out_[used_++];
  }
  return uint16_t(two[0] << 8 | two[1]);
}

}  // namespace orvane::transport::vmess
