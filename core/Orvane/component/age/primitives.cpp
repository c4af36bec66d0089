/*
 * Provides the cryptography behind age decryption on top of OpenSSL and the ML-KEM module: HMAC,
 * HKDF, ChaCha20-Poly1305, X25519, a hybrid KEM and single-message HPKE. HpkeSeal and HpkeOpen
 * take a shared secret from the hybrid KEM, turn it into a key and nonce in KeySchedule, and pass
 * these to Seal or Open. Public keys and encapsulations hold the ML-KEM part first and 32 bytes of
 * X25519 after it, and both directions rely on that layout. Nothing is kept between calls.
 */
#include "component/age/primitives.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

#include "common/crypto/mlkem/mlkem.h"

namespace orvane::component::age::prim {
namespace {

// These deleters let unique_ptr release OpenSSL objects on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};

// s must not point into out, since the insertion may move the storage it refers to.
void Append(Bytes& out, Span s) { out.insert(out.end(), s.begin(), s.end()); }

// Hashed last in Combine; both sides need the same bytes to reach the same secret.
constexpr uint8_t kXWingLabel[] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};

}  // namespace

bool RandomBytes(std::span<uint8_t> out) {
  // Only a return of 1 means the buffer was filled; after false its content must not serve as key
  // material.
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::optional<std::array<uint8_t, 32>> X25519(Span scalar, Span point) {
  if (scalar.size() != 32 || point.size() != 32) return std::nullopt;
  std::unique_ptr<EVP_PKEY, PkeyFree> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32));
  std::unique_ptr<EVP_PKEY, PkeyFree> pub(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), 32));
  if (!priv || !pub) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
    return std::nullopt;  // includes the all-zero (low-order point) result
  }
  // An all-zero result would not depend on the secret scalar. The bytes are ORed together without
  // an early exit, so the time taken does not tell where a non-zero byte stands.
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return std::nullopt;
  return out;
}

// Computes the public key for a secret scalar. Exactly 32 bytes are read whatever the span's size,
// so the caller must supply that many.
std::array<uint8_t, 32> X25519Base(Span scalar) {
  std::array<uint8_t, 32> out{};
  std::unique_ptr<EVP_PKEY, PkeyFree> priv(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32));
  size_t len = out.size();
  if (priv) EVP_PKEY_get_raw_public_key(priv.get(), out.data(), &len);
  return out;
}

std::array<uint8_t, 32> HmacSha256(Span key, Span data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // An empty span may hold a null pointer. This byte gives HMAC a real address while the length
  // stays 0, so it is never read.
  static const uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kEmpty : data.data(), data.size(), out.data(), &len);
  return out;
}

Bytes HkdfExtract(Span salt, Span ikm) {
  // HKDF defines a missing salt as one hash length of zeros.
  Bytes zero(32, 0);
  auto prk = HmacSha256(salt.empty() ? Span(zero) : salt, ikm);
  return Bytes(prk.begin(), prk.end());
}

// Each block is the HMAC of the previous block, info and a counter starting at 1; the first has no
// previous block. The one-byte counter limits len to 255 * 32 = 8160 bytes.
Bytes HkdfExpand(Span prk, Span info, size_t len) {
  Bytes out, t;
  for (uint8_t i = 1; out.size() < len; ++i) {
    Bytes msg = t;
    Append(msg, info);
    msg.push_back(i);
    auto block = HmacSha256(prk, msg);
    t.assign(block.begin(), block.end());
    Append(out, t);
  }
  // Blocks come in 32 bytes: a 12-byte nonce uses one block and drops the last 20.
  out.resize(len);
  return out;
}

Bytes Hkdf(Span salt, Span ikm, Span info, size_t len) {
  return HkdfExpand(HkdfExtract(salt, ikm), info, len);
}

// Returns the ciphertext with the 16-byte tag behind it, the layout Open expects. The key must be
// 32 bytes and the nonce 12, and a nonce must not repeat under one key.
Bytes Seal(Span key, Span nonce, Span plaintext, Span aad) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(plaintext.size() + 16);
  int len = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data());
  // A null output pointer marks the input as associated data, which has to go in before the text.
  if (!aad.empty())
    EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &len);
  // The tag exists only after the final call. The cipher adds no padding, so the tag's place
  // follows from the plain text size.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size());
  return out;
}

std::optional<Bytes> Open(Span key, Span nonce, Span ciphertext, Span aad) {
  // The 16-byte minimum keeps the subtraction below from wrapping; exactly 16 bytes is a valid
  // empty message.
  if (ciphertext.size() < 16 || key.size() != 32 || nonce.size() != 12) return std::nullopt;
  size_t n = ciphertext.size() - 16;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(n);
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) !=
      1) {
    return std::nullopt;
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::nullopt;
  }
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  // The expected tag must be set before the final call, which compares it. The cast is needed
  // because the control call takes a non-const pointer.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16,
                      const_cast<uint8_t*>(ciphertext.data() + n));
  int fin = 0;
  // out already holds decrypted bytes here, but they leave the function only once the tag has
  // matched.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) return std::nullopt;
  return out;
}

// ---- hybrid KEM ----------------------------------------------------------------------------

namespace {

std::array<uint8_t, 32> Sha3(Span a) {
  std::array<uint8_t, 32> out{};
  unsigned n = 0;
  EVP_Digest(a.data(), a.size(), out.data(), &n, EVP_sha3_256(), nullptr);
  return out;
}

// Hashes both shared secrets with the X25519 ciphertext and public key, so the result depends on
// both algorithms. The order is fixed: any change gives sender and receiver different secrets.
std::array<uint8_t, 32> Combine(Span ss_m, Span ss_x, Span ct_x, Span pk_x) {
  Bytes in;
  Append(in, ss_m);
  Append(in, ss_x);
  Append(in, ct_x);
  Append(in, pk_x);
  Append(in, Span(kXWingLabel, sizeof(kXWingLabel)));
  return Sha3(in);
}

}  // namespace

// Stretches the seed with SHAKE256 to 96 bytes: the first 64 seed the ML-KEM key and the last 32
// are the X25519 secret. The same seed gives the same key pair each time.
Result<HybridKey> HybridKeyFromSeed(Span seed) {
  if (seed.size() != 32) return Fail("invalid hybrid key seed length");
  uint8_t expanded[96];
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_shake256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), seed.data(), seed.size()) != 1 ||
      EVP_DigestFinalXOF(ctx.get(), expanded, sizeof(expanded)) != 1) {
    return Fail("hash function unavailable");
  }
  auto kp = crypto::mlkem::KeyFromSeed(Span(expanded, 64));
  if (!kp) return Fail(kp.error());
  HybridKey key;
  key.mlkem_dk = std::move(kp->decapsulation_key);
  key.x25519_secret.assign(expanded + 64, expanded + 96);
  // Runs after both parts have been used, and unlike a plain memset it is not optimized away.
  OPENSSL_cleanse(expanded, sizeof(expanded));
  key.public_key = std::move(kp->encapsulation_key);
  auto pk_x = X25519Base(key.x25519_secret);
  Append(key.public_key, pk_x);
  return key;
}

Result<std::array<uint8_t, 32>> HybridDecapsulate(const HybridKey& key, Span enc) {
  // Requires 1088 + 32 = 1120 bytes, which also keeps the two subspans below in range.
  if (enc.size() != crypto::mlkem::kCiphertextSize + 32)
    return Fail("invalid encapsulation length");
  Span ct_m = enc.subspan(0, crypto::mlkem::kCiphertextSize);
  Span ct_x = enc.subspan(crypto::mlkem::kCiphertextSize, 32);
  auto ss_m = crypto::mlkem::Decapsulate(key.mlkem_dk, ct_m);
  if (!ss_m) return Fail(ss_m.error());
  auto ss_x = X25519(key.x25519_secret, ct_x);
  if (!ss_x) return Fail("invalid X25519 share");
  // The receiver's own X25519 public key, which must equal the one the sender mixed in.
  Span pk_x = Span(key.public_key).subspan(crypto::mlkem::kEncapsulationKeySize, 32);
  return Combine(*ss_m, *ss_x, ct_x, pk_x);
}

// Draws no randomness itself: equal m and ephemeral give equal output, which makes known-answer
// tests possible. Other callers must pass fresh random bytes each time.
Result<std::pair<Bytes, std::array<uint8_t, 32>>> HybridEncapsulate(Span public_key, Span m,
                                                                    Span ephemeral) {
  if (public_key.size() != crypto::mlkem::kEncapsulationKeySize + 32) {
    return Fail("invalid hybrid public key length");
  }
  Span pk_m = public_key.subspan(0, crypto::mlkem::kEncapsulationKeySize);
  Span pk_x = public_key.subspan(crypto::mlkem::kEncapsulationKeySize, 32);
  auto enc = crypto::mlkem::EncapsulateDeterministic(pk_m, m);
  if (!enc) return Fail(enc.error());
  // The ephemeral public key travels in the encapsulation, so the receiver can compute the same
  // X25519 secret with its own scalar.
  auto ct_x = X25519Base(ephemeral);
  auto ss_x = X25519(ephemeral, pk_x);
  if (!ss_x) return Fail("invalid X25519 share");
  // Moves only the ciphertext out; shared_key is a separate member and is still read below.
  Bytes out = std::move(enc->ciphertext);
  Append(out, ct_x);
  return std::make_pair(std::move(out), Combine(enc->shared_key, *ss_x, ct_x, pk_x));
}

// ---- HPKE ----------------------------------------------------------------------------------

namespace {

// KEM MLKEM768-X25519 (0x647a), KDF HKDF-SHA256 (0x0001), AEAD ChaCha20Poly1305 (0x0003).
const uint8_t kSuite[] = {'H', 'P', 'K', 'E', 0x64, 0x7a, 0x00, 0x01, 0x00, 0x03};

// Prefixing version, suite and label separates the uses of HKDF, so equal input under two labels
// gives unrelated output.
Bytes LabeledExtract(Span salt, std::string_view label, Span ikm) {
  Bytes in;
  Append(in, AsBytes("HPKE-v1"));
  Append(in, Span(kSuite, sizeof(kSuite)));
  Append(in, AsBytes(label));
  Append(in, ikm);
  return HkdfExtract(salt, in);
}

Bytes LabeledExpand(Span prk, std::string_view label, Span info, size_t len) {
  // The output length leads as two big-endian bytes: 32 becomes 00 20 and 12 becomes 00 0c.
  Bytes in = {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  Append(in, AsBytes("HPKE-v1"));
  Append(in, Span(kSuite, sizeof(kSuite)));
  Append(in, AsBytes(label));
  Append(in, info);
  return HkdfExpand(prk, in, len);
}

std::pair<Bytes, Bytes> KeySchedule(Span shared_secret, Span info) {
  Bytes context = {0x00};  // base mode
  // Base mode has no pre-shared key, but the hash of its empty id still belongs in the context,
  // which comes to 1 + 32 + 32 = 65 bytes.
  Append(context, LabeledExtract({}, "psk_id_hash", {}));
  Append(context, LabeledExtract({}, "info_hash", info));
  // The shared secret goes in as the salt; the input keying material is the pre-shared key, empty
  // here.
  Bytes secret = LabeledExtract(shared_secret, "secret", {});
  // The base nonce is used unchanged because each key seals a single message, whose sequence
  // number is 0.
  return {LabeledExpand(secret, "key", context, 32),
          LabeledExpand(secret, "base_nonce", context, 12)};
}

}  // namespace

Result<Bytes> HpkeOpen(const HybridKey& key, Span enc, Span info, Span ciphertext) {
  auto ss = HybridDecapsulate(key, enc);
  if (!ss) return Fail(ss.error());
  auto [k, nonce] = KeySchedule(*ss, info);
  auto pt = Open(k, nonce, ciphertext);
  // ML-KEM answers a wrong key with an unrelated secret instead of an error, so a mismatch shows
  // up here as a failed tag, just like altered ciphertext.
  if (!pt) return Fail("decryption failed");
  return *pt;
}

Result<std::pair<Bytes, Bytes>> HpkeSeal(Span public_key, Span info, Span plaintext, Span m,
                                         Span ephemeral) {
  auto enc = HybridEncapsulate(public_key, m, ephemeral);
  if (!enc) return Fail(enc.error());
  auto [k, nonce] = KeySchedule(enc->second, info);
  // The encapsulation comes first in the pair, then the sealed text: a 16-byte file key becomes 32
  // bytes with its tag.
  return std::make_pair(std::move(enc->first), Seal(k, nonce, plaintext));
}

}  // namespace orvane::component::age::prim
