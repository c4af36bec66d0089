/*
 * Wraps OpenSSL and zlib into the hashing, checksum and random helpers, and seeds the xorshift128+
 * generator. The HMAC functions go through a thread-local context that keeps its digest between
 * calls, so threads share no MAC state. RandBytes asks OpenSSL directly, while RandU64 and
 * RandIntn advance one Mersenne Twister per thread. A failure in hashing or in RandBytes aborts
 * the process, since the return types carry no error.
 */
#include "transport/ssr/tools/tools.h"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>

namespace orvane::transport::ssr::tools {

namespace {

// One HMAC context per thread and digest, keyed anew for every call: the digest is fetched once,
// not on every short MAC of a chunk header.
class MacContext {
 public:
  explicit MacContext(const char* digest) : digest_(digest) {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac) ctx_ = EVP_MAC_CTX_new(mac);
  }
  ~MacContext() { EVP_MAC_CTX_free(ctx_); }
  Bytes Sum(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    static const uint8_t kEmpty = 0;
    // EVP_MAC_init takes a null key to mean that the key already set stays, so an empty key needs
    // a non-null pointer with length 0. Otherwise the MAC could be computed under the key of the
    // previous call.
    const uint8_t* k = key.empty() ? &kEmpty : key.data();
    bool ok = ctx_ != nullptr;
    // The digest name is passed until one init succeeds; later calls give a new key and no
    // parameters, and the context keeps its digest.
    if (ok && !ready_) {
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest_), 0),
          OSSL_PARAM_construct_end()};
      ok = EVP_MAC_init(ctx_, k, key.size(), params) == 1;
      ready_ = ok;
    } else if (ok) {
      ok = EVP_MAC_init(ctx_, k, key.size(), nullptr) == 1;
    }
    Bytes out(EVP_MAX_MD_SIZE);
    size_t n = 0;
    ok = ok && (data.empty() || EVP_MAC_update(ctx_, data.data(), data.size()) == 1) &&
         EVP_MAC_final(ctx_, out.data(), &n, out.size()) == 1;
    if (!ok) std::abort();
    out.resize(n);
    return out;
  }

 private:
  const char* digest_;
  EVP_MAC_CTX* ctx_ = nullptr;
  bool ready_ = false;
};

Bytes Digest(const EVP_MD* md, std::span<const uint8_t> data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) std::abort();
  out.resize(n);
  return out;
}

std::mt19937_64& Prng() {
  thread_local std::mt19937_64 rng{[] {
    uint64_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1) {
      seed = std::random_device{}();
    }
    return seed;
  }()};
  return rng;
}

}  // namespace

Bytes HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  thread_local MacContext ctx("MD5");
  return ctx.Sum(key, data);
}
Bytes HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  thread_local MacContext ctx("SHA1");
  return ctx.Sum(key, data);
}
Bytes MD5Sum(std::span<const uint8_t> data) { return Digest(EVP_md5(), data); }
Bytes SHA1Sum(std::span<const uint8_t> data) { return Digest(EVP_sha1(), data); }

uint32_t Crc32(std::span<const uint8_t> data) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
}
uint32_t Adler32(std::span<const uint8_t> data) {
  // The inner call returns the checksum's start value, which is 1 for Adler-32 and 0 for CRC-32.
  // The single byte 0x61 gives 0x00620062.
  return static_cast<uint32_t>(
      adler32(adler32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size())));
}

void RandBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

uint64_t RandU64() { return Prng()(); }

uint64_t RandIntn(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(Prng()); }

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  // Differences are collected with OR and tested once at the end, so the running time does not
  // tell where the first mismatch lies.
  uint8_t d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= uint8_t(a[i] ^ b[i]);
  return d == 0;
}

void XorShift128Plus::InitFromBin(std::span<const uint8_t> bin) {
  uint8_t full[16] = {};
  if (!bin.empty()) std::memcpy(full, bin.data(), std::min<size_t>(16, bin.size()));
  std::memcpy(&s_[0], full, 8);  // little-endian hosts only (x86-64, arm64)
  std::memcpy(&s_[1], full + 8, 8);
}

void XorShift128Plus::InitFromBinAndLength(std::span<const uint8_t> bin, int n) {
  uint8_t full[16] = {};
  if (!bin.empty()) std::memcpy(full, bin.data(), std::min<size_t>(16, bin.size()));
  // For n = 300 (0x012c) byte 0 becomes 0x2c and byte 1 becomes 0x01; higher bits of n are
  // dropped.
  full[0] = uint8_t(n);
  full[1] = uint8_t(n >> 8);
  InitFromBin(full);
  for (int i = 0; i < 4; ++i) Next();
}

}  // namespace orvane::transport::ssr::tools
