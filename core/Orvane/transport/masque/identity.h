// How a MASQUE client proves itself and recognises its server: a certificate it issues to itself
// from its configured ECDSA private key, and pinning of the server's ECDSA public key in place of
// the usual chain and name check (the server name sent is not the one in the server's
// certificate).
#pragma once

#include <openssl/evp.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "component/ca/ca.h"

namespace orvane::transport::masque {

namespace ca = component::ca;

// How long a self-issued certificate is valid.
inline constexpr std::time_t kCertificateLifetime = 24 * 3600;

// An X.509 certificate for key: serial 0, empty subject and issuer, no extensions, valid from
// now for kCertificateLifetime, signed with the key (SHA-256, or SHA-384/512 for the larger
// curves). "failed to generate cert: <why>" when the library fails.
Result<ca::X509Ptr> GenerateCert(EVP_PKEY* key, std::time_t now);

// The client certificate of a configuration: issued when the loader is made and issued again on
// a handshake that finds less than an hour of it left, so that a long-running outbound keeps
// reconnecting after the first day. Fails as GenerateCert does.
Result<ca::KeyPairLoader> NewClientCertificate(ca::PKeyPtr key, clock::ClockPtr clock);

// Every certificate of the server's chain must carry want (an ECDSA key: same curve, same point).
// Another ECDSA key: "x509: no valid chains built: remote endpoint has a different public key
// than what we trust"; a key that is not ECDSA: "x509: cannot verify signature: algorithm
// unimplemented". The errors of all certificates are joined.
Status VerifyPinnedKey(const std::vector<ca::X509Ptr>& chain, EVP_PKEY* want);

// The client's TLS settings: the self-issued certificate with key, server_name, ALPN "h3", the
// chain and name check off, and (unless skip_verify) the pinning of server_key once the server's
// certificates are in. The engine's clock dates the certificates.
Result<std::shared_ptr<ca::ClientConfig>> PrepareTlsConfig(ca::PKeyPtr key, ca::PKeyPtr server_key,
                                                           std::string server_name, bool skip_verify,
                                                           clock::ClockPtr clock);

// Key parsing of the outbound's settings: an EC private key in DER (SEC 1, or PKCS #8), a public
// key in DER (PKIX). The errors are the library's reasons.
Result<ca::PKeyPtr> ParseEcPrivateKeyDer(std::span<const uint8_t> der);
Result<ca::PKeyPtr> ParsePublicKeyDer(std::span<const uint8_t> der);
bool IsEcdsaKey(EVP_PKEY* key);

}  // namespace orvane::transport::masque
