/*
 * Seals and opens datagrams in one of two ways behind a common interface. Seal appends to the
 * output and keeps what is already there, while Open works inside the caller's buffer and returns
 * a view into it. Neither class changes after construction, so one instance can serve many
 * connections.
 */
#include "transport/mkcp/auth.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "common/bytes/endian.h"

namespace orvane::transport::mkcp {

namespace {

// The XOR comes before the multiplication, which wraps modulo 2^32; swapping the two gives
// different sums.
uint32_t Fnv1a(std::span<const uint8_t> b) {
  uint32_t h = 2166136261u;
  for (uint8_t x : b) {
    h ^= x;
    h *= 16777619u;
  }
  return h;
}

class SimpleAuthenticator final : public Security {
 public:
  size_t NonceSize() const override { return 0; }
  size_t Overhead() const override { return 6; }
  // Writes the checksum (4 bytes), the length (2 bytes), both high byte first, then the text. The
  // nonce is ignored.
  void Seal(std::vector<uint8_t>& out, std::span<const uint8_t>,
            std::span<const uint8_t> plain) const override {
    size_t base = out.size();
    size_t n = plain.size();
    out.resize(base + n + 6);
    uint8_t* b = out.data() + base;
    b[4] = uint8_t(n >> 8);
    b[5] = uint8_t(n);
    std::memcpy(b + 6, plain.data(), n);
    uint32_t c = Fnv1a(std::span<const uint8_t>(b + 4, n + 2));
    b[0] = uint8_t(c >> 24);
    b[1] = uint8_t(c >> 16);
    b[2] = uint8_t(c >> 8);
    b[3] = uint8_t(c);
    // Going forward, each byte is mixed with one four places back that is itself already mixed.
    for (size_t i = 4; i < n + 6; ++i) b[i] ^= b[i - 4];
  }
  Result<std::span<uint8_t>> Open(std::span<const uint8_t>,
                                  std::span<uint8_t> b) const override {
    size_t m = b.size();
    if (m < 6) return Fail(ErrInvalidAuth());
    // Undoes the chain from the end, so that b[i - 4] is still in its sent form when used. The
    // size check above makes the start at least 5.
    for (size_t i = m - 1; i >= 4; --i) b[i] ^= b[i - 4];
    uint32_t want = bytes::LoadBE32(b.data());
    // The stated length must match exactly: a 10-byte buffer has to say 4.
    size_t len = size_t(b[4]) << 8 | b[5];
    if (Fnv1a(b.subspan(4)) != want || len != m - 6) return Fail(ErrInvalidAuth());
    return b.subspan(6);
  }
};

class SeedCipher final : public Security {
 public:
  explicit SeedCipher(std::span<const uint8_t, 16> key) { std::memcpy(key_, key.data(), 16); }
  size_t NonceSize() const override { return 12; }
  size_t Overhead() const override { return 16; }
  void Seal(std::vector<uint8_t>& out, std::span<const uint8_t> nonce,
            std::span<const uint8_t> plain) const override {
    size_t base = out.size();
    out.resize(base + plain.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key_, nonce.data());
    EVP_EncryptUpdate(ctx, out.data() + base, &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + base + n, &n);
    // The tag exists only after the final call and goes right behind the ciphertext, where Open
    // looks for it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + base + plain.size());
    EVP_CIPHER_CTX_free(ctx);
  }
  Result<std::span<uint8_t>> Open(std::span<const uint8_t> nonce,
                                  std::span<uint8_t> b) const override {
    if (b.size() < 16 || nonce.size() != 12) return Fail(Error::New("cipher: message authentication failed"));
    size_t n = b.size() - 16;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, key_, nonce.data());
    // The text is overwritten before the tag is checked, so after a failure b holds unverified
    // bytes that must not be used.
    EVP_DecryptUpdate(ctx, b.data(), &len, b.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, b.data() + n);
    int ok = EVP_DecryptFinal_ex(ctx, b.data() + len, &len);
    EVP_CIPHER_CTX_free(ctx);
    if (ok != 1) return Fail(Error::New("cipher: message authentication failed"));
    return b.first(n);
  }

 private:
  uint8_t key_[16];
};

}  // namespace

const Error& ErrInvalidAuth() {
  static const Error e = Error::New("mkcp: invalid auth");
  return e;
}

SecurityPtr NewSimpleAuthenticator() {
  static const SecurityPtr s = std::make_shared<SimpleAuthenticator>();
  return s;
}

Result<SecurityPtr> NewSeedCipher(std::string_view seed) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), digest);
  return SecurityPtr(std::make_shared<SeedCipher>(std::span<const uint8_t, 16>(digest, 16)));
}

}  // namespace orvane::transport::mkcp
