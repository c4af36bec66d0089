/*
 * This code supplies the cryptographic steps of the TLS client on top of OpenSSL: key schedules,
 * key exchange, record protection and handshake signatures. A generated key share keeps its
 * private part until the server's share arrives and is turned into the shared secret. For TLS 1.3,
 * HKDF label expansion derives traffic keys from a secret, while for TLS 1.2 the caller passes
 * keys in. A record cipher then numbers its records itself, so both sides must process them in
 * order. Key exchange, record and signature failures come back as errors, while a failure of the
 * random source ends the process.
 */
#include "component/tls/client/crypto.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "common/crypto/mlkem/mlkem.h"

namespace orvane::component::tls::client {

namespace {
// Rows are filled by position and must follow the field order of SuiteInfo: id, TLS 1.3, ChaCha20,
// key length in bytes, SHA-384, ECDSA certificate. The ECDSA flag stays false for TLS 1.3 suites,
// since they do not fix the certificate type.
const SuiteInfo kSuites[] = {
    {kAes128GcmSha256, true, false, 16, false, false},
    {kAes256GcmSha384, true, false, 32, true, false},
    {kChaCha20Poly1305Sha256, true, true, 32, false, false},
    {kEcdheEcdsaAes128Gcm, false, false, 16, false, true},
    {kEcdheRsaAes128Gcm, false, false, 16, false, false},
    {kEcdheEcdsaAes256Gcm, false, false, 32, true, true},
    {kEcdheRsaAes256Gcm, false, false, 32, true, false},
    {kEcdheEcdsaChaCha20, false, true, 32, false, true},
    {kEcdheRsaChaCha20, false, true, 32, false, false},
};

// Takes ownership of k. A null k gives an empty PKey, which callers test for after the call.
PKey Adopt(EVP_PKEY* k) { return PKey(k, EVP_PKEY_free); }

Error Crypto(std::string_view what) { return Error::New("tls: " + std::string(what)); }
}  // namespace

// The result points into the static table, so it stays valid and must not be freed. An unknown id
// gives null.
const SuiteInfo* LookupSuite(uint16_t id) {
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

Bytes Hash(const EVP_MD* md, std::span<const uint8_t> data) {
  Bytes out(EVP_MD_get_size(md));
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

Bytes Hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  Bytes out(EVP_MD_get_size(md));
  unsigned n = 0;
  // An empty span may hold a null pointer, and OpenSSL can take a null key to mean that no key was
  // given. The address of a real byte avoids this; with length 0 it is not read.
  static const uint8_t kZero = 0;
  HMAC(md, key.empty() ? &kZero : key.data(), static_cast<int>(key.size()),
       data.empty() ? &kZero : data.data(), data.size(), out.data(), &n);
  return out;
}

Bytes HkdfExtract(const EVP_MD* md, std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  // Declared outside the if because salt becomes a view of it and is still used in the return.
  Bytes zero_salt;
  if (salt.empty()) {
    // HKDF defines a missing salt as a hash length of zero bytes.
    zero_salt.assign(EVP_MD_get_size(md), 0);
    salt = zero_salt;
  }
  return Hmac(md, salt, ikm);
}

// Each block is the HMAC of the previous block, info and a one-byte counter from 1. For 50 bytes
// with SHA-256 two rounds give 64 bytes, cut to 50. The counter limits len to 255 hash blocks.
Bytes HkdfExpand(const EVP_MD* md, std::span<const uint8_t> prk, std::span<const uint8_t> info,
                 size_t len) {
  Bytes out, t;
  for (uint8_t i = 1; out.size() < len; ++i) {
    Bytes in = t;
    in.insert(in.end(), info.begin(), info.end());
    in.push_back(i);
    t = Hmac(md, prk, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(len);
  return out;
}

// Packs length, label and context into the info that TLS 1.3 prescribes. The label "key" with an
// empty context and len 16 gives 00 10, then 09 and "tls13 key", then 00. Since len is part of the
// input, a shorter output is not a prefix of a longer one. Label with prefix and context must each
// fit a one-byte length.
Bytes ExpandLabel(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
                  std::span<const uint8_t> context, size_t len) {
  Writer w;
  w.U16(static_cast<uint16_t>(len));
  size_t at = w.Open(1);
  w.Put(std::string_view("tls13 "));
  w.Put(label);
  w.Close(at, 1);
  w.PutPrefixed(1, context);
  return HkdfExpand(md, secret, w.bytes(), len);
}

Bytes ExportKeyingMaterial(const EVP_MD* md, std::span<const uint8_t> exporter_secret,
                           std::span<const uint8_t> label, std::span<const uint8_t> context,
                           size_t len) {
  // The view carries an explicit length, so zero bytes inside a binary label are kept.
  std::string_view l(reinterpret_cast<const char*>(label.data()), label.size());
  // The first step binds the label using the hash of empty input, the second binds the context.
  // The context is hashed even when empty, so a missing and an empty context give the same result.
  Bytes per_label = ExpandLabel(md, exporter_secret, l, Hash(md, {}), EVP_MD_get_size(md));
  return ExpandLabel(md, per_label, "exporter", Hash(md, context), len);
}

// The TLS 1.2 PRF. The value a is a chain in which each link is the HMAC of the one before,
// starting from label and seed; each output block is the HMAC of the link followed by label and
// seed. A 48-byte output with SHA-256 takes two rounds and drops 16 bytes.
Bytes Prf12(const EVP_MD* md, std::span<const uint8_t> secret, std::string_view label,
            std::span<const uint8_t> seed, size_t len) {
  Bytes ls(label.begin(), label.end());
  ls.insert(ls.end(), seed.begin(), seed.end());
  Bytes out, a = ls;
  while (out.size() < len) {
    a = Hmac(md, secret, a);
    Bytes in = a;
    in.insert(in.end(), ls.begin(), ls.end());
    Bytes p = Hmac(md, secret, in);
    out.insert(out.end(), p.begin(), p.end());
  }
  out.resize(len);
  return out;
}

// GenerateKeyShare relies on this check before it calls KeyGen. A new group also needs a curve
// name or its own branch there, and its share size in SharedSecret.
bool GroupSupported(uint16_t g) {
  return g == kGroupX25519 || g == kGroupP256 || g == kGroupP384 || g == kGroupP521 ||
         g == kGroupX25519MLKEM768;
}

namespace {
// Gives null for a group that is not a NIST curve, so X25519 and the hybrid must be handled before
// it is called.
const char* CurveName(uint16_t g) {
  switch (g) {
    case kGroupP256: return "P-256";
    case kGroupP384: return "P-384";
    case kGroupP521: return "P-521";
  }
  return nullptr;
}

Result<PKey> KeyGen(uint16_t g) {
  EVP_PKEY* k = nullptr;
  if (g == kGroupX25519) {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  } else {
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", CurveName(g));
  }
  if (!k) return Fail(Crypto("key generation failed"));
  return Adopt(k);
}

Result<Bytes> PublicOf(EVP_PKEY* k) {
  unsigned char* p = nullptr;
  size_t n = EVP_PKEY_get1_encoded_public_key(k, &p);
  if (n == 0) return Fail(Crypto("public key encoding failed"));
  // OpenSSL allocated the buffer, so it is copied and then released with OPENSSL_free.
  Bytes out(p, p + n);
  OPENSSL_free(p);
  return out;
}

// Asks OpenSSL for the size first and then derives. Failures here are reported as a bad server
// share, since the peer's key is the input that comes from outside.
Result<Bytes> Derive(EVP_PKEY* priv, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(priv, nullptr),
                                                                  EVP_PKEY_CTX_free);
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer) <= 0 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) <= 0)
    return Fail(Crypto("invalid server key share"));
  Bytes out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) <= 0)
    return Fail(Crypto("invalid server key share"));
  // The first call gives an upper bound; the second sets n to the length written.
  out.resize(n);
  // An all-zero X25519 output means a low-order point (RFC 7748 section 6.1).
  bool zero = true;
  for (uint8_t b : out) zero = zero && b == 0;
  if (zero) return Fail(Crypto("invalid server key share"));
  return out;
}
}  // namespace

Result<Bytes> X25519(EVP_PKEY* priv, std::span<const uint8_t> peer) {
  if (peer.size() != 32) return Fail(Crypto("invalid server key share"));
  PKey p = Adopt(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32));
  if (!p) return Fail(Crypto("invalid server key share"));
  return Derive(priv, p.get());
}

// Fills both halves of a key share: the private part stays in the result for SharedSecret, and
// public_share is what goes into the hello.
Result<KeyShareKey> GenerateKeyShare(uint16_t group) {
  KeyShareKey k;
  k.group = group;
  if (!GroupSupported(group)) return Fail(Crypto("unsupported group"));
  if (group == kGroupX25519MLKEM768) {
    auto kp = crypto::mlkem::GenerateKey();
    if (!kp) return Fail(kp.error());
    auto x = KeyGen(kGroupX25519);
    if (!x) return Fail(x.error());
    auto pub = PublicOf(x->get());
    if (!pub) return Fail(pub.error());
    k.ecdh = *x;
    k.mlkem_dk = kp->first.decapsulation_key;
    k.public_share = kp->first.encapsulation_key;
    // The order, ML-KEM key and then X25519, is fixed by the group: 1184 + 32 = 1216 bytes.
    k.public_share.insert(k.public_share.end(), pub->begin(), pub->end());
    return k;
  }
  auto x = KeyGen(group);
  if (!x) return Fail(x.error());
  auto pub = PublicOf(x->get());
  if (!pub) return Fail(pub.error());
  k.ecdh = *x;
  k.public_share = *pub;
  return k;
}

// The branch follows the group of our own key, so the caller must pick the key that matches the
// group the server named.
Result<Bytes> SharedSecret(const KeyShareKey& key, std::span<const uint8_t> share) {
  if (key.group == kGroupX25519MLKEM768) {
    // ML-KEM ciphertext first, then the X25519 share; the secret joins them in the same order.
    if (share.size() != crypto::mlkem::kCiphertextSize + 32)
      return Fail(Crypto("invalid server key share"));
    auto ss = crypto::mlkem::Decapsulate(key.mlkem_dk, share.first(crypto::mlkem::kCiphertextSize));
    if (!ss) return Fail(ss.error());
    auto x = X25519(key.ecdh.get(), share.subspan(crypto::mlkem::kCiphertextSize));
    if (!x) return Fail(x.error());
    Bytes out(ss->begin(), ss->end());
    out.insert(out.end(), x->begin(), x->end());
    return out;
  }
  if (key.group == kGroupX25519) return X25519(key.ecdh.get(), share);
  // NIST curves: only an uncompressed point of the right size is accepted.
  size_t want = key.group == kGroupP256 ? 65 : key.group == kGroupP384 ? 97 : 133;
  // The size is 1 + 2 times the coordinate length: 65 for P-256, 97 for P-384, 133 for P-521. It
  // is compared first so that share[0] is not read from an empty share; the value 4 marks an
  // uncompressed point.
  if (share.size() != want || share[0] != 4) return Fail(Crypto("invalid server key share"));
  // The empty key takes its curve from our own key, since the encoded point does not name one.
  // OpenSSL then refuses a point that is not on that curve.
  PKey peer = Adopt(EVP_PKEY_new());
  if (!peer || EVP_PKEY_copy_parameters(peer.get(), key.ecdh.get()) <= 0 ||
      EVP_PKEY_set1_encoded_public_key(peer.get(), share.data(), share.size()) <= 0)
    return Fail(Crypto("invalid server key share"));
  return Derive(key.ecdh.get(), peer.get());
}

// Key and IV both come from one traffic secret. A new secret needs a new object, because the
// sequence number belongs to the object.
Result<std::unique_ptr<RecordCipher>> RecordCipher::Tls13(const SuiteInfo& s,
                                                          std::span<const uint8_t> secret) {
  const EVP_MD* md = s.Md();
  Bytes key = ExpandLabel(md, secret, "key", {}, s.key_len);
  Bytes iv = ExpandLabel(md, secret, "iv", {}, 12);
  auto c = std::make_unique<RecordCipher>();
  auto a = s.chacha ? crypto::aead::NewChaCha20Poly1305(key) : crypto::aead::NewAesGcm(key);
  if (!a) return Fail(a.error());
  c->aead_ = std::move(*a);
  std::memcpy(c->iv_.data(), iv.data(), 12);
  return c;
}

Result<std::unique_ptr<RecordCipher>> RecordCipher::Tls12(const SuiteInfo& s,
                                                          std::span<const uint8_t> key,
                                                          std::span<const uint8_t> iv) {
  auto c = std::make_unique<RecordCipher>();
  auto a = s.chacha ? crypto::aead::NewChaCha20Poly1305(key) : crypto::aead::NewAesGcm(key);
  if (!a) return Fail(a.error());
  c->aead_ = std::move(*a);
  c->tls13_ = false;
  // AES-GCM in TLS 1.2 sends eight nonce bytes with each record; ChaCha20-Poly1305 sends none.
  c->explicit_nonce_ = !s.chacha;
  // The IV is 4 bytes for AES-GCM and 12 for ChaCha20-Poly1305. It must not exceed the 12 bytes
  // that iv_ provides.
  std::memcpy(c->iv_.data(), iv.data(), iv.size());
  return c;
}

// With an explicit nonce, four fixed IV bytes are followed by the big-endian sequence number.
// Otherwise that number is XORed into the last eight IV bytes: at sequence 1 only the final byte
// changes, say from 0x5a to 0x5b. The nonce must not repeat under one key, so it depends on seq_
// moving on.
void RecordCipher::Nonce(uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  if (explicit_nonce_) {
    for (int i = 0; i < 8; ++i) out[4 + i] = (seq_ >> (56 - 8 * i)) & 0xff;
    return;
  }
  for (int i = 0; i < 8; ++i) out[4 + i] ^= (seq_ >> (56 - 8 * i)) & 0xff;
}

// Appends a whole record to out and writes the final length into the caller's header. The
// plaintext must not lie inside out, which may be reallocated here. For TLS 1.3 it must already
// end with the inner content type, since none is added.
Status RecordCipher::Seal(uint8_t header[5], std::span<const uint8_t> plaintext, Bytes* out) {
  uint8_t nonce[12];
  Nonce(nonce);
  size_t body = plaintext.size() + Overhead();
  // Set before the header is copied, because TLS 1.3 authenticates the header with its final
  // length. With 100 plaintext bytes and an explicit nonce the body is 8 + 100 + 16 = 124.
  header[3] = body >> 8;
  header[4] = body & 0xff;
  size_t at = out->size();
  out->insert(out->end(), header, header + 5);
  // The last eight nonce bytes travel in front of the ciphertext, where Open reads them back.
  if (explicit_nonce_) out->insert(out->end(), nonce + 4, nonce + 12);
  size_t ct_at = out->size();
  out->resize(ct_at + plaintext.size() + 16);
  uint8_t ad[13];
  std::span<const uint8_t> ad_span;
  if (tls13_) {
    ad_span = std::span<const uint8_t>(out->data() + at, 5);
  } else {
    // TLS 1.2 authenticates 13 bytes: sequence number, type, version and the plaintext length, so
    // 100 in the example above and not 124.
    for (int i = 0; i < 8; ++i) ad[i] = (seq_ >> (56 - 8 * i)) & 0xff;
    ad[8] = header[0];
    ad[9] = header[1];
    ad[10] = header[2];
    ad[11] = plaintext.size() >> 8;
    ad[12] = plaintext.size() & 0xff;
    ad_span = ad;
  }
  Bytes ad_copy(ad_span.begin(), ad_span.end());  // out may move while sealing
  auto n = aead_->Seal(nonce, plaintext, out->data() + ct_at, ad_copy);
  if (!n) return Fail(n.error());
  // Advances after a successful seal, keeping the count equal to the number of records produced.
  ++seq_;
  return Ok();
}

// Decrypts within payload and returns the plaintext length; the plaintext starts at the first byte
// of the payload passed in.
Result<size_t> RecordCipher::Open(const uint8_t header[5], std::span<uint8_t> payload) {
  uint8_t nonce[12];
  Nonce(nonce);
  if (explicit_nonce_) {
    if (payload.size() < 8) return Fail(Error::New("tls: bad record MAC"));
    // The first four nonce bytes stay from the IV, the other eight come from the record.
    std::memcpy(nonce + 4, payload.data(), 8);
    payload = payload.subspan(8);
  }
  if (payload.size() < 16) return Fail(Error::New("tls: bad record MAC"));
  uint8_t ad[13];
  std::span<const uint8_t> ad_span;
  if (tls13_) {
    ad_span = std::span<const uint8_t>(header, 5);
  } else {
    size_t n = payload.size() - 16;
    // The number comes from our own count and not from the record, so a repeated or reordered TLS
    // 1.2 record fails authentication.
    for (int i = 0; i < 8; ++i) ad[i] = (seq_ >> (56 - 8 * i)) & 0xff;
    ad[8] = header[0];
    ad[9] = header[1];
    ad[10] = header[2];
    ad[11] = n >> 8;
    ad[12] = n & 0xff;
    ad_span = ad;
  }
  // Steps back over the explicit nonce so that the plaintext begins where the caller's payload
  // began. A 124-byte payload leaves 100 bytes at offsets 0 to 99.
  uint8_t* out = explicit_nonce_ ? payload.data() - 8 : payload.data();
  auto n = aead_->Open(nonce, payload, out, ad_span);
  if (!n) return Fail(Error::New("tls: bad record MAC"));
  ++seq_;
  return *n;
}

namespace {
// Older schemes name the hash in the high byte: 0x0403 masks to 0x0400, SHA-256. The 0x08 schemes
// do not, so they are matched whole. Ed25519 (0x0807) yields null and is handled by the caller.
const EVP_MD* SchemeHash(uint16_t scheme) {
  switch (scheme & 0xff00) {
    case 0x0200: return EVP_sha1();
    case 0x0400: return EVP_sha256();
    case 0x0500: return EVP_sha384();
    case 0x0600: return EVP_sha512();
  }
  switch (scheme) {
    case 0x0804: case 0x0809: return EVP_sha256();
    case 0x0805: case 0x080a: return EVP_sha384();
    case 0x0806: case 0x080b: return EVP_sha512();
  }
  return nullptr;
}
}  // namespace

Status VerifySignature(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> data,
                       std::span<const uint8_t> sig, bool tls13) {
  Error bad = Error::New("tls: invalid signature by the server certificate");
  int type = EVP_PKEY_get_base_id(key);
  // The two ranges are the PSS schemes for ordinary RSA keys and for keys restricted to PSS. For
  // the older schemes the low byte names the algorithm: 0x0401 is PKCS#1, 0x0403 is ECDSA.
  bool pss = (scheme >= 0x0804 && scheme <= 0x0806) || (scheme >= 0x0809 && scheme <= 0x080b);
  bool pkcs1 = (scheme & 0xff) == 0x01;
  bool ecdsa = (scheme & 0xff) == 0x03;
  bool ed25519 = scheme == 0x0807;
  // TLS 1.3 refuses PKCS#1 v1.5 and SHA-1 in CertificateVerify.
  if (tls13 && (pkcs1 || (scheme & 0xff00) == 0x0200)) return Fail(bad);
  if (pss && type != EVP_PKEY_RSA && type != EVP_PKEY_RSA_PSS) return Fail(bad);
  if (pkcs1 && type != EVP_PKEY_RSA) return Fail(bad);
  if (ecdsa && type != EVP_PKEY_EC) return Fail(bad);
  if (ed25519 && type != EVP_PKEY_ED25519) return Fail(bad);
  if (!pss && !pkcs1 && !ecdsa && !ed25519) return Fail(bad);
  if (ecdsa && tls13) {
    // In TLS 1.3 the scheme fixes the curve as well.
    const char* want = scheme == 0x0403 ? "prime256v1" : scheme == 0x0503 ? "secp384r1"
                       : scheme == 0x0603 ? "secp521r1" : nullptr;
    // OpenSSL reports P-256 as "prime256v1". So 0x0403 with a P-384 key is refused here, while TLS
    // 1.2 skips this block and allows the pair.
    char name[64] = {};
    size_t len = 0;
    if (!want || !EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name,
                                                 sizeof name, &len) ||
        std::string_view(name) != want)
      return Fail(bad);
  }
  // Ed25519 hashes internally, and OpenSSL expects a null digest for it.
  const EVP_MD* md = ed25519 ? nullptr : SchemeHash(scheme);
  if (!ed25519 && !md) return Fail(bad);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) <= 0) return Fail(bad);
  if (pss) {
    // TLS requires a PSS salt as long as the digest, so another salt length makes verification
    // fail.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0)
      return Fail(bad);
  }
  // OpenSSL returns 1 for a valid signature, 0 for a wrong one and possibly a negative value on
  // error, hence the comparison with 1.
  if (EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) != 1)
    return Fail(bad);
  return Ok();
}

void RandomBytes(std::span<uint8_t> b) {
  // The function has no way to report failure, so it aborts rather than let a caller go on with
  // unfilled bytes.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
}

// Derives one candidate from the key type and returns it if the peer offered it. The result 0
// means that no scheme fits.
uint16_t SignatureSchemeFor(EVP_PKEY* key, const std::vector<uint16_t>& offered) {
  uint16_t want = 0;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: want = 0x0804; break;  // rsa_pss_rsae_sha256
    case EVP_PKEY_ED25519: want = 0x0807; break;
    case EVP_PKEY_EC:
      want = EVP_PKEY_get_bits(key) == 384 ? 0x0503 : 0x0403;  // ecdsa_secp384r1_sha384 / p256
      break;
    default: return 0;
  }
  return std::find(offered.begin(), offered.end(), want) != offered.end() ? want : 0;
}

Result<Bytes> SignHandshake(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> data) {
  // Covers the schemes that SignatureSchemeFor returns; 0x0804 and 0x0403 both use SHA-256.
  const EVP_MD* md = scheme == 0x0807 ? nullptr : scheme == 0x0503 ? EVP_sha384() : EVP_sha256();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  Bytes sig;
  bool ok = ctx && EVP_DigestSignInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && scheme == 0x0804) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  size_t len = 0;
  // The first call only asks for the largest signature size.
  ok = ok && EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) == 1;
    // An ECDSA signature varies in length and may be shorter than that size, so the spare bytes
    // are cut off.
    sig.resize(len);
  }
  // The steps above record failure in ok instead of returning, so the context is freed on this one
  // path; freeing null is allowed.
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail("tls: signing the handshake failed");
  return sig;
}

}  // namespace orvane::component::tls::client
