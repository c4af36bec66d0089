// out = in XOR a 32-byte key repeated, eight bytes at a time (in and out may be the same): the
// pad both Salamander and Hysteria's XPlus lay over each datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane::transport::hysteria2 {

inline void XorRepeatedKey(const uint8_t* in, uint8_t* out, size_t n,
                           const std::array<uint8_t, 32>& key) {
  uint64_t k[4];
  std::memcpy(k, key.data(), sizeof k);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int w = 0; w < 4; ++w) {
      uint64_t v;
      std::memcpy(&v, in + i + 8 * w, 8);
      v ^= k[w];
      std::memcpy(out + i + 8 * w, &v, 8);
    }
  }
  for (; i < n; ++i) out[i] = in[i] ^ key[i % 32];
}

}  // namespace orvane::transport::hysteria2
