// The restls client: the engine's own TLS client with a browser hello whose session id proves the
// password, talking TLS 1.3 (or, with the version hint tls12, TLS 1.2) with the real site through
// the restls server, and taking the server as genuine when the site's first protected record
// (TLS 1.2: its Finished) opens only with the server's mark taken off. Then the TLS connection is
// left and the stream goes on as restls records (restls.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "component/ca/ca.h"
#include "component/tls/client/fingerprint.h"
#include "transport/restls/restls.h"

namespace orvane::transport::restls {

namespace tc = component::tls::client;
namespace ca = component::ca;

// The hello profile used when none (or an unknown one) is named: Chrome 106.
tc::HelloID DefaultHello();

// A prepared client configuration; shared by the connections of an outbound, copied before a
// connection changes it.
struct ClientConfig {
  std::string server_name;
  Secret secret{};
  std::string version_hint;  // "tls12" or "tls13"
  Script script;
  tc::HelloID hello;
  std::vector<std::string> alpn;
  bool insecure_skip_verify = false;
  bool force_tls12 = false;
  ca::CertPoolPtr roots;  // required: the engine's trust pool
  clock::ClockPtr clock;  // required
  ca::Verifier verify_connection;  // an extra check of the site's chain (the pin, another name)
  RandomFn random;                 // script draws and padding; null: the system's generator
};
using ClientConfigPtr = std::shared_ptr<const ClientConfig>;

// Builds the configuration. The version hint is tls12 or tls13 in any case of letters, else
// "invalid version hint: should be either tls12 or tls13"; an empty script is the default one;
// a fingerprint word the table does not know (or no table) selects DefaultHello(). Script errors
// as ParseScript. The roots (the engine's trust pool) and the clock are required: without them
// "restls: no trust pool given" or "restls: no clock given", before the other checks.
Result<ClientConfig> NewRestlsConfig(const std::string& server_name, const std::string& password,
                                     const std::string& version_hint, const std::string& script,
                                     const std::string& client_fingerprint, tc::Fingerprints* fingerprints,
                                     ca::CertPoolPtr roots, clock::ClockPtr clock);

// Pins the site's certificate: the fingerprint verifier's error leaves cfg unchanged; otherwise
// the chain check is turned off and the pin is checked for verify_name (empty: the server name).
Status SetFingerprint(ClientConfig& cfg, const std::string& fingerprint, const std::string& verify_name);
// Checks the chain for name instead of the server name, against cfg's roots at cfg's clock.
void SetNameCertVerify(ClientConfig& cfg, const std::string& name);

// Runs the handshake over conn under ctx, sends the first restls record (the script's first line,
// without data) and gives the restls stream. A site that answers itself
// (no restls server on the path, or another password) fails with
// "restls: server authentication failed". conn is not closed on failure. With the version hint
// tls12 (or force_tls12, which also keeps TLS 1.3 out of the hello) the hello's session id
// carries the per-curve slots and the key exchange uses the key committed to there; a site that
// answers in the other version than the hint fails, as does a TLS 1.2 suite other than ECDHE with
// AES-GCM or ChaCha20-Poly1305. A configuration without its roots or clock fails before anything
// is sent, as in NewRestlsConfig.
Task<Result<net::ConnPtr>> NewRestls(const context::Context& ctx, net::ConnPtr conn, const ClientConfig& cfg);

const Error& ErrServerAuthFailed();

}  // namespace orvane::transport::restls
