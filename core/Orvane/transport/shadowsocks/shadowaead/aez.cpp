#include "transport/shadowsocks/shadowaead/aez.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "transport/shadowsocks/shadowaead/aes_round.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVANE_AEZ_AESNI 1
#endif

namespace orvane::transport::shadowsocks::shadowaead {

namespace {

constexpr size_t kTau = 16;
constexpr size_t kNonce = 16;

struct alignas(16) B {
  uint8_t b[16] = {};
  B& operator^=(const B& o) {
    for (int i = 0; i < 16; ++i) b[i] ^= o.b[i];
    return *this;
  }
  friend B operator^(B a, const B& o) { return a ^= o; }
};

B Load(const uint8_t* p) {
  B x;
  std::memcpy(x.b, p, 16);
  return x;
}

// x · 2 in GF(2^128) with the block read as a big-endian number.
B Dbl(const B& x) {
  B r;
  for (int i = 0; i < 15; ++i) r.b[i] = static_cast<uint8_t>(x.b[i] << 1 | x.b[i + 1] >> 7);
  r.b[15] = static_cast<uint8_t>(x.b[15] << 1 ^ ((x.b[0] >> 7) * 0x87));
  return r;
}

B Mul(unsigned n, B x) {
  B r;
  for (; n != 0; n >>= 1, x = Dbl(x)) {
    if (n & 1) r ^= x;
  }
  return r;
}

// The bits [from, from + n) of p, left-aligned in a block, zero after them.
B Bits(const uint8_t* p, size_t from, size_t n) {
  B r;
  if (from % 8 == 0 && n % 8 == 0) {
    std::memcpy(r.b, p + from / 8, n / 8);
    return r;
  }
  for (size_t k = 0; k < n; ++k) {
    const size_t s = from + k;
    if ((p[s / 8] >> (7 - s % 8)) & 1) r.b[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
  }
  return r;
}
// Writes the first n bits of x at bit offset `to` of p.
void PutBits(uint8_t* p, size_t to, const B& x, size_t n) {
  if (to % 8 == 0 && n % 8 == 0) {
    std::memcpy(p + to / 8, x.b, n / 8);
    return;
  }
  for (size_t k = 0; k < n; ++k) {
    const size_t d = to + k;
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (d % 8));
    if ((x.b[k / 8] >> (7 - k % 8)) & 1) {
      p[d / 8] |= bit;
    } else {
      p[d / 8] &= static_cast<uint8_t>(~bit);
    }
  }
}
// x with a 1 bit at bit position n and zeros behind (the 10* padding of an n-bit string).
B Pad(B x, size_t n) {
  x.b[n / 8] |= static_cast<uint8_t>(0x80 >> (n % 8));
  return x;
}
// The first n bits of x, the rest zero.
B Truncate(B x, size_t n) {
  if (n % 8 != 0) x.b[n / 8] &= static_cast<uint8_t>(0xff00 >> (n % 8));
  for (size_t k = (n + 7) / 8; k < 16; ++k) x.b[k] = 0;
  return x;
}

#ifdef ORVANE_AEZ_AESNI
// Four AES rounds under J, I, L and zero.
__attribute__((always_inline, target("aes,sse4.1"))) inline __m128i A4(__m128i x, __m128i i,
                                                                       __m128i j, __m128i l) {
  x = _mm_aesenc_si128(x, j);
  x = _mm_aesenc_si128(x, i);
  x = _mm_aesenc_si128(x, l);
  return _mm_aesenc_si128(x, _mm_setzero_si128());
}
__attribute__((always_inline, target("sse4.1"))) inline __m128i Ld(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
__attribute__((always_inline, target("sse4.1"))) inline void St(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
#endif

class Aez final : public crypto::aead::Aead {
 public:
  Aez(std::span<const uint8_t> key, bool aesni) : aesni_(aesni && aesround::HaveAesni()) {
    // A key of exactly 384 bits is I || J || L itself; any other is stretched by BLAKE2b with a
    // 48-byte output.
    uint8_t k[48];
    if (key.size() == sizeof k) {
      std::memcpy(k, key.data(), sizeof k);
    } else {
      crypto_generichash_blake2b(k, sizeof k, key.data(), key.size(), nullptr, 0);
    }
    i_ = Load(k);
    j_ = Load(k + 16);
    l_ = Load(k + 32);
    OPENSSL_cleanse(k, sizeof k);
    for (unsigned n = 0; n < 8; ++n) lm_[n] = Mul(n, l_);
  }
  ~Aez() override {
    OPENSSL_cleanse(&i_, sizeof i_);
    OPENSSL_cleanse(&j_, sizeof j_);
    OPENSSL_cleanse(&l_, sizeof l_);
    OPENSSL_cleanse(lm_, sizeof lm_);
  }

  size_t NonceSize() const override { return kNonce; }

  Result<size_t> Seal(const uint8_t* nonce, std::span<const uint8_t> pt, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    const B delta = Hash(nonce, ad);
    if (pt.empty()) {
      const B tag = E(-1, 3, delta);
      std::memcpy(out, tag.b, kTau);
      return kTau;
    }
    // Enciphered in place: the plaintext, then the authenticator's zero bytes.
    std::memmove(out, pt.data(), pt.size());
    std::memset(out + pt.size(), 0, kTau);
    Encipher(delta, out, pt.size() + kTau, false);
    return pt.size() + kTau;
  }

  Result<size_t> Open(const uint8_t* nonce, std::span<const uint8_t> ct, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    if (ct.size() < kTau) return Fail(crypto::aead::ErrOpen());
    const B delta = Hash(nonce, ad);
    if (ct.size() == kTau) {
      const B tag = E(-1, 3, delta);
      if (CRYPTO_memcmp(tag.b, ct.data(), kTau) != 0) return Fail(crypto::aead::ErrOpen());
      return size_t{0};
    }
    buf_.assign(ct.begin(), ct.end());
    Encipher(delta, buf_.data(), buf_.size(), true);
    const size_t n = ct.size() - kTau;
    static constexpr uint8_t kZero[kTau] = {};
    if (CRYPTO_memcmp(buf_.data() + n, kZero, kTau) != 0) {
      OPENSSL_cleanse(buf_.data(), buf_.size());
      return Fail(crypto::aead::ErrOpen());
    }
    std::memcpy(out, buf_.data(), n);
    OPENSSL_cleanse(buf_.data(), buf_.size());
    return n;
  }

 private:
  // The tweakable block cipher E^{j,i}: for j = -1 ten AES rounds after X ^ iL; else four
  // rounds (keys J, I, L, 0) after X ^ jJ ^ 2^ceil(i/8) I ^ (i mod 8) L.
  B E(int j, unsigned i, const B& x) const {
    if (j < 0) return Rounds10(x ^ Mul(i, l_));
    B ipow = i_;
    for (unsigned k = 0; k < (i + 7) / 8; ++k) ipow = Dbl(ipow);
    return Rounds4(x ^ Mul(static_cast<unsigned>(j), j_) ^ ipow ^ lm_[i % 8]);
  }
  // E^{j,i} with the I and L parts of the offset given (the loops step them).
  B E4(const B& jpart, const B& ipow, unsigned i, const B& x) const {
    return Rounds4(x ^ jpart ^ ipow ^ lm_[i % 8]);
  }

  B Rounds4(B x) const {
#ifdef ORVANE_AEZ_AESNI
    if (aesni_) return Rounds4Ni(x);
#endif
    static constexpr B kZero{};
    aesround::RoundPortable(x.b, j_.b);
    aesround::RoundPortable(x.b, i_.b);
    aesround::RoundPortable(x.b, l_.b);
    aesround::RoundPortable(x.b, kZero.b);
    return x;
  }
  B Rounds10(B x) const {
#ifdef ORVANE_AEZ_AESNI
    if (aesni_) return Rounds10Ni(x);
#endif
    const B* keys[3] = {&i_, &j_, &l_};
    for (int r = 0; r < 10; ++r) aesround::RoundPortable(x.b, keys[r % 3]->b);
    return x;
  }
#ifdef ORVANE_AEZ_AESNI
  __attribute__((target("aes,sse4.1"))) B Rounds4Ni(B x) const {
    __m128i s = _mm_load_si128(reinterpret_cast<const __m128i*>(x.b));
    const __m128i i = _mm_load_si128(reinterpret_cast<const __m128i*>(i_.b));
    const __m128i j = _mm_load_si128(reinterpret_cast<const __m128i*>(j_.b));
    const __m128i l = _mm_load_si128(reinterpret_cast<const __m128i*>(l_.b));
    s = _mm_aesenc_si128(s, j);
    s = _mm_aesenc_si128(s, i);
    s = _mm_aesenc_si128(s, l);
    s = _mm_aesenc_si128(s, _mm_setzero_si128());
    _mm_store_si128(reinterpret_cast<__m128i*>(x.b), s);
    return x;
  }
  __attribute__((target("aes,sse4.1"))) B Rounds10Ni(B x) const {
    __m128i s = _mm_load_si128(reinterpret_cast<const __m128i*>(x.b));
    const __m128i i = _mm_load_si128(reinterpret_cast<const __m128i*>(i_.b));
    const __m128i j = _mm_load_si128(reinterpret_cast<const __m128i*>(j_.b));
    const __m128i l = _mm_load_si128(reinterpret_cast<const __m128i*>(l_.b));
    for (int r = 0; r < 3; ++r) {
      s = _mm_aesenc_si128(s, i);
      s = _mm_aesenc_si128(s, j);
      s = _mm_aesenc_si128(s, l);
    }
    s = _mm_aesenc_si128(s, i);
    _mm_store_si128(reinterpret_cast<__m128i*>(x.b), s);
    return x;
  }
#endif

#ifdef ORVANE_AEZ_AESNI
  // The two passes of the core over the block pairs, as the portable code below does them.
  __attribute__((target("aes,sse4.1"))) B Pass1Ni(uint8_t* x, size_t pairs) const {
    const __m128i i = Ld(i_.b), j = Ld(j_.b), l = Ld(l_.b);
    __m128i sum = _mm_setzero_si128();
    B ipow = i_;
    for (size_t p = 0; p < pairs; ++p) {
      const unsigned idx = static_cast<unsigned>(p + 1);
      if (idx % 8 == 1) ipow = Dbl(ipow);
      const __m128i off = _mm_xor_si128(_mm_xor_si128(j, Ld(ipow.b)), Ld(lm_[idx % 8].b));
      uint8_t* blk = x + 32 * p;
      const __m128i m = Ld(blk), mp = Ld(blk + 16);
      const __m128i w = _mm_xor_si128(m, A4(_mm_xor_si128(mp, off), i, j, l));
      const __m128i xi = _mm_xor_si128(mp, A4(_mm_xor_si128(w, i), i, j, l));
      St(blk, w);
      St(blk + 16, xi);
      sum = _mm_xor_si128(sum, xi);
    }
    B r;
    St(r.b, sum);
    return r;
  }
  __attribute__((target("aes,sse4.1"))) B Pass2Ni(uint8_t* x, size_t pairs, const B& sb) const {
    const __m128i i = Ld(i_.b), j = Ld(j_.b), l = Ld(l_.b), s = Ld(sb.b);
    const B j2b = Dbl(j_);
    const __m128i j2 = Ld(j2b.b);
    __m128i ysum = _mm_setzero_si128();
    B ipow = i_;
    for (size_t p = 0; p < pairs; ++p) {
      const unsigned idx = static_cast<unsigned>(p + 1);
      if (idx % 8 == 1) ipow = Dbl(ipow);
      const __m128i il = _mm_xor_si128(Ld(ipow.b), Ld(lm_[idx % 8].b));
      uint8_t* blk = x + 32 * p;
      const __m128i sp = A4(_mm_xor_si128(s, _mm_xor_si128(j2, il)), i, j, l);
      const __m128i y = _mm_xor_si128(Ld(blk), sp), z = _mm_xor_si128(Ld(blk + 16), sp);
      const __m128i cp = _mm_xor_si128(y, A4(_mm_xor_si128(z, i), i, j, l));
      const __m128i c = _mm_xor_si128(z, A4(_mm_xor_si128(cp, _mm_xor_si128(j, il)), i, j, l));
      St(blk, c);
      St(blk + 16, cp);
      ysum = _mm_xor_si128(ysum, y);
    }
    B r;
    St(r.b, ysum);
    return r;
  }
#endif

  // The hash of one string of the tweak vector under E^{j,.}.
  void HashString(unsigned j, const uint8_t* p, size_t n, B& delta) const {
    const B jpart = Mul(j, j_);
    if (n == 0) {
      delta ^= E4(jpart, i_, 0, Pad(B{}, 0));
      return;
    }
    B ipow = i_;
    unsigned idx = 1;
    for (; n > 16; p += 16, n -= 16, ++idx) {
      if (idx % 8 == 1) ipow = Dbl(ipow);
      delta ^= E4(jpart, ipow, idx, Load(p));
    }
    if (n == 16) {
      if (idx % 8 == 1) ipow = Dbl(ipow);
      delta ^= E4(jpart, ipow, idx, Load(p));
    } else {
      B last;
      std::memcpy(last.b, p, n);
      delta ^= E4(jpart, i_, 0, Pad(last, 8 * n));
    }
  }

  // The tweak vector: the authenticator length in bits, the nonce, the associated data.
  B Hash(const uint8_t* nonce, std::span<const uint8_t> ad) const {
    B delta;
    uint8_t tau[16] = {};
    tau[15] = static_cast<uint8_t>(8 * kTau);
    HashString(3, tau, 16, delta);
    HashString(4, nonce, kNonce, delta);
    if (!ad.empty()) HashString(5, ad.data(), ad.size(), delta);
    return delta;
  }

  void Encipher(const B& delta, uint8_t* x, size_t n, bool inverse) const {
    if (n < 32) {
      Tiny(delta, x, n, inverse);
    } else {
      Core(delta, x, n, inverse);
    }
  }

  // The Feistel network of the small blocks. With the 16-byte authenticator appended, a small
  // block here always has 17 to 31 bytes: eight rounds of E^{0,6}. (AEZ's shorter blocks, with
  // more rounds and a last-bit fix, never occur under this authenticator length.)
  void Tiny(const B& delta, uint8_t* x, size_t n, bool inverse) const {
    const size_t half = 8 * n / 2;
    constexpr unsigned kRoundsTiny = 8;
    B l = Bits(x, 0, half), r = Bits(x, half, half);
    for (unsigned k = 0; k < kRoundsTiny; ++k) {
      const unsigned round = inverse ? kRoundsTiny - 1 - k : k;
      B in = delta ^ Pad(r, half);
      in.b[15] ^= static_cast<uint8_t>(round);
      const B next = l ^ Truncate(E(0, 6, in), half);
      l = r;
      r = next;
    }
    PutBits(x, 0, r, half);
    PutBits(x, half, l, half);
  }

  // The core: pairs of blocks, a remainder below 32 bytes, and the final two blocks.
  void Core(const B& delta, uint8_t* x, size_t n, bool inverse) const {
    const size_t pairs = (n - 32) / 32, d = (n - 32) % 32;
    uint8_t* uv = x + 32 * pairs;
    uint8_t* xy = uv + d;
    const B j1 = j_, j2 = Dbl(j_);
    const B e00i = i_;  // E^{0,0}: the I part is I itself, no L part
    B sum;
    // First pass: W_i = M_i ^ E^{1,i}(M'_i), X_i = M'_i ^ E^{0,0}(W_i); X is the sum of the X_i.
#ifdef ORVANE_AEZ_AESNI
    if (aesni_) {
      sum = Pass1Ni(x, pairs);
    } else
#endif
    {
      B ipow = i_;
      for (size_t p = 0; p < pairs; ++p) {
        const unsigned idx = static_cast<unsigned>(p + 1);
        if (idx % 8 == 1) ipow = Dbl(ipow);
        uint8_t* blk = x + 32 * p;
        const B w = Load(blk) ^ E4(j1, ipow, idx, Load(blk + 16));
        const B xi = Load(blk + 16) ^ E4(B{}, e00i, 0, w);
        std::memcpy(blk, w.b, 16);
        std::memcpy(blk + 16, xi.b, 16);
        sum ^= xi;
      }
    }
    B u, v;
    if (d > 0) {
      std::memcpy(u.b, uv, std::min<size_t>(d, 16));
      if (d < 16) {
        sum ^= E(0, 4, Pad(u, 8 * d));
      } else {
        std::memcpy(v.b, uv + 16, d - 16);
        sum ^= E(0, 4, u) ^ E(0, 5, Pad(v, 8 * (d - 16)));
      }
    }
    // The two final blocks: (M_x, M_y) forward, (C_x, C_y) on the inverse; E^{0,1}/E^{-1,1} and
    // E^{0,2}/E^{-1,2} trade places.
    const unsigned a = inverse ? 2 : 1, b = inverse ? 1 : 2;
    const B mx = Load(xy), my = Load(xy + 16);
    const B sx = mx ^ delta ^ sum ^ E(0, a, my);
    const B sy = my ^ E(-1, a, sx);
    const B s = sx ^ sy;
    // Second pass: S'_i = E^{2,i}(S), Y_i = W_i ^ S', Z_i = X_i ^ S', C'_i = Y_i ^ E^{0,0}(Z_i),
    // C_i = Z_i ^ E^{1,i}(C'_i); Y is the sum of the Y_i.
    B ysum;
#ifdef ORVANE_AEZ_AESNI
    if (aesni_) {
      ysum = Pass2Ni(x, pairs, s);
    } else
#endif
    {
      B ipow = i_;
      for (size_t p = 0; p < pairs; ++p) {
        const unsigned idx = static_cast<unsigned>(p + 1);
        if (idx % 8 == 1) ipow = Dbl(ipow);
        uint8_t* blk = x + 32 * p;
        const B sp = E4(j2, ipow, idx, s);
        const B y = Load(blk) ^ sp, z = Load(blk + 16) ^ sp;
        const B cp = y ^ E4(B{}, e00i, 0, z);
        const B c = z ^ E4(j1, ipow, idx, cp);
        std::memcpy(blk, c.b, 16);
        std::memcpy(blk + 16, cp.b, 16);
        ysum ^= y;
      }
    }
    if (d > 0) {
      if (d < 16) {
        const B cu = Truncate(u ^ E(-1, 4, s), 8 * d);
        std::memcpy(uv, cu.b, d);
        ysum ^= E(0, 4, Pad(cu, 8 * d));
      } else {
        const B cu = u ^ E(-1, 4, s);
        const B cv = Truncate(v ^ E(-1, 5, s), 8 * (d - 16));
        std::memcpy(uv, cu.b, 16);
        std::memcpy(uv + 16, cv.b, d - 16);
        ysum ^= E(0, 4, cu) ^ E(0, 5, Pad(cv, 8 * (d - 16)));
      }
    }
    const B cy = sx ^ E(-1, b, sy);
    const B cx = sy ^ delta ^ ysum ^ E(0, b, cy);
    std::memcpy(xy, cx.b, 16);
    std::memcpy(xy + 16, cy.b, 16);
  }

  bool aesni_;
  B i_, j_, l_;
  B lm_[8];
  std::vector<uint8_t> buf_;
};

}  // namespace

Result<crypto::aead::AeadPtr> NewAez(std::span<const uint8_t> key, bool aesni) {
  if (key.empty()) return Fail(Error::New("aez: empty key"));
  return crypto::aead::AeadPtr(std::make_unique<Aez>(key, aesni));
}

}  // namespace orvane::transport::shadowsocks::shadowaead
