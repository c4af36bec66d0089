// What the engine trusts and which certificates it presents: the trust pool (system roots, the
// built-in bundle, custom certificates), the one certificate verifier every TLS backend calls
// (chain, name, time, pins), key-pair loading and generation, and the completion of TLS client
// settings.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "constant/path/path.h"

namespace orvane::component::ca {

using X509Ptr = std::shared_ptr<X509>;
using PKeyPtr = std::shared_ptr<EVP_PKEY>;
X509Ptr AdoptX509(X509* x);  // takes ownership
PKeyPtr AdoptPKey(EVP_PKEY* k);

// A pool of root certificates. Adding to a pool, or replacing its contents, is seen by every
// configuration holding it.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;
  // The system's roots (its default certificate paths).
  static std::shared_ptr<CertPool> System();
  // The system's roots, loaded once for the whole process and never added to: what a check with
  // no pool of its own trusts.
  static std::shared_ptr<CertPool> SystemRoots();
  void Add(const X509Ptr& c);
  // Adds every PEM certificate of text; how many were added.
  size_t AppendCertsFromPEM(std::string_view text);
  size_t Size() const;
  // The certificates now; a check keeps them for its whole run, whatever replaces them meanwhile.
  std::shared_ptr<X509_STORE> Store() const;
  // Takes the contents of other in one step (other is not used afterwards).
  void ReplaceWith(CertPool& other);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<X509_STORE> store_;
  size_t n_ = 0;
};
using CertPoolPtr = std::shared_ptr<CertPool>;

// The wall time of clock in seconds. The engine's root hands its parts a clock whose wall time
// carries the NTP correction, so certificates are checked at the corrected time.
std::time_t Now(const clock::ClockPtr& clock);

// Peer certificates in the order received, and the server name.
using Verifier = std::function<Status(const std::vector<X509Ptr>& chain, const std::string& name)>;

// Verifies the leaf for name (empty: any name, client-certificate purpose) with the other
// certificates as intermediates, against roots at the given time. Without roots nothing passes
// ("tls: no trust pool given"): a check never falls back to the system's roots on its own.
Status VerifyChain(const std::vector<X509Ptr>& chain, const std::string& name,
                   const CertPoolPtr& roots, std::time_t at);

std::string CalculateFingerprint(std::span<const uint8_t> der);
std::vector<uint8_t> DER(const X509Ptr& c);

// Both verify validity periods at Now(clock).
Result<Verifier> NewFingerprintVerifier(const std::string& fingerprint,
                                        clock::ClockPtr clock);
// Checks the chain for name against roots (required, as in VerifyChain).
Verifier NewNameCertVerifier(CertPoolPtr roots, std::string name,
                             clock::ClockPtr clock);

// The trust pool of one engine: the system's roots and the built-in bundle (unless
// DISABLE_SYSTEM_CA / DISABLE_EMBED_CA, read when the store is made), plus the certificates the
// configuration adds. The engine's root owns one; an apply sets the configured certificates.
// Pool() is the same pool for the store's whole life and a change replaces its contents, so a TLS
// setting checks against the certificates of the latest apply, whether it was made before the
// apply (outbounds are built while the profile is parsed) or after it.
class TrustStore {
 public:
  TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  // Adds PEM certificates, or one DER certificate.
  Status Add(const std::string& text);
  // Back to the system's roots and the bundle.
  void Reset();
  // The sources plus texts, in one step; on_refused gets each text that is not a certificate
  // (the others are still added).
  void Set(const std::vector<std::string>& texts,
           const std::function<void(const std::string& text, const Error& e)>& on_refused);
  CertPoolPtr Pool() const;

 private:
  const bool disable_system_;
  const bool disable_embed_;
  const CertPoolPtr pool_;  // the one pool handed out; Set replaces its contents
  CertPoolPtr Build() const;
};
using TrustStorePtr = std::shared_ptr<TrustStore>;
// The pool of the built-in bundle (null: the bundle is empty, as in the delivered build).
CertPoolPtr ZeroTrustPool();

// A certificate chain with its private key.
struct KeyPair {
  std::vector<X509Ptr> chain;
  PKeyPtr key;
};
using KeyPairLoader = std::function<Result<KeyPair>()>;

Result<KeyPair> ParseKeyPair(std::string_view cert_pem, std::string_view key_pem);
// Certificate and key as inline PEM, or as two files inside the engine's home directory or its
// safe paths (the engine's path record; null: files are refused), loaded again when they change;
// both empty: a generated RSA pair.
Result<KeyPairLoader> NewTLSKeyPairLoader(const std::string& certificate,
                                          const std::string& private_key,
                                          const constant::path::RecordPtr& paths);
// The certificates of inline PEM text or of a file inside the allowed directories.
Result<CertPoolPtr> LoadCertificates(const std::string& certificate,
                                     const constant::path::RecordPtr& paths);

struct GeneratedKeyPair {
  std::string cert_pem, key_pem, fingerprint;
};
Result<GeneratedKeyPair> NewRandomTLSKeyPair(const std::string& key_type);

// Where browser-imitating hellos, REALITY and encrypted client hello plug into a client
// handshake: called on the connection before the hello is made.
class ClientHelloHook {
 public:
  virtual ~ClientHelloHook() = default;
  virtual Status Apply(SSL* ssl) = 0;
};

// The TLS library's context made once for a configuration and its copies (contexts are costly to
// make; everything per connection lives in the connection).
struct ContextCache {
  std::mutex mu;
  std::shared_ptr<SSL_CTX> ctx;
  int min_version = -1, max_version = -1;
};

// TLS client settings: what GetTLSConfig completes and the TLS stream consumes.
struct ClientConfig {
  std::string server_name;
  std::vector<std::string> next_protos;
  bool insecure_skip_verify = false;
  int min_version = 0;  // TLS1_2_VERSION, ...; 0: library default
  int max_version = 0;
  // The chain check's roots (the engine's trust pool, as GetTLSConfig sets them): without them
  // every check fails with ErrNoTrustPool(), never passing on the system's roots.
  CertPoolPtr roots;
  Verifier verify_connection;
  KeyPairLoader client_certificate;
  clock::ClockPtr clock;  // required: certificates are checked at Now(clock)
  std::shared_ptr<ClientHelloHook> hello;
  std::shared_ptr<ContextCache> context_cache = std::make_shared<ContextCache>();
};

struct Option {
  std::shared_ptr<ClientConfig> TLSConfig;
  // The engine's trust pool (required unless ZeroTrust) and its path record (where a certificate
  // file may be; null: inline certificates only).
  TrustStorePtr trust;
  constant::path::RecordPtr paths;
  std::string Fingerprint;
  std::string NameCertVerify;
  bool ZeroTrust = false;
  std::string Certificate;
  std::string PrivateKey;
};

// "tls: no clock given": TLS client settings without the clock their certificates are checked on.
const Error& ErrNoClock();

// "tls: no trust pool given": TLS client settings made without the engine's trust pool.
const Error& ErrNoTrustPool();

// Completes opt.TLSConfig (which must carry its clock) from the other keys: the roots are the
// engine's trust pool (opt.trust, required: without it the settings are refused, never checked
// against the system's roots alone) or with ZeroTrust the built-in bundle; a Fingerprint pins the
// server's certificate instead of the roots, NameCertVerify checks it against another name.
Result<std::shared_ptr<ClientConfig>> GetTLSConfig(const Option& opt);

}  // namespace orvane::component::ca
