// The REALITY server's half (the client is reality.h): a hello authenticates when its server name
// is one we serve, its session id opens under the key derived from its X25519 share and our
// private key, and the sealed token names one of our short ids at a time close enough to ours.
// Such a client gets a TLS 1.3 handshake with a throw-away Ed25519 certificate whose signature
// field is an HMAC under the derived key (the proof the client looks for); every other hello is
// left unanswered, for the caller to hand to the real site. The record-layer server takes it as
// an option of its configuration (quic_server_handshake.h).
#pragma once

#include <array>
#include <chrono>
#include <set>
#include <string>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "component/ca/ca.h"
#include "component/tls/client/hello.h"

namespace orvane::component::tls::client {

struct RealityServerConfig {
  std::array<uint8_t, 32> private_key{};  // X25519
  std::set<std::array<uint8_t, 8>> short_ids;
  std::set<std::string> server_names;     // "" lets a hello without a server name in
  // The largest difference of the client's clock from ours; 0: not checked (negative: none passes).
  std::chrono::nanoseconds max_time_diff{0};
  clock::ClockPtr clock;                  // required: the wall time the token is checked against
  // The key of the certificates this server shows (Ed25519) and a certificate of it whose
  // signature is replaced for each client.
  ca::PKeyPtr cert_key;
  Bytes cert_template;
};

// Makes the Ed25519 key and certificate template of cfg.
Status InitRealityServerCertificate(RealityServerConfig& cfg);

// A hello that does not authenticate: nothing was answered, the caller may relay the client.
const Error& ErrRealityNotAuthenticated();

// The hello's authentication (raw: the whole ClientHello message, from its header on): the
// derived key, or ErrRealityNotAuthenticated() wrapped around the reason.
Result<Bytes> AuthenticateRealityHello(const RealityServerConfig& cfg, const ClientHello& ch,
                                       std::span<const uint8_t> raw);

// The certificate shown to the client that authenticated with auth_key.
Result<ca::KeyPair> RealityCertificate(const RealityServerConfig& cfg, std::span<const uint8_t> auth_key);

}  // namespace orvane::component::tls::client
