// The IV-prefixed stream framing as pure state machines: each direction is the sender's IV and
// then every byte XORed with the key stream of that IV; each datagram is a fresh IV and the
// payload XORed with a key stream started anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/errors/error.h"
#include "transport/shadowsocks/shadowstream/cipher.h"

namespace orvane::transport::shadowsocks::shadowstream {

// Work-buffer size of the stream wrappers.
inline constexpr size_t kBufSize = 2048;

const Error& ErrShortPacket();  // "short packet"
const Error& ErrShortBuffer();  // "short buffer"

class StreamEncoder {
 public:
  explicit StreamEncoder(CipherPtr cipher) : cipher_(std::move(cipher)) {}
  // This side's IV, drawn on first use and the same on every later call.
  Result<std::span<const uint8_t>> ObtainIV();
  bool Started() const { return stream_ != nullptr; }
  // Builds the key stream from the IV (drawing it if needed). The caller sends the IV first.
  Status Start();
  // Fails only when the cipher library does (the stream is then unusable).
  Status Encrypt(uint8_t* dst, const uint8_t* src, size_t n) {
    return stream_->XorKeyStream(dst, src, n);
  }

 private:
  CipherPtr cipher_;
  std::vector<uint8_t> iv_;
  StreamPtr stream_;
};

class StreamDecoder {
 public:
  explicit StreamDecoder(CipherPtr cipher) : cipher_(std::move(cipher)) {}
  size_t IVSize() const { return cipher_->IVSize(); }
  bool Started() const { return stream_ != nullptr; }
  // The peer's IV once Start succeeded, empty before.
  std::span<const uint8_t> IV() const { return iv_; }
  // Takes the peer's IV (IVSize() bytes) and builds the key stream.
  Status Start(std::span<const uint8_t> iv);
  Status Decrypt(uint8_t* dst, const uint8_t* src, size_t n) {
    return stream_->XorKeyStream(dst, src, n);
  }

 private:
  CipherPtr cipher_;
  std::vector<uint8_t> iv_;
  StreamPtr stream_;
};

// Pack builds one datagram in dst (IV, encrypted payload) and returns the used front of dst.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& cipher);
// UnpackInplace decrypts a datagram in place and returns its payload part.
Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> packet, const Cipher& cipher);

}  // namespace orvane::transport::shadowsocks::shadowstream
