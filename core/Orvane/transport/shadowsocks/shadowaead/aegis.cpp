/*
 * Provides AEGIS-128L and AEGIS-256 as Aead objects on top of the algorithm templates in
 * aegis_impl. SoftOps supplies the block operations in plain C++, and MakeImpl turns them into a
 * table of seal and open functions; Pick chooses between that table and the hardware one. The
 * factories check the key length and build an AegisAead, which fixes its table at construction and
 * uses 16-byte tags. The functions in detail reach the same tables directly, with the variant, tag
 * length and portable choice taken from AegisParams.
 */
#include "transport/shadowsocks/shadowaead/aegis.h"

#include <openssl/crypto.h>

#include <cstring>

#include "transport/shadowsocks/shadowaead/aegis_impl.h"

namespace orvane::transport::shadowsocks::shadowaead {

namespace {

using crypto::aead::Aead;
using crypto::aead::AeadPtr;

// The AES S-box.
constexpr uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Doubles x in the AES field GF(2^8): when the top bit is shifted out, 0x1b is folded back in. For
// example 0x80 gives 0x1b, while 0x01 gives 0x02.
inline uint8_t XTime(uint8_t x) { return uint8_t((x << 1) ^ ((x >> 7) * 0x1b)); }

// Portable words: one AES round as SubBytes, ShiftRows, MixColumns and the round key, bytes in
// the column order of the AES state (byte r + 4c is row r of column c).
struct SoftOps {
  struct B {
    uint8_t b[16];
  };
  static inline B Load(const uint8_t* p) {
    B v;
    std::memcpy(v.b, p, 16);
    return v;
  }
  static inline void Store(uint8_t* p, const B& v) { std::memcpy(p, v.b, 16); }
  static inline B Xor(const B& a, const B& c) {
    B v;
    for (int i = 0; i < 16; ++i) v.b[i] = a.b[i] ^ c.b[i];
    return v;
  }
  static inline B And(const B& a, const B& c) {
    B v;
    for (int i = 0; i < 16; ++i) v.b[i] = a.b[i] & c.b[i];
    return v;
  }
  // The round key is added last, as in the AES round instructions, so both implementations can run
  // the same algorithm code. MixColumns is always applied, since this is never a final AES round.
  static inline B Round(const B& in, const B& rk) {
    uint8_t t[16];
    for (int c = 0; c < 4; ++c) {
      // SubBytes and ShiftRows in one step: row r comes from r columns to the right, wrapping at
      // 4. For c = 3 and r = 2 the source is column 1, so t[14] is the S-box value of in.b[6].
      for (int r = 0; r < 4; ++r) t[r + 4 * c] = kSbox[in.b[r + 4 * ((c + r) & 3)]];
    }
    B v;
    for (int c = 0; c < 4; ++c) {
      const uint8_t* a = t + 4 * c;
      const uint8_t all = a[0] ^ a[1] ^ a[2] ^ a[3];
      for (int r = 0; r < 4; ++r) {
        // Equals the MixColumns sum 2a[r] + 3a[r+1] + a[r+2] + a[r+3]: a[r] ^ all leaves the other
        // three bytes, and XTime adds the doubled pair. Four equal bytes come out unchanged before
        // the round key.
        v.b[r + 4 * c] = a[r] ^ all ^ XTime(a[r] ^ a[(r + 1) & 3]) ^ rk.b[r + 4 * c];
      }
    }
    return v;
  }
};

constexpr aegis_impl::Impl kPortable = aegis_impl::MakeImpl<SoftOps>();
const aegis_impl::Impl& Portable() { return kPortable; }

// The processor is asked only when portable is false, so a caller can force the software path on
// any machine.
const aegis_impl::Impl& Pick(bool portable) {
  return !portable && detail::AegisHardware() ? aegis_impl::Hardware() : Portable();
}

class AegisAead final : public Aead {
 public:
  // The copy has no bound of its own: key must be at most 32 bytes, which the two factories ensure
  // with their length checks.
  AegisAead(std::span<const uint8_t> key, bool wide) : wide_(wide), impl_(Pick(false)) {
    std::memcpy(key_, key.data(), key.size());
  }
  ~AegisAead() override { OPENSSL_cleanse(key_, sizeof key_); }

  size_t NonceSize() const override { return wide_ ? 32 : 16; }

  // out must have room for plaintext.size() + 16 bytes, because the tag is written right behind
  // the ciphertext.
  Result<size_t> Seal(const uint8_t* nonce, std::span<const uint8_t> plaintext, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    (wide_ ? impl_.seal256 : impl_.seal128l)(key_, nonce, ad.data(), ad.size(), plaintext.data(),
                                            plaintext.size(), out, out + plaintext.size(), 16);
    return plaintext.size() + 16;
  }

  Result<size_t> Open(const uint8_t* nonce, std::span<const uint8_t> ciphertext, uint8_t* out,
                      std::span<const uint8_t> ad) override {
    // Shorter input cannot hold a tag, and the subtraction below would wrap around. Exactly 16
    // bytes is valid and means an empty message.
    if (ciphertext.size() < 16) return Fail(crypto::aead::ErrOpen());
    const size_t n = ciphertext.size() - 16;
    uint8_t tag[16], want[16];
    // The tag is kept apart first: out may overlap it when opening in place.
    std::memcpy(want, ciphertext.data() + n, 16);
    (wide_ ? impl_.open256 : impl_.open128l)(key_, nonce, ad.data(), ad.size(), ciphertext.data(),
                                            n, out, tag, 16);
    // Decryption has already filled out by now, so a mismatch wipes the n bytes before failing.
    // CRYPTO_memcmp takes the same time wherever the first difference lies.
    if (CRYPTO_memcmp(tag, want, 16) != 0) {
      if (n) OPENSSL_cleanse(out, n);
      return Fail(crypto::aead::ErrOpen());
    }
    return n;
  }

 private:
  bool wide_;
  const aegis_impl::Impl& impl_;
  uint8_t key_[32] = {};
};

}  // namespace

Result<AeadPtr> NewAegis128L(std::span<const uint8_t> key) {
  if (key.size() != 16) return Fail("aegis-128l: bad key length");
  return AeadPtr(new AegisAead(key, false));
}

Result<AeadPtr> NewAegis256(std::span<const uint8_t> key) {
  if (key.size() != 32) return Fail("aegis-256: bad key length");
  return AeadPtr(new AegisAead(key, true));
}

namespace detail {

bool AegisHardware() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes");
#else
  return false;
#endif
}

void AegisSeal(const AegisParams& p, const uint8_t* key, const uint8_t* nonce,
               std::span<const uint8_t> ad, std::span<const uint8_t> in, uint8_t* out) {
  const auto& impl = Pick(p.portable);
  (p.wide ? impl.seal256 : impl.seal128l)(key, nonce, ad.data(), ad.size(), in.data(), in.size(),
                                          out, out + in.size(), p.tag_len);
}

bool AegisOpen(const AegisParams& p, const uint8_t* key, const uint8_t* nonce,
               std::span<const uint8_t> ad, std::span<const uint8_t> in, uint8_t* out) {
  if (in.size() < p.tag_len) return false;
  const size_t n = in.size() - p.tag_len;
  // Room for the longest tag, so p.tag_len must not exceed 32.
  uint8_t tag[32];
  const auto& impl = Pick(p.portable);
  (p.wide ? impl.open256 : impl.open128l)(key, nonce, ad.data(), ad.size(), in.data(), n, out, tag,
                                          p.tag_len);
  return CRYPTO_memcmp(tag, in.data() + n, p.tag_len) == 0;
}

}  // namespace detail

}  // namespace orvane::transport::shadowsocks::shadowaead
