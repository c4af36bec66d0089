// Stream ciphers: a key stream XORed into data, keeping its position between calls.
//
// AES-CTR, AES-CFB128 and ChaCha20 (both nonce layouts, and XChaCha20 through HChaCha20) run on
// OpenSSL's EVP ciphers; RC4 and the reduced-round ChaCha core are written here because OpenSSL
// 3.0 only offers RC4 from its legacy provider and has no ChaCha8 at all. A failure inside the
// cipher library is logged and returned as an error, never thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/errors/error.h"

namespace orvane::crypto::cipher {

class Stream {
 public:
  virtual ~Stream() = default;
  // XorKeyStream XORs n bytes of src with the next n key-stream bytes into dst; dst may be src.
  // Only a failure inside the cipher library fails it; the streams written here never fail.
  virtual Status XorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) = 0;
};
using StreamPtr = std::unique_ptr<Stream>;

// A failure inside the cipher library, which no peer can cause: logged once here with the
// library's reason, and returned as "cipher: WHAT failed" to end only the caller's connection.
Error LibraryFault(const char* what);

// The AES key length error ("crypto/aes: invalid key size N").
Error AesKeySizeError(size_t got);

// AES in CTR mode; the 16-byte IV is the first counter block (128-bit big-endian increment).
Result<StreamPtr> NewAesCtr(std::span<const uint8_t> key, std::span<const uint8_t> iv);
// AES in CFB mode with 128-bit feedback; the IV is the initial register.
Result<StreamPtr> NewAesCfb(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                            bool encrypt);
// ChaCha20 with a 32-byte key. An 8-byte nonce takes a 64-bit block counter (words 12-13), a
// 12-byte nonce the 32-bit counter of RFC 8439 (word 12). The counter starts at `counter`.
Result<StreamPtr> NewChaCha20(std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                              uint32_t counter = 0);
// XChaCha20: HChaCha20(key, nonce[0:16]) as key, nonce[16:24] as an 8-byte nonce.
Result<StreamPtr> NewXChaCha20(std::span<const uint8_t> key, std::span<const uint8_t> nonce);
// RC4 with a key of 1 to 256 bytes.
StreamPtr NewRc4(std::span<const uint8_t> key);

// HChaCha20(key, 16-byte input) -> 32-byte subkey.
void HChaCha20(uint8_t out[32], const uint8_t key[32], const uint8_t in[16]);
// HChaCha with any even number of rounds (8 for XChaCha8); with 20 it equals HChaCha20.
void HChaCha(uint8_t out[32], const uint8_t key[32], const uint8_t in[16], int rounds);

// ChaCha with any even number of rounds (8 for ChaCha8), written out so that the reduced-round
// variants exist. Nonce layouts as for NewChaCha20.
class ChaCha final : public Stream {
 public:
  ChaCha(const uint8_t key[32], std::span<const uint8_t> nonce, int rounds, uint64_t counter = 0);
  Status XorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override {
    Xor(dst, src, n);
    return Ok();
  }
  // The same, for callers that hold a ChaCha itself (it cannot fail).
  void Xor(uint8_t* dst, const uint8_t* src, size_t n);
  // Block computes one 64-byte key-stream block at the current counter and advances it.
  void Block(uint8_t out[64]);

 private:
  // Four blocks at once (vector lanes); the counter advances by four.
  void Blocks4(uint8_t out[256]);
  uint32_t state_[16];
  uint8_t block_[64];
  size_t used_ = 64;
  int rounds_;
  bool wide_counter_;
};

class Rc4 final : public Stream {
 public:
  explicit Rc4(std::span<const uint8_t> key);
  Status XorKeyStream(uint8_t* dst, const uint8_t* src, size_t n) override;

 private:
  uint8_t s_[256];
  uint8_t i_ = 0, j_ = 0;
};

}  // namespace orvane::crypto::cipher
