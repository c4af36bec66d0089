// The primitives the handshake needs, on libcrypto and the engine's AEADs and ML-KEM: cipher
// suites, transcript hashes, HKDF and the TLS 1.2 PRF, key shares of every group offered, record
// protection and signature checks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "common/crypto/aead/aead.h"
#include "common/errors/error.h"
#include "component/tls/client/wire.h"

namespace orvane::component::tls::client {

// Groups.
inline constexpr uint16_t kGroupP256 = 0x0017;
inline constexpr uint16_t kGroupP384 = 0x0018;
inline constexpr uint16_t kGroupP521 = 0x0019;
inline constexpr uint16_t kGroupX25519 = 0x001d;
inline constexpr uint16_t kGroupX25519MLKEM768 = 0x11ec;

// Cipher suites.
inline constexpr uint16_t kAes128GcmSha256 = 0x1301;
inline constexpr uint16_t kAes256GcmSha384 = 0x1302;
inline constexpr uint16_t kChaCha20Poly1305Sha256 = 0x1303;
inline constexpr uint16_t kEcdheEcdsaAes128Gcm = 0xc02b;
inline constexpr uint16_t kEcdheRsaAes128Gcm = 0xc02f;
inline constexpr uint16_t kEcdheEcdsaAes256Gcm = 0xc02c;
inline constexpr uint16_t kEcdheRsaAes256Gcm = 0xc030;
inline constexpr uint16_t kEcdheEcdsaChaCha20 = 0xcca9;
inline constexpr uint16_t kEcdheRsaChaCha20 = 0xcca8;

struct SuiteInfo {
  uint16_t id;
  bool tls13;
  bool chacha;
  size_t key_len;
  bool sha384;
  bool ecdsa;  // TLS 1.2: the server's key signs with ECDSA (else RSA)
  const EVP_MD* Md() const { return sha384 ? EVP_sha384() : EVP_sha256(); }
  size_t HashLen() const { return sha384 ? 48 : 32; }
};
// The suite's facts; null for a suite this client does not implement.
const SuiteInfo* LookupSuite(uint16_t id);

Bytes Hash(const EVP_MD* md, std::span<const uint8_t> data);
Bytes Hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data);
Bytes HkdfExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm);
Bytes HkdfExpand(const EVP_MD* md, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                 size_t len);
// HKDF-Expand-Label of TLS 1.3 ("tls13 " + label).
Bytes ExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                  std::span<const uint8_t> context, size_t len);
// The TLS 1.3 keying-material exporter (RFC 8446 section 7.5) over an exporter master secret:
// HKDF-Expand-Label(Derive-Secret(secret, label, ""), "exporter", Hash(context), len).
Bytes ExportKeyingMaterial(const EVP_MD* md, std::span<const uint8_t> exporter_secret,
                           std::span<const uint8_t> label, std::span<const uint8_t> context,
                           size_t len);
// The TLS 1.2 PRF (P_hash with the suite's hash).
Bytes Prf12(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
            std::span<const uint8_t> seed, size_t len);

using PKey = std::shared_ptr<EVP_PKEY>;

// A key share this client offered, with its private half.
struct KeyShareKey {
  uint16_t group = 0;
  PKey ecdh;           // X25519, P-256, P-384, or the classical half of the hybrid
  Bytes mlkem_dk;      // the ML-KEM decapsulation key of the hybrid
  Bytes public_share;  // what goes on the wire
};
bool GroupSupported(uint16_t group);
Result<KeyShareKey> GenerateKeyShare(uint16_t group);
// The shared secret from the server's share of the same group (the peer's share is checked).
Result<Bytes> SharedSecret(const KeyShareKey& key, std::span<const uint8_t> server_share);
// Raw X25519 of a private key with a peer's 32-byte public key.
Result<Bytes> X25519(EVP_PKEY* priv, std::span<const uint8_t> peer);

// One direction of record protection.
class RecordCipher {
 public:
  // TLS 1.3: key and iv from a traffic secret.
  static Result<std::unique_ptr<RecordCipher>> Tls13(const SuiteInfo& s,
                                                     std::span<const uint8_t> secret);
  // TLS 1.2: key and the fixed iv (4 bytes for GCM, 12 for ChaCha20).
  static Result<std::unique_ptr<RecordCipher>> Tls12(const SuiteInfo& s,
                                                     std::span<const uint8_t> key,
                                                     std::span<const uint8_t> iv);
  // Seals one record's payload; header is the 5-byte record header the caller sends (its length
  // field is filled in here).
  Status Seal(uint8_t header[5], std::span<const uint8_t> plaintext, Bytes* out);
  // Opens a record's payload in place; the plaintext length.
  Result<size_t> Open(const uint8_t header[5], std::span<uint8_t> payload);
  size_t Overhead() const { return explicit_nonce_ ? 24 : 16; }
  uint64_t seq() const { return seq_; }

 private:
  void Nonce(uint8_t out[12]) const;
  crypto::aead::AeadPtr aead_;
  std::array<uint8_t, 12> iv_{};
  bool tls13_ = true;
  bool explicit_nonce_ = false;  // TLS 1.2 GCM
  uint64_t seq_ = 0;
};

// Checks a handshake signature made with the leaf certificate's key.
Status VerifySignature(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> signed_data,
                       std::span<const uint8_t> sig, bool tls13);

// The TLS 1.3 signature scheme a handshake signs with key (RSA-PSS, ECDSA of the key's curve,
// Ed25519), or 0 when the peer did not offer it; and the signature itself.
uint16_t SignatureSchemeFor(EVP_PKEY* key, const std::vector<uint16_t>& offered);
Result<Bytes> SignHandshake(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> data);

// Fills b with random bytes from the system's generator.
void RandomBytes(std::span<uint8_t> b);

}  // namespace orvane::component::tls::client
