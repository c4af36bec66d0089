// The cryptographic building blocks shared by the handshake and the record layer: the record AEAD
// with its 96-bit nonce counter, the header keystream, the key hash, X25519 and the AES choice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/crypto/aead/aead.h"
#include "common/crypto/cipher/stream.h"
#include "common/errors/error.h"

namespace orvane::transport::vless::encryption {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
using Nonce = std::array<uint8_t, kNonceSize>;
using Key32 = std::array<uint8_t, 32>;

// The nonce of twelve 0xFF bytes.
inline constexpr Nonce kMaxNonce = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// An AEAD (AES-256-GCM or ChaCha20-Poly1305) keyed by BLAKE3 key derivation, with a nonce
// counter. Seal and Open with an explicit nonce leave the counter alone; without one they first
// advance it by one (a 96-bit big-endian increment that wraps from all 0xFF to zero) and use it.
class AEAD {
 public:
  // The key is BLAKE3-derive-key(context, key material), 32 bytes.
  static Result<std::unique_ptr<AEAD>> New(std::span<const uint8_t> context,
                                           std::span<const uint8_t> key, bool use_aes);

  // out holds plaintext.size() + 16 bytes and may be plaintext.data().
  Result<size_t> Seal(uint8_t* out, const Nonce* nonce, std::span<const uint8_t> plaintext,
                      std::span<const uint8_t> ad = {});
  // out holds ciphertext.size() - 16 bytes and may be ciphertext.data().
  Result<size_t> Open(uint8_t* out, const Nonce* nonce, std::span<const uint8_t> ciphertext,
                      std::span<const uint8_t> ad = {});
  size_t NonceSize() const { return kNonceSize; }
  size_t Overhead() const { return kTagSize; }

  const Nonce& Counter() const { return nonce_; }
  bool CounterIsMax() const { return nonce_ == kMaxNonce; }
  // Tests place the counter (to reach the wrap and the key change after it).
  void SetCounterForTest(const Nonce& n) { nonce_ = n; }

 private:
  explicit AEAD(crypto::aead::AeadPtr a) : aead_(std::move(a)) {}
  void Advance();
  crypto::aead::AeadPtr aead_;
  Nonce nonce_{};
};
using AEADPtr = std::unique_ptr<AEAD>;

// AES-256-CTR keyed with BLAKE3-derive-key("VLESS", key), starting at the 16-byte iv.
Result<crypto::cipher::StreamPtr> NewCTR(std::span<const uint8_t> key, std::span<const uint8_t> iv);

// The first 32 bytes of the BLAKE3 digest of a key's encoded bytes.
Key32 KeyHash(std::span<const uint8_t> encoded);

// X25519 on OpenSSL.
struct X25519KeyPair {
  Key32 priv{};
  Key32 pub{};
};
Result<X25519KeyPair> X25519Generate();
Result<Key32> X25519Public(std::span<const uint8_t> priv);
// The shared secret; fails for a peer key that gives the all-zero result (a low-order point).
Result<Key32> X25519Shared(std::span<const uint8_t> priv, std::span<const uint8_t> peer);

// Whether the processor offers AES-GCM in hardware (AES rounds and carry-less multiplication).
bool HasHardwareAesGcm();

// Cryptographically secure random bytes; fails only when the system source fails.
Status RandomBytes(std::span<uint8_t> b);
// a when a == b; otherwise min(a, b) plus a uniform integer below |a - b|.
int64_t RandBetween(int64_t a, int64_t b);

}  // namespace orvane::transport::vless::encryption
