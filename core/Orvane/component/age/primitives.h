// The primitives of the age format, on OpenSSL: X25519, HKDF-SHA256, HMAC-SHA256,
// ChaCha20-Poly1305, the ML-KEM-768 + X25519 hybrid KEM and single-shot HPKE.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::component::age::prim {

using Bytes = std::vector<uint8_t>;
using Span = std::span<const uint8_t>;

inline Span AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool RandomBytes(std::span<uint8_t> out);

// X25519 scalar multiplication; nullopt on failure or an all-zero result.
std::optional<std::array<uint8_t, 32>> X25519(Span scalar, Span point);
std::array<uint8_t, 32> X25519Base(Span scalar);

std::array<uint8_t, 32> HmacSha256(Span key, Span data);
Bytes HkdfExtract(Span salt, Span ikm);
Bytes HkdfExpand(Span prk, Span info, size_t len);
Bytes Hkdf(Span salt, Span ikm, Span info, size_t len);

// ChaCha20-Poly1305 with a 12-byte nonce and no associated data beyond aad.
Bytes Seal(Span key, Span nonce, Span plaintext, Span aad = {});
std::optional<Bytes> Open(Span key, Span nonce, Span ciphertext, Span aad = {});

// The ML-KEM-768 + X25519 hybrid KEM: a 32-byte seed, 1216-byte public keys, 1120-byte
// encapsulations, 32-byte shared secrets.
struct HybridKey {
  Bytes public_key;     // ML-KEM encapsulation key || X25519 public key
  Bytes mlkem_dk;       // ML-KEM decapsulation key
  Bytes x25519_secret;  // 32 bytes
};
Result<HybridKey> HybridKeyFromSeed(Span seed);
Result<std::array<uint8_t, 32>> HybridDecapsulate(const HybridKey& key, Span enc);
// Encapsulation with explicit randomness (the ML-KEM message, then the X25519 ephemeral secret).
Result<std::pair<Bytes, std::array<uint8_t, 32>>> HybridEncapsulate(Span public_key, Span m,
                                                                    Span ephemeral);

// Single-shot HPKE (base mode, HKDF-SHA256, ChaCha20-Poly1305) over the hybrid KEM.
Result<Bytes> HpkeOpen(const HybridKey& key, Span enc, Span info, Span ciphertext);
Result<std::pair<Bytes, Bytes>> HpkeSeal(Span public_key, Span info, Span plaintext, Span m,
                                         Span ephemeral);

}  // namespace orvane::component::age::prim
