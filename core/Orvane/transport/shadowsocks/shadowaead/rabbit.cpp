/*
 * Produces the Rabbit key stream and combines it with Poly1305 into an AEAD. Next advances the
 * state, Block turns one step into 16 bytes of key stream, and Xor hands these out in pieces of
 * any length. Each message gets a new Rabbit keyed with the nonce as IV: its first 32 bytes become
 * the Poly1305 key and the following ones encrypt the text, so Seal and Open must both draw from
 * it in that order. The tag covers the ciphertext, which lets Open check it before decrypting.
 */
#include "transport/shadowsocks/shadowaead/rabbit.h"

#include <openssl/crypto.h>
#include <sodium.h>

#include <bit>
#include <cstring>

#include "common/bytes/endian.h"

namespace orvane::transport::shadowsocks::shadowaead {

namespace {

using crypto::aead::Aead;
using crypto::aead::AeadPtr;

// Key, IV and key stream are little-endian words.
inline uint32_t Rotl(uint32_t x, int n) { return x << n | x >> (32 - n); }
// The g-function: the upper and the lower half of the 64-bit square, folded.
inline uint32_t G(uint32_t u) {
  // The cast makes the product 64 bits wide. For u = 0x10000 the square is 2^32: the lower half is
  // 0, the upper half 1, and the result 1.
  const uint64_t sq = uint64_t(u) * u;
  return uint32_t(sq) ^ uint32_t(sq >> 32);
}

constexpr uint32_t kA[8] = {0x4D34D34D, 0xD34D34D3, 0x34D34D34, 0x4D34D34D,
                            0xD34D34D3, 0x34D34D34, 0x4D34D34D, 0xD34D34D3};

}  // namespace

Rabbit::Rabbit(const uint8_t key[16], const uint8_t* iv) {
  const uint32_t k0 = bytes::LoadLE32(key), k1 = bytes::LoadLE32(key + 4),
                 k2 = bytes::LoadLE32(key + 8), k3 = bytes::LoadLE32(key + 12);
  x_[0] = k0;
  x_[2] = k1;
  x_[4] = k2;
  x_[6] = k3;
  // The odd words join 16-bit halves of two neighbouring key words, while the even ones above are
  // key words as they stand.
  x_[1] = k3 << 16 | k2 >> 16;
  x_[3] = k0 << 16 | k3 >> 16;
  x_[5] = k1 << 16 | k0 >> 16;
  x_[7] = k2 << 16 | k1 >> 16;
  c_[0] = Rotl(k2, 16);
  c_[2] = Rotl(k3, 16);
  c_[4] = Rotl(k0, 16);
  c_[6] = Rotl(k1, 16);
  c_[1] = (k0 & 0xFFFF0000) | (k1 & 0xFFFF);
  c_[3] = (k1 & 0xFFFF0000) | (k2 & 0xFFFF);
  c_[5] = (k2 & 0xFFFF0000) | (k3 & 0xFFFF);
  c_[7] = (k3 & 0xFFFF0000) | (k0 & 0xFFFF);
  for (int i = 0; i < 4; ++i) Next();
  // Mixes the state back into the counters, 0 with x_[4] and 4 with x_[0], so that they can't
  // simply be run backwards to the key.
  for (int i = 0; i < 8; ++i) c_[i] ^= x_[(i + 4) & 7];
  if (iv) {
    const uint32_t i0 = bytes::LoadLE32(iv), i2 = bytes::LoadLE32(iv + 4);
    // The second word joins the upper halves, the fourth the lower ones: i0 = 0x11112222 and i2 =
    // 0x33334444 give i1 = 0x33331111 and i3 = 0x44442222. With a null iv this whole stage is left
    // out.
    const uint32_t i1 = i0 >> 16 | (i2 & 0xFFFF0000), i3 = i2 << 16 | (i0 & 0xFFFF);
    const uint32_t w[4] = {i0, i1, i2, i3};
    for (int i = 0; i < 8; ++i) c_[i] ^= w[i & 3];
    for (int i = 0; i < 4; ++i) Next();
  }
}

Rabbit::~Rabbit() {
  OPENSSL_cleanse(x_, sizeof x_);
  OPENSSL_cleanse(c_, sizeof c_);
  OPENSSL_cleanse(block_, sizeof block_);
}

void Rabbit::Next() {
  for (int i = 0; i < 8; ++i) {
    // The sum stays below 2^33, so the carry is 0 or 1. It runs from counter to counter, and the
    // one out of counter 7 enters counter 0 at the next step, which is why it is a member.
    const uint64_t t = uint64_t(c_[i]) + kA[i] + carry_;
    carry_ = uint32_t(t >> 32);
    c_[i] = uint32_t(t);
  }
  uint32_t g[8];
  // All eight values are taken before x_ is overwritten, as each new word needs three of them.
  for (int i = 0; i < 8; ++i) g[i] = G(x_[i] + c_[i]);
  x_[0] = g[0] + Rotl(g[7], 16) + Rotl(g[6], 16);
  x_[1] = g[1] + Rotl(g[0], 8) + g[7];
  x_[2] = g[2] + Rotl(g[1], 16) + Rotl(g[0], 16);
  x_[3] = g[3] + Rotl(g[2], 8) + g[1];
  x_[4] = g[4] + Rotl(g[3], 16) + Rotl(g[2], 16);
  x_[5] = g[5] + Rotl(g[4], 8) + g[3];
  x_[6] = g[6] + Rotl(g[5], 16) + Rotl(g[4], 16);
  x_[7] = g[7] + Rotl(g[6], 8) + g[5];
}

void Rabbit::Block(uint8_t out[16]) {
  Next();
  // Each output word mixes one even state word with halves of two odd ones.
  bytes::StoreLE32(out, x_[0] ^ (x_[5] >> 16) ^ (x_[3] << 16));
  bytes::StoreLE32(out + 4, x_[2] ^ (x_[7] >> 16) ^ (x_[5] << 16));
  bytes::StoreLE32(out + 8, x_[4] ^ (x_[1] >> 16) ^ (x_[7] << 16));
  bytes::StoreLE32(out + 12, x_[6] ^ (x_[3] >> 16) ^ (x_[1] << 16));
}

void Rabbit::Xor(uint8_t* dst, const uint8_t* src, size_t n) {
  // Uses up what the last call left in block_; used_ counts the bytes already given out. With
  // nothing left over, a 5-byte call leaves 11 bytes, and a 20-byte call then takes those and 9 of
  // a new block.
  while (n > 0 && used_ < 16) {
    *dst++ = *src++ ^ block_[used_++];
    --n;
  }
  uint8_t ks[16];
  // Whole blocks bypass block_, which is used up by now. Each byte is read before it is written,
  // so dst may equal src.
  for (; n >= 16; n -= 16, dst += 16, src += 16) {
    Block(ks);
    for (int i = 0; i < 16; ++i) dst[i] = src[i] ^ ks[i];
  }
  if (n > 0) {
    Block(block_);
    used_ = 0;
    while (n > 0) {
      *dst++ = *src++ ^ block_[used_++];
      --n;
    }
  }
  OPENSSL_cleanse(ks, sizeof ks);
}

namespace {

class RabbitPoly1305 final : public Aead {
 public:
  explicit RabbitPoly1305(std::span<const uint8_t> key) {
    // A function-local static runs sodium_init once, even with several threads.
    static const int sodium_ready = sodium_init();
    (void)sodium_ready;
    // Reads 16 bytes without a check; NewRabbit128Poly1305 has checked the length.
    std::memcpy(key_, key.data(), 16);
  }
  ~RabbitPoly1305() override { OPENSSL_cleanse(key_, sizeof key_); }

  size_t NonceSize() const override { return 8; }

  Result<size_t> Seal(const uint8_t* nonce, std::span<const uint8_t> plaintext, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    Rabbit stream(key_, nonce);
    crypto_onetimeauth_poly1305_state mac;
    Start(stream, mac, ad);
    // Encryption comes first because Finish reads the ciphertext back from out, which needs room
    // for 16 bytes more than the plaintext.
    stream.Xor(out, plaintext.data(), plaintext.size());
    Finish(mac, {out, plaintext.size()}, ad.size(), out + plaintext.size());
    return plaintext.size() + 16;
  }

  Result<size_t> Open(const uint8_t* nonce, std::span<const uint8_t> ciphertext, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    if (ciphertext.size() < 16) return Fail(crypto::aead::ErrOpen());
    const size_t n = ciphertext.size() - 16;
    Rabbit stream(key_, nonce);
    crypto_onetimeauth_poly1305_state mac;
    Start(stream, mac, ad);
    uint8_t tag[16];
    Finish(mac, ciphertext.first(n), ad.size(), tag);
    // Compares in a time that does not depend on where the tags differ. On a mismatch nothing has
    // been written to out.
    if (CRYPTO_memcmp(tag, ciphertext.data() + n, 16) != 0) return Fail(crypto::aead::ErrOpen());
    stream.Xor(out, ciphertext.data(), n);
    return n;
  }

 private:
  static void Pad16(crypto_onetimeauth_poly1305_state& mac, size_t len) {
    static const uint8_t zeros[16] = {};
    // A length of 20 adds 12 zeros; a multiple of 16, zero included, adds none.
    if (len % 16 != 0) crypto_onetimeauth_poly1305_update(&mac, zeros, 16 - len % 16);
  }
  static void Start(Rabbit& stream, crypto_onetimeauth_poly1305_state& mac,
                    std::span<const uint8_t> ad) {
    uint8_t otk[32] = {};
    // Xor over zeros yields the bare key stream. 32 bytes are two whole blocks, so the text starts
    // on a new one.
    stream.Xor(otk, otk, sizeof otk);
    crypto_onetimeauth_poly1305_init(&mac, otk);
    OPENSSL_cleanse(otk, sizeof otk);
    crypto_onetimeauth_poly1305_update(&mac, ad.data(), ad.size());
    Pad16(mac, ad.size());
  }
  static void Finish(crypto_onetimeauth_poly1305_state& mac, std::span<const uint8_t> ct,
                     size_t ad_len, uint8_t tag[16]) {
    crypto_onetimeauth_poly1305_update(&mac, ct.data(), ct.size());
    Pad16(mac, ct.size());
    uint8_t lens[16];
    const uint64_t a = ad_len, c = ct.size();
    // Both lengths go in as little-endian 64-bit byte counts, whatever the byte order of the
    // machine.
    for (int i = 0; i < 8; ++i) {
      lens[i] = uint8_t(a >> (8 * i));
      lens[8 + i] = uint8_t(c >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&mac, lens, 16);
    crypto_onetimeauth_poly1305_final(&mac, tag);
  }

  uint8_t key_[16];
};

}  // namespace

Result<AeadPtr> NewRabbit128Poly1305(std::span<const uint8_t> key) {
  // The constructor relies on this check.
  if (key.size() != 16) return Fail("rabbit128-poly1305: bad key length");
  return AeadPtr(new RabbitPoly1305(key));
}

}  // namespace orvane::transport::shadowsocks::shadowaead
