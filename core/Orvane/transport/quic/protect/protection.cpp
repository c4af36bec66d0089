/*
 * Seals and opens QUIC packets in place, joining AEAD encryption of the payload with the mask that
 * hides the packet number and part of the first byte. Sealing encrypts first and masks second,
 * because the mask is computed from ciphertext; opening goes the other way, since the header must
 * be in the clear to serve as associated data. Protectors made by NextPhase share their
 * predecessor's HeaderProtector, whose OpenSSL context changes with each mask, so linked phases
 * must not run on two threads at once.
 */
#include "transport/quic/protect/protection.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "common/crypto/cipher/stream.h"
#include "transport/quic/wire/varint.h"

namespace orvane::transport::quic::protect {

// Short packets and failed authentication share this error, so a caller cannot tell them apart by
// it; a library failure while computing the mask is reported separately.
const Error& ErrDecrypt() {
  static const Error e = Error::New("quic: packet does not decrypt");
  return e;
}

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

using crypto::cipher::LibraryFault;

// OpenSSL gets no key length here and reads as many bytes as the cipher needs, so the caller must
// have checked the key's size, as HeaderProtector::New does.
Result<CtxPtr> KeyedCtx(const EVP_CIPHER* cipher, const uint8_t* key) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key, nullptr) != 1)
    return Fail(LibraryFault("header protection key"));
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

// AES suites mask with one block encryption of the sample.
class AesHeaderProtector : public HeaderProtector {
 public:
  explicit AesHeaderProtector(CtxPtr ctx) : ctx_(std::move(ctx)) {}
  Result<std::array<uint8_t, 5>> Mask(const uint8_t* sample) override {
    // EVP_EncryptUpdate may write up to one block less a byte beyond its input length, 31 bytes
    // for a 16-byte sample, hence the 32.
    uint8_t block[32];
    int n = 0;
    if (EVP_EncryptUpdate(ctx_.get(), block, &n, sample, kSampleLength) != 1 || n != 16)
      return Fail(LibraryFault("header protection"));
    return std::array<uint8_t, 5>{block[0], block[1], block[2], block[3], block[4]};
  }

 private:
  CtxPtr ctx_;
};

// ChaCha20 masks with five key-stream bytes: the sample gives the block counter (its first four
// bytes, little-endian) and the nonce (the other twelve), which is OpenSSL's 16-byte IV layout.
class ChaChaHeaderProtector : public HeaderProtector {
 public:
  explicit ChaChaHeaderProtector(CtxPtr ctx) : ctx_(std::move(ctx)) {}
  Result<std::array<uint8_t, 5>> Mask(const uint8_t* sample) override {
    static constexpr uint8_t kZero[5] = {};
    std::array<uint8_t, 5> mask{};
    int n = 0;
    // Passing only an IV keeps the key and restarts the key stream at this sample's counter and
    // nonce. Encrypting zeros then gives the key stream itself.
    if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, sample) != 1 ||
        EVP_EncryptUpdate(ctx_.get(), mask.data(), &n, kZero, 5) != 1 || n != 5)
      return Fail(LibraryFault("header protection"));
    return mask;
  }

 private:
  CtxPtr ctx_;
};

Result<crypto::aead::AeadPtr> NewAead(CipherSuite suite, std::span<const uint8_t> key) {
  if (suite == CipherSuite::kChaCha20Poly1305) return crypto::aead::NewChaCha20Poly1305(key);
  return crypto::aead::NewAesGcm(key);
}

// Long headers hide the low four bits, short ones the low five. Bit 0x80 is in neither mask, so
// the choice comes out the same before and after masking: 0x42 may become 0x4c, and both select
// 0x1f.
uint8_t FirstByteMask(uint8_t first) { return (first & 0x80) ? 0x0f : 0x1f; }

}  // namespace

Result<std::unique_ptr<HeaderProtector>> HeaderProtector::New(CipherSuite suite,
                                                              std::span<const uint8_t> hp_key) {
  if (hp_key.size() != KeyLength(suite))
    return Fail("quic: header protection key does not fit the cipher suite");
  if (suite == CipherSuite::kChaCha20Poly1305) {
    auto ctx = KeyedCtx(EVP_chacha20(), hp_key.data());
    if (!ctx) return Fail(ctx.error());
    return std::unique_ptr<HeaderProtector>(new ChaChaHeaderProtector(std::move(*ctx)));
  }
  auto ctx = KeyedCtx(hp_key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), hp_key.data());
  if (!ctx) return Fail(ctx.error());
  return std::unique_ptr<HeaderProtector>(new AesHeaderProtector(std::move(*ctx)));
}

Result<Unmasked> RemoveHeaderProtection(HeaderProtector& hp, std::span<uint8_t> packet,
                                        size_t pn_offset) {
  // The sample is taken as if the packet number were four bytes long.
  if (pn_offset >= packet.size() || packet.size() - pn_offset < 4 + kSampleLength)
    return Fail(ErrDecrypt());
  auto masked = hp.Mask(packet.data() + pn_offset + 4);
  if (!masked) return Fail(masked.error());
  const auto& mask = *masked;
  Unmasked u;
  // The first byte must be unmasked before the loop, as its low two bits hold the packet number
  // length minus one: 0x42 gives 2 + 1 = 3 bytes, and 00 bf f4 is then read big-endian as 0xbff4.
  packet[0] ^= mask[0] & FirstByteMask(packet[0]);
  u.first_byte = packet[0];
  u.pn_len = (packet[0] & 0x03) + 1;
  for (size_t i = 0; i < u.pn_len; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
    u.truncated_pn = (u.truncated_pn << 8) | packet[pn_offset + i];
  }
  return u;
}

Result<std::unique_ptr<Protector>> Protector::New(CipherSuite suite, const KeyMaterial& keys) {
  if (keys.iv.size() != 12 || keys.key.size() != KeyLength(suite))
    return Fail("quic: key material does not fit the cipher suite");
  auto aead = NewAead(suite, keys.key);
  if (!aead) return Fail(aead.error());
  std::unique_ptr<Protector> p(new Protector());
  p->suite_ = suite;
  p->aead_ = std::move(*aead);
  std::copy(keys.iv.begin(), keys.iv.end(), p->iv_.begin());
  auto hp = HeaderProtector::New(suite, keys.hp);
  if (!hp) return Fail(hp.error());
  p->hp_ = std::move(*hp);
  return p;
}

// The secret must already be the next phase's, from NextSecret. DeriveKeys also yields a new
// header protection key, which is dropped in favour of the shared one; shared ownership lets
// either phase be destroyed first.
Result<std::unique_ptr<Protector>> Protector::NextPhase(uint32_t version,
                                                        std::span<const uint8_t> secret) const {
  auto keys = DeriveKeys(version, suite_, secret);
  if (!keys) return Fail(keys.error());
  if (keys->iv.size() != 12) return Fail("quic: key material does not fit the cipher suite");
  auto aead = NewAead(suite_, keys->key);
  if (!aead) return Fail(aead.error());
  std::unique_ptr<Protector> p(new Protector());
  p->suite_ = suite_;
  p->aead_ = std::move(*aead);
  std::copy(keys->iv.begin(), keys->iv.end(), p->iv_.begin());
  p->hp_ = hp_;
  return p;
}

// XORs the number big-endian into the last eight bytes of the IV. For 0x2700bff4 an IV ending in
// 4a41c144 gives a nonce ending in 6d417eb0. A number must not be sealed twice under one key,
// since that repeats the nonce.
void Protector::Nonce(uint64_t pn, uint8_t* out) const {
  std::copy(iv_.begin(), iv_.end(), out);
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
}

Result<size_t> Protector::Seal(std::span<uint8_t> buf, size_t pn_offset, size_t header_len,
                               size_t plaintext_len, uint64_t pn) {
  const size_t pn_len = header_len - pn_offset;
  // With at least 4 bytes of number and plaintext, the 16-byte tag completes the 20 bytes that the
  // sample at pn_offset + 4 reaches into.
  if (pn_offset >= header_len || pn_len > 4 || pn_len + plaintext_len < 4 ||
      buf.size() < header_len + plaintext_len + kTagLength)
    throw std::logic_error("quic: packet does not fit its protection");
  uint8_t nonce[12];
  Nonce(pn, nonce);
  uint8_t* payload = buf.data() + header_len;
  // The nonce uses the full pn, while the header carries only its low bytes; the caller must have
  // written the same number there.
  auto n = aead_->Seal(nonce, {payload, plaintext_len}, payload, buf.first(header_len));
  if (!n) return Fail(n.error());
  auto mask = hp_->Mask(buf.data() + pn_offset + 4);
  if (!mask) return Fail(mask.error());
  buf[0] ^= (*mask)[0] & FirstByteMask(buf[0]);
  for (size_t i = 0; i < pn_len; ++i) buf[pn_offset + i] ^= (*mask)[1 + i];
  return header_len + *n;
}

Result<std::span<uint8_t>> Protector::OpenPayload(std::span<uint8_t> packet, size_t header_len,
                                                  uint64_t pn) {
  // Exactly 16 bytes after the header pass: that is a tag over an empty payload.
  if (header_len > packet.size() || packet.size() - header_len < kTagLength)
    return Fail(ErrDecrypt());
  uint8_t nonce[12];
  Nonce(pn, nonce);
  uint8_t* payload = packet.data() + header_len;
  auto n =
      aead_->Open(nonce, {payload, packet.size() - header_len}, payload, packet.first(header_len));
  if (!n) return Fail(ErrDecrypt());
  return std::span<uint8_t>(payload, *n);
}

// The buffer is changed even when opening fails, because the header is unmasked before the payload
// is checked. To try other keys, start from a fresh copy.
Result<Protector::Opened> Protector::Open(std::span<uint8_t> packet, size_t pn_offset,
                                          int64_t largest_pn) {
  auto u = RemoveHeaderProtection(*hp_, packet, pn_offset);
  if (!u) return Fail(u.error());
  uint64_t pn =
      static_cast<uint64_t>(wire::DecodePacketNumber(largest_pn, u->truncated_pn, u->pn_len));
  auto payload = OpenPayload(packet, pn_offset + u->pn_len, pn);
  if (!payload) return Fail(payload.error());
  return Opened{pn, u->KeyPhase(), *payload};
}

}  // namespace orvane::transport::quic::protect
