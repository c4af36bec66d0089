// The Shadowsocks AEAD wire format as pure state machines over byte buffers.
//
// One direction of a stream is: salt, then chunks. A chunk is the payload length L (2 bytes
// big-endian, at most 0x3FFF) sealed with the next nonce, then the payload sealed with the nonce
// after that; L = 0 is the end signal and carries no payload part. Nonces are little-endian
// counters that start at zero in each direction. A datagram is a fresh salt and the payload
// sealed with the all-zero nonce.
//
// The encoder and decoder own no I/O and no buffers: the caller hands in the memory, so the
// connection wrappers can use pooled blocks and the tests can drive them byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/errors/error.h"
#include "transport/shadowsocks/shadowaead/cipher.h"

namespace orvane::transport::shadowsocks::shadowaead {

inline constexpr size_t kMaxPayload = 0x3FFF;  // 16,383
inline constexpr size_t kTagSize = 16;
// The size of the working buffers the framing takes from the allocator.
inline constexpr size_t kBufSize = 0x4400;  // 17,408
// Bytes one full chunk takes on the wire.
inline constexpr size_t kMaxChunk = 2 + kTagSize + kMaxPayload + kTagSize;

// "zero chunk": the peer sent the end signal.
const Error& ErrZeroChunk();
// "short packet" and "short buffer" of the datagram form.
const Error& ErrShortPacket();
const Error& ErrShortBuffer();

// Increments a little-endian counter.
inline void Increment(uint8_t* nonce, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (++nonce[i] != 0) return;
  }
}

class StreamEncoder {
 public:
  explicit StreamEncoder(CipherPtr cipher) : cipher_(std::move(cipher)) {}

  bool Started() const { return aead_ != nullptr; }
  // Draws the salt into salt (SaltSize() bytes) and builds the sealing AEAD. On failure the
  // encoder stays unstarted.
  Status Start(std::span<uint8_t> salt);
  // Seals one chunk of payload (at most kMaxPayload bytes) into out, which needs
  // 2 + T + payload + T bytes, and returns the wire bytes. An empty payload gives the end signal:
  // the sealed length 0 alone. payload may already lie at out + 2 + T (sealed in place). Fails
  // only when the cipher library does; the direction is then unusable.
  Result<std::span<const uint8_t>> SealChunk(std::span<const uint8_t> payload, uint8_t* out);
  // Where a payload must lie in out for SealChunk to work in place.
  static constexpr size_t kPayloadOffset = 2 + kTagSize;

 private:
  CipherPtr cipher_;
  AeadPtr aead_;
  uint8_t nonce_[32] = {};
};

class StreamDecoder {
 public:
  explicit StreamDecoder(CipherPtr cipher) : cipher_(std::move(cipher)) {}

  enum class Stage { kSalt, kLength, kPayload };
  Stage stage() const { return stage_; }
  // How many wire bytes the next Step needs, exactly.
  size_t Need() const;
  // Consumes exactly Need() wire bytes. A salt or length step yields an empty span; a payload
  // step yields the payload, opened into out when given (PayloadSize() bytes there, apart from
  // in), else in place in `in`. Fails with ErrZeroChunk on the end signal (the decoder then
  // expects the next chunk's length), with the AEAD's error on a damaged chunk (the stream is
  // then unusable), or with the cipher's error for the salt.
  Result<std::span<uint8_t>> Step(std::span<uint8_t> in, uint8_t* out = nullptr);
  // The size of the payload the next step opens (stage kPayload only).
  size_t PayloadSize() const { return length_; }

 private:
  CipherPtr cipher_;
  AeadPtr aead_;
  uint8_t nonce_[32] = {};
  Stage stage_ = Stage::kSalt;
  size_t length_ = 0;
};

// Pack builds one datagram at the front of dst: salt, sealed payload. Returns the used part.
Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> payload,
                                const Cipher& cipher);
// Unpack opens one datagram into dst (which may be the datagram's memory behind the salt) and
// returns the payload part of dst.
Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> datagram,
                                  const Cipher& cipher);

}  // namespace orvane::transport::shadowsocks::shadowaead
