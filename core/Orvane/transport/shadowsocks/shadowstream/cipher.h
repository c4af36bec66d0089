// Legacy Shadowsocks stream ciphers: a key plus, per IV, a key stream XORed over one direction
// (or one datagram). There is no length field and no authentication.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/crypto/cipher/stream.h"
#include "common/errors/error.h"

namespace orvane::transport::shadowsocks::shadowstream {

using crypto::cipher::Stream;
using crypto::cipher::StreamPtr;

// "key size error: need N bytes".
Error KeySizeError(size_t need);

class Cipher {
 public:
  virtual ~Cipher() = default;
  // The key stream for the receiving direction of an IV.
  virtual Result<StreamPtr> Decrypter(std::span<const uint8_t> iv) const = 0;
  // The key stream for the sending direction of an IV.
  virtual Result<StreamPtr> Encrypter(std::span<const uint8_t> iv) const = 0;
  virtual size_t IVSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

Result<CipherPtr> ChaCha20(std::span<const uint8_t> key);      // 8-byte IV, 64-bit counter
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key);  // 12-byte IV
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key);     // 24-byte IV
Result<CipherPtr> AESCTR(std::span<const uint8_t> key);
Result<CipherPtr> AESCFB(std::span<const uint8_t> key);
// RC4 keyed with MD5(key || IV); any key length.
CipherPtr RC4MD5(std::span<const uint8_t> key);

}  // namespace orvane::transport::shadowsocks::shadowstream
