// GHASH and the GCM construction over any 128-bit block cipher (12-byte nonce, 16-byte tag), for
// the block ciphers that OpenSSL does not offer in GCM mode. GHASH multiplies with carry-less
// multiply instructions where the processor has them, else with a portable shift-and-add.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/crypto/aead/aead.h"

namespace orvane::transport::shadowsocks::shadowaead {

// GHASH under one hash key H: Update takes whole or partial blocks (a partial block is padded
// with zeros, so it must be the last one of its string); Sum gives the 16-byte result.
class Ghash {
 public:
  // clmul false keeps to the portable path (the tests compare both).
  explicit Ghash(const uint8_t h[16], bool clmul = true);
  void Reset();
  // Absorbs data as a zero-padded string of blocks.
  void Update(std::span<const uint8_t> data);
  // Absorbs the lengths block (bit lengths of the associated data and the ciphertext).
  void Sum(uint64_t ad_bytes, uint64_t ct_bytes, uint8_t out[16]);
  // Whether this processor has the carry-less multiply path.
  static bool HaveClmul();

 private:
  void Block(const uint8_t b[16]);
  uint64_t h_hi_, h_lo_;  // H, bytes 0..7 and 8..15 as big-endian words
  // H, H^2, H^3, H^4 byte-reversed, for the carry-less path (four blocks per step).
  alignas(16) uint8_t hrev_[4][16];
  uint64_t y_hi_ = 0, y_lo_ = 0;
  bool clmul_;
};

// The encryption direction of a keyed 128-bit block cipher.
class BlockCipher {
 public:
  virtual ~BlockCipher() = default;
  // Encrypts n consecutive 16-byte blocks; out may equal in.
  virtual void Encrypt(const uint8_t* in, uint8_t* out, size_t n) const = 0;
};

// GCM of NIST SP 800-38D with a 12-byte nonce and a 16-byte tag over the block cipher given.
crypto::aead::AeadPtr NewGcm(std::unique_ptr<const BlockCipher> cipher, bool clmul = true);

}  // namespace orvane::transport::shadowsocks::shadowaead
