// Fixed-width integers in big-endian (network) and little-endian byte order: loads from and
// stores to raw bytes, and appends to a growing buffer. The pointer forms read or write exactly
// the width's bytes at p; bounds are the caller's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane::bytes {

constexpr uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
constexpr uint32_t LoadBE24(const uint8_t* p) {
  return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
}
constexpr uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
constexpr uint64_t LoadBE64(const uint8_t* p) {
  return uint64_t{LoadBE32(p)} << 32 | LoadBE32(p + 4);
}
constexpr uint16_t LoadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
constexpr uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
constexpr uint64_t LoadLE64(const uint8_t* p) {
  return uint64_t{LoadLE32(p)} | uint64_t{LoadLE32(p + 4)} << 32;
}

constexpr void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
constexpr void StoreBE24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
constexpr void StoreBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
constexpr void StoreBE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
constexpr void StoreLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends to any byte container with push_back (std::vector<uint8_t>, std::string, ...).
template <class Out>
void AppendBE16(Out& out, uint16_t v) {
  out.push_back(static_cast<typename Out::value_type>(v >> 8));
  out.push_back(static_cast<typename Out::value_type>(v));
}
template <class Out>
void AppendBE24(Out& out, uint32_t v) {
  for (int s = 16; s >= 0; s -= 8) out.push_back(static_cast<typename Out::value_type>(v >> s));
}
template <class Out>
void AppendBE32(Out& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<typename Out::value_type>(v >> s));
}
template <class Out>
void AppendBE64(Out& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<typename Out::value_type>(v >> s));
}
template <class Out>
void AppendLE16(Out& out, uint16_t v) {
  out.push_back(static_cast<typename Out::value_type>(v));
  out.push_back(static_cast<typename Out::value_type>(v >> 8));
}
template <class Out>
void AppendLE24(Out& out, uint32_t v) {
  for (int s = 0; s < 24; s += 8) out.push_back(static_cast<typename Out::value_type>(v >> s));
}
template <class Out>
void AppendLE32(Out& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<typename Out::value_type>(v >> s));
}
template <class Out>
void AppendLE64(Out& out, uint64_t v) {
  for (int s = 0; s < 64; s += 8) out.push_back(static_cast<typename Out::value_type>(v >> s));
}

}  // namespace orvane::bytes
