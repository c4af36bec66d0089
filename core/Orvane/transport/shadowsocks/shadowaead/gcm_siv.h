// AES-GCM-SIV (nonce-misuse-resistant AES-GCM): 16- or 32-byte key, 12-byte nonce, 16-byte tag.
// Per message, the key-generating key derives an authentication key and an encryption key from
// the nonce; POLYVAL over the padded associated data, the padded plaintext and their bit lengths,
// masked with the nonce and encrypted, is the tag; the tag (top bit set) seeds a 32-bit
// little-endian counter for AES-CTR.
#pragma once

#include "common/crypto/aead/aead.h"

namespace orvane::transport::shadowsocks::shadowaead {

Result<crypto::aead::AeadPtr> NewAesGcmSiv(std::span<const uint8_t> key);

}  // namespace orvane::transport::shadowsocks::shadowaead
