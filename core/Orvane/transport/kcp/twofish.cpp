#include "transport/kcp/twofish.h"

#include <vector>

#include "common/bytes/endian.h"

namespace orvane::transport::kcp {

namespace {

// The 4-bit tables of the two fixed permutations q0 and q1.
constexpr uint8_t kQt[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
     {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
     {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
    {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
     {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
     {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
     {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}}};

uint8_t Ror4(uint8_t x) { return static_cast<uint8_t>(((x >> 1) | (x << 3)) & 0xF); }

uint8_t Q(int which, uint8_t x) {
  const auto& t = kQt[which];
  uint8_t a = x >> 4, b = x & 0xF;
  uint8_t a1 = a ^ b, b1 = static_cast<uint8_t>((a ^ Ror4(b) ^ (8 * a)) & 0xF);
  uint8_t a2 = t[0][a1], b2 = t[1][b1];
  uint8_t a3 = a2 ^ b2, b3 = static_cast<uint8_t>((a2 ^ Ror4(b2) ^ (8 * a2)) & 0xF);
  uint8_t a4 = t[2][a3], b4 = t[3][b3];
  return static_cast<uint8_t>(b4 << 4 | a4);
}

uint8_t GfMul(uint8_t a, uint8_t b, uint16_t poly) {
  uint16_t r = 0, x = a;
  for (; b; b >>= 1) {
    if (b & 1) r ^= x;
    x <<= 1;
    if (x & 0x100) x ^= poly;
  }
  return static_cast<uint8_t>(r);
}

constexpr uint8_t kMds[4][4] = {{0x01, 0xEF, 0x5B, 0x5B},
                                {0x5B, 0xEF, 0xEF, 0x01},
                                {0xEF, 0x5B, 0x01, 0xEF},
                                {0xEF, 0x01, 0xEF, 0x5B}};
constexpr uint8_t kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                               {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                               {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                               {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

// Column j of the MDS matrix times y.
uint32_t MdsColumn(uint8_t y, int j) {
  uint32_t z = 0;
  for (int i = 0; i < 4; ++i) z |= uint32_t(GfMul(kMds[i][j], y, 0x169)) << (8 * i);
  return z;
}

uint8_t Byte(uint32_t w, int i) { return static_cast<uint8_t>(w >> (8 * i)); }

// The byte chain of h for position j with the key words L (L[0] outermost).
uint8_t Chain(uint8_t y, int j, const std::vector<uint32_t>& L) {
  const size_t k = L.size();
  // Which permutation each stage uses, per position: stage 4 (k = 4), 3 (k >= 3), then 2, 1, 0.
  static constexpr int kStage4[4] = {1, 0, 0, 1};
  static constexpr int kStage3[4] = {1, 1, 0, 0};
  static constexpr int kStage2[4] = {0, 1, 0, 1};
  static constexpr int kStage1[4] = {0, 0, 1, 1};
  static constexpr int kStage0[4] = {1, 0, 1, 0};
  if (k == 4) y = Q(kStage4[j], y) ^ Byte(L[3], j);
  if (k >= 3) y = Q(kStage3[j], y) ^ Byte(L[2], j);
  y = Q(kStage2[j], y) ^ Byte(L[1], j);
  y = Q(kStage1[j], y) ^ Byte(L[0], j);
  return Q(kStage0[j], y);
}

uint32_t H(uint32_t x, const std::vector<uint32_t>& L) {
  uint32_t z = 0;
  for (int j = 0; j < 4; ++j) z ^= MdsColumn(Chain(Byte(x, j), j, L), j);
  return z;
}

uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
uint32_t Ror(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

Twofish::Twofish(std::span<const uint8_t> key) {
  const size_t k = key.size() / 8;
  std::vector<uint32_t> me, mo, s(k);
  for (size_t i = 0; i < 2 * k; ++i)
    (i % 2 ? mo : me).push_back(bytes::LoadLE32(key.data() + 4 * i));
  for (size_t i = 0; i < k; ++i) {
    uint32_t w = 0;
    for (int r = 0; r < 4; ++r) {
      uint8_t v = 0;
      for (int c = 0; c < 8; ++c) v ^= GfMul(kRs[r][c], key[8 * i + c], 0x14D);
      w |= uint32_t(v) << (8 * r);
    }
    s[k - 1 - i] = w;  // the key-dependent words go in reverse order
  }
  constexpr uint32_t rho = 0x01010101;
  for (uint32_t i = 0; i < 20; ++i) {
    uint32_t a = H(2 * i * rho, me);
    uint32_t b = Rol(H((2 * i + 1) * rho, mo), 8);
    k_[2 * i] = a + b;
    k_[2 * i + 1] = Rol(a + 2 * b, 9);
  }
  for (int j = 0; j < 4; ++j) {
    for (int x = 0; x < 256; ++x) s_[j][x] = MdsColumn(Chain(static_cast<uint8_t>(x), j, s), j);
  }
}

void Twofish::EncryptBlock(uint8_t* b) const {
  auto g = [this](uint32_t x) {
    return s_[0][Byte(x, 0)] ^ s_[1][Byte(x, 1)] ^ s_[2][Byte(x, 2)] ^ s_[3][Byte(x, 3)];
  };
  uint32_t r[4];
  for (int i = 0; i < 4; ++i) r[i] = bytes::LoadLE32(b + 4 * i) ^ k_[i];
  for (int round = 0; round < 16; ++round) {
    uint32_t t0 = g(r[0]), t1 = g(Rol(r[1], 8));
    uint32_t f0 = t0 + t1 + k_[2 * round + 8];
    uint32_t f1 = t0 + 2 * t1 + k_[2 * round + 9];
    uint32_t n2 = Ror(r[2] ^ f0, 1), n3 = Rol(r[3], 1) ^ f1;
    r[2] = r[0];
    r[3] = r[1];
    r[0] = n2;
    r[1] = n3;
  }
  const uint32_t out[4] = {r[2] ^ k_[4], r[3] ^ k_[5], r[0] ^ k_[6], r[1] ^ k_[7]};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) b[4 * i + j] = Byte(out[i], j);
  }
}

}  // namespace orvane::transport::kcp
