/*
 * Encrypts and authenticates messages with a permutation over five 64-bit words, in two variants
 * that differ in block size, rounds between blocks and starting constant. Seal and Open both begin
 * with Start, which mixes in key, nonce and associated data. They then pass the message through
 * the first one or two words, permuting between blocks, and end with Finish, which produces the
 * 16-byte tag. The state is local to each call, so the object keeps just the key and parameters
 * and nothing carries over between messages. Open writes plaintext before the tag is checked and
 * wipes it on a mismatch.
 */
#include "transport/shadowsocks/shadowaead/ascon.h"

#include <openssl/crypto.h>

#include <bit>
#include <cstring>

#include "common/bytes/endian.h"

namespace orvane::transport::shadowsocks::shadowaead {

namespace {

using crypto::aead::Aead;
using crypto::aead::AeadPtr;

// The state's words are big-endian.
// The first n (< 8) bytes as the high bytes of a word, the rest zero.
inline uint64_t LoadPartial(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  // For n = 3 the shifts are 56, 48 and 40; n = 0 gives zero without touching p.
  for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (56 - 8 * i);
  return v;
}
inline void StorePartial(uint8_t* p, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
// The padding bit just behind n bytes of a word.
inline uint64_t Pad(size_t n) { return 0x80ULL << (56 - 8 * n); }
// n must lie between 1 and 63, since a shift by 64 is undefined.
inline uint64_t Ror(uint64_t x, int n) { return x >> n | x << (64 - n); }

struct State {
  // Message blocks go into x[0], and at rate 16 also x[1]; the other words change only through the
  // key, the nonce, the separator bit and the permutation.
  uint64_t x[5];

  // The last `rounds` of the twelve rounds.
  inline void Permute(int rounds) {
    uint64_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3], x4 = x[4];
    // Shorter runs skip the early rounds, not the late ones: 6 rounds means r = 6 to 11, starting
    // at constant 0x96.
    for (int r = 12 - rounds; r < 12; ++r) {
      x2 ^= uint64_t(0xf0 - r * 0x0f);  // round constants f0, e1, d2, ..., 4b
      x0 ^= x4;
      x4 ^= x3;
      x2 ^= x1;
      // All five terms are computed before any word changes, because each needs its neighbours'
      // old values. Working on whole words applies the substitution to 64 columns at once.
      const uint64_t t0 = ~x0 & x1, t1 = ~x1 & x2, t2 = ~x2 & x3, t3 = ~x3 & x4, t4 = ~x4 & x0;
      x0 ^= t1;
      x1 ^= t2;
      x2 ^= t3;
      x3 ^= t4;
      x4 ^= t0;
      x1 ^= x0;
      x0 ^= x4;
      x3 ^= x2;
      x2 = ~x2;
      // Each word is mixed with two rotated copies of itself, which spreads a changed bit along
      // the word.
      x0 ^= Ror(x0, 19) ^ Ror(x0, 28);
      x1 ^= Ror(x1, 61) ^ Ror(x1, 39);
      x2 ^= Ror(x2, 1) ^ Ror(x2, 6);
      x3 ^= Ror(x3, 10) ^ Ror(x3, 17);
      x4 ^= Ror(x4, 7) ^ Ror(x4, 41);
    }
    x[0] = x0;
    x[1] = x1;
    x[2] = x2;
    x[3] = x3;
    x[4] = x4;
  }
};

class AsconAead final : public Aead {
 public:
  // rate: 8 (Ascon-128) or 16 (Ascon-128a).
  AsconAead(std::span<const uint8_t> key, size_t rate) : rate_(rate), b_(rate == 8 ? 6 : 8) {
    // Reads 16 bytes unconditionally; the factory functions below check the length first.
    k0_ = bytes::LoadBE64(key.data());
    k1_ = bytes::LoadBE64(key.data() + 8);
    iv_ = rate == 8 ? 0x80400c0600000000ULL : 0x80800c0800000000ULL;
  }
  ~AsconAead() override {
    OPENSSL_cleanse(&k0_, sizeof k0_);
    OPENSSL_cleanse(&k1_, sizeof k1_);
  }

  size_t NonceSize() const override { return 16; }

  // out needs room for the plaintext plus 16 bytes. Each block is loaded before it is stored, so
  // encrypting in place works.
  Result<size_t> Seal(const uint8_t* nonce, std::span<const uint8_t> plaintext, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    State s = Start(nonce, ad);
    const uint8_t* in = plaintext.data();
    size_t n = plaintext.size(), i = 0;
    if (rate_ == 16) {
      for (; i + 16 <= n; i += 16) {
        s.x[0] ^= bytes::LoadBE64(in + i);
        s.x[1] ^= bytes::LoadBE64(in + i + 8);
        bytes::StoreBE64(out + i, s.x[0]);
        bytes::StoreBE64(out + i + 8, s.x[1]);
        s.Permute(b_);
      }
      // There is always a final padded block, even after a whole number of full ones. With 13
      // bytes left, 8 go to x[0] and 5 to x[1] with the padding bit behind them; with exactly 8
      // left, x[1] takes the padding alone.
      if (n - i >= 8) {
        s.x[0] ^= bytes::LoadBE64(in + i);
        bytes::StoreBE64(out + i, s.x[0]);
        i += 8;
        s.x[1] ^= LoadPartial(in + i, n - i) ^ Pad(n - i);
        StorePartial(out + i, s.x[1], n - i);
      } else {
        s.x[0] ^= LoadPartial(in + i, n - i) ^ Pad(n - i);
        StorePartial(out + i, s.x[0], n - i);
      }
    } else {
      for (; i + 8 <= n; i += 8) {
        s.x[0] ^= bytes::LoadBE64(in + i);
        bytes::StoreBE64(out + i, s.x[0]);
        s.Permute(b_);
      }
      // No permutation follows the last block, because Finish adds the key first and then
      // permutes.
      s.x[0] ^= LoadPartial(in + i, n - i) ^ Pad(n - i);
      StorePartial(out + i, s.x[0], n - i);
    }
    Finish(s, out + n);
    return n + 16;
  }

  Result<size_t> Open(const uint8_t* nonce, std::span<const uint8_t> ciphertext, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    // This check must precede the subtraction, which would wrap around for shorter input.
    if (ciphertext.size() < 16) return Fail(crypto::aead::ErrOpen());
    const size_t n = ciphertext.size() - 16;
    uint8_t want[16], tag[16];
    std::memcpy(want, ciphertext.data() + n, 16);
    State s = Start(nonce, ad);
    const uint8_t* in = ciphertext.data();
    size_t i = 0;
    if (rate_ == 16) {
      for (; i + 16 <= n; i += 16) {
        const uint64_t c0 = bytes::LoadBE64(in + i), c1 = bytes::LoadBE64(in + i + 8);
        bytes::StoreBE64(out + i, s.x[0] ^ c0);
        bytes::StoreBE64(out + i + 8, s.x[1] ^ c1);
        // Sealing leaves the ciphertext in these words, so opening puts it there directly to keep
        // both states equal.
        s.x[0] = c0;
        s.x[1] = c1;
        s.Permute(b_);
      }
      if (n - i >= 8) {
        const uint64_t c0 = bytes::LoadBE64(in + i);
        bytes::StoreBE64(out + i, s.x[0] ^ c0);
        s.x[0] = c0;
        i += 8;
        DecryptPartial(s.x[1], in + i, out + i, n - i);
      } else {
        DecryptPartial(s.x[0], in + i, out + i, n - i);
      }
    } else {
      for (; i + 8 <= n; i += 8) {
        const uint64_t c = bytes::LoadBE64(in + i);
        bytes::StoreBE64(out + i, s.x[0] ^ c);
        s.x[0] = c;
        s.Permute(b_);
      }
      DecryptPartial(s.x[0], in + i, out + i, n - i);
    }
    Finish(s, tag);
    // The comparison takes the same time wherever the bytes differ, so timing does not reveal how
    // much of a tag matched.
    if (CRYPTO_memcmp(tag, want, 16) != 0) {
      if (n) OPENSSL_cleanse(out, n);
      return Fail(crypto::aead::ErrOpen());
    }
    return n;
  }

 private:
  // The last block of fewer than 8 bytes: plaintext out, the ciphertext bytes into the word.
  static void DecryptPartial(uint64_t& x, const uint8_t* in, uint8_t* out, size_t n) {
    const uint64_t c = LoadPartial(in, n);
    // The mask keeps the top n bytes: n = 3 gives a shift of 40. Zero is handled apart because
    // shifting by 64 is undefined.
    const uint64_t p = (x ^ c) & (n ? ~0ULL << (64 - 8 * n) : 0);
    StorePartial(out, p, n);
    // Xoring p in turns the top n bytes into the ciphertext and leaves the lower ones alone,
    // matching what Seal has after its padded block.
    x ^= p ^ Pad(n);
  }

  State Start(const uint8_t* nonce, std::span<const uint8_t> ad) const {
    State s{{iv_, k0_, k1_, bytes::LoadBE64(nonce), bytes::LoadBE64(nonce + 8)}};
    s.Permute(12);
    s.x[3] ^= k0_;
    s.x[4] ^= k1_;
    // Empty associated data skips padding and permutation altogether, while a non-empty string
    // always ends in a padded block, even at an exact multiple of the rate.
    if (!ad.empty()) {
      const uint8_t* a = ad.data();
      size_t n = ad.size(), i = 0;
      for (; i + rate_ <= n; i += rate_) {
        s.x[0] ^= bytes::LoadBE64(a + i);
        if (rate_ == 16) s.x[1] ^= bytes::LoadBE64(a + i + 8);
        s.Permute(b_);
      }
      if (rate_ == 16 && n - i >= 8) {
        s.x[0] ^= bytes::LoadBE64(a + i);
        i += 8;
        s.x[1] ^= LoadPartial(a + i, n - i) ^ Pad(n - i);
      } else {
        s.x[0] ^= LoadPartial(a + i, n - i) ^ Pad(n - i);
      }
      s.Permute(b_);
    }
    // Flipped with or without associated data, this bit marks where the message starts, so bytes
    // cannot move between the two unnoticed.
    s.x[4] ^= 1;
    return s;
  }

  // The key goes in just behind the message words, hence the shift by one word at rate 16. It is
  // added again to the last two words to form the tag. The state is changed, so this runs once per
  // message.
  void Finish(State& s, uint8_t tag[16]) const {
    if (rate_ == 8) {
      s.x[1] ^= k0_;
      s.x[2] ^= k1_;
    } else {
      s.x[2] ^= k0_;
      s.x[3] ^= k1_;
    }
    s.Permute(12);
    bytes::StoreBE64(tag, s.x[3] ^ k0_);
    bytes::StoreBE64(tag + 8, s.x[4] ^ k1_);
  }

  size_t rate_;
  // Rounds between blocks: 6 at rate 8, 8 at rate 16. Start and Finish use 12 regardless.
  int b_;
  uint64_t k0_, k1_, iv_;
};

}  // namespace

Result<AeadPtr> NewAscon128(std::span<const uint8_t> key) {
  if (key.size() != 16) return Fail("ascon128: bad key length");
  return AeadPtr(new AsconAead(key, 8));
}

Result<AeadPtr> NewAscon128a(std::span<const uint8_t> key) {
  if (key.size() != 16) return Fail("ascon128a: bad key length");
  return AeadPtr(new AsconAead(key, 16));
}

}  // namespace orvane::transport::shadowsocks::shadowaead
