// Hybrid public key encryption (RFC 9180), base mode, with the suites encrypted client hello uses:
// KEM DHKEM(X25519, HKDF-SHA256), KDF HKDF-SHA256, AEAD AES-128-GCM, AES-256-GCM or
// ChaCha20-Poly1305. A context seals (or opens) a sequence of messages with one key and counts its
// nonces; it can also export secrets.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/crypto/aead/aead.h"
#include "common/errors/error.h"

namespace orvane::crypto::hpke {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kKemX25519Sha256 = 0x0020;
inline constexpr uint16_t kKdfHkdfSha256 = 0x0001;
inline constexpr uint16_t kAeadAes128Gcm = 0x0001;
inline constexpr uint16_t kAeadAes256Gcm = 0x0002;
inline constexpr uint16_t kAeadChaCha20Poly1305 = 0x0003;

struct Suite {
  uint16_t kem = kKemX25519Sha256;
  uint16_t kdf = kKdfHkdfSha256;
  uint16_t aead = kAeadAes128Gcm;
};
bool Supported(const Suite& s);

class Context {
 public:
  Result<Bytes> Seal(std::span<const uint8_t> aad, std::span<const uint8_t> plaintext);
  Result<Bytes> Open(std::span<const uint8_t> aad, std::span<const uint8_t> ciphertext);
  Bytes Export(std::span<const uint8_t> exporter_context, size_t length) const;

 private:
  friend Result<Context> KeySchedule(const Suite&, std::span<const uint8_t>, std::span<const uint8_t>);
  void NextNonce(uint8_t out[12]);
  Suite suite_;
  std::shared_ptr<aead::Aead> aead_;
  Bytes base_nonce_, exporter_secret_;
  uint64_t seq_ = 0;
};

struct Sender {
  Bytes enc;  // the encapsulated key sent beside the ciphertexts
  Context ctx;
};

// SetupBaseS: encapsulates to the recipient's public key. ephemeral_private (32 bytes) fixes the
// ephemeral key (known-answer tests); empty draws one.
Result<Sender> SetupBaseS(const Suite& s, std::span<const uint8_t> public_key,
                          std::span<const uint8_t> info,
                          std::span<const uint8_t> ephemeral_private = {});
// SetupBaseR: the recipient's side from enc and its private key.
Result<Context> SetupBaseR(const Suite& s, std::span<const uint8_t> enc,
                           std::span<const uint8_t> private_key, std::span<const uint8_t> info);

// The key schedule from a KEM shared secret (exposed for the tests).
Result<Context> KeySchedule(const Suite& s, std::span<const uint8_t> shared_secret,
                            std::span<const uint8_t> info);

}  // namespace orvane::crypto::hpke
