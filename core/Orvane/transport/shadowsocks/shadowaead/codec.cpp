/*
 * Seals and opens the Shadowsocks AEAD stream and datagram forms in the caller's memory. On a
 * stream, Start must succeed before SealChunk; the decoder then mirrors the encoder through salt,
 * length and payload stages, with Need giving the size of the next step. Both sides must advance
 * their nonces at the same points or the next chunk fails to open. Pack and Unpack keep no state
 * between datagrams.
 */
#include "transport/shadowsocks/shadowaead/codec.h"

#include <openssl/rand.h>

#include <cstring>

namespace orvane::transport::shadowsocks::shadowaead {

namespace {
// A constant nonce relies on each datagram drawing its own salt, and with it its own subkey.
const uint8_t kZeroNonce[128] = {};

Status Random(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return Fail("crypto/rand: random source failed");
  return Ok();
}
}  // namespace

const Error& ErrZeroChunk() {
  static const Error e = Error::New("zero chunk");
  return e;
}
const Error& ErrShortPacket() {
  static const Error e = Error::New("short packet");
  return e;
}
const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}

Status StreamEncoder::Start(std::span<uint8_t> salt) {
  if (auto s = Random(salt.first(cipher_->SaltSize())); !s) return s;
  auto aead = cipher_->Encrypter(salt.first(cipher_->SaltSize()));
  if (!aead) return Fail(aead.error());
  aead_ = std::move(*aead);
  std::memset(nonce_, 0, sizeof nonce_);
  return Ok();
}

Result<std::span<const uint8_t>> StreamEncoder::SealChunk(std::span<const uint8_t> payload,
                                                          uint8_t* out) {
  const size_t ns = aead_->NonceSize();
  // A payload of 16,383 bytes gives 0x3F 0xFF. A longer one would lose its top bits to the
  // decoder's mask.
  uint8_t len[2] = {uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  // Writes the first 18 bytes of out, ending just where an in-place payload begins, so the payload
  // is still intact for the second seal.
  if (auto r = aead_->Seal(nonce_, len, out); !r) return Fail(r.error());
  Increment(nonce_, ns);
  if (payload.empty()) return std::span<const uint8_t>(out, 2 + kTagSize);
  if (auto r = aead_->Seal(nonce_, payload, out + kPayloadOffset); !r) return Fail(r.error());
  Increment(nonce_, ns);
  return std::span<const uint8_t>(out, kPayloadOffset + payload.size() + kTagSize);
}

size_t StreamDecoder::Need() const {
  switch (stage_) {
    case Stage::kSalt:
      return cipher_->SaltSize();
    case Stage::kLength:
      return 2 + kTagSize;
    case Stage::kPayload:
      return length_ + kTagSize;
  }
  return 0;
}

Result<std::span<uint8_t>> StreamDecoder::Step(std::span<uint8_t> in, uint8_t* out) {
  switch (stage_) {
    case Stage::kSalt: {
      auto aead = cipher_->Decrypter(in.first(cipher_->SaltSize()));
      if (!aead) return Fail(aead.error());
      aead_ = std::move(*aead);
      std::memset(nonce_, 0, sizeof nonce_);
      stage_ = Stage::kLength;
      return std::span<uint8_t>();
    }
    case Stage::kLength: {
      auto n = aead_->Open(nonce_, in.first(2 + kTagSize), in.data());
      // Advances before the checks, so an end signal uses up one nonce here just as in SealChunk,
      // and the stage stays kLength for the next chunk.
      Increment(nonce_, aead_->NonceSize());
      if (!n) return Fail(n.error());
      // The two top bits are dropped: 0xC005 reads as 5, and 0xC000 counts as an end signal.
      length_ = ((size_t(in[0]) << 8) | in[1]) & kMaxPayload;
      if (length_ == 0) return Fail(ErrZeroChunk());
      stage_ = Stage::kPayload;
      return std::span<uint8_t>();
    }
    case Stage::kPayload: {
      uint8_t* dst = out ? out : in.data();
      auto n = aead_->Open(nonce_, in.first(length_ + kTagSize), dst);
      Increment(nonce_, aead_->NonceSize());
      stage_ = Stage::kLength;
      if (!n) return Fail(n.error());
      return std::span<uint8_t>(dst, *n);
    }
  }
  return std::span<uint8_t>();
}

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> payload,
                                const Cipher& cipher) {
  const size_t s = cipher.SaltSize();
  if (dst.size() < s) return Fail(ErrShortBuffer());
  if (auto r = Random(dst.first(s)); !r) return Fail(r.error());
  auto aead = cipher.Encrypter(dst.first(s));
  if (!aead) return Fail(aead.error());
  // The salt is already written by now, so this failure still changes the front of dst. With a
  // 16-byte salt, 1000 payload bytes need 1032.
  if (dst.size() < s + payload.size() + kTagSize) return Fail(ErrShortBuffer());
  auto n = (*aead)->Seal(kZeroNonce, payload, dst.data() + s);
  if (!n) return Fail(n.error());
  return dst.first(s + *n);
}

Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> datagram,
                                  const Cipher& cipher) {
  const size_t s = cipher.SaltSize();
  if (datagram.size() < s) return Fail(ErrShortPacket());
  auto aead = cipher.Decrypter(datagram.first(s));
  if (!aead) return Fail(aead.error());
  if (datagram.size() < s + kTagSize) return Fail(ErrShortPacket());
  // dst needs room for the plaintext alone: 1000 bytes for a 1032-byte datagram with a 16-byte
  // salt.
  if (dst.size() + s + kTagSize < datagram.size()) return Fail(ErrShortBuffer());
  auto n = (*aead)->Open(kZeroNonce, datagram.subspan(s), dst.data());
  if (!n) return Fail(n.error());
  return dst.first(*n);
}

}  // namespace orvane::transport::shadowsocks::shadowaead
