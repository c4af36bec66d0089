// LEA, the 128-bit block cipher of KS X 3246 / ISO/IEC 29192-2 (16-, 24- or 32-byte key; 24, 28
// or 32 rounds of 32-bit additions, rotations and xors), and LEA-GCM over it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/crypto/aead/aead.h"
#include "transport/shadowsocks/shadowaead/ghash.h"

namespace orvane::transport::shadowsocks::shadowaead {

class Lea final : public BlockCipher {
 public:
  // A key of any other length than 16, 24 or 32 bytes fails.
  static Result<std::unique_ptr<Lea>> New(std::span<const uint8_t> key);
  ~Lea() override;
  void Encrypt(const uint8_t* in, uint8_t* out, size_t n) const override;

 private:
  Lea() = default;
  // Eight blocks at a time with AVX2; returns the blocks left.
  size_t Encrypt8(const uint8_t*& in, uint8_t*& out, size_t n) const;
  int rounds_ = 0;
  bool avx2_ = false;
  std::array<std::array<uint32_t, 6>, 32> rk_{};
  // Each round key word four times, for the four-lane path.
  alignas(16) uint32_t rk4_[32][6][4] = {};
};

// LEA-GCM: 12-byte nonce, 16-byte tag.
Result<crypto::aead::AeadPtr> NewLeaGcm(std::span<const uint8_t> key);

}  // namespace orvane::transport::shadowsocks::shadowaead
