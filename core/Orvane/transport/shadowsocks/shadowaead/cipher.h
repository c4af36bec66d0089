// AEAD cipher families of the Shadowsocks AEAD framing: one pre-shared key, and per salt an AEAD
// keyed with HKDF-SHA1(psk, salt, "ss-subkey").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/crypto/aead/aead.h"
#include "common/errors/error.h"

namespace orvane::transport::shadowsocks::shadowaead {

using crypto::aead::Aead;
using crypto::aead::AeadPtr;

// "key size error: need N bytes".
Error KeySizeError(size_t need);

class Cipher {
 public:
  virtual ~Cipher() = default;
  // The AEAD for the receiving direction of a salt.
  virtual Result<AeadPtr> Decrypter(std::span<const uint8_t> salt) const = 0;
  // The AEAD for the sending direction of a salt.
  virtual Result<AeadPtr> Encrypter(std::span<const uint8_t> salt) const = 0;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// The family record behind every constructor: psk plus the AEAD made from a subkey.
class MetaCipher final : public Cipher {
 public:
  using MakeAead = std::function<Result<AeadPtr>(std::span<const uint8_t>)>;
  MetaCipher(std::vector<uint8_t> psk, MakeAead make)
      : psk_(std::move(psk)), make_(std::move(make)) {}

  // Cipher
  Result<AeadPtr> Decrypter(std::span<const uint8_t> salt) const override { return Derive(salt); }
  Result<AeadPtr> Encrypter(std::span<const uint8_t> salt) const override { return Derive(salt); }
  size_t KeySize() const override { return psk_.size(); }
  size_t SaltSize() const override { return psk_.size() > 16 ? psk_.size() : 16; }

 private:
  Result<AeadPtr> Derive(std::span<const uint8_t> salt) const;
  std::vector<uint8_t> psk_;
  MakeAead make_;
};

Result<CipherPtr> AESGCM(std::span<const uint8_t> psk);
Result<CipherPtr> AESCCM(std::span<const uint8_t> psk);
Result<CipherPtr> AESGCMSIV(std::span<const uint8_t> psk);
// AEGIS-128L (16-byte key, 16-byte nonce) and AEGIS-256 (32-byte key, 32-byte nonce).
Result<CipherPtr> Aegis128L(std::span<const uint8_t> psk);
Result<CipherPtr> Aegis256(std::span<const uint8_t> psk);
// Ascon-128 and Ascon-128a (16-byte key, 16-byte nonce).
Result<CipherPtr> Ascon128(std::span<const uint8_t> psk);
Result<CipherPtr> Ascon128a(std::span<const uint8_t> psk);
// Rabbit with Poly1305 (16-byte key, 8-byte nonce).
Result<CipherPtr> Rabbit128Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk);
Result<CipherPtr> Chacha8Poly1305(std::span<const uint8_t> psk);
// Under this name the AEAD is XChaCha20-Poly1305 with the full 20 rounds, so it interoperates with
// AEAD_XCHACHA20_POLY1305 under the same key.
Result<CipherPtr> XChacha8Poly1305(std::span<const uint8_t> psk);

}  // namespace orvane::transport::shadowsocks::shadowaead
