/*
 * Encrypts and authenticates in two passes under a 32-byte key: a tag is computed over the
 * associated data and the plaintext, and that tag then selects the keystream that hides the
 * plaintext. NewDeoxysII checks the key size and builds the cipher object, whose constructor
 * expands the key once into round subkeys. Seal authenticates and then encrypts, while Open has to
 * decrypt first, because the tag can only be recomputed from the plaintext. Both passes run on one
 * tweakable block cipher, in batches of up to four blocks, and leave the object's members
 * unchanged.
 */
#include "transport/shadowsocks/shadowaead/deoxys.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "transport/shadowsocks/shadowaead/aes_round.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVANE_DEOXYS_AESNI 1
#endif

namespace orvane::transport::shadowsocks::shadowaead {

namespace {

constexpr int kRounds = 16;
// Fifteen bytes leave byte 0 of a 16-byte block free, for the domain prefix in the tag's tweak and
// for zero in the counter mode input.
constexpr size_t kNonce = 15;
// The tweak permutation: byte i of the next tweak is byte kH[i] of this one.
constexpr uint8_t kH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};
constexpr uint8_t kRcon[kRounds + 1] = {0x2f, 0x5e, 0xbc, 0x63, 0xc6, 0x97, 0x35, 0x6a, 0xd4,
                                        0xb3, 0x7d, 0xfa, 0xef, 0xc5, 0x91, 0x39, 0x72};

// The 4-bit domain prefixes of the tweak.
constexpr uint8_t kPrefixAd = 0x2, kPrefixAdLast = 0x6, kPrefixMsg = 0x0, kPrefixMsgLast = 0x4,
                  kPrefixTag = 0x1;

void Permute(uint8_t t[16]) {
  // The copy is needed because writing in place would overwrite bytes that later positions still
  // read.
  uint8_t n[16];
  for (int i = 0; i < 16; ++i) n[i] = t[kH[i]];
  std::memcpy(t, n, 16);
}

class DeoxysII final : public crypto::aead::Aead {
 public:
  // The caller must pass 32 bytes, as both halves are read unchecked. The aesni argument can only
  // turn the hardware path off: it takes effect only where the CPU has the instructions.
  DeoxysII(std::span<const uint8_t> key, bool aesni) : aesni_(aesni && aesround::HaveAesni()) {
    // The key's two words of the tweakey: the second half under the first LFSR, the first half
    // under the second; each round adds the round constant.
    uint8_t tk2[16], tk3[16];
    std::memcpy(tk2, key.data() + 16, 16);
    std::memcpy(tk3, key.data(), 16);
    for (int i = 0; i <= kRounds; ++i) {
      // The tweak is left out of the stored subkeys because it changes per block; Bc xors it in
      // each round, permuted in step with these words.
      for (int b = 0; b < 16; ++b) stk_[i][b] = tk2[b] ^ tk3[b];
      const uint8_t rc[8] = {1, 2, 4, 8, kRcon[i], kRcon[i], kRcon[i], kRcon[i]};
      for (int b = 0; b < 8; ++b) stk_[i][b] ^= rc[b];
      for (int b = 0; b < 16; ++b) {
        const uint8_t x2 = tk2[b], x3 = tk3[b];
        // The two byte updates are inverses of each other: here 0x80 becomes 0x01 and 0x20 becomes
        // 0x41, while the tk3 line turns 0x01 into 0x80 and 0x41 into 0x20.
        tk2[b] = static_cast<uint8_t>(x2 << 1 | (((x2 >> 7) ^ (x2 >> 5)) & 1));
        tk3[b] = static_cast<uint8_t>(x3 >> 1 | (((x3 << 7) ^ (x3 << 1)) & 0x80));
      }
      Permute(tk2);
      Permute(tk3);
    }
    OPENSSL_cleanse(tk2, sizeof tk2);
    OPENSSL_cleanse(tk3, sizeof tk3);
  }
  ~DeoxysII() override { OPENSSL_cleanse(stk_, sizeof stk_); }

  size_t NonceSize() const override { return kNonce; }

  // out needs room for pt.size() + 16 bytes and may be the plaintext's own buffer, since
  // Authenticate has read all of it before Ctr writes.
  Result<size_t> Seal(const uint8_t* nonce, std::span<const uint8_t> pt, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    uint8_t tag[16];
    Authenticate(nonce, ad, pt, tag);
    Ctr(nonce, tag, pt.data(), out, pt.size());
    std::memcpy(out + pt.size(), tag, 16);
    return pt.size() + 16;
  }

  // The plaintext lands in out before it is verified, so out must not be used until this returns
  // success; on a mismatch it is wiped.
  Result<size_t> Open(const uint8_t* nonce, std::span<const uint8_t> ct, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    if (ct.size() < 16) return Fail(crypto::aead::ErrOpen());
    const size_t n = ct.size() - 16;
    uint8_t given[16], tag[16];
    std::memcpy(given, ct.data() + n, 16);
    if (n == 0) {
      Authenticate(nonce, ad, {}, tag);
      // The comparison takes the same time wherever the tags differ, so timing does not show how
      // many leading bytes matched.
      if (CRYPTO_memcmp(tag, given, 16) != 0) return Fail(crypto::aead::ErrOpen());
      return size_t{0};
    }
    Ctr(nonce, given, ct.data(), out, n);
    Authenticate(nonce, ad, {out, n}, tag);
    if (CRYPTO_memcmp(tag, given, 16) != 0) {
      OPENSSL_cleanse(out, n);
      return Fail(crypto::aead::ErrOpen());
    }
    return n;
  }

 private:
  // Deoxys-BC-384 under the key and the tweak given.
  void Bc(const uint8_t tweak[16], const uint8_t in[16], uint8_t out[16]) const {
#ifdef ORVANE_DEOXYS_AESNI
    if (aesni_) {
      BcAesni(tweak, in, out);
      return;
    }
#endif
    uint8_t t[16], s[16], k[16];
    std::memcpy(t, tweak, 16);
    for (int b = 0; b < 16; ++b) s[b] = in[b] ^ t[b] ^ stk_[0][b];
    for (int i = 1; i <= kRounds; ++i) {
      Permute(t);
      for (int b = 0; b < 16; ++b) k[b] = t[b] ^ stk_[i][b];
      aesround::RoundPortable(s, k);
    }
    std::memcpy(out, s, 16);
  }

#ifdef ORVANE_DEOXYS_AESNI
  // The target attribute lets this function use AES instructions without enabling them for the
  // whole file, so it may be called only when aesni_ is set. It must give the same output as the
  // portable loop in Bc.
  __attribute__((target("aes,sse4.1"))) void BcAesni(const uint8_t tweak[16],
                                                     const uint8_t in[16], uint8_t out[16]) const {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kH));
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tweak));
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                              _mm_xor_si128(t, Stk(0)));
    for (int i = 1; i <= kRounds; ++i) {
      // The shuffle does the work of Permute: each index in kH is below 16, so no byte is zeroed.
      t = _mm_shuffle_epi8(t, h);
      s = _mm_aesenc_si128(s, _mm_xor_si128(t, Stk(i)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
  }
  // Four independent blocks interleaved, so the AES units overlap their latencies.
  __attribute__((target("aes,sse4.1"))) void Bc4Aesni(const uint8_t (*tweak)[16],
                                                      const uint8_t (*in)[16],
                                                      uint8_t (*out)[16]) const {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kH));
    const auto load = [](const uint8_t* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    __m128i t0 = load(tweak[0]), t1 = load(tweak[1]), t2 = load(tweak[2]), t3 = load(tweak[3]);
    const __m128i k0 = _mm_load_si128(reinterpret_cast<const __m128i*>(stk_[0]));
    __m128i s0 = _mm_xor_si128(load(in[0]), _mm_xor_si128(t0, k0));
    __m128i s1 = _mm_xor_si128(load(in[1]), _mm_xor_si128(t1, k0));
    __m128i s2 = _mm_xor_si128(load(in[2]), _mm_xor_si128(t2, k0));
    __m128i s3 = _mm_xor_si128(load(in[3]), _mm_xor_si128(t3, k0));
    for (int i = 1; i <= kRounds; ++i) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(stk_[i]));
      t0 = _mm_shuffle_epi8(t0, h);
      t1 = _mm_shuffle_epi8(t1, h);
      t2 = _mm_shuffle_epi8(t2, h);
      t3 = _mm_shuffle_epi8(t3, h);
      s0 = _mm_aesenc_si128(s0, _mm_xor_si128(t0, k));
      s1 = _mm_aesenc_si128(s1, _mm_xor_si128(t1, k));
      s2 = _mm_aesenc_si128(s2, _mm_xor_si128(t2, k));
      s3 = _mm_aesenc_si128(s3, _mm_xor_si128(t3, k));
    }
    __m128i s[4] = {s0, s1, s2, s3};
    for (int b = 0; b < 4; ++b) _mm_storeu_si128(reinterpret_cast<__m128i*>(out[b]), s[b]);
  }
  __attribute__((target("sse4.1"))) __m128i Stk(int i) const {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(stk_[i]));
  }
#endif

  // n (at most 4) blocks under their own tweaks.
  void BcMany(const uint8_t (*tweak)[16], const uint8_t (*in)[16], uint8_t (*out)[16],
              size_t n) const {
#ifdef ORVANE_DEOXYS_AESNI
    // Only a full batch takes the interleaved path; a batch of 1 to 3 goes block by block with the
    // same result.
    if (aesni_ && n == 4) {
      Bc4Aesni(tweak, in, out);
      return;
    }
#endif
    for (size_t b = 0; b < n; ++b) Bc(tweak[b], in[b], out[b]);
  }

  // prefix || the 124-bit block index.
  static void IndexTweak(uint8_t prefix, uint64_t index, uint8_t t[16]) {
    std::memset(t, 0, 16);
    // The index fills the last eight bytes, big-endian: prefix 2 with index 0x0102 gives t[0] =
    // 0x20, t[14] = 1, t[15] = 2 and zeros elsewhere.
    for (int b = 15; b >= 8; --b, index >>= 8) t[b] = static_cast<uint8_t>(index);
    t[0] = static_cast<uint8_t>(prefix << 4);
  }

  // XORs into auth the cipher of each block of data (last one padded 10*) under its index.
  void Absorb(std::span<const uint8_t> data, uint8_t full, uint8_t last, uint8_t auth[16]) const {
    uint8_t t[4][16], in[4][16], e[4][16];
    const size_t whole = data.size() / 16;
    size_t i = 0;
    while (i < whole) {
      const size_t batch = std::min<size_t>(4, whole - i);
      for (size_t b = 0; b < batch; ++b) {
        IndexTweak(full, i + b, t[b]);
        std::memcpy(in[b], data.data() + 16 * (i + b), 16);
      }
      BcMany(t, in, e, batch);
      for (size_t b = 0; b < batch; ++b) {
        for (int k = 0; k < 16; ++k) auth[k] ^= e[b][k];
      }
      i += batch;
    }
    // For 40 bytes, two whole blocks use indexes 0 and 1, and the last 8 bytes are padded with
    // 0x80 at pad[8] under index 2. The separate prefix keeps a padded block distinct from a whole
    // block with the same bytes. Empty data adds nothing.
    if (const size_t rest = data.size() % 16; rest != 0) {
      uint8_t pad[16] = {};
      std::memcpy(pad, data.data() + 16 * whole, rest);
      pad[rest] = 0x80;
      IndexTweak(last, whole, t[0]);
      Bc(t[0], pad, e[0]);
      for (int k = 0; k < 16; ++k) auth[k] ^= e[0][k];
    }
  }

  void Authenticate(const uint8_t* nonce, std::span<const uint8_t> ad,
                    std::span<const uint8_t> msg, uint8_t tag[16]) const {
    uint8_t auth[16] = {};
    // Both inputs are summed into one block; their different prefixes keep equal blocks of
    // associated data and message from cancelling out.
    Absorb(ad, kPrefixAd, kPrefixAdLast, auth);
    Absorb(msg, kPrefixMsg, kPrefixMsgLast, auth);
    uint8_t t[16];
    t[0] = kPrefixTag << 4;
    std::memcpy(t + 1, nonce, kNonce);
    Bc(t, auth, tag);
  }

  // Counter mode: block j is xored with the cipher of 0^8 || nonce under (1 || tag) ^ j.
  void Ctr(const uint8_t* nonce, const uint8_t tag[16], const uint8_t* in, uint8_t* out,
           size_t n) const {
    uint8_t base[16], block[4][16], t[4][16], ks[4][16];
    std::memcpy(base, tag, 16);
    // The top bit separates these tweaks from those of Authenticate, whose prefixes all leave it
    // clear. It replaces the tag's own top bit.
    base[0] |= 0x80;
    for (auto& b : block) {
      b[0] = 0;
      std::memcpy(b + 1, nonce, kNonce);
    }
    for (uint64_t j = 0; n > 0;) {
      // With n = 70 the first pass makes four blocks and uses 64 bytes; the second makes one
      // block, with j = 4, and uses 6 bytes of it.
      const size_t batch = std::min<size_t>(4, (n + 15) / 16);
      for (size_t b = 0; b < batch; ++b, ++j) {
        std::memcpy(t[b], base, 16);
        uint64_t x = j;
        for (int k = 15; k >= 8; --k, x >>= 8) t[b][k] ^= static_cast<uint8_t>(x);
      }
      BcMany(t, block, ks, batch);
      const size_t take = std::min<size_t>(16 * batch, n);
      const uint8_t* k = &ks[0][0];
      // Going byte by byte lets out and in be the same buffer.
      for (size_t i = 0; i < take; ++i) out[i] = in[i] ^ k[i];
      in += take;
      out += take;
      n -= take;
    }
  }

  bool aesni_;
  // Row i is the subkey of round i, row 0 being added before the first round. The alignment is
  // required by the aligned loads in Bc4Aesni.
  alignas(16) uint8_t stk_[kRounds + 1][16];
};

}  // namespace

Result<crypto::aead::AeadPtr> NewDeoxysII(std::span<const uint8_t> key, bool aesni) {
  // This is the only check of the key length before the constructor reads both halves.
  if (key.size() != 32) return Fail(Errorf("deoxys-ii: invalid key size %d", key.size()));
  return crypto::aead::AeadPtr(std::make_unique<DeoxysII>(key, aesni));
}

}  // namespace orvane::transport::shadowsocks::shadowaead
