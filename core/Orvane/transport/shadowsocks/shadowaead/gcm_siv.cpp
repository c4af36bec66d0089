/*
 * Implements AES-GCM-SIV on OpenSSL's raw AES, with POLYVAL computed through GHASH-order
 * arithmetic on byte-reversed blocks. A message runs through DeriveKeys, which rekeys enc_, and
 * then Tag and Ctr, which both encrypt with it. Seal computes the tag first and encrypts from it;
 * Open has to decrypt first and then recompute the tag. Because enc_ is rewritten per message, one
 * object must not serve two calls at the same time.
 */
#include "transport/shadowsocks/shadowaead/gcm_siv.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/bytes/endian.h"

namespace orvane::transport::shadowsocks::shadowaead {

namespace {

// A 128-bit element of the GHASH field, bytes 0..7 in hi (big-endian), 8..15 in lo.
struct Block {
  uint64_t hi = 0, lo = 0;
};

// The block of 16 bytes read in reverse order (POLYVAL's order is GHASH's reversed).
Block LoadReversed(const uint8_t* p) {
  uint8_t r[16];
  for (int i = 0; i < 16; ++i) r[i] = p[15 - i];
  return {bytes::LoadBE64(r), bytes::LoadBE64(r + 8)};
}
void StoreReversed(uint8_t* p, const Block& b) {
  uint8_t r[16];
  bytes::StoreBE64(r, b.hi);
  bytes::StoreBE64(r + 8, b.lo);
  for (int i = 0; i < 16; ++i) p[i] = r[15 - i];
}

// Multiplication by x in the GHASH field.
Block MulX(Block v) {
  // In this bit order the lowest bit of lo is the coefficient of x^127, so multiplying by x shifts
  // right. A bit pushed out is x^128, which folds back as 1 + x + x^2 + x^7, the 0xe1 top byte:
  // {0, 1} becomes {0xe100000000000000, 0}.
  const bool carry = v.lo & 1;
  v.lo = v.lo >> 1 | v.hi << 63;
  v.hi >>= 1;
  if (carry) v.hi ^= 0xe100000000000000ULL;
  return v;
}

// x · y in the GHASH field, with 4-bit multiples of y prepared once per key.
class GhashKey {
 public:
  explicit GhashKey(Block h) {
    // table_[i] = (i as a 4-bit polynomial, bit 3 first) · h
    table_[0] = {};
    // Bit 3 of the index stands for x^0, so entry 8 is h itself and entries 4, 2 and 1 are h times
    // x, x^2 and x^3.
    table_[8] = h;
    table_[4] = MulX(table_[8]);
    table_[2] = MulX(table_[4]);
    table_[1] = MulX(table_[2]);
    // The other entries are sums of those four, for instance table_[6] = table_[4] ^ table_[2].
    for (int i = 2; i < 16; i <<= 1) {
      for (int j = 1; j < i; ++j) {
        table_[i + j] = {table_[i].hi ^ table_[j].hi, table_[i].lo ^ table_[j].lo};
      }
    }
  }
  Block Mul(const Block& x) const {
    Block z;
    // Horner's rule from the highest powers down: step 0 takes the low nibble of lo, step 16 the
    // low nibble of hi, step 31 the top nibble of hi. The sum is multiplied by x^4 before each
    // further nibble is added.
    for (int i = 0; i < 32; ++i) {
      const uint64_t word = i < 16 ? x.lo : x.hi;
      const unsigned nib = static_cast<unsigned>(word >> (4 * (i % 16))) & 15;
      if (i > 0) z = Shift4(z);
      z.hi ^= table_[nib].hi;
      z.lo ^= table_[nib].lo;
    }
    return z;
  }

 private:
  // z · x^4: a shift by four bits, and the reduction of the four bits shifted out from a table.
  static Block Shift4(Block z) {
    // Built once, on first use. Four MulX steps on a value below 16 leave lo at zero, so hi alone
    // is stored; for r = 1 it is 0x1c20000000000000.
    static const auto kReduce = [] {
      std::array<uint64_t, 16> t{};
      for (uint64_t r = 0; r < 16; ++r) {
        Block b{0, r};
        for (int k = 0; k < 4; ++k) b = MulX(b);
        t[r] = b.hi;
      }
      return t;
    }();
    const unsigned out = static_cast<unsigned>(z.lo & 15);
    z.lo = z.lo >> 4 | z.hi << 60;
    z.hi = (z.hi >> 4) ^ kReduce[out];
    return z;
  }
  Block table_[16];
};

class AesGcmSiv final : public crypto::aead::Aead {
 public:
  // Freeing a null context is a no-op in OpenSSL, so an object abandoned halfway through New is
  // destroyed correctly too.
  ~AesGcmSiv() override {
    EVP_CIPHER_CTX_free(kgk_);
    EVP_CIPHER_CTX_free(enc_);
  }
  static Result<crypto::aead::AeadPtr> New(std::span<const uint8_t> key) {
    if (key.size() != 16 && key.size() != 32) return Fail("gcm-siv: key must be 16 or 32 bytes");
    auto a = std::unique_ptr<AesGcmSiv>(new AesGcmSiv());
    // Has to be set before Ecb() is called below, since the length picks AES-128 or AES-256.
    a->key_len_ = key.size();
    a->kgk_ = EVP_CIPHER_CTX_new();
    a->enc_ = EVP_CIPHER_CTX_new();
    if (!a->kgk_ || !a->enc_ ||
        EVP_EncryptInit_ex(a->kgk_, a->Ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(a->kgk_, 0) != 1) {
      return Fail("gcm-siv: cipher setup failed");
    }
    return crypto::aead::AeadPtr(std::move(a));
  }

  size_t NonceSize() const override { return 12; }

  Result<size_t> Seal(const uint8_t* nonce, std::span<const uint8_t> plaintext, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    uint8_t auth[16];
    if (auto s = DeriveKeys(nonce, auth); !s) return Fail(s.error());
    uint8_t tag[16];
    // The tag seeds the counter, so it must exist before encryption. It also means the plaintext
    // is fully read before out is written, which lets out be the same buffer as plaintext.
    if (auto s = Tag(auth, nonce, plaintext, ad, tag); !s) return Fail(s.error());
    if (auto s = Ctr(tag, plaintext, out); !s) return Fail(s.error());
    std::memcpy(out + plaintext.size(), tag, 16);
    OPENSSL_cleanse(auth, sizeof auth);
    return plaintext.size() + 16;
  }

  Result<size_t> Open(const uint8_t* nonce, std::span<const uint8_t> ciphertext, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    if (ciphertext.size() < 16) return Fail(crypto::aead::ErrOpen());
    const size_t n = ciphertext.size() - 16;
    uint8_t want[16];
    std::memcpy(want, ciphertext.data() + n, 16);
    uint8_t auth[16];
    if (auto s = DeriveKeys(nonce, auth); !s) return Fail(s.error());
    // The tag covers the plaintext, so out is filled before anything is verified. It must not be
    // used until Open succeeds.
    if (n > 0) {
      if (auto s = Ctr(want, ciphertext.first(n), out); !s) return Fail(s.error());
    }
    uint8_t tag[16];
    auto s = Tag(auth, nonce, std::span<const uint8_t>(out, n), ad, tag);
    OPENSSL_cleanse(auth, sizeof auth);
    // The comparison takes the same time wherever the tags differ. On a mismatch the n decrypted
    // bytes are wiped, so opening in place destroys the ciphertext as well.
    if (!s || CRYPTO_memcmp(tag, want, 16) != 0) {
      if (n > 0) OPENSSL_cleanse(out, n);
      return Fail(crypto::aead::ErrOpen());
    }
    return n;
  }

 private:
  AesGcmSiv() = default;
  const EVP_CIPHER* Ecb() const { return key_len_ == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(); }

  // The length n must be a multiple of 16. ECB then keeps nothing between calls, so a context can
  // be reused without a final call.
  Status EncryptBlocks(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint8_t* out, size_t n) {
    int len = 0;
    if (EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(len) != n) {
      return Fail("gcm-siv: AES failed");
    }
    return Ok();
  }

  // The per-nonce keys: the authentication key into auth, the encryption key into enc_.
  Status DeriveKeys(const uint8_t* nonce, uint8_t auth[16]) {
    // Each AES output gives only its first 8 bytes: two blocks fill the 16-byte auth, and two or
    // four more fill a 16- or 32-byte encryption key.
    const size_t blocks = key_len_ == 16 ? 4 : 6;
    uint8_t in[6 * 16], outb[6 * 16];
    for (size_t i = 0; i < blocks; ++i) {
      uint8_t* b = in + 16 * i;
      b[0] = static_cast<uint8_t>(i);
      b[1] = b[2] = b[3] = 0;
      std::memcpy(b + 4, nonce, 12);
    }
    if (auto s = EncryptBlocks(kgk_, in, outb, 16 * blocks); !s) return s;
    uint8_t key[32];
    for (size_t i = 0; i < blocks; ++i) {
      uint8_t* dst = i < 2 ? auth + 8 * i : key + 8 * (i - 2);
      std::memcpy(dst, outb + 16 * i, 8);
    }
    // With a 16-byte key only the first half of key is filled, and AES-128 reads no further.
    const bool ok = EVP_EncryptInit_ex(enc_, Ecb(), nullptr, key, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(enc_, 0) == 1;
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(outb, sizeof outb);
    if (!ok) return Fail("gcm-siv: cipher setup failed");
    return Ok();
  }

  // POLYVAL(auth; ad, plaintext, lengths), masked with the nonce and encrypted.
  Status Tag(const uint8_t auth[16], const uint8_t* nonce, std::span<const uint8_t> pt,
             std::span<const uint8_t> ad, uint8_t tag[16]) {
    // POLYVAL(H, X) = rev(GHASH(x·rev(H), rev(X1), ...)).
    GhashKey key(MulX(LoadReversed(auth)));
    Block s;
    // Each call pads its own last block with zeros, so ad and plaintext never share a block; empty
    // data adds none.
    auto absorb = [&](std::span<const uint8_t> data) {
      for (size_t off = 0; off < data.size(); off += 16) {
        uint8_t blk[16] = {};
        std::memcpy(blk, data.data() + off, std::min<size_t>(16, data.size() - off));
        const Block x = LoadReversed(blk);
        s = key.Mul({s.hi ^ x.hi, s.lo ^ x.lo});
      }
    };
    absorb(ad);
    absorb(pt);
    uint8_t lens[16];
    // Lengths are in bits, low byte first: a 20-byte plaintext gives 160, so lens[8] is 0xa0 and
    // the rest of that half is zero.
    const uint64_t ad_bits = uint64_t(ad.size()) * 8, pt_bits = uint64_t(pt.size()) * 8;
    for (int i = 0; i < 8; ++i) {
      lens[i] = static_cast<uint8_t>(ad_bits >> (8 * i));
      lens[8 + i] = static_cast<uint8_t>(pt_bits >> (8 * i));
    }
    absorb(lens);
    uint8_t sv[16];
    StoreReversed(sv, s);
    for (int i = 0; i < 12; ++i) sv[i] ^= nonce[i];
    // The top bit is cleared here and set in Ctr, so the block encrypted into the tag can never
    // equal a counter block under the same key.
    sv[15] &= 0x7f;
    return EncryptBlocks(enc_, sv, tag, 16);
  }

  // AES-CTR from the tag with its top bit set, the first 32 bits a little-endian counter.
  Status Ctr(const uint8_t tag[16], std::span<const uint8_t> in, uint8_t* out) {
    uint8_t ctr[16];
    std::memcpy(ctr, tag, 16);
    ctr[15] |= 0x80;
    // Only these four bytes count, and they wrap modulo 2^32 without a carry into byte 4; the
    // other twelve stay as the tag gave them.
    uint32_t c =
        uint32_t(ctr[0]) | uint32_t(ctr[1]) << 8 | uint32_t(ctr[2]) << 16 | uint32_t(ctr[3]) << 24;
    constexpr size_t kBatch = 64;
    uint8_t blocks[kBatch * 16], stream[kBatch * 16];
    for (size_t off = 0; off < in.size();) {
      // Rounds up to whole blocks, at most 64 at a time: 1030 bytes take 64 blocks, then one more
      // of which 6 bytes are used.
      const size_t n = std::min(kBatch, (in.size() - off + 15) / 16);
      for (size_t i = 0; i < n; ++i, ++c) {
        std::memcpy(blocks + 16 * i, ctr, 16);
        blocks[16 * i] = static_cast<uint8_t>(c);
        blocks[16 * i + 1] = static_cast<uint8_t>(c >> 8);
        blocks[16 * i + 2] = static_cast<uint8_t>(c >> 16);
        blocks[16 * i + 3] = static_cast<uint8_t>(c >> 24);
      }
      if (auto s = EncryptBlocks(enc_, blocks, stream, 16 * n); !s) return s;
      const size_t take = std::min(16 * n, in.size() - off);
      for (size_t i = 0; i < take; ++i) out[off + i] = in[off + i] ^ stream[i];
      off += take;
    }
    return Ok();
  }

  // The key-generating context kgk_ is keyed once in New, while enc_ gets a fresh key in every
  // DeriveKeys.
  size_t key_len_ = 16;
  EVP_CIPHER_CTX* kgk_ = nullptr;
  EVP_CIPHER_CTX* enc_ = nullptr;
};

}  // namespace

Result<crypto::aead::AeadPtr> NewAesGcmSiv(std::span<const uint8_t> key) {
  return AesGcmSiv::New(key);
}

}  // namespace orvane::transport::shadowsocks::shadowaead
