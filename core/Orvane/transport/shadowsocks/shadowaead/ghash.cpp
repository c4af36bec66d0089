/*
 * Computes GHASH, either with carry-less multiply instructions or with portable 64-bit arithmetic,
 * and builds GCM over any BlockCipher on top of it. Ghash holds a running value Y in y_hi_ and
 * y_lo_, the big-endian halves of the block in both paths, so the paths give the same digest. Each
 * message goes through Reset, Update for the associated data, Update for the ciphertext, and Sum.
 * Gcm keeps one Ghash and changes it per message, so a Gcm object must not run two calls at once.
 */
#include "transport/shadowsocks/shadowaead/ghash.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "common/bytes/endian.h"
// Marks that the x86 code below is compiled in. Its functions carry their own target attributes,
// so whether the processor can run them is decided at run time by HaveClmul.
#define ORVANE_GHASH_CLMUL 1
#endif

namespace orvane::transport::shadowsocks::shadowaead {

namespace {

// x · h in the GHASH field (bit 0 of byte 0 is the coefficient of x^0), bit by bit.
void MulPortable(uint64_t& x_hi, uint64_t& x_lo, uint64_t h_hi, uint64_t h_lo) {
  // At step i, v is h · x^i, and z collects it when coefficient i of x is set. The inputs are
  // overwritten only after the loop because every step still reads them.
  uint64_t z_hi = 0, z_lo = 0, v_hi = h_hi, v_lo = h_lo;
  for (int i = 0; i < 128; ++i) {
    const uint64_t word = i < 64 ? x_hi : x_lo;
    const uint64_t bit = (word >> (63 - (i & 63))) & 1;
    // Zero minus the bit gives all ones or all zeros, so the addition, like the reduction below,
    // involves no branch that depends on the data.
    const uint64_t mask = 0 - bit;
    z_hi ^= v_hi & mask;
    z_lo ^= v_lo & mask;
    const uint64_t carry = 0 - (v_lo & 1);
    v_lo = v_lo >> 1 | v_hi << 63;
    v_hi = (v_hi >> 1) ^ (0xe100000000000000ULL & carry);
  }
  x_hi = z_hi;
  x_lo = z_lo;
}

#ifdef ORVANE_GHASH_CLMUL
// Whole-register byte shifts by 4, 8 and 12 bytes as shuffles: the shift intrinsics take an
// immediate that g++ does not see through at low optimization (the sanitizer builds).
__attribute__((target("ssse3"), always_inline)) inline __m128i Bytes(__m128i x, __m128i order) {
  return _mm_shuffle_epi8(x, order);
}
// Lanes of 32 bits, low first; -1 (0x80 set) gives a zero byte.
#define ORVANE_GHASH_ORDER(a, b, c, d)                                                   \
  _mm_set_epi8((d) < 0 ? -1 : (d)*4 + 3, (d) < 0 ? -1 : (d)*4 + 2, (d) < 0 ? -1 : (d)*4 + 1, \
               (d) < 0 ? -1 : (d)*4, (c) < 0 ? -1 : (c)*4 + 3, (c) < 0 ? -1 : (c)*4 + 2,    \
               (c) < 0 ? -1 : (c)*4 + 1, (c) < 0 ? -1 : (c)*4, (b) < 0 ? -1 : (b)*4 + 3,    \
               (b) < 0 ? -1 : (b)*4 + 2, (b) < 0 ? -1 : (b)*4 + 1, (b) < 0 ? -1 : (b)*4,    \
               (a) < 0 ? -1 : (a)*4 + 3, (a) < 0 ? -1 : (a)*4 + 2, (a) < 0 ? -1 : (a)*4 + 1, \
               (a) < 0 ? -1 : (a)*4)
// Position i of the order names the source lane for result lane i: lanes 10, 20, 30, 40, low
// first, become 0, 10, 20, 30. The other five helpers work the same way.
__attribute__((target("ssse3"), always_inline)) inline __m128i ShiftLeft4(__m128i x) {
  return Bytes(x, ORVANE_GHASH_ORDER(-1, 0, 1, 2));
}
__attribute__((target("ssse3"), always_inline)) inline __m128i ShiftLeft8(__m128i x) {
  return Bytes(x, ORVANE_GHASH_ORDER(-1, -1, 0, 1));
}
__attribute__((target("ssse3"), always_inline)) inline __m128i ShiftLeft12(__m128i x) {
  return Bytes(x, ORVANE_GHASH_ORDER(-1, -1, -1, 0));
}
__attribute__((target("ssse3"), always_inline)) inline __m128i ShiftRight4(__m128i x) {
  return Bytes(x, ORVANE_GHASH_ORDER(1, 2, 3, -1));
}
__attribute__((target("ssse3"), always_inline)) inline __m128i ShiftRight8(__m128i x) {
  return Bytes(x, ORVANE_GHASH_ORDER(2, 3, -1, -1));
}
__attribute__((target("ssse3"), always_inline)) inline __m128i ShiftRight12(__m128i x) {
  return Bytes(x, ORVANE_GHASH_ORDER(3, -1, -1, -1));
}
#undef ORVANE_GHASH_ORDER

// a · b for byte-reversed operands: the 256-bit carry-less product, shifted left by one for the
// bit-reflected convention, then reduced modulo x^128 + x^7 + x^2 + x + 1.
__attribute__((target("pclmul,ssse3"))) __m128i GfMul(__m128i a, __m128i b) {
  // Four 64-bit products: low by low in t3, high by high in t6, and the two cross products. The
  // cross sum straddles the middle, so its low half is added to the top of t3 and its high half to
  // the bottom of t6.
  __m128i t3 = _mm_clmulepi64_si128(a, b, 0x00);
  __m128i t4 = _mm_clmulepi64_si128(a, b, 0x10);
  __m128i t5 = _mm_clmulepi64_si128(a, b, 0x01);
  __m128i t6 = _mm_clmulepi64_si128(a, b, 0x11);
  t4 = _mm_xor_si128(t4, t5);
  t5 = ShiftLeft8(t4);
  t4 = ShiftRight8(t4);
  t3 = _mm_xor_si128(t3, t5);
  t6 = _mm_xor_si128(t6, t4);
  // There is no one-bit shift across the whole register, so the top bit of each 32-bit lane is
  // saved and moved up one lane. t9 carries the bit that passes from t3 into t6.
  __m128i t7 = _mm_srli_epi32(t3, 31);
  __m128i t8 = _mm_srli_epi32(t6, 31);
  t3 = _mm_slli_epi32(t3, 1);
  t6 = _mm_slli_epi32(t6, 1);
  __m128i t9 = ShiftRight12(t7);
  t8 = ShiftLeft4(t8);
  t7 = ShiftLeft4(t7);
  t3 = _mm_or_si128(t3, t7);
  t6 = _mm_or_si128(t6, t8);
  t6 = _mm_or_si128(t6, t9);
  // Reduction folds t3 into t6 with right shifts by 1, 2 and 7. The bits those shifts would lose
  // at lane edges are gathered first, with left shifts by 32 minus each count: 31, 30 and 25.
  t7 = _mm_slli_epi32(t3, 31);
  t8 = _mm_slli_epi32(t3, 30);
  t9 = _mm_slli_epi32(t3, 25);
  t7 = _mm_xor_si128(t7, t8);
  t7 = _mm_xor_si128(t7, t9);
  // The gathered bits belong one lane lower. Lanes 1 to 3 wait in t8 for the second phase, while
  // lane 0 wraps to the top lane of t3 and must be in place before the right shifts.
  t8 = ShiftRight4(t7);
  t7 = ShiftLeft12(t7);
  t3 = _mm_xor_si128(t3, t7);
  __m128i t2 = _mm_srli_epi32(t3, 1);
  t4 = _mm_srli_epi32(t3, 2);
  t5 = _mm_srli_epi32(t3, 7);
  t2 = _mm_xor_si128(t2, t4);
  t2 = _mm_xor_si128(t2, t5);
  t2 = _mm_xor_si128(t2, t8);
  t3 = _mm_xor_si128(t3, t2);
  return _mm_xor_si128(t6, t3);
}

// An aligned load, so the table of powers must lie on a 16-byte boundary. Message blocks go
// through In, which accepts any address.
__attribute__((target("ssse3"), always_inline)) inline __m128i Ld(const uint8_t* p) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}
// A block of the message, byte-reversed.
__attribute__((target("ssse3"), always_inline)) inline __m128i In(const uint8_t* p) {
  const __m128i swap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

// H^2..H^4 from H, all byte-reversed.
__attribute__((target("pclmul,ssse3"))) void PowersClmul(uint8_t hrev[4][16]) {
  // Needs hrev[0] filled beforehand; entry k then receives H^(k+1).
  const __m128i h = _mm_load_si128(reinterpret_cast<const __m128i*>(hrev[0]));
  __m128i p = h;
  for (int k = 1; k < 4; ++k) {
    p = GfMul(p, h);
    _mm_store_si128(reinterpret_cast<__m128i*>(hrev[k]), p);
  }
}

__attribute__((target("pclmul,ssse3"))) void BlocksClmul(uint64_t& y_hi, uint64_t& y_lo,
                                                          const uint8_t hrev[4][16],
                                                          const uint8_t* p, size_t n) {
  const __m128i h = Ld(hrev[0]), h2 = Ld(hrev[1]), h3 = Ld(hrev[2]), h4 = Ld(hrev[3]);
  // Y as the byte-reversed block: the low lane holds bytes 15..8, the high lane bytes 7..0.
  __m128i y = _mm_set_epi64x(static_cast<long long>(y_hi), static_cast<long long>(y_lo));
  // Four blocks a step: ((Y ^ X1) H^4) ^ X2 H^3 ^ X3 H^2 ^ X4 H, four independent products.
  for (; n >= 4; n -= 4, p += 64) {
    // Y enters only the first product. That block would be multiplied by H four times if taken
    // singly, hence H^4, and the later ones use one power less each.
    const __m128i a = GfMul(_mm_xor_si128(y, In(p)), h4), b = GfMul(In(p + 16), h3);
    const __m128i c = GfMul(In(p + 32), h2), d = GfMul(In(p + 48), h);
    y = _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
  }
  // The last one to three blocks go singly: 7 blocks make one step of four and three of these.
  for (size_t i = 0; i < n; ++i, p += 16) {
    y = GfMul(_mm_xor_si128(y, In(p)), h);
  }
  y_lo = static_cast<uint64_t>(_mm_cvtsi128_si64(y));
  y_hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(y, y)));
}
#endif

}  // namespace

bool Ghash::HaveClmul() {
#ifdef ORVANE_GHASH_CLMUL
  // SSSE3 is required as well, for the byte shuffles used in loading and shifting.
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
#else
  return false;
#endif
}

// Asking for clmul on a processor without it falls back to the portable path. The powers are
// computed last because they start from the reversed key in hrev_[0].
Ghash::Ghash(const uint8_t h[16], bool clmul)
    : h_hi_(bytes::LoadBE64(h)), h_lo_(bytes::LoadBE64(h + 8)), clmul_(clmul && HaveClmul()) {
  for (int i = 0; i < 16; ++i) hrev_[0][i] = h[15 - i];
#ifdef ORVANE_GHASH_CLMUL
  if (clmul_) PowersClmul(hrev_);
#endif
}

// Starts a new message; the key and its powers stay.
void Ghash::Reset() { y_hi_ = y_lo_ = 0; }

void Ghash::Block(const uint8_t b[16]) {
#ifdef ORVANE_GHASH_CLMUL
  if (clmul_) {
    BlocksClmul(y_hi_, y_lo_, hrev_, b, 1);
    return;
  }
#endif
  y_hi_ ^= bytes::LoadBE64(b);
  y_lo_ ^= bytes::LoadBE64(b + 8);
  MulPortable(y_hi_, y_lo_, h_hi_, h_lo_);
}

// A partial last block is zero-padded at once, so each call must carry a whole section: 20 bytes
// make one full block and one with 4 bytes and 12 zeros. Splitting a section anywhere but at a
// multiple of 16 would change the digest.
void Ghash::Update(std::span<const uint8_t> data) {
  const size_t whole = data.size() / 16;
#ifdef ORVANE_GHASH_CLMUL
  if (clmul_ && whole > 0) {
    BlocksClmul(y_hi_, y_lo_, hrev_, data.data(), whole);
  } else
#endif
  {
    for (size_t i = 0; i < whole; ++i) Block(data.data() + 16 * i);
  }
  if (const size_t rest = data.size() % 16; rest != 0) {
    uint8_t pad[16] = {};
    std::memcpy(pad, data.data() + 16 * whole, rest);
    Block(pad);
  }
}

// Absorbs the length block into Y, in bits and big-endian, so 20 bytes of associated data put 0xa0
// in len[7]. Y is then spent, and Reset must come before the next message.
void Ghash::Sum(uint64_t ad_bytes, uint64_t ct_bytes, uint8_t out[16]) {
  uint8_t len[16];
  bytes::StoreBE64(len, ad_bytes * 8);
  bytes::StoreBE64(len + 8, ct_bytes * 8);
  Block(len);
#ifdef ORVANE_GHASH_CLMUL
  if (clmul_) {
    // The register holds the block byte-reversed.
    uint8_t r[16];
    std::memcpy(r, &y_lo_, 8);
    std::memcpy(r + 8, &y_hi_, 8);
    for (int i = 0; i < 16; ++i) out[i] = r[15 - i];
    return;
  }
#endif
  bytes::StoreBE64(out, y_hi_);
  bytes::StoreBE64(out + 8, y_lo_);
}

namespace {

class Gcm final : public crypto::aead::Aead {
 public:
  // Members are initialized in declaration order, and H() already encrypts with c_, so c_ must
  // stay declared before ghash_. The cipher must be non-null and keyed on arrival.
  Gcm(std::unique_ptr<const BlockCipher> c, bool clmul) : c_(std::move(c)), ghash_(H(), clmul) {}

  size_t NonceSize() const override { return 12; }

  Result<size_t> Seal(const uint8_t* nonce, std::span<const uint8_t> pt, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    uint8_t j0[16], ek0[16];
    Counter0(nonce, j0);
    // The encrypted first counter block is kept aside as the mask for the tag.
    c_->Encrypt(j0, ek0, 1);
    // The tag is taken over the ciphertext, so encryption comes first. The out buffer needs room
    // for pt.size() + 16 bytes.
    Ctr(j0, pt.data(), out, pt.size());
    Tag(ad, {out, pt.size()}, ek0, out + pt.size());
    return pt.size() + 16;
  }

  Result<size_t> Open(const uint8_t* nonce, std::span<const uint8_t> ct, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    if (ct.size() < 16) return Fail(crypto::aead::ErrOpen());
    const size_t n = ct.size() - 16;
    uint8_t j0[16], ek0[16], tag[16];
    Counter0(nonce, j0);
    c_->Encrypt(j0, ek0, 1);
    // Verified before decrypting, so a refused message leaves out untouched.
    Tag(ad, ct.first(n), ek0, tag);
    if (CRYPTO_memcmp(tag, ct.data() + n, 16) != 0) return Fail(crypto::aead::ErrOpen());
    if (n > 0) Ctr(j0, ct.data(), out, n);
    return n;
  }

 private:
  const uint8_t* H() {
    static constexpr uint8_t kZero[16] = {};
    c_->Encrypt(kZero, h_, 1);
    return h_;
  }
  static void Counter0(const uint8_t* nonce, uint8_t j0[16]) {
    std::memcpy(j0, nonce, 12);
    j0[12] = j0[13] = j0[14] = 0;
    j0[15] = 1;
  }
  // CTR from inc32(J0), a batch of counter blocks at a time.
  void Ctr(const uint8_t j0[16], const uint8_t* in, uint8_t* out, size_t n) const {
    constexpr size_t kBatch = 16;
    uint8_t ctr[16 * kBatch], ks[16 * kBatch];
    // J0 holds 1 and c is raised before use, so data starts at counter 2 and never reuses the tag
    // mask's block. The count wraps at 32 bits without touching the nonce.
    uint32_t c = bytes::LoadBE32(j0 + 12);
    while (n > 0) {
      // At most 256 bytes a round: 300 bytes take 16 blocks, then 3 blocks for the other 44.
      const size_t blocks = std::min(kBatch, (n + 15) / 16);
      for (size_t b = 0; b < blocks; ++b) {
        ++c;
        std::memcpy(ctr + 16 * b, j0, 12);
        ctr[16 * b + 12] = static_cast<uint8_t>(c >> 24);
        ctr[16 * b + 13] = static_cast<uint8_t>(c >> 16);
        ctr[16 * b + 14] = static_cast<uint8_t>(c >> 8);
        ctr[16 * b + 15] = static_cast<uint8_t>(c);
      }
      c_->Encrypt(ctr, ks, blocks);
      const size_t take = std::min(n, 16 * blocks);
      size_t i = 0;
      // Copies through memcpy allow unaligned buffers, and XOR does not depend on byte order. Of
      // 44 bytes, 40 go here and 4 in the loop below.
      for (; i + 8 <= take; i += 8) {
        uint64_t a, k;
        std::memcpy(&a, in + i, 8);
        std::memcpy(&k, ks + i, 8);
        a ^= k;
        std::memcpy(out + i, &a, 8);
      }
      for (; i < take; ++i) out[i] = in[i] ^ ks[i];
      in += take;
      out += take;
      n -= take;
    }
  }
  void Tag(std::span<const uint8_t> ad, std::span<const uint8_t> ct, const uint8_t ek0[16],
           uint8_t* tag) {
    // Clears what the previous message left in Y; without it the tag would depend on earlier
    // calls.
    ghash_.Reset();
    ghash_.Update(ad);
    ghash_.Update(ct);
    ghash_.Sum(ad.size(), ct.size(), tag);
    for (int i = 0; i < 16; ++i) tag[i] ^= ek0[i];
  }

  std::unique_ptr<const BlockCipher> c_;
  uint8_t h_[16];
  Ghash ghash_;
};

}  // namespace

crypto::aead::AeadPtr NewGcm(std::unique_ptr<const BlockCipher> cipher, bool clmul) {
  return std::make_unique<Gcm>(std::move(cipher), clmul);
}

}  // namespace orvane::transport::shadowsocks::shadowaead
