/*
 * Builds Shadowsocks AEAD ciphers from a pre-shared key. The public constructors check the key
 * length through a Make helper and pair the key with a function that makes the AEAD.
 * MetaCipher::Derive later turns key and salt into a fresh subkey on every Encrypter or Decrypter
 * call, so both ends reach the same AEAD from the same key and salt.
 */
#include "transport/shadowsocks/shadowaead/cipher.h"

#include <openssl/crypto.h>

#include "common/crypto/kdf/kdf.h"
#include "transport/shadowsocks/shadowaead/aegis.h"
#include "transport/shadowsocks/shadowaead/ascon.h"
#include "transport/shadowsocks/shadowaead/gcm_siv.h"
#include "transport/shadowsocks/shadowaead/rabbit.h"

namespace orvane::transport::shadowsocks::shadowaead {

namespace {
// Spelled out as nine bytes with no terminator: a string literal would add a zero byte to the HKDF
// info and change every subkey.
constexpr uint8_t kInfo[] = {'s', 's', '-', 's', 'u', 'b', 'k', 'e', 'y'};

Result<CipherPtr> Make(std::span<const uint8_t> psk, MetaCipher::MakeAead make) {
  return CipherPtr(
      std::make_shared<MetaCipher>(std::vector<uint8_t>(psk.begin(), psk.end()), std::move(make)));
}

Result<CipherPtr> MakeChaCha(std::span<const uint8_t> psk, MetaCipher::MakeAead make) {
  if (psk.size() != 32) return Fail(KeySizeError(32));
  return Make(psk, std::move(make));
}

// A cipher of one key length, refused with the key size error otherwise.
Result<CipherPtr> MakeSized(std::span<const uint8_t> psk, size_t size, MetaCipher::MakeAead make) {
  if (psk.size() != size) return Fail(KeySizeError(size));
  return Make(psk, std::move(make));
}

// The probe AEAD is dropped and only its error counts. Subkeys have the length of psk, so a length
// accepted here also fits in Derive.
Result<CipherPtr> MakeAes(std::span<const uint8_t> psk, MetaCipher::MakeAead make) {
  // The AES key check runs once here so that a bad key fails at construction.
  if (auto probe = make(psk); !probe) return Fail(probe.error());
  return Make(psk, std::move(make));
}
}  // namespace

Error KeySizeError(size_t need) { return Errorf("key size error: need %d bytes", need); }

Result<AeadPtr> MetaCipher::Derive(std::span<const uint8_t> salt) const {
  // The subkey is as long as the key, 24 bytes for a 24-byte one, so psk_ must not exceed 64
  // bytes.
  uint8_t subkey[64];
  std::span<uint8_t> sub(subkey, psk_.size());
  if (auto s = crypto::kdf::HkdfSha1(sub, psk_, salt, kInfo); !s) return Fail(s.error());
  auto aead = make_(sub);
  // Runs whether or not make_ succeeded. The bytes are gone afterwards, so a make function must
  // not keep the span it was given.
  OPENSSL_cleanse(subkey, sizeof subkey);
  return aead;
}

Result<CipherPtr> AESGCM(std::span<const uint8_t> psk) {
  return MakeAes(psk, crypto::aead::NewAesGcm);
}
Result<CipherPtr> AESCCM(std::span<const uint8_t> psk) {
  return MakeAes(psk, crypto::aead::NewAesCcm);
}
Result<CipherPtr> AESGCMSIV(std::span<const uint8_t> psk) {
  return MakeAes(psk, NewAesGcmSiv);
}
Result<CipherPtr> Aegis128L(std::span<const uint8_t> psk) {
  return MakeSized(psk, 16, NewAegis128L);
}
Result<CipherPtr> Aegis256(std::span<const uint8_t> psk) {
  return MakeSized(psk, 32, NewAegis256);
}
Result<CipherPtr> Ascon128(std::span<const uint8_t> psk) {
  return MakeSized(psk, 16, NewAscon128);
}
Result<CipherPtr> Ascon128a(std::span<const uint8_t> psk) {
  return MakeSized(psk, 16, NewAscon128a);
}
Result<CipherPtr> Rabbit128Poly1305(std::span<const uint8_t> psk) {
  return MakeSized(psk, 16, NewRabbit128Poly1305);
}
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk) {
  return MakeChaCha(psk, crypto::aead::NewChaCha20Poly1305);
}
Result<CipherPtr> XChacha20Poly1305(std::span<const uint8_t> psk) {
  return MakeChaCha(psk, crypto::aead::NewXChaCha20Poly1305);
}
Result<CipherPtr> Chacha8Poly1305(std::span<const uint8_t> psk) {
  return MakeChaCha(psk, crypto::aead::NewChaCha8Poly1305);
}
Result<CipherPtr> XChacha8Poly1305(std::span<const uint8_t> psk) {
  return MakeChaCha(psk, crypto::aead::NewXChaCha20Poly1305);
}

}  // namespace orvane::transport::shadowsocks::shadowaead
