/*
 * Expands a LEA key once into round keys, then encrypts runs of 16-byte blocks with them. Lea::New
 * stores each round key word both singly and four times over, so that the one-block loop and the
 * vector loops read the same schedule in the shape they need. Encrypt sends the input through the
 * widest path first and leaves the rest to the narrower ones, with the same bytes coming out of
 * each. The keyed object is not changed by encrypting. NewLeaGcm hands it over to the generic GCM
 * construction.
 */
#include "transport/shadowsocks/shadowaead/lea.h"

#include <openssl/crypto.h>

#if defined(__SSE2__)
#include <immintrin.h>

#include "common/bytes/endian.h"
#define ORVANE_LEA_SSE2 1
#endif

namespace orvane::transport::shadowsocks::shadowaead {

namespace {

// The key schedule cycles through as many of these as the key has words: the first four for 16
// bytes, six for 24, all eight for 32.
constexpr uint32_t kDelta[8] = {0xc3efe9db, 0x44626b02, 0x79e27c8a, 0x78df30ec,
                                0x715ea49e, 0xc785da0a, 0xe04ef22a, 0xe5c40957};

constexpr uint32_t Rol(uint32_t x, unsigned r) {
  // The schedule passes i + k, which can go past 31: round 27 with k = 5 gives 32, reduced to 0.
  // Zero is handled apart because shifting a 32-bit value by 32 is undefined.
  r &= 31;
  return r == 0 ? x : (x << r | x >> (32 - r));
}
// A right rotation by 5 becomes a left one by 27; for r = 0 the count 32 is masked to 0 in Rol.
constexpr uint32_t Ror(uint32_t x, unsigned r) { return Rol(x, 32 - (r & 31)); }

}  // namespace

Result<std::unique_ptr<Lea>> Lea::New(std::span<const uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    return Fail(Errorf("lea: invalid key size %d", key.size()));
  }
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<Lea> l(new Lea());
  uint32_t t[8];
  const size_t words = key.size() / 4;
  for (size_t i = 0; i < words; ++i) t[i] = bytes::LoadLE32(key.data() + 4 * i);
  static constexpr unsigned kShift[6] = {1, 3, 6, 11, 13, 17};
  if (words == 4) {
    l->rounds_ = 24;
    for (unsigned i = 0; i < 24; ++i) {
      const uint32_t d = kDelta[i % 4];
      for (unsigned k = 0; k < 4; ++k) t[k] = Rol(t[k] + Rol(d, i + k), kShift[k]);
      // Four state words must fill six round key words, so t[1] is used three times.
      l->rk_[i] = {t[0], t[1], t[2], t[1], t[3], t[1]};
    }
  } else if (words == 6) {
    l->rounds_ = 28;
    for (unsigned i = 0; i < 28; ++i) {
      const uint32_t d = kDelta[i % 6];
      for (unsigned k = 0; k < 6; ++k) t[k] = Rol(t[k] + Rol(d, i + k), kShift[k]);
      l->rk_[i] = {t[0], t[1], t[2], t[3], t[4], t[5]};
    }
  } else {
    l->rounds_ = 32;
    for (unsigned i = 0; i < 32; ++i) {
      const uint32_t d = kDelta[i % 8];
      for (unsigned k = 0; k < 6; ++k) {
        // Each round updates six of the eight words, going on where the last one stopped: round 0
        // takes words 0 to 5, round 1 takes 6, 7, 0, 1, 2, 3, and round 2 starts at 4.
        uint32_t& w = t[(6 * i + k) % 8];
        w = Rol(w + Rol(d, i + k), kShift[k]);
        l->rk_[i][k] = w;
      }
    }
  }
  // The working words are key material; a plain memset of a local about to die could be optimised
  // away.
  OPENSSL_cleanse(t, sizeof t);
#ifdef ORVANE_LEA_SSE2
  // Asked at run time, since the AVX2 functions are compiled in whatever the build's baseline is.
  // Without SSE2 the flag stays false.
  l->avx2_ = __builtin_cpu_supports("avx2");
#endif
  // Four equal lanes let a vector path fetch a round key word with one aligned load. Rows past
  // rounds_ are copied as zeros and not read.
  for (int i = 0; i < 32; ++i) {
    for (int k = 0; k < 6; ++k) {
      for (int lane = 0; lane < 4; ++lane) l->rk4_[i][k][lane] = l->rk_[i][k];
    }
  }
  return l;
}

Lea::~Lea() {
  OPENSSL_cleanse(rk_.data(), sizeof rk_);
  OPENSSL_cleanse(rk4_, sizeof rk4_);
}

#ifdef ORVANE_LEA_SSE2
namespace {
// SSE2 has no rotate instruction. The right rotations by 5 and 3 of the one-block path appear as R
// = 27 and 29.
template <int R>
__m128i Rol4(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, R), _mm_srli_epi32(x, 32 - R));
}
// Four blocks to four vectors of their words (word i of each block in vector i), and back.
void Transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  // The first step pairs words as a0 b0 a1 b1 and c0 d0 c1 d1; joining their low halves gives a0
  // b0 c0 d0. Applying the function twice restores the input, so it serves before and after the
  // rounds.
  const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}
template <int R>
__attribute__((target("avx2"), always_inline)) inline __m256i Rol8(__m256i x) {
  return _mm256_or_si256(_mm256_slli_epi32(x, R), _mm256_srli_epi32(x, 32 - R));
}
// The four-block transpose in each 128-bit half.
__attribute__((target("avx2"), always_inline)) inline void Transpose8(__m256i& a, __m256i& b,
                                                                      __m256i& c, __m256i& d) {
  const __m256i t0 = _mm256_unpacklo_epi32(a, b), t1 = _mm256_unpacklo_epi32(c, d);
  const __m256i t2 = _mm256_unpackhi_epi32(a, b), t3 = _mm256_unpackhi_epi32(c, d);
  a = _mm256_unpacklo_epi64(t0, t1);
  b = _mm256_unpackhi_epi64(t0, t1);
  c = _mm256_unpacklo_epi64(t2, t3);
  d = _mm256_unpackhi_epi64(t2, t3);
}
// Blocks b and b + 4 share vector b: the low half holds the first four blocks.
__attribute__((target("avx2"), always_inline)) inline __m256i Load8(const uint8_t* p) {
  // The first argument is the high half, hence p + 64 before p.
  return _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 64)),
                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
__attribute__((target("avx2"), always_inline)) inline void Store8(uint8_t* p, __m256i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 64), _mm256_extracti128_si256(v, 1));
}
__attribute__((target("avx2"), always_inline)) inline __m256i Key8(const uint32_t* k) {
  // The aligned load relies on rk4_ being aligned to 16 bytes and each group of four words filling
  // exactly 16.
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(k)));
}
}  // namespace
#endif

#ifdef ORVANE_LEA_SSE2
// Moves in and out forward through the references, so the caller can go on with the blocks left: n
// = 15 does one pass and returns 7. Call it only when avx2_ is set.
__attribute__((target("avx2"))) size_t Lea::Encrypt8(const uint8_t*& in, uint8_t*& out,
                                                     size_t n) const {
  for (; n >= 8; n -= 8, in += 128, out += 128) {
    __m256i x0 = Load8(in), x1 = Load8(in + 16), x2 = Load8(in + 32), x3 = Load8(in + 48);
    Transpose8(x0, x1, x2, x3);
    for (int i = 0; i < rounds_; ++i) {
      const auto& k = rk4_[i];
      const __m256i n0 = Rol8<9>(
          _mm256_add_epi32(_mm256_xor_si256(x0, Key8(k[0])), _mm256_xor_si256(x1, Key8(k[1]))));
      const __m256i n1 = Rol8<27>(
          _mm256_add_epi32(_mm256_xor_si256(x1, Key8(k[2])), _mm256_xor_si256(x2, Key8(k[3]))));
      const __m256i n2 = Rol8<29>(
          _mm256_add_epi32(_mm256_xor_si256(x2, Key8(k[4])), _mm256_xor_si256(x3, Key8(k[5]))));
      // All three new words are computed from the old ones first, and x3 must take x0 before x0 is
      // overwritten.
      x3 = x0;
      x0 = n0;
      x1 = n1;
      x2 = n2;
    }
    // Back to block order. Nothing is stored until all eight blocks have been loaded, which is
    // what allows out to equal in.
    Transpose8(x0, x1, x2, x3);
    Store8(out, x0);
    Store8(out + 16, x1);
    Store8(out + 32, x2);
    Store8(out + 48, x3);
  }
  return n;
}
#else
size_t Lea::Encrypt8(const uint8_t*&, uint8_t*&, size_t n) const { return n; }
#endif

void Lea::Encrypt(const uint8_t* in, uint8_t* out, size_t n) const {
  // With AVX2, 15 blocks go as 8 here, 4 in the next loop and 3 singly.
  if (avx2_ && n >= 8) n = Encrypt8(in, out, n);
#ifdef ORVANE_LEA_SSE2
  // Four blocks side by side in the lanes of SSE2 vectors (the words are little-endian, as the
  // lanes are).
  for (; n >= 4; n -= 4, in += 64, out += 64) {
    __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
    Transpose(x0, x1, x2, x3);
    for (int i = 0; i < rounds_; ++i) {
      const auto key = [&](int j) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(rk4_[i][j]));
      };
      const __m128i n0 =
          Rol4<9>(_mm_add_epi32(_mm_xor_si128(x0, key(0)), _mm_xor_si128(x1, key(1))));
      const __m128i n1 =
          Rol4<27>(_mm_add_epi32(_mm_xor_si128(x1, key(2)), _mm_xor_si128(x2, key(3))));
      const __m128i n2 =
          Rol4<29>(_mm_add_epi32(_mm_xor_si128(x2, key(4)), _mm_xor_si128(x3, key(5))));
      x3 = x0;
      x0 = n0;
      x1 = n1;
      x2 = n2;
    }
    Transpose(x0, x1, x2, x3);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), x0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), x1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), x2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), x3);
  }
#endif
  for (size_t b = 0; b < n; ++b, in += 16, out += 16) {
    uint32_t x0 = bytes::LoadLE32(in), x1 = bytes::LoadLE32(in + 4), x2 = bytes::LoadLE32(in + 8),
             x3 = bytes::LoadLE32(in + 12);
    // One round replaces three words and moves the old x0 into x3; the vector loops above must
    // stay in step with it.
    for (int i = 0; i < rounds_; ++i) {
      const auto& k = rk_[i];
      const uint32_t n0 = Rol((x0 ^ k[0]) + (x1 ^ k[1]), 9);
      const uint32_t n1 = Ror((x1 ^ k[2]) + (x2 ^ k[3]), 5);
      const uint32_t n2 = Ror((x2 ^ k[4]) + (x3 ^ k[5]), 3);
      x3 = x0;
      x0 = n0;
      x1 = n1;
      x2 = n2;
    }
    bytes::StoreLE32(out, x0);
    bytes::StoreLE32(out + 4, x1);
    bytes::StoreLE32(out + 8, x2);
    bytes::StoreLE32(out + 12, x3);
  }
}

Result<crypto::aead::AeadPtr> NewLeaGcm(std::span<const uint8_t> key) {
  auto l = Lea::New(key);
  if (!l) return Fail(l.error());
  return NewGcm(std::move(*l));
}

}  // namespace orvane::transport::shadowsocks::shadowaead
