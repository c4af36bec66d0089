/*
 * Implements BLAKE2s by hand and builds HMAC and a chained key derivation on it, while Curve25519,
 * the two AEADs and randomness go through libsodium. A hash runs from the constructor through any
 * number of Update calls to one Final; both feed Compress, which works on the shared buffer,
 * chaining state and byte counter. Kdf calls Hmac, and Hmac makes two hash passes. Nothing here
 * tracks nonces: the caller must not seal twice with one key and counter.
 */
#include "transport/wireguard/crypto.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "common/bytes/endian.h"

namespace orvane::transport::wireguard {

namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The static runs sodium_init once, even with several threads calling; its result is kept, so
// after a failure each later call throws too.
void EnsureSodium() {
  static const int r = sodium_init();
  if (r < 0) throw std::runtime_error("libsodium failed to initialise");
}

}  // namespace

Blake2s::Blake2s(size_t out_len, Span key) : outlen_(out_len) {
  std::memcpy(h_, kIV, sizeof h_);
  // Mixes digest length, key length and tree shape into the first word, so different settings give
  // unrelated hashes: a 16-byte digest under a 32-byte key mixes in 0x01012010.
  h_[0] ^= 0x01010000u ^ uint32_t(key.size() << 8) ^ uint32_t(out_len);
  std::memset(buf_, 0, sizeof buf_);
  if (!key.empty()) {
    std::memcpy(buf_, key.data(), key.size());
    // The key fills a whole zero-padded block that counts as input, so a keyed hash without data
    // still has this block for Final.
    buflen_ = 64;
  }
}

void Blake2s::Compress(bool last) {
  uint32_t m[16], v[16];
  for (int i = 0; i < 16; ++i) m[i] = bytes::LoadLE32(buf_ + 4 * i);
  for (int i = 0; i < 8; ++i) v[i] = h_[i], v[i + 8] = kIV[i];
  v[12] ^= t_[0];
  v[13] ^= t_[1];
  if (last) v[14] = ~v[14];
  auto g = [&](int a, int b, int c, int d, uint32_t x, uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = Rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = Rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = Rotr(v[b] ^ v[c], 7);
  };
  for (const auto& s : kSigma) {
    g(0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) h_[i] ^= v[i] ^ v[i + 8];
}

void Blake2s::Update(Span data) {
  size_t off = 0;
  while (off < data.size()) {
    // Compression waits until more input arrives, because the last block needs its own flag: 128
    // bytes compress one block here at count 64 and leave the second to Final at 128.
    if (buflen_ == 64) {  // a full block that is not the last one
      t_[0] += 64;
      if (t_[0] < 64) ++t_[1];
      Compress(false);
      buflen_ = 0;
    }
    size_t n = std::min(64 - buflen_, data.size() - off);
    std::memcpy(buf_ + buflen_, data.data() + off, n);
    buflen_ += n;
    off += n;
  }
}

void Blake2s::Final(uint8_t* out) {
  // Only the real bytes are counted, not the zero padding. State is changed in place, so an object
  // gives one digest and is then spent.
  t_[0] += uint32_t(buflen_);
  if (t_[0] < buflen_) ++t_[1];
  std::memset(buf_ + buflen_, 0, 64 - buflen_);
  Compress(true);
  uint8_t full[32];
  for (int i = 0; i < 8; ++i) {
    full[4 * i] = uint8_t(h_[i]);
    full[4 * i + 1] = uint8_t(h_[i] >> 8);
    full[4 * i + 2] = uint8_t(h_[i] >> 16);
    full[4 * i + 3] = uint8_t(h_[i] >> 24);
  }
  std::memcpy(out, full, outlen_);
}

Key Hash(Span a, Span b) {
  Blake2s h;
  h.Update(a);
  h.Update(b);
  Key k;
  h.Final(k.data());
  return k;
}

Bytes16 Mac(Span key, Span data) {
  Blake2s h(16, key);
  h.Update(data);
  Bytes16 out;
  h.Final(out.data());
  return out;
}

Key Hmac(Span key, Span data) {
  uint8_t k[64] = {};
  // A key longer than one block is replaced by its hash; a shorter one is padded with the zeros
  // already in k.
  if (key.size() > 64) {
    Key hk = Hash(key);
    std::memcpy(k, hk.data(), 32);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  Blake2s inner;
  inner.Update(pad);
  inner.Update(data);
  Key ih;
  inner.Final(ih.data());
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  Blake2s outer;
  outer.Update(pad);
  outer.Update(ih);
  Key out;
  outer.Final(out.data());
  return out;
}

void Kdf(Span ck, Span input, Key* o1, Key* o2, Key* o3) {
  // Everything is derived from prk and local copies, so o1 may point at the array that ck views.
  // Each later output hashes the one before it plus a counter byte.
  Key prk = Hmac(ck, input);
  uint8_t one = 1;
  Key t1 = Hmac(prk, Span(&one, 1));
  if (o1) *o1 = t1;
  if (!o2 && !o3) return;
  uint8_t b[33];
  std::memcpy(b, t1.data(), 32);
  b[32] = 2;
  Key t2 = Hmac(prk, b);
  if (o2) *o2 = t2;
  if (!o3) return;
  std::memcpy(b, t2.data(), 32);
  b[32] = 3;
  *o3 = Hmac(prk, b);
}

bool DH(Key& out, const Key& priv, const Key& pub) {
  EnsureSodium();
  return crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) == 0;
}

Key PublicKey(const Key& priv) {
  EnsureSodium();
  Key pub;
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

Key NewPrivateKey() {
  Key k;
  RandomBytes(k.data(), k.size());
  // Clears the low three bits and fixes the top two, so 0xff becomes 0xf8 in the first byte and
  // 0x7f in the last.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

namespace {
void Nonce(uint64_t counter, uint8_t n[12]) {
  std::memset(n, 0, 4);
  // Counter 0x0102 gives n[4] = 2 and n[5] = 1, with the rest zero.
  for (int i = 0; i < 8; ++i) n[4 + i] = uint8_t(counter >> (8 * i));
}
}  // namespace

void Seal(const Key& k, uint64_t counter, Span in, Span ad, uint8_t* out) {
  uint8_t n[12];
  Nonce(counter, n);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, in.data(), in.size(), ad.data(), ad.size(),
                                            nullptr, n, k.data());
}

bool Open(const Key& k, uint64_t counter, Span in, Span ad, uint8_t* out) {
  // Anything shorter than the 16-byte tag cannot be valid; a 16-byte input is an empty message.
  if (in.size() < 16) return false;
  uint8_t n[12];
  Nonce(counter, n);
  unsigned long long len = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &len, nullptr, in.data(), in.size(),
                                                   ad.data(), ad.size(), n, k.data()) == 0;
}

void XSeal(const Key& k, const uint8_t nonce[24], Span in, Span ad, uint8_t* out) {
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, in.data(), in.size(), ad.data(), ad.size(),
                                             nullptr, nonce, k.data());
}

bool XOpen(const Key& k, const uint8_t nonce[24], Span in, Span ad, uint8_t* out) {
  if (in.size() < 16) return false;
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, in.data(), in.size(),
                                                    ad.data(), ad.size(), nonce, k.data()) == 0;
}

void RandomBytes(uint8_t* p, size_t n) {
  EnsureSodium();
  randombytes_buf(p, n);
}

}  // namespace orvane::transport::wireguard
