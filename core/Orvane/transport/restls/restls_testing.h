// Test leaves for the restls tests' sites.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <string>

#include "component/ca/ca.h"

namespace orvane::transport::restls::restlstest {

namespace ca = component::ca;

// A self-signed leaf for name (its subject and only DNS name), P-256 or RSA 2048.
inline ca::KeyPair Issue(const std::string& name, bool rsa = false) {
  ca::KeyPair kp;
  kp.key = ca::AdoptPKey(rsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  auto cert = ca::AdoptX509(X509_new());
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 9);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_set_pubkey(x, kp.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::string san = "DNS:" + name;
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
  EXPECT_GT(X509_sign(x, kp.key.get(), EVP_sha256()), 0);
  kp.chain.push_back(std::move(cert));
  return kp;
}

}  // namespace orvane::transport::restls::restlstest
