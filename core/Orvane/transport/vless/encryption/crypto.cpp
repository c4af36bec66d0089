#include "transport/vless/encryption/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "common/crypto/blake3/blake3.h"

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace orvane::transport::vless::encryption {

namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree>;

Error X25519Error(const char* what) { return Errorf("crypto/ecdh: %s", what); }

}  // namespace

Result<AEADPtr> AEAD::New(std::span<const uint8_t> context, std::span<const uint8_t> key,
                          bool use_aes) {
  uint8_t k[32];
  crypto::blake3::DeriveKey(context, key, k);
  auto a = use_aes ? crypto::aead::NewAesGcm(k) : crypto::aead::NewChaCha20Poly1305(k);
  OPENSSL_cleanse(k, sizeof k);
  if (!a) return Fail(a.error());
  return AEADPtr(new AEAD(std::move(*a)));
}

void AEAD::Advance() {
  for (int i = kNonceSize - 1; i >= 0; --i) {
    if (++nonce_[i] != 0) return;
  }
}

Result<size_t> AEAD::Seal(uint8_t* out, const Nonce* nonce, std::span<const uint8_t> plaintext,
                          std::span<const uint8_t> ad) {
  if (!nonce) {
    Advance();
    nonce = &nonce_;
  }
  return aead_->Seal(nonce->data(), plaintext, out, ad);
}

Result<size_t> AEAD::Open(uint8_t* out, const Nonce* nonce, std::span<const uint8_t> ciphertext,
                          std::span<const uint8_t> ad) {
  if (!nonce) {
    Advance();
    nonce = &nonce_;
  }
  return aead_->Open(nonce->data(), ciphertext, out, ad);
}

Result<crypto::cipher::StreamPtr> NewCTR(std::span<const uint8_t> key,
                                         std::span<const uint8_t> iv) {
  static constexpr uint8_t kContext[] = {'V', 'L', 'E', 'S', 'S'};
  uint8_t k[32];
  crypto::blake3::DeriveKey(kContext, key, k);
  auto s = crypto::cipher::NewAesCtr(k, iv);
  OPENSSL_cleanse(k, sizeof k);
  return s;
}

Key32 KeyHash(std::span<const uint8_t> encoded) { return crypto::blake3::Hash(encoded); }

Result<X25519KeyPair> X25519Generate() {
  X25519KeyPair kp;
  if (auto st = RandomBytes(kp.priv); !st) return Fail(st.error());
  auto pub = X25519Public(kp.priv);
  if (!pub) return Fail(pub.error());
  kp.pub = *pub;
  return kp;
}

Result<Key32> X25519Public(std::span<const uint8_t> priv) {
  if (priv.size() != 32) return Fail(X25519Error("invalid private key size"));
  PKey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!k) return Fail(X25519Error("invalid private key"));
  Key32 pub{};
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &n) != 1 || n != 32) {
    return Fail(X25519Error("invalid private key"));
  }
  return pub;
}

Result<Key32> X25519Shared(std::span<const uint8_t> priv, std::span<const uint8_t> peer) {
  if (priv.size() != 32) return Fail(X25519Error("invalid private key size"));
  if (peer.size() != 32) return Fail(X25519Error("invalid public key"));
  PKey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  PKey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!k || !p) return Fail(X25519Error("invalid public key"));
  PKeyCtx ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
  Key32 out{};
  size_t n = out.size();
  // OpenSSL refuses an all-zero shared secret, as a low-order peer point gives.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), p.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32) {
    return Fail(X25519Error("bad X25519 remote ECDH input: low order point"));
  }
  return out;
}

bool HasHardwareAesGcm() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
  const unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) && (caps & HWCAP_PMULL);
#else
  return false;
#endif
}

Status RandomBytes(std::span<uint8_t> b) {
  if (b.empty()) return Ok();
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail("crypto/rand: random source failed");
  }
  return Ok();
}

int64_t RandBetween(int64_t a, int64_t b) {
  if (a == b) return a;
  const int64_t lo = std::min(a, b);
  const uint64_t diff = static_cast<uint64_t>(std::max(a, b)) - static_cast<uint64_t>(lo);
  // Rejection sampling keeps the draw uniform for any width.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % diff;
  for (;;) {
    uint64_t r = 0;
    if (!RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r})) return lo;
    if (r < limit) return static_cast<int64_t>(static_cast<uint64_t>(lo) + r % diff);
  }
}

}  // namespace orvane::transport::vless::encryption
