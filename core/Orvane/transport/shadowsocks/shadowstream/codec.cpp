#include "transport/shadowsocks/shadowstream/codec.h"

#include <openssl/rand.h>

namespace orvane::transport::shadowsocks::shadowstream {

namespace {
Status Random(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return Fail("crypto/rand: random source failed");
  return Ok();
}
}  // namespace

const Error& ErrShortPacket() {
  static const Error e = Error::New("short packet");
  return e;
}
const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}

Result<std::span<const uint8_t>> StreamEncoder::ObtainIV() {
  if (iv_.size() == cipher_->IVSize()) return std::span<const uint8_t>(iv_);
  std::vector<uint8_t> iv(cipher_->IVSize());
  if (auto s = Random(iv); !s) return Fail(s.error());
  iv_ = std::move(iv);
  return std::span<const uint8_t>(iv_);
}

Status StreamEncoder::Start() {
  auto iv = ObtainIV();
  if (!iv) return Fail(iv.error());
  auto s = cipher_->Encrypter(*iv);
  if (!s) return Fail(s.error());
  stream_ = std::move(*s);
  return Ok();
}

Status StreamDecoder::Start(std::span<const uint8_t> iv) {
  auto s = cipher_->Decrypter(iv);
  if (!s) return Fail(s.error());
  iv_.assign(iv.begin(), iv.end());
  stream_ = std::move(*s);
  return Ok();
}

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& cipher) {
  const size_t n = cipher.IVSize();
  if (dst.size() < plaintext.size() + n) return Fail(ErrShortBuffer());
  if (auto s = Random(dst.first(n)); !s) return Fail(s.error());
  auto stream = cipher.Encrypter(dst.first(n));
  if (!stream) return Fail(stream.error());
  if (auto s = (*stream)->XorKeyStream(dst.data() + n, plaintext.data(), plaintext.size()); !s)
    return Fail(s.error());
  return dst.first(n + plaintext.size());
}

Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> packet, const Cipher& cipher) {
  const size_t n = cipher.IVSize();
  if (packet.size() < n) return Fail(ErrShortPacket());
  auto stream = cipher.Decrypter(packet.first(n));
  if (!stream) return Fail(stream.error());
  auto payload = packet.subspan(n);
  if (auto s = (*stream)->XorKeyStream(payload.data(), payload.data(), payload.size()); !s)
    return Fail(s.error());
  return payload;
}

}  // namespace orvane::transport::shadowsocks::shadowstream
