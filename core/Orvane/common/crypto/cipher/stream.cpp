/*
 * Encrypts and decrypts byte streams behind the Stream interface. AES in CTR and CFB mode and
 * ChaCha20 run on OpenSSL through EvpStream; XChaCha20 first derives a subkey and then becomes a
 * ChaCha20 stream. ChaCha with a chosen number of rounds and RC4 are computed here. Streams keep
 * their position between calls, so data must be passed in order, but it may be cut anywhere. The
 * OpenSSL-backed constructors check key, IV and nonce sizes and report failures as results.
 */
#include "common/crypto/cipher/stream.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium/crypto_core_hchacha20.h>

#include <cstring>

#include "common/bytes/endian.h"
#include "log/log.h"

namespace orvane::crypto::cipher {
namespace {

// Cipher implementations are fetched once per process (null when the library lacks one);
// contexts are made per stream.
const EVP_CIPHER* Fetch(const char* name) { return EVP_CIPHER_fetch(nullptr, name, nullptr); }

// Lengths other than 16 and 24 select the 256-bit cipher, so callers check the key size first. The
// static locals are initialised once, even with several threads.
const EVP_CIPHER* AesCtr(size_t key_len) {
  static const EVP_CIPHER* c128 = Fetch("AES-128-CTR");
  static const EVP_CIPHER* c192 = Fetch("AES-192-CTR");
  static const EVP_CIPHER* c256 = Fetch("AES-256-CTR");
  return key_len == 16 ? c128 : key_len == 24 ? c192 : c256;
}

const EVP_CIPHER* AesCfb(size_t key_len) {
  static const EVP_CIPHER* c128 = Fetch("AES-128-CFB");
  static const EVP_CIPHER* c192 = Fetch("AES-192-CFB");
  static const EVP_CIPHER* c256 = Fetch("AES-256-CFB");
  return key_len == 16 ? c128 : key_len == 24 ? c192 : c256;
}

const EVP_CIPHER* ChaCha20Evp() {
  static const EVP_CIPHER* c = Fetch("ChaCha20");
  return c;
}

class EvpStream final : public Stream {
 public:
  // Construction goes through here because a constructor could not return the error. On failure
  // the unique_ptr destroys the object, and freeing a null context is allowed.
  static Result<StreamPtr> Make(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv,
                                bool encrypt) {
    if (cipher == nullptr) return Fail(LibraryFault("stream cipher fetch"));
    std::unique_ptr<EvpStream> s(new EvpStream());
    if (s->ctx_ == nullptr ||
        EVP_CipherInit_ex2(s->ctx_, cipher, key, iv, encrypt ? 1 : 0, nullptr) != 1)
      return Fail(LibraryFault("stream cipher init"));
    return StreamPtr(std::move(s));
  }
  ~EvpStream() override { EVP_CIPHER_CTX_free(ctx_); }
  // A copy would free the same context twice.
  EvpStream(const EvpStream&) = delete;
  EvpStream& operator=(const EvpStream&) = delete;

  Status XorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override {
    // EVP lengths are int: feed large inputs in slices.
    while (n > 0) {
      // 1 << 30 fits an int; 3 GiB go through in three passes.
      int part = static_cast<int>(n > (1u << 30) ? (1u << 30) : n);
      int outl = 0;
      // A stream mode gives out as many bytes as it takes, so any other count is a failure.
      // Earlier slices have already been written to dst by then.
      if (EVP_CipherUpdate(ctx_, dst, &outl, src, part) != 1 || outl != part)
        return Fail(LibraryFault("stream cipher"));
      dst += part;
      src += part;
      n -= static_cast<size_t>(part);
    }
    return Ok();
  }

 private:
  EvpStream() : ctx_(EVP_CIPHER_CTX_new()) {}
  EVP_CIPHER_CTX* ctx_;
};

inline uint32_t Rotl(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }

// Expands to several statements and uses its arguments repeatedly, so it needs plain variables and
// must not be the unbraced body of an if or loop.
#define QR(a, b, c, d) \
  a += b;              \
  d = Rotl(d ^ a, 16); \
  c += d;              \
  b = Rotl(b ^ c, 12); \
  a += b;              \
  d = Rotl(d ^ a, 8);  \
  c += d;              \
  b = Rotl(b ^ c, 7)

}  // namespace

// Logs the oldest queued OpenSSL reason and gives the caller only the short text. The rest of the
// queue is cleared so a later failure doesn't report a stale reason.
Error LibraryFault(const char* what) {
  char reason[256] = "no reason given";
  if (unsigned long code = ERR_get_error(); code != 0)
    ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  log::Errorln("[Cipher] %s failed: %s", what, reason);
  return Errorf("cipher: %s failed", what);
}

Error AesKeySizeError(size_t got) { return Errorf("crypto/aes: invalid key size %d", got); }

Result<StreamPtr> NewAesCtr(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Fail(AesKeySizeError(key.size()));
  if (iv.size() != 16) return Fail("cipher: IV length must equal block size");
  // CTR applies the same XOR both ways, so the direction is always encrypt.
  return EvpStream::Make(AesCtr(key.size()), key.data(), iv.data(), true);
}

// The direction matters here: CFB feeds ciphertext back, which is the output when encrypting and
// the input when decrypting.
Result<StreamPtr> NewAesCfb(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                            bool encrypt) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Fail(AesKeySizeError(key.size()));
  if (iv.size() != 16) return Fail("cipher: IV length must equal block size");
  return EvpStream::Make(AesCfb(key.size()), key.data(), iv.data(), encrypt);
}

Result<StreamPtr> NewChaCha20(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                              uint32_t counter) {
  if (key.size() != 32) return Fail("chacha20: wrong key size");
  // OpenSSL's IV is state words 12-15: a 32-bit counter then 12 nonce bytes; the counter carries
  // into word 13, which makes the 8-byte-nonce layout a 64-bit counter.
  uint8_t iv[16] = {};
  bytes::StoreLE32(iv, counter);
  if (nonce.size() == 12) {
    std::memcpy(iv + 4, nonce.data(), 12);
  } else if (nonce.size() == 8) {
    // Bytes 4 to 7 stay zero: they are the upper half of the 64-bit counter.
    std::memcpy(iv + 8, nonce.data(), 8);
  } else {
    return Fail("chacha20: wrong nonce size");
  }
  return EvpStream::Make(ChaCha20Evp(), key.data(), iv, true);
}

void HChaCha20(uint8_t out[32], const uint8_t key[32], const uint8_t in[16]) {
  // libsodium takes the input before the key; null selects its built-in constants.
  crypto_core_hchacha20(out, in, key, nullptr);
}

Result<StreamPtr> NewXChaCha20(std::span<const uint8_t> key, std::span<const uint8_t> nonce) {
  if (key.size() != 32) return Fail("chacha20: wrong key size");
  if (nonce.size() != 24) return Fail("chacha20: wrong nonce size");
  uint8_t subkey[32];
  // The first 16 nonce bytes go into the subkey, the last 8 become the nonce of the inner stream.
  HChaCha20(subkey, key.data(), nonce.data());
  auto s = NewChaCha20(subkey, nonce.subspan(16, 8));
  std::memset(subkey, 0, sizeof subkey);
  return s;
}

StreamPtr NewRc4(std::span<const uint8_t> key) { return std::make_unique<Rc4>(key); }

// The nonce must have 8 or 12 bytes: any size but 8 is read as 12. With 12 bytes the upper half of
// counter is dropped, because word 13 holds nonce.
ChaCha::ChaCha(const uint8_t key[32], std::span<const uint8_t> nonce, int rounds, uint64_t counter)
    : rounds_(rounds), wide_counter_(nonce.size() == 8) {
  state_[0] = 0x61707865;
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) state_[4 + i] = bytes::LoadLE32(key + 4 * i);
  state_[12] = uint32_t(counter);
  if (wide_counter_) {
    state_[13] = uint32_t(counter >> 32);
    state_[14] = bytes::LoadLE32(nonce.data());
    state_[15] = bytes::LoadLE32(nonce.data() + 4);
  } else {
    state_[13] = bytes::LoadLE32(nonce.data());
    state_[14] = bytes::LoadLE32(nonce.data() + 4);
    state_[15] = bytes::LoadLE32(nonce.data() + 8);
  }
}

void ChaCha::Block(uint8_t out[64]) {
  uint32_t x[16];
  std::memcpy(x, state_, sizeof x);
  // Each pass does a column round and a diagonal round, so rounds_ should be even; 7 would run as
  // 8.
  for (int i = 0; i < rounds_; i += 2) {
    QR(x[0], x[4], x[8], x[12]);
    QR(x[1], x[5], x[9], x[13]);
    QR(x[2], x[6], x[10], x[14]);
    QR(x[3], x[7], x[11], x[15]);
    QR(x[0], x[5], x[10], x[15]);
    QR(x[1], x[6], x[11], x[12]);
    QR(x[2], x[7], x[8], x[13]);
    QR(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) bytes::StoreLE32(out + 4 * i, x[i] + state_[i]);
  // The counter wraps rather than failing; the 8-byte-nonce layout carries into word 13.
  if (++state_[12] == 0 && wide_counter_) ++state_[13];
}

// Same rounds as Block, but the 16 input bytes fill the words of counter and nonce.
void HChaCha(uint8_t out[32], const uint8_t key[32], const uint8_t in[16], int rounds) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = bytes::LoadLE32(key + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = bytes::LoadLE32(in + 4 * i);
  for (int i = 0; i < rounds; i += 2) {
    QR(x[0], x[4], x[8], x[12]);
    QR(x[1], x[5], x[9], x[13]);
    QR(x[2], x[6], x[10], x[14]);
    QR(x[3], x[7], x[11], x[15]);
    QR(x[0], x[5], x[10], x[15]);
    QR(x[1], x[6], x[11], x[12]);
    QR(x[2], x[7], x[8], x[13]);
    QR(x[3], x[4], x[9], x[14]);
  }
  // Words 0..3 and 12..15 of the permuted state, without the feed-forward.
  for (int i = 0; i < 4; ++i) {
    bytes::StoreLE32(out + 4 * i, x[i]);
    bytes::StoreLE32(out + 16 + 4 * i, x[12 + i]);
  }
  std::memset(x, 0, sizeof x);
}

namespace {
typedef uint32_t U32x4 __attribute__((vector_size(16)));
// dst = src ^ ks for n bytes (a multiple of 16), sixteen bytes at a time.
inline void XorWords(uint8_t* dst, const uint8_t* src, const uint8_t* ks, size_t n) {
  for (size_t i = 0; i < n; i += 16) {
    U32x4 a, k;
    // memcpy allows unaligned buffers, and loading before storing lets dst equal src.
    std::memcpy(&a, src + i, 16);
    std::memcpy(&k, ks + i, 16);
    a ^= k;
    std::memcpy(dst + i, &a, 16);
  }
}
inline U32x4 RotlV(U32x4 v, int c) { return (v << c) | (v >> (32 - c)); }
#define QRV(a, b, c, d) \
  a += b;               \
  d = RotlV(d ^ a, 16); \
  c += d;               \
  b = RotlV(b ^ c, 12); \
  a += b;               \
  d = RotlV(d ^ a, 8);  \
  c += d;               \
  b = RotlV(b ^ c, 7)
}  // namespace

void ChaCha::Blocks4(uint8_t out[256]) {
  // Four consecutive blocks at once, one block per vector lane.
  U32x4 s[16], x[16];
  for (int i = 0; i < 16; ++i) s[i] = U32x4{state_[i], state_[i], state_[i], state_[i]};
  uint64_t ctr = state_[12] | (wide_counter_ ? uint64_t(state_[13]) << 32 : 0);
  for (int j = 0; j < 4; ++j) {
    // Without the wide counter a lane wraps within 32 bits: from 0xffffffff the lanes get
    // 0xffffffff, 0, 1, 2, and word 13 is left alone as nonce.
    uint64_t c = wide_counter_ ? ctr + j : uint32_t(ctr + j);
    s[12][j] = uint32_t(c);
    if (wide_counter_) s[13][j] = uint32_t(c >> 32);
  }
  for (int i = 0; i < 16; ++i) x[i] = s[i];
  for (int r = 0; r < rounds_; r += 2) {
    QRV(x[0], x[4], x[8], x[12]);
    QRV(x[1], x[5], x[9], x[13]);
    QRV(x[2], x[6], x[10], x[14]);
    QRV(x[3], x[7], x[11], x[15]);
    QRV(x[0], x[5], x[10], x[15]);
    QRV(x[1], x[6], x[11], x[12]);
    QRV(x[2], x[7], x[8], x[13]);
    QRV(x[3], x[4], x[9], x[14]);
  }
  // s holds each lane's own counter, so every block adds back its own starting state.
  for (int i = 0; i < 16; ++i) x[i] += s[i];
  // Lane j is written at 64 * j, giving the same bytes as four calls of Block.
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 16; ++i) bytes::StoreLE32(out + 64 * j + 4 * i, x[i][j]);
  state_[12] = uint32_t(ctr + 4);
  if (wide_counter_) state_[13] = uint32_t((ctr + 4) >> 32);
}

// used_ == 64 means no key stream is left over; otherwise the leftover must be spent first.
// Starting there with n = 300, Blocks4 covers 256 bytes and a new block_ the other 44, so the next
// call goes on at byte 44.
void ChaCha::Xor(uint8_t* dst, const uint8_t* src, size_t n) {
  while (n > 0) {
    if (used_ == 64 && n >= 256) {
      uint8_t ks[256];
      Blocks4(ks);
      XorWords(dst, src, ks, 256);
      dst += 256;
      src += 256;
      n -= 256;
      continue;
    }
    if (used_ == 64) {
      if (n >= 64) {
        // Whole blocks go straight through without touching the leftover buffer.
        uint8_t ks[64];
        Block(ks);
        XorWords(dst, src, ks, 64);
        dst += 64;
        src += 64;
        n -= 64;
        continue;
      }
      Block(block_);
      used_ = 0;
    }
    size_t take = std::min(n, 64 - used_);
    for (size_t i = 0; i < take; ++i) dst[i] = src[i] ^ block_[used_ + i];
    used_ += take;
    dst += take;
    src += take;
    n -= take;
  }
}

Rc4::Rc4(std::span<const uint8_t> key) {
  for (int i = 0; i < 256; ++i) s_[i] = uint8_t(i);
  // An empty key would make the modulo below divide by zero; s_ then stays in order 0 to 255.
  if (key.empty()) return;
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = uint8_t(j + s_[i] + key[i % key.size()]);
    std::swap(s_[i], s_[j]);
  }
}

Status Rc4::XorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) {
  uint8_t i = i_, j = j_;
  for (size_t k = 0; k < n; ++k) {
    i = uint8_t(i + 1);
    j = uint8_t(j + s_[i]);
    std::swap(s_[i], s_[j]);
    // Each byte is read before it is written, so dst may equal src. Decryption is the same
    // operation.
    dst[k] = src[k] ^ s_[uint8_t(s_[i] + s_[j])];
  }
  // Saved so that the next call continues the key stream.
  i_ = i;
  j_ = j;
  return Ok();
}

}  // namespace orvane::crypto::cipher
