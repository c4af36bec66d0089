// CRC-32 checksums: IEEE (the packet checksum, through zlib) and Castagnoli (Snappy framing,
// table-driven).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <zlib.h>

namespace orvane::transport::kcp {

namespace detail {
template <uint32_t Poly>
constexpr std::array<uint32_t, 256> CrcTable() {
  std::array<uint32_t, 256> t{};
  // Entry i is the remainder of byte i after eight shifts, lowest bit first. For i = 128, seven
  // shifts bring the bit down to 1 and the eighth yields Poly itself, so t[128] == Poly.
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (Poly ^ (c >> 1)) : (c >> 1);
    t[i] = c;
  }
  return t;
}
template <uint32_t Poly>
uint32_t Crc(std::span<const uint8_t> b) {
  static constexpr auto t = CrcTable<Poly>();
  // Starting from all ones makes leading zero bytes count; with the inversion at the end, empty
  // input gives 0.
  uint32_t c = 0xffffffffu;
  for (uint8_t x : b) c = t[(c ^ x) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}
}  // namespace detail

inline uint32_t Crc32Ieee(std::span<const uint8_t> b) {
  return static_cast<uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}
inline uint32_t Crc32c(std::span<const uint8_t> b) { return detail::Crc<0x82f63b78u>(b); }

}  // namespace orvane::transport::kcp
