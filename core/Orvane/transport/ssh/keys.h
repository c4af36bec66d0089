// SSH keys: public keys in their wire form (RFC 4253 section 6.6, RFC 5656, RFC 8709) and in the
// one-line form of an authorized-keys file, signature checks for the host-key algorithms, and
// private keys read from the OpenSSH key format (plain or encrypted with bcrypt-pbkdf) or from
// PEM (PKCS#1, SEC 1, PKCS#8, encrypted or not) with the signatures they make for user
// authentication. Key types: ssh-ed25519, ssh-rsa (signing as rsa-sha2-256/512) and
// ecdsa-sha2-nistp256/384/521.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "transport/ssh/wire.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace orvane::transport::ssh {

struct PublicKey {
  std::string type;  // the key's type name, e.g. "ssh-ed25519"
  Bytes blob;        // the wire encoding
  std::shared_ptr<EVP_PKEY> pkey;
};

// A key from its wire encoding.
Result<PublicKey> ParsePublicKey(std::span<const uint8_t> blob);
// A key from "type base64 [comment]" (the type must match the encoded one).
Result<PublicKey> ParseAuthorizedKey(std::string_view line);

// Whether a key of this type verifies or makes signatures of algorithm alg.
bool KeyFitsAlgorithm(std::string_view key_type, std::string_view alg);
// The key type that signs with alg ("" for an unknown algorithm).
std::string KeyTypeOf(std::string_view alg);

// Checks sig (wire form: algorithm name, then the signature) of data under key, requiring the
// algorithm alg.
Status VerifySignature(const PublicKey& key, std::string_view alg, std::span<const uint8_t> data,
                       std::span<const uint8_t> sig);

class PrivateKey {
 public:
  PrivateKey(PublicKey pub, std::shared_ptr<EVP_PKEY> pkey)
      : pub_(std::move(pub)), pkey_(std::move(pkey)) {}
  const PublicKey& Public() const { return pub_; }
  // The algorithm of Sign: the key type, rsa-sha2-256 for RSA keys.
  std::string Algorithm() const;
  // The signature of data in wire form.
  Result<Bytes> Sign(std::span<const uint8_t> data) const;

 private:
  PublicKey pub_;
  std::shared_ptr<EVP_PKEY> pkey_;
};

// "ssh: this private key is passphrase protected"
const Error& ErrPassphraseMissing();
// "ssh: the passphrase does not decrypt the private key"
const Error& ErrWrongPassphrase();

// A private key from its text; passphrase decrypts an encrypted one (empty: none given).
Result<PrivateKey> ParsePrivateKey(std::string_view text, std::string_view passphrase);

// bcrypt-pbkdf as the OpenSSH key format uses it.
Status BcryptPbkdf(std::string_view pass, std::span<const uint8_t> salt, std::span<uint8_t> out,
                   uint32_t rounds);

}  // namespace orvane::transport::ssh
