// AEZ v5 with a 16-byte authenticator: a wide-block enciphering of the plaintext with 16 zero
// bytes appended, tweaked by a hash of the authenticator length, the nonce and the associated
// data. A 48-byte key is the three 128-bit keys I, J, L; a key of any other length is stretched
// to them by BLAKE2b. The tweakable block cipher is four (or ten) AES rounds under them. Messages below 16 bytes of
// plaintext go through the small-block Feistel network, the rest through the core.
//
// As an Aead: 16-byte nonce, and associated data given as one string (none when empty).
#pragma once

#include "common/crypto/aead/aead.h"

namespace orvane::transport::shadowsocks::shadowaead {

// aesni false keeps to the portable AES round (the tests compare both).
Result<crypto::aead::AeadPtr> NewAez(std::span<const uint8_t> key, bool aesni = true);

}  // namespace orvane::transport::shadowsocks::shadowaead
