// One full AES round (SubBytes, ShiftRows, MixColumns, then the round key xored in) on a 16-byte
// state, as the AES-based constructions of this folder use it: with AES-NI where the processor
// has it, else a portable table version.
#pragma once

#include <cstdint>

namespace orvane::transport::shadowsocks::shadowaead::aesround {

// Whether the AES-NI path is in use on this processor.
bool HaveAesni();

// state = AESRound(state) ^ key, portable.
void RoundPortable(uint8_t state[16], const uint8_t key[16]);

}  // namespace orvane::transport::shadowsocks::shadowaead::aesround
