// AEGIS-128L and AEGIS-256: AES-round based authenticated ciphers with a 16-byte tag.
// AEGIS-128L: 16-byte key, 16-byte nonce, eight 128-bit state words, 32 bytes per update.
// AEGIS-256: 32-byte key, 32-byte nonce, six state words, 16 bytes per update.
// The state update is one AES encryption round per word (AES-NI where the CPU has it).
#pragma once

#include "common/crypto/aead/aead.h"

namespace orvane::transport::shadowsocks::shadowaead {

Result<crypto::aead::AeadPtr> NewAegis128L(std::span<const uint8_t> key);
Result<crypto::aead::AeadPtr> NewAegis256(std::span<const uint8_t> key);

namespace detail {
// The same algorithms with a choice of tag length (16 or 32 bytes) and of the AES round (the
// portable one even where AES-NI exists), for checks against other implementations.
// Seal writes ciphertext then tag to out; Open returns false on a tag mismatch.
struct AegisParams {
  bool wide = false;      // AEGIS-256
  size_t tag_len = 16;
  bool portable = false;  // the table-free software AES round
};
void AegisSeal(const AegisParams& p, const uint8_t* key, const uint8_t* nonce,
               std::span<const uint8_t> ad, std::span<const uint8_t> in, uint8_t* out);
bool AegisOpen(const AegisParams& p, const uint8_t* key, const uint8_t* nonce,
               std::span<const uint8_t> ad, std::span<const uint8_t> in, uint8_t* out);
bool AegisHardware();
}  // namespace detail

}  // namespace orvane::transport::shadowsocks::shadowaead
