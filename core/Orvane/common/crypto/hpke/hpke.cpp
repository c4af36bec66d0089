/*
 * Sets up matching encryption contexts for a sender and a recipient from an X25519 exchange, then
 * seals and opens messages under a counted nonce. Both setup functions turn the Diffie-Hellman
 * result and the two public keys into a shared secret, and KeySchedule derives the AEAD key, the
 * base nonce and the exporter secret from it. The labels, the suite ids and the order in which
 * bytes are joined are part of the protocol: changing one of them gives different keys and breaks
 * agreement with other implementations. Messages must be opened in the order they were sealed,
 * because the sequence number is not sent.
 */
#include "common/crypto/hpke/hpke.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string_view>

#include "common/bytes/endian.h"

namespace orvane::crypto::hpke {

namespace {

Bytes Hmac256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(32);
  unsigned n = 0;
  // An empty span may hold a null pointer, so HMAC gets the address of a real byte together with
  // length 0.
  static const uint8_t kZero = 0;
  HMAC(EVP_sha256(), key.empty() ? &kZero : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kZero : data.data(), data.size(), out.data(), &n);
  return out;
}

// HKDF-Extract. An empty salt is replaced by 32 zero bytes, the hash length, as HKDF prescribes.
Bytes Extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  Bytes zero(32, 0);
  return Hmac256(salt.empty() ? std::span<const uint8_t>(zero) : salt, ikm);
}

// HKDF-Expand. Each round hashes the previous block, info and a counter byte that starts at 1; the
// first round has no previous block. For len 48 two rounds give 64 bytes, which are cut to 48.
Bytes Expand(std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t len) {
  Bytes out, t;
  for (uint8_t i = 1; out.size() < len; ++i) {
    Bytes in = t;
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    t = Hmac256(prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

void Put(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void Put(Bytes& b, std::span<const uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }

// Puts the version string, the suite id and the label in front of the input, so the same input
// under another label or suite gives an unrelated key.
Bytes LabeledExtract(std::span<const uint8_t> suite_id, std::span<const uint8_t> salt,
                     std::string_view label, std::span<const uint8_t> ikm) {
  Bytes in;
  Put(in, std::string_view("HPKE-v1"));
  Put(in, suite_id);
  Put(in, label);
  Put(in, ikm);
  return Extract(salt, in);
}

// The wanted length goes in first as two big-endian bytes (32 becomes 00 20), so a shorter output
// is not simply the beginning of a longer one.
Bytes LabeledExpand(std::span<const uint8_t> suite_id, std::span<const uint8_t> prk,
                    std::string_view label, std::span<const uint8_t> info, size_t len) {
  Bytes in;
  bytes::AppendBE16(in, static_cast<uint16_t>(len));
  Put(in, std::string_view("HPKE-v1"));
  Put(in, suite_id);
  Put(in, label);
  Put(in, info);
  return Expand(prk, in, len);
}

// The id used inside the KEM step: "KEM" and the two id bytes, 00 20 for X25519. The key schedule
// uses a different id, "HPKE" followed by all three suite ids.
Bytes KemSuiteId(uint16_t kem) {
  Bytes id;
  Put(id, std::string_view("KEM"));
  bytes::AppendBE16(id, kem);
  return id;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Result<Bytes> Dh(EVP_PKEY* priv, std::span<const uint8_t> peer) {
  if (peer.size() != 32) return Fail(Error::New("hpke: invalid public key"));
  PKey p(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(priv, nullptr),
                                                                  EVP_PKEY_CTX_free);
  Bytes out(32);
  size_t n = 32;
  // The null checks come first, so the derive calls never run on a key or context that could not
  // be created.
  if (!p || !ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), p.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0 || n != 32)
    return Fail(Error::New("hpke: key agreement failed"));
  // A low-order peer key makes the result all zero whatever the private key is, so such a result
  // is refused.
  bool zero = true;
  for (uint8_t b : out) zero = zero && b == 0;
  if (zero) return Fail(Error::New("hpke: key agreement failed"));
  return out;
}

Bytes PublicOf(EVP_PKEY* k) {
  Bytes out(32);
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, out.data(), &n);
  return out;
}

Bytes ExtractAndExpand(uint16_t kem, std::span<const uint8_t> dh, std::span<const uint8_t> kem_context) {
  Bytes id = KemSuiteId(kem);
  Bytes prk = LabeledExtract(id, {}, "eae_prk", dh);
  return LabeledExpand(id, prk, "shared_secret", kem_context, 32);
}

// Both other suites that Supported admits use 32-byte keys.
size_t KeyLen(uint16_t aead) { return aead == kAeadAes128Gcm ? 16 : 32; }

}  // namespace

bool Supported(const Suite& s) {
  return s.kem == kKemX25519Sha256 && s.kdf == kKdfHkdfSha256 &&
         (s.aead == kAeadAes128Gcm || s.aead == kAeadAes256Gcm || s.aead == kAeadChaCha20Poly1305);
}

Result<Context> KeySchedule(const Suite& s, std::span<const uint8_t> shared_secret,
                            std::span<const uint8_t> info) {
  if (!Supported(s)) return Fail(Error::New("hpke: unsupported suite"));
  Bytes id;
  Put(id, std::string_view("HPKE"));
  bytes::AppendBE16(id, s.kem);
  bytes::AppendBE16(id, s.kdf);
  bytes::AppendBE16(id, s.aead);
  // Base mode has no pre-shared key, but the hash of the empty id still takes its place in the
  // context.
  Bytes psk_id_hash = LabeledExtract(id, {}, "psk_id_hash", {});
  Bytes info_hash = LabeledExtract(id, {}, "info_hash", info);
  // The braces make a vector holding one byte of value 0. With the two 32-byte hashes the context
  // is 65 bytes long.
  Bytes ctx_bytes{0};  // mode_base
  Put(ctx_bytes, psk_id_hash);
  Put(ctx_bytes, info_hash);
  // The shared secret enters as the salt; the input keying material is empty because there is no
  // pre-shared key.
  Bytes secret = LabeledExtract(id, shared_secret, "secret", {});
  Bytes key = LabeledExpand(id, secret, "key", ctx_bytes, KeyLen(s.aead));
  Context c;
  c.suite_ = s;
  c.base_nonce_ = LabeledExpand(id, secret, "base_nonce", ctx_bytes, 12);
  c.exporter_secret_ = LabeledExpand(id, secret, "exp", ctx_bytes, 32);
  auto a = s.aead == kAeadChaCha20Poly1305 ? aead::NewChaCha20Poly1305(key) : aead::NewAesGcm(key);
  if (!a) return Fail(a.error());
  c.aead_ = std::shared_ptr<aead::Aead>(std::move(*a));
  return c;
}

// XORs the sequence number, big-endian, into the last 8 of the 12 bytes; the first 4 stay as
// derived. For sequence 258 (0x0102), out[10] is XORed with 1 and out[11] with 2.
void Context::NextNonce(uint8_t out[12]) {
  std::memcpy(out, base_nonce_.data(), 12);
  for (int i = 0; i < 8; ++i) out[4 + i] ^= (seq_ >> (56 - 8 * i)) & 0xff;
  ++seq_;
}

Result<Bytes> Context::Seal(std::span<const uint8_t> aad, std::span<const uint8_t> pt) {
  uint8_t nonce[12];
  NextNonce(nonce);
  // The 16 extra bytes hold the authentication tag.
  Bytes out(pt.size() + 16);
  auto n = aead_->Seal(nonce, pt, out.data(), aad);
  if (!n) return Fail(n.error());
  return out;
}

Result<Bytes> Context::Open(std::span<const uint8_t> aad, std::span<const uint8_t> ct) {
  // Checked before NextNonce, so input too short to hold a tag leaves the sequence number alone.
  if (ct.size() < 16) return Fail(aead::ErrOpen());
  uint8_t nonce[12];
  NextNonce(nonce);
  Bytes out(ct.size());
  auto n = aead_->Open(nonce, ct, out.data(), aad);
  if (!n) {
    --seq_;  // a failed open does not use up the nonce
    return Fail(n.error());
  }
  out.resize(*n);
  return out;
}

// Depends only on the exporter secret, so the result is the same however many messages have
// passed.
Bytes Context::Export(std::span<const uint8_t> exporter_context, size_t length) const {
  Bytes id;
  Put(id, std::string_view("HPKE"));
  bytes::AppendBE16(id, suite_.kem);
  bytes::AppendBE16(id, suite_.kdf);
  bytes::AppendBE16(id, suite_.aead);
  return LabeledExpand(id, exporter_secret_, "sec", exporter_context, length);
}

Result<Sender> SetupBaseS(const Suite& s, std::span<const uint8_t> public_key,
                          std::span<const uint8_t> info, std::span<const uint8_t> ephemeral_private) {
  if (!Supported(s)) return Fail(Error::New("hpke: unsupported suite"));
  PKey eph(ephemeral_private.empty()
               ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
               : EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ephemeral_private.data(),
                                              ephemeral_private.size()),
           EVP_PKEY_free);
  if (!eph) return Fail(Error::New("hpke: key generation failed"));
  auto dh = Dh(eph.get(), public_key);
  if (!dh) return Fail(dh.error());
  Bytes enc = PublicOf(eph.get());
  // The context is the encapsulated key, then the recipient's public key. SetupBaseR must join
  // them in the same order.
  Bytes kem_context = enc;
  Put(kem_context, public_key);
  Bytes shared = ExtractAndExpand(s.kem, *dh, kem_context);
  auto ctx = KeySchedule(s, shared, info);
  if (!ctx) return Fail(ctx.error());
  return Sender{std::move(enc), std::move(*ctx)};
}

Result<Context> SetupBaseR(const Suite& s, std::span<const uint8_t> enc,
                           std::span<const uint8_t> private_key, std::span<const uint8_t> info) {
  if (!Supported(s)) return Fail(Error::New("hpke: unsupported suite"));
  PKey sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()),
          EVP_PKEY_free);
  if (!sk) return Fail(Error::New("hpke: invalid private key"));
  auto dh = Dh(sk.get(), enc);
  if (!dh) return Fail(dh.error());
  Bytes kem_context(enc.begin(), enc.end());
  // The recipient derives its public key from the private one, so callers need not pass it.
  Put(kem_context, PublicOf(sk.get()));
  return KeySchedule(s, ExtractAndExpand(s.kem, *dh, kem_context), info);
}

}  // namespace orvane::crypto::hpke
