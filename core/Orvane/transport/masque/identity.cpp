#include "transport/masque/identity.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <mutex>

namespace orvane::transport::masque {

namespace {

std::string LibraryError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

const EVP_MD* DigestFor(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return nullptr;  // Ed25519 signs without a digest
  const int bits = EVP_PKEY_get_bits(key);
  return bits > 384 ? EVP_sha512() : bits > 256 ? EVP_sha384() : EVP_sha256();
}

}  // namespace

Result<ca::X509Ptr> GenerateCert(EVP_PKEY* key, std::time_t now) {
  auto fail = [] { return Fail(Errorf("failed to generate cert: %s", LibraryError())); };
  X509* x = X509_new();
  if (!x) return fail();
  ca::X509Ptr cert = ca::AdoptX509(x);
  if (X509_set_version(x, 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(x), 0) != 1) return fail();
  if (!ASN1_TIME_set(X509_getm_notBefore(x), now) ||
      !ASN1_TIME_set(X509_getm_notAfter(x), now + kCertificateLifetime)) {
    return fail();
  }
  if (X509_set_pubkey(x, key) != 1) return fail();
  if (X509_sign(x, key, DigestFor(key)) <= 0) return fail();
  return cert;
}

Result<ca::KeyPairLoader> NewClientCertificate(ca::PKeyPtr key, clock::ClockPtr clock) {
  struct Cached {
    std::mutex mu;
    ca::X509Ptr cert;
    std::time_t issued = 0;
  };
  auto cached = std::make_shared<Cached>();
  cached->issued = ca::Now(clock);
  auto first = GenerateCert(key.get(), cached->issued);
  if (!first) return Fail(first.error());
  cached->cert = *first;
  return ca::KeyPairLoader([cached, key, clock]() -> Result<ca::KeyPair> {
    std::lock_guard lk(cached->mu);
    const std::time_t now = ca::Now(clock);
    if (now >= cached->issued + kCertificateLifetime - 3600 || now < cached->issued) {
      auto c = GenerateCert(key.get(), now);
      if (!c) return Fail(c.error());
      cached->cert = *c;
      cached->issued = now;
    }
    return ca::KeyPair{{cached->cert}, key};
  });
}

bool IsEcdsaKey(EVP_PKEY* key) { return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_EC; }

Status VerifyPinnedKey(const std::vector<ca::X509Ptr>& chain, EVP_PKEY* want) {
  std::vector<Error> errs;
  for (const auto& c : chain) {
    EVP_PKEY* got = X509_get0_pubkey(c.get());
    if (!IsEcdsaKey(got)) {
      errs.push_back(Error::New("x509: cannot verify signature: algorithm unimplemented"));
    } else if (EVP_PKEY_eq(got, want) != 1) {
      errs.push_back(Error::New(
          "x509: no valid chains built: remote endpoint has a different public key than what we trust"));
    }
  }
  if (chain.empty()) errs.push_back(Error::New("tls: server sent no certificate"));
  ERR_clear_error();
  if (auto e = Error::Join(std::move(errs))) return Fail(e);
  return Ok();
}

Result<std::shared_ptr<ca::ClientConfig>> PrepareTlsConfig(ca::PKeyPtr key, ca::PKeyPtr server_key,
                                                           std::string server_name, bool skip_verify,
                                                           clock::ClockPtr clock) {
  auto loader = NewClientCertificate(key, clock);
  if (!loader) return Fail(loader.error());
  auto cfg = std::make_shared<ca::ClientConfig>();
  cfg->server_name = std::move(server_name);
  cfg->next_protos = {"h3"};
  cfg->insecure_skip_verify = true;
  cfg->client_certificate = *loader;
  cfg->clock = std::move(clock);
  if (!skip_verify) {
    cfg->verify_connection = [server_key](const std::vector<ca::X509Ptr>& chain, const std::string&) {
      return VerifyPinnedKey(chain, server_key.get());
    };
  }
  return cfg;
}

Result<ca::PKeyPtr> ParseEcPrivateKeyDer(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* k = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  if (!k) {
    p = der.data();
    k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
    if (k && EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) {
      EVP_PKEY_free(k);
      ERR_clear_error();
      return Fail("x509: failed to parse EC private key: not an EC key");
    }
  }
  if (!k) return Fail("x509: failed to parse EC private key: " + LibraryError());
  ERR_clear_error();
  return ca::AdoptPKey(k);
}

Result<ca::PKeyPtr> ParsePublicKeyDer(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!k) return Fail("x509: failed to parse public key: " + LibraryError());
  ERR_clear_error();
  return ca::AdoptPKey(k);
}

}  // namespace orvane::transport::masque
