#include "transport/ssh/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <algorithm>

#include "common/base64/base64.h"
#include "common/strings/strings.h"

namespace orvane::transport::ssh {

namespace {

using PKeyPtr = std::shared_ptr<EVP_PKEY>;
PKeyPtr Own(EVP_PKEY* k) { return PKeyPtr(k, EVP_PKEY_free); }

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
BnPtr Bn(std::span<const uint8_t> m) {
  return BnPtr(BN_bin2bn(m.data(), static_cast<int>(m.size()), nullptr));
}
Bytes BnBytes(const BIGNUM* b) {
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

struct Curve {
  std::string_view type, ident, group;
  const EVP_MD* (*md)();
  size_t field_bytes;
};
const Curve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "prime256v1", EVP_sha256, 32},
    {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", EVP_sha384, 48},
    {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", EVP_sha512, 66},
};
const Curve* CurveByType(std::string_view t) {
  for (const auto& c : kCurves) {
    if (c.type == t) return &c;
  }
  return nullptr;
}
const Curve* CurveByGroup(std::string_view g) {
  for (const auto& c : kCurves) {
    if (c.group == g) return &c;
  }
  return nullptr;
}

Error BadKey(std::string_view what) { return Errorf("ssh: invalid %s key", what); }

// Builds a key of OpenSSL type name from params (selection: public or key pair).
PKeyPtr FromData(const char* name, OSSL_PARAM_BLD* bld, int selection) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OSSL_PARAM_BLD_free(bld);
  if (!params) return nullptr;
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, name, nullptr);
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &k, selection, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return k ? Own(k) : nullptr;
}

PKeyPtr RsaKey(std::span<const uint8_t> e, std::span<const uint8_t> n, const BIGNUM* d = nullptr,
               const BIGNUM* p = nullptr, const BIGNUM* q = nullptr,
               const BIGNUM* iqmp = nullptr) {
  BnPtr be = Bn(e), bn = Bn(n);
  if (!be || !bn || BN_num_bits(bn.get()) < 1024 || BN_num_bits(bn.get()) > 16384) return nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be.get());
  BnPtr dp, dq;
  if (d) {
    BN_CTX* bctx = BN_CTX_new();
    dp.reset(BN_new());
    dq.reset(BN_new());
    BnPtr p1(BN_dup(p)), q1(BN_dup(q));
    BN_sub_word(p1.get(), 1);
    BN_sub_word(q1.get(), 1);
    BN_mod(dp.get(), d, p1.get(), bctx);
    BN_mod(dq.get(), d, q1.get(), bctx);
    BN_CTX_free(bctx);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp);
  }
  return FromData("RSA", bld, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
}

PKeyPtr EcKey(const Curve& c, std::span<const uint8_t> point, const BIGNUM* priv = nullptr) {
  if (point.size() != 1 + 2 * c.field_bytes || point[0] != 4) return nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, c.group.data(), 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  if (priv) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  PKeyPtr k = FromData("EC", bld, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
  if (!k) return nullptr;
  // fromdata takes any octets as the point: make sure it lies on the curve.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr);
  const bool on_curve = ctx && EVP_PKEY_public_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  return on_curve ? k : nullptr;
}

bool DigestVerify(EVP_PKEY* k, const EVP_MD* md, std::span<const uint8_t> data,
                  std::span<const uint8_t> sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, k) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

Result<Bytes> DigestSign(EVP_PKEY* k, const EVP_MD* md, std::span<const uint8_t> data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = 0;
  Bytes sig;
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, md, nullptr, k) == 1 &&
            EVP_DigestSign(ctx, nullptr, &n, data.data(), data.size()) == 1;
  if (ok) {
    sig.resize(n);
    ok = EVP_DigestSign(ctx, sig.data(), &n, data.data(), data.size()) == 1;
    sig.resize(n);
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) return Fail("ssh: signing failed");
  return sig;
}

const EVP_MD* RsaDigest(std::string_view alg) {
  if (alg == "rsa-sha2-256") return EVP_sha256();
  if (alg == "rsa-sha2-512") return EVP_sha512();
  if (alg == "ssh-rsa") return EVP_sha1();
  return nullptr;
}

// The wire encoding of an OpenSSL public key.
Result<PublicKey> FromPKey(PKeyPtr k) {
  Writer w;
  PublicKey pub;
  switch (EVP_PKEY_get_base_id(k.get())) {
    case EVP_PKEY_ED25519: {
      uint8_t raw[32];
      size_t n = sizeof(raw);
      if (EVP_PKEY_get_raw_public_key(k.get(), raw, &n) != 1 || n != 32) return Fail(BadKey("ed25519"));
      pub.type = "ssh-ed25519";
      w.String(pub.type).String({raw, 32});
      break;
    }
    case EVP_PKEY_RSA: {
      BIGNUM *n = nullptr, *e = nullptr;
      EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_RSA_N, &n);
      EVP_PKEY_get_bn_param(k.get(), OSSL_PKEY_PARAM_RSA_E, &e);
      BnPtr on(n), oe(e);
      if (!n || !e) return Fail(BadKey("rsa"));
      pub.type = "ssh-rsa";
      w.String(pub.type).Mpint(BnBytes(e)).Mpint(BnBytes(n));
      break;
    }
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t gl = 0;
      EVP_PKEY_get_utf8_string_param(k.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &gl);
      const Curve* c = CurveByGroup(group);
      if (!c) return Fail("ssh: unsupported elliptic curve");
      uint8_t pt[1 + 2 * 66];
      size_t pl = 0;
      EVP_PKEY_set_utf8_string_param(k.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     "uncompressed");
      if (EVP_PKEY_get_octet_string_param(k.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pt,
                                          sizeof(pt), &pl) != 1) {
        return Fail(BadKey("ecdsa"));
      }
      pub.type = std::string(c->type);
      w.String(pub.type).String(c->ident).String({pt, pl});
      break;
    }
    default:
      return Fail("ssh: unsupported key type");
  }
  pub.blob = w.Take();
  pub.pkey = std::move(k);
  return pub;
}

}  // namespace

Result<PublicKey> ParsePublicKey(std::span<const uint8_t> blob) {
  Reader r(blob);
  PublicKey pub;
  pub.type = std::string(r.Text());
  pub.blob.assign(blob.begin(), blob.end());
  if (pub.type == "ssh-ed25519") {
    auto raw = r.String();
    if (!r.Ok() || !r.Empty() || raw.size() != 32) return Fail(BadKey("ed25519"));
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size());
    if (!k) return Fail(BadKey("ed25519"));
    pub.pkey = Own(k);
  } else if (pub.type == "ssh-rsa") {
    auto e = r.Mpint();
    auto n = r.Mpint();
    if (!r.Ok() || !r.Empty()) return Fail(BadKey("rsa"));
    pub.pkey = RsaKey(e, n);
    if (!pub.pkey) return Fail(BadKey("rsa"));
  } else if (const Curve* c = CurveByType(pub.type)) {
    auto ident = r.Text();
    auto point = r.String();
    if (!r.Ok() || !r.Empty() || ident != c->ident) return Fail(BadKey("ecdsa"));
    pub.pkey = EcKey(*c, point);
    if (!pub.pkey) return Fail(BadKey("ecdsa"));
  } else {
    if (!r.Ok()) return Fail("ssh: invalid public key");
    return Fail(Errorf("ssh: unknown key algorithm: %s", pub.type));
  }
  return pub;
}

Result<PublicKey> ParseAuthorizedKey(std::string_view line) {
  auto trim = [](std::string_view s) {
    return strings::TrimRight(strings::TrimLeft(s, " \t"), " \t\r\n");
  };
  line = trim(line);
  const size_t sp = line.find_first_of(" \t");
  if (line.empty() || sp == std::string_view::npos) return Fail("ssh: no key found");
  const std::string_view type = line.substr(0, sp);
  std::string_view rest = trim(line.substr(sp));
  rest = rest.substr(0, rest.find_first_of(" \t"));
  auto raw = base64::Decode(base64::kStdEncoding, rest);
  if (!raw) return Fail(Errorf("ssh: %s", raw.error().Text()));
  auto k = ParsePublicKey(AsBytes(*raw));
  if (!k) return Fail(k.error());
  if (k->type != type) return Fail("ssh: key type does not match its encoding");
  return k;
}

bool KeyFitsAlgorithm(std::string_view key_type, std::string_view alg) {
  return KeyTypeOf(alg) == key_type;
}

std::string KeyTypeOf(std::string_view alg) {
  if (alg == "rsa-sha2-256" || alg == "rsa-sha2-512" || alg == "ssh-rsa") return "ssh-rsa";
  if (alg == "ssh-ed25519" || CurveByType(alg)) return std::string(alg);
  return "";
}

Status VerifySignature(const PublicKey& key, std::string_view alg, std::span<const uint8_t> data,
                       std::span<const uint8_t> sig) {
  static const Error bad = Error::New("ssh: signature does not verify");
  Reader r(sig);
  const std::string_view sig_alg = r.Text();
  const auto body = r.String();
  if (!r.Ok() || !r.Empty() || sig_alg != alg || !KeyFitsAlgorithm(key.type, alg)) return Fail(bad);
  EVP_PKEY* k = key.pkey.get();
  if (key.type == "ssh-ed25519") {
    if (body.size() != 64 || !DigestVerify(k, nullptr, data, body)) return Fail(bad);
    return Ok();
  }
  if (key.type == "ssh-rsa") {
    if (!DigestVerify(k, RsaDigest(alg), data, body)) return Fail(bad);
    return Ok();
  }
  const Curve* c = CurveByType(key.type);
  Reader rs(body);
  auto rr = rs.Mpint();
  auto ss = rs.Mpint();
  if (!c || !rs.Ok() || !rs.Empty()) return Fail(bad);
  ECDSA_SIG* es = ECDSA_SIG_new();
  BIGNUM* br = BN_bin2bn(rr.data(), static_cast<int>(rr.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(ss.data(), static_cast<int>(ss.size()), nullptr);
  ECDSA_SIG_set0(es, br, bs);
  unsigned char* der = nullptr;
  const int dl = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  const bool ok = dl > 0 && DigestVerify(k, c->md(), data, {der, static_cast<size_t>(dl)});
  OPENSSL_free(der);
  if (!ok) return Fail(bad);
  return Ok();
}

std::string PrivateKey::Algorithm() const {
  return pub_.type == "ssh-rsa" ? "rsa-sha2-256" : pub_.type;
}

Result<Bytes> PrivateKey::Sign(std::span<const uint8_t> data) const {
  const std::string alg = Algorithm();
  Writer w;
  w.String(alg);
  if (pub_.type == "ssh-ed25519" || pub_.type == "ssh-rsa") {
    auto s = DigestSign(pkey_.get(), pub_.type == "ssh-rsa" ? RsaDigest(alg) : nullptr, data);
    if (!s) return Fail(s.error());
    w.String(*s);
    return w.Take();
  }
  const Curve* c = CurveByType(pub_.type);
  if (!c) return Fail("ssh: unsupported key type");
  auto der = DigestSign(pkey_.get(), c->md(), data);
  if (!der) return Fail(der.error());
  const unsigned char* p = der->data();
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
  if (!es) return Fail("ssh: signing failed");
  Writer inner;
  inner.Mpint(BnBytes(ECDSA_SIG_get0_r(es))).Mpint(BnBytes(ECDSA_SIG_get0_s(es)));
  ECDSA_SIG_free(es);
  w.String(inner.Data());
  return w.Take();
}

const Error& ErrPassphraseMissing() {
  static const Error e = Error::New("ssh: this private key is passphrase protected");
  return e;
}

const Error& ErrWrongPassphrase() {
  static const Error e = Error::New("ssh: the passphrase does not decrypt the private key");
  return e;
}

namespace {

constexpr std::string_view kOpenSSHBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSSHEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
// Rounds above this are refused: a key file is outside input, and each round costs about a
// millisecond.
constexpr uint32_t kMaxRounds = 1 << 14;

struct KeyCipher {
  std::string_view name;
  const EVP_CIPHER* (*cipher)();
  size_t key, iv;
};
const KeyCipher kKeyCiphers[] = {
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16}, {"aes192-ctr", EVP_aes_192_ctr, 24, 16},
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16}, {"aes128-cbc", EVP_aes_128_cbc, 16, 16},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16}, {"aes256-cbc", EVP_aes_256_cbc, 32, 16},
};

Status Decrypt(const KeyCipher& kc, std::span<const uint8_t> key_iv, Bytes& data) {
  if (data.size() % 16 != 0) return Fail("ssh: invalid encrypted private key length");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx, kc.cipher(), nullptr, key_iv.data(),
                                      key_iv.data() + kc.key) == 1;
  if (ok) EVP_CIPHER_CTX_set_padding(ctx, 0);
  ok = ok && EVP_DecryptUpdate(ctx, data.data(), &n, data.data(), static_cast<int>(data.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail("ssh: decryption failed");
  return Ok();
}

bool PairMatches(EVP_PKEY* k);

Result<PrivateKey> ParseOpenSSH(std::string_view text, std::string_view passphrase) {
  const size_t b = text.find(kOpenSSHBegin);
  const size_t e = text.find(kOpenSSHEnd);
  if (b == std::string_view::npos || e == std::string_view::npos || e < b) {
    return Fail("ssh: no key found");
  }
  std::string body;
  for (char ch : text.substr(b + kOpenSSHBegin.size(), e - b - kOpenSSHBegin.size())) {
    if (ch != '\n' && ch != '\r' && ch != ' ' && ch != '\t') body += ch;
  }
  auto raw = base64::Decode(base64::kStdEncoding, body);
  if (!raw) return Fail(Errorf("ssh: %s", raw.error().Text()));
  auto all = AsBytes(*raw);
  if (all.size() < kMagic.size() || AsText(all.first(kMagic.size())) != kMagic) {
    return Fail("ssh: invalid openssh private key format");
  }
  Reader r(all.subspan(kMagic.size()));
  const std::string cipher(r.Text());
  const std::string kdf(r.Text());
  const auto kdf_opts = r.String();
  const uint32_t nkeys = r.U32();
  const auto pub_blob = r.String();
  const auto sealed = r.String();
  if (!r.Ok() || nkeys != 1) return Fail("ssh: invalid openssh private key format");

  Bytes priv(sealed.begin(), sealed.end());
  if (cipher != "none" || kdf != "none") {
    const KeyCipher* kc = nullptr;
    for (const auto& c : kKeyCiphers) {
      if (c.name == cipher) kc = &c;
    }
    if (!kc) return Fail(Errorf("ssh: unknown cipher %q for the private key", cipher));
    if (kdf != "bcrypt") return Fail(Errorf("ssh: unknown KDF %q for the private key", kdf));
    if (passphrase.empty()) return Fail(ErrPassphraseMissing());
    Reader kr(kdf_opts);
    const auto salt = kr.String();
    const uint32_t rounds = kr.U32();
    if (!kr.Ok() || rounds > kMaxRounds) return Fail("ssh: invalid KDF options of the private key");
    Bytes key_iv(kc->key + kc->iv);
    if (auto s = BcryptPbkdf(passphrase, salt, key_iv, rounds); !s) return Fail(s.error());
    if (auto s = Decrypt(*kc, key_iv, priv); !s) return Fail(s.error());
  }

  Reader pr(priv);
  const uint32_t check1 = pr.U32(), check2 = pr.U32();
  if (!pr.Ok()) return Fail("ssh: invalid openssh private key format");
  if (check1 != check2) {
    if (cipher != "none") return Fail(ErrWrongPassphrase());
    return Fail("ssh: invalid openssh private key format");
  }
  const std::string type(pr.Text());
  PKeyPtr pkey;
  if (type == "ssh-ed25519") {
    const auto pk = pr.String();
    const auto sk = pr.String();
    if (!pr.Ok() || pk.size() != 32 || sk.size() != 64) return Fail(BadKey("ed25519"));
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, sk.data(), 32);
    if (!k) return Fail(BadKey("ed25519"));
    pkey = Own(k);
  } else if (type == "ssh-rsa") {
    const auto n = pr.Mpint(), e2 = pr.Mpint(), d = pr.Mpint(), iqmp = pr.Mpint(), p = pr.Mpint(),
               q = pr.Mpint();
    if (!pr.Ok() || p.empty() || q.empty()) return Fail(BadKey("rsa"));
    BnPtr bd = Bn(d), bp = Bn(p), bq = Bn(q), bi = Bn(iqmp);
    pkey = RsaKey(e2, n, bd.get(), bp.get(), bq.get(), bi.get());
    if (!pkey) return Fail(BadKey("rsa"));
  } else if (const Curve* c = CurveByType(type)) {
    const auto ident = pr.Text();
    const auto point = pr.String();
    const auto d = pr.Mpint();
    if (!pr.Ok() || ident != c->ident) return Fail(BadKey("ecdsa"));
    BnPtr bd = Bn(d);
    pkey = EcKey(*c, point, bd.get());
    if (!pkey) return Fail(BadKey("ecdsa"));
  } else {
    if (!pr.Ok()) return Fail("ssh: invalid openssh private key format");
    return Fail(Errorf("ssh: unhandled key type %q", type));
  }
  (void)pr.Text();  // comment
  const auto pad = pr.Rest();
  for (size_t i = 0; i < pad.size(); ++i) {
    if (pad[i] != static_cast<uint8_t>(i + 1)) return Fail("ssh: invalid openssh private key padding");
  }
  if (!pr.Ok()) return Fail("ssh: invalid openssh private key format");
  auto pub = FromPKey(pkey);
  if (!pub) return Fail(pub.error());
  if (!std::equal(pub->blob.begin(), pub->blob.end(), pub_blob.begin(), pub_blob.end()) ||
      !PairMatches(pkey.get())) {
    return Fail("ssh: the private key does not match its public key");
  }
  return PrivateKey(std::move(*pub), std::move(pkey));
}

int NoPrompt(char*, int, int, void*) { return 0; }

// Whether the private half of k belongs to its public half (key files are outside input: a
// damaged one would otherwise sign what no server verifies).
bool PairMatches(EVP_PKEY* k) {
  if (EVP_PKEY_get_base_id(k) == EVP_PKEY_ED25519) return true;  // public part derived from seed
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr);
  const bool ok = ctx && EVP_PKEY_pairwise_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

Result<PrivateKey> ParsePEM(std::string_view text, std::string_view passphrase) {
  const bool encrypted = text.find("ENCRYPTED") != std::string_view::npos;
  if (encrypted && passphrase.empty()) return Fail(ErrPassphraseMissing());
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return Fail("ssh: out of memory");
  std::string pass(passphrase);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, pass.empty() ? NoPrompt : nullptr,
                                        pass.empty() ? nullptr : pass.data());
  BIO_free(bio);
  if (!k) {
    if (encrypted) return Fail(ErrWrongPassphrase());
    return Fail("ssh: no key found");
  }
  PKeyPtr pkey = Own(k);
  auto pub = FromPKey(pkey);
  if (!pub) return Fail(pub.error());
  if (!PairMatches(pkey.get())) return Fail("ssh: the private key does not match its public key");
  return PrivateKey(std::move(*pub), std::move(pkey));
}

}  // namespace

Result<PrivateKey> ParsePrivateKey(std::string_view text, std::string_view passphrase) {
  if (text.find(kOpenSSHBegin) != std::string_view::npos) return ParseOpenSSH(text, passphrase);
  if (text.find("-----BEGIN ") == std::string_view::npos) return Fail("ssh: no key found");
  return ParsePEM(text, passphrase);
}

}  // namespace orvane::transport::ssh
