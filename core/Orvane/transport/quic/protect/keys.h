// Key schedule of QUIC packet protection: the TLS 1.3 HKDF-Expand-Label, the Initial secrets
// that anyone who sees a client's first packet can derive, the per-level packet keys, the next
// generation of keys on key update, and the integrity tag of Retry packets. Versions 1 and 2
// differ only in the Initial salt, the labels and the Retry key.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace orvane::transport::quic::protect {

// The TLS 1.3 cipher suites QUIC runs with.
enum class CipherSuite { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };

size_t KeyLength(CipherSuite suite);     // 16 or 32
size_t SecretLength(CipherSuite suite);  // the hash length: 32, or 48 for AES-256-GCM

using Bytes = std::vector<uint8_t>;

// Draft 29 of QUIC: only its Initial keys are known here (version 1's labels under its own salt),
// for readers of the Initial packets older clients still send.
inline constexpr uint32_t kVersionDraft29 = 0xff00001d;

Result<Bytes> HkdfExtract(CipherSuite suite, std::span<const uint8_t> salt,
                          std::span<const uint8_t> ikm);
// HKDF-Expand-Label(secret, label, context, length) with the "tls13 " prefix.
Result<Bytes> HkdfExpandLabel(CipherSuite suite, std::span<const uint8_t> secret,
                              std::string_view label, std::span<const uint8_t> context,
                              size_t length);

struct InitialSecrets {
  Bytes initial;  // HKDF-Extract(version salt, client's first destination connection ID)
  Bytes client;
  Bytes server;
};
// Initial secrets for version 1, 2 or draft 29 (any other version is a programming error).
Result<InitialSecrets> DeriveInitialSecrets(uint32_t version, std::span<const uint8_t> dcid);

struct KeyMaterial {
  Bytes key;  // AEAD key
  Bytes iv;   // 12 bytes, XORed with the packet number
  Bytes hp;   // header protection key
};
// Keys for version 1, 2 or draft 29 (which uses version 1's labels).
Result<KeyMaterial> DeriveKeys(uint32_t version, CipherSuite suite,
                               std::span<const uint8_t> secret);

// The secret of the next key phase; the header protection key stays that of the first phase.
Result<Bytes> NextSecret(uint32_t version, CipherSuite suite, std::span<const uint8_t> secret);

// The tag that ends a Retry packet: AES-128-GCM under the version's fixed key over the original
// destination connection ID and the Retry packet without its tag.
Result<std::array<uint8_t, 16>> RetryIntegrityTag(uint32_t version, std::span<const uint8_t> odcid,
                                                  std::span<const uint8_t> retry_without_tag);

// Whether a received Retry packet (tag included) belongs to the connection with odcid.
bool VerifyRetry(uint32_t version, std::span<const uint8_t> odcid,
                 std::span<const uint8_t> retry_packet);

}  // namespace orvane::transport::quic::protect
