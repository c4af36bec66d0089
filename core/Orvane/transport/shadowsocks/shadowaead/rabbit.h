// Rabbit (a 128-bit-key stream cipher with a 64-bit IV) and the AEAD rabbit128-poly1305 made of it
// the way ChaCha20-Poly1305 is made of ChaCha20: 16-byte key, 8-byte nonce (the IV), the first
// 32 key-stream bytes as the one-time Poly1305 key, the payload encrypted with the key stream from
// byte 32 on, and the tag Poly1305(ad, pad, ciphertext, pad, le64 ad length, le64 ciphertext
// length).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/aead/aead.h"

namespace orvane::transport::shadowsocks::shadowaead {

class Rabbit {
 public:
  // iv may be null: the key alone.
  Rabbit(const uint8_t key[16], const uint8_t* iv);
  ~Rabbit();
  // dst = src ^ key stream (dst may be src).
  void Xor(uint8_t* dst, const uint8_t* src, size_t n);

 private:
  void Next();
  void Block(uint8_t out[16]);
  uint32_t x_[8], c_[8];
  uint32_t carry_ = 0;
  uint8_t block_[16];
  size_t used_ = 16;
};

Result<crypto::aead::AeadPtr> NewRabbit128Poly1305(std::span<const uint8_t> key);

}  // namespace orvane::transport::shadowsocks::shadowaead
