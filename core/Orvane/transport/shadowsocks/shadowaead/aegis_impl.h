// The AEGIS algorithms over a 128-bit word type O::B with the operations of O (Load, Store, Xor,
// And, Round = one AES encryption round with a round key). Instantiated once with AES-NI words
// (aegis_hw.cpp, built with -maes) and once with portable words (aegis.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane::transport::shadowsocks::shadowaead::aegis_impl {

// The entry points of one instantiation: ciphertext and tag, or plaintext and the computed tag.
using SealFn = void (*)(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len,
                        const uint8_t* in, size_t len, uint8_t* out, uint8_t* tag, size_t tag_len);
struct Impl {
  SealFn seal128l, open128l, seal256, open256;
};
// Defined in aegis_hw.cpp; only called when the CPU has AES-NI.
const Impl& Hardware();

inline constexpr uint8_t kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                                    0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
inline constexpr uint8_t kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                                    0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

// Both byte counts turn into bit counts, each a little-endian 64-bit half with the associated data
// first. For ad_len 5 and len 300, b[0] is 40, and 2400 = 0x960 gives b[8] = 0x60 and b[9] = 0x09.
inline void LengthBlock(uint8_t b[16], size_t ad_len, size_t len) {
  const uint64_t a = uint64_t(ad_len) * 8, m = uint64_t(len) * 8;
  for (int i = 0; i < 8; ++i) {
    b[i] = uint8_t(a >> (8 * i));
    b[8 + i] = uint8_t(m >> (8 * i));
  }
}

template <class O>
struct Aegis128L {
  using B = typename O::B;
  B s[8];

  // The words are overwritten from s[7] down, so each round still reads the old value of the word
  // below it. Only the old s[7] needs saving, because s[0] takes it last. Message words enter at
  // s[0] and s[4] alone.
  inline void Update(B m0, B m1) {
    const B t = s[7];
    s[7] = O::Round(s[6], s[7]);
    s[6] = O::Round(s[5], s[6]);
    s[5] = O::Round(s[4], s[5]);
    s[4] = O::Round(s[3], O::Xor(s[4], m1));
    s[3] = O::Round(s[2], s[3]);
    s[2] = O::Round(s[1], s[2]);
    s[1] = O::Round(s[0], s[1]);
    s[0] = O::Round(t, O::Xor(s[0], m0));
  }
  inline void Init(const uint8_t* key, const uint8_t* nonce) {
    const B k = O::Load(key), n = O::Load(nonce), c0 = O::Load(kC0), c1 = O::Load(kC1);
    s[0] = O::Xor(k, n);
    s[1] = c1;
    s[2] = c0;
    s[3] = c1;
    s[4] = O::Xor(k, n);
    s[5] = O::Xor(k, c0);
    s[6] = O::Xor(k, c1);
    s[7] = O::Xor(k, c0);
    // Ten updates spread key and nonce over all eight words before any keystream is drawn from
    // them.
    for (int i = 0; i < 10; ++i) Update(n, k);
  }
  // This reads the state without changing it, so it has to run before the Update for the same 32
  // bytes. Sealing and opening then see the same state and get the same keystream.
  inline void Keystream(B& z0, B& z1) const {
    z0 = O::Xor(O::Xor(s[6], s[1]), O::And(s[2], s[3]));
    z1 = O::Xor(O::Xor(s[2], s[5]), O::And(s[6], s[7]));
  }
  inline void Absorb(const uint8_t* ad, size_t n) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) Update(O::Load(ad + i), O::Load(ad + i + 16));
    // A short tail is absorbed as a zero-filled block, and empty data causes no update. The
    // padding alone would not tell 5 bytes from the same 5 followed by a zero; the length block in
    // Final does.
    if (i < n) {
      uint8_t pad[32] = {};
      std::memcpy(pad, ad + i, n - i);
      Update(O::Load(pad), O::Load(pad + 16));
    }
  }
  // Both directions feed the plaintext into the state: the input when encrypting, the output when
  // decrypting. Each block is loaded before its result is stored, so in and out may be the same
  // buffer. With n = 40, one pass handles 32 bytes and the tail handles 8.
  template <bool kEncrypt>
  inline void Crypt(const uint8_t* in, uint8_t* out, size_t n) {
    size_t i = 0;
    B z0, z1;
    for (; i + 32 <= n; i += 32) {
      Keystream(z0, z1);
      const B a = O::Load(in + i), b = O::Load(in + i + 16);
      const B x = O::Xor(a, z0), y = O::Xor(b, z1);
      O::Store(out + i, x);
      O::Store(out + i + 16, y);
      if (kEncrypt) {
        Update(a, b);
      } else {
        Update(x, y);
      }
    }
    if (i < n) {
      uint8_t pad[32] = {}, o[32];
      std::memcpy(pad, in + i, n - i);
      Keystream(z0, z1);
      O::Store(o, O::Xor(O::Load(pad), z0));
      O::Store(o + 16, O::Xor(O::Load(pad + 16), z1));
      std::memcpy(out + i, o, n - i);
      // When opening, pad holds ciphertext, and o beyond the first n - i bytes is bare keystream.
      // Clearing pad and copying back just the real plaintext bytes rebuilds the zero-filled block
      // that sealing absorbed; without it the tags would differ.
      if (!kEncrypt) {
        std::memset(pad, 0, sizeof pad);
        std::memcpy(pad, o, n - i);
      }
      Update(O::Load(pad), O::Load(pad + 16));
    }
  }
  inline void Final(size_t ad_len, size_t len, uint8_t* tag, size_t tag_len) {
    uint8_t lb[16];
    LengthBlock(lb, ad_len, len);
    // t is taken once, before the loop, since each Update changes s[2].
    const B t = O::Xor(s[2], O::Load(lb));
    for (int i = 0; i < 7; ++i) Update(t, t);
    // The short tag folds s[0] to s[6] and leaves s[7] out. Any tag_len other than 16 writes 32
    // bytes, so tag needs that much room.
    if (tag_len == 16) {
      B x = s[0];
      for (int i = 1; i < 7; ++i) x = O::Xor(x, s[i]);
      O::Store(tag, x);
    } else {
      O::Store(tag, O::Xor(O::Xor(s[0], s[1]), O::Xor(s[2], s[3])));
      O::Store(tag + 16, O::Xor(O::Xor(s[4], s[5]), O::Xor(s[6], s[7])));
    }
  }
};

template <class O>
struct Aegis256 {
  using B = typename O::B;
  B s[6];

  // Same top-down order as in the eight-word cipher, but one message word goes in, at s[0].
  inline void Update(B m) {
    const B t = s[5];
    s[5] = O::Round(s[4], s[5]);
    s[4] = O::Round(s[3], s[4]);
    s[3] = O::Round(s[2], s[3]);
    s[2] = O::Round(s[1], s[2]);
    s[1] = O::Round(s[0], s[1]);
    s[0] = O::Round(t, O::Xor(s[0], m));
  }
  inline void Init(const uint8_t* key, const uint8_t* nonce) {
    const B k0 = O::Load(key), k1 = O::Load(key + 16), n0 = O::Load(nonce),
            n1 = O::Load(nonce + 16), c0 = O::Load(kC0), c1 = O::Load(kC1);
    const B kn0 = O::Xor(k0, n0), kn1 = O::Xor(k1, n1);
    s[0] = kn0;
    s[1] = kn1;
    s[2] = c1;
    s[3] = c0;
    s[4] = O::Xor(k0, c0);
    s[5] = O::Xor(k1, c1);
    // Sixteen updates in all, cycling through both key halves and both key-nonce mixes.
    for (int i = 0; i < 4; ++i) {
      Update(k0);
      Update(k1);
      Update(kn0);
      Update(kn1);
    }
  }
  inline B Keystream() const {
    return O::Xor(O::Xor(O::Xor(s[1], s[4]), s[5]), O::And(s[2], s[3]));
  }
  inline void Absorb(const uint8_t* ad, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) Update(O::Load(ad + i));
    if (i < n) {
      uint8_t pad[16] = {};
      std::memcpy(pad, ad + i, n - i);
      Update(O::Load(pad));
    }
  }
  template <bool kEncrypt>
  inline void Crypt(const uint8_t* in, uint8_t* out, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const B a = O::Load(in + i), x = O::Xor(a, Keystream());
      O::Store(out + i, x);
      Update(kEncrypt ? a : x);
    }
    if (i < n) {
      uint8_t pad[16] = {}, o[16];
      std::memcpy(pad, in + i, n - i);
      O::Store(o, O::Xor(O::Load(pad), Keystream()));
      std::memcpy(out + i, o, n - i);
      // As in Aegis128L, the absorbed tail must be zero-filled plaintext, not ciphertext or
      // leftover keystream.
      if (!kEncrypt) {
        std::memset(pad, 0, sizeof pad);
        std::memcpy(pad, o, n - i);
      }
      Update(O::Load(pad));
    }
  }
  inline void Final(size_t ad_len, size_t len, uint8_t* tag, size_t tag_len) {
    uint8_t lb[16];
    LengthBlock(lb, ad_len, len);
    const B t = O::Xor(s[3], O::Load(lb));
    for (int i = 0; i < 7; ++i) Update(t);
    // Here the short tag folds all six words; the long one splits them three and three.
    if (tag_len == 16) {
      B x = s[0];
      for (int i = 1; i < 6; ++i) x = O::Xor(x, s[i]);
      O::Store(tag, x);
    } else {
      O::Store(tag, O::Xor(O::Xor(s[0], s[1]), s[2]));
      O::Store(tag + 16, O::Xor(O::Xor(s[3], s[4]), s[5]));
    }
  }
};

// The order is fixed, as each step continues from the state the last one left. With len 0, Crypt
// does nothing and the tag still covers the associated data and both lengths. Opening yields a
// computed tag without comparing it, so accepting or rejecting falls to the caller.
template <class A, bool kEncrypt>
void Run(const uint8_t* key, const uint8_t* nonce, const uint8_t* ad, size_t ad_len,
         const uint8_t* in, size_t len, uint8_t* out, uint8_t* tag, size_t tag_len) {
  A st;
  st.Init(key, nonce);
  st.Absorb(ad, ad_len);
  st.template Crypt<kEncrypt>(in, out, len);
  st.Final(ad_len, len, tag, tag_len);
}

template <class O>
constexpr Impl MakeImpl() {
  // The values are positional and must follow the member order of Impl: seal before open, 128L
  // before 256.
  return {Run<Aegis128L<O>, true>, Run<Aegis128L<O>, false>, Run<Aegis256<O>, true>,
          Run<Aegis256<O>, false>};
}

}  // namespace orvane::transport::shadowsocks::shadowaead::aegis_impl
