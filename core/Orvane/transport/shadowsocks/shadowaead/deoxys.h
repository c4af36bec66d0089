// Deoxys-II-256-128: the nonce-misuse-resistant mode over the tweakable block cipher
// Deoxys-BC-384 (AES rounds keyed with a 384-bit tweakey: the 256-bit key and a 128-bit tweak).
// 32-byte key, 15-byte nonce, 16-byte tag. One pass authenticates the associated data and the
// plaintext under domain-separated tweaks into the tag; a second pass encrypts in counter mode
// with the tag as tweak.
#pragma once

#include "common/crypto/aead/aead.h"

namespace orvane::transport::shadowsocks::shadowaead {

// aesni false keeps to the portable AES round (the tests compare both).
Result<crypto::aead::AeadPtr> NewDeoxysII(std::span<const uint8_t> key, bool aesni = true);

}  // namespace orvane::transport::shadowsocks::shadowaead
