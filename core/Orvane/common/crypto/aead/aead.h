// Authenticated ciphers with one shape for every algorithm the engine's transports use.
//
// An Aead is built once per key: its OpenSSL contexts are fetched and keyed at construction, and
// each Seal/Open only sets the nonce, so a chunk costs no allocation. Seal and Open work in place
// (out may be the input) and append or check a 16-byte tag. One Aead serves one task at a time.
// A failure inside the cipher library is logged and returned as an error, never thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/errors/error.h"

namespace orvane::crypto::aead {

// The failure of Open on a damaged or foreign message.
const Error& ErrOpen();

class Aead {
 public:
  virtual ~Aead() = default;
  virtual size_t NonceSize() const = 0;
  // Tag length: 16 for every algorithm here.
  size_t Overhead() const { return 16; }
  // Seal encrypts plaintext into out (which may be plaintext.data()) and writes the tag behind
  // it; out must hold plaintext.size() + Overhead() bytes. Returns the bytes written. An empty
  // plaintext (whose data() may be null) gives the tag alone.
  virtual Result<size_t> Seal(const uint8_t* nonce, std::span<const uint8_t> plaintext,
                              uint8_t* out, std::span<const uint8_t> ad = {}) = 0;
  // Open checks and decrypts ciphertext-with-tag into out (which may be ciphertext.data(), and
  // may be null when only a tag is given); returns the plaintext length, or ErrOpen().
  virtual Result<size_t> Open(const uint8_t* nonce, std::span<const uint8_t> ciphertext,
                              uint8_t* out, std::span<const uint8_t> ad = {}) = 0;
};
using AeadPtr = std::unique_ptr<Aead>;

// AES-GCM (16/24/32-byte key, 12-byte nonce).
Result<AeadPtr> NewAesGcm(std::span<const uint8_t> key);
// AES-CCM with a 12-byte nonce and a 16-byte tag (16/24/32-byte key).
Result<AeadPtr> NewAesCcm(std::span<const uint8_t> key);
// ChaCha20-Poly1305 of RFC 8439 (32-byte key, 12-byte nonce).
Result<AeadPtr> NewChaCha20Poly1305(std::span<const uint8_t> key);
// XChaCha20-Poly1305 (32-byte key, 24-byte nonce): HChaCha20 subkey per message, then the RFC 8439
// construction with nonce 0000 || nonce[16:24].
Result<AeadPtr> NewXChaCha20Poly1305(std::span<const uint8_t> key);
// The RFC 8439 construction over ChaCha with 8 rounds (32-byte key, 12-byte nonce).
Result<AeadPtr> NewChaCha8Poly1305(std::span<const uint8_t> key);
// XChaCha8-Poly1305 (32-byte key, 24-byte nonce): HChaCha with 8 rounds for the per-message
// subkey, then ChaCha8-Poly1305 with nonce 0000 || nonce[16:24].
Result<AeadPtr> NewXChaCha8Poly1305(std::span<const uint8_t> key);

namespace detail {
// The written-out RFC 8439 construction with any round count (32-byte key); with 20 rounds it must
// equal ChaCha20-Poly1305, which is how the ChaCha8 variant is checked.
AeadPtr NewChaChaRoundsPoly1305(std::span<const uint8_t> key, int rounds);
// Its extended-nonce form; with 20 rounds it must equal XChaCha20-Poly1305.
AeadPtr NewXChaChaRoundsPoly1305(std::span<const uint8_t> key, int rounds);
}  // namespace detail

}  // namespace orvane::crypto::aead
