// Ascon-128 and Ascon-128a (Ascon v1.2): a 320-bit permutation in duplex mode with a 16-byte key,
// a 16-byte nonce and a 16-byte tag. Ascon-128 absorbs 8 bytes per 6-round permutation, Ascon-128a
// 16 bytes per 8 rounds; both initialise and finalise with 12 rounds.
#pragma once

#include "common/crypto/aead/aead.h"

namespace orvane::transport::shadowsocks::shadowaead {

Result<crypto::aead::AeadPtr> NewAscon128(std::span<const uint8_t> key);
Result<crypto::aead::AeadPtr> NewAscon128a(std::span<const uint8_t> key);

}  // namespace orvane::transport::shadowsocks::shadowaead
