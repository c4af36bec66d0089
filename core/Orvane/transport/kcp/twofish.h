// Twofish (128-bit block; 128, 192 or 256-bit keys), encryption direction only: the packet
// ciphers run it in CFB mode.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace orvane::transport::kcp {

class Twofish {
 public:
  // key: 16, 24 or 32 bytes.
  explicit Twofish(std::span<const uint8_t> key);
  void EncryptBlock(uint8_t* b) const;

 private:
  std::array<uint32_t, 40> k_{};
  std::array<std::array<uint32_t, 256>, 4> s_{};
};

}  // namespace orvane::transport::kcp
