// The REALITY client: a browser-shaped hello whose session id carries a sealed token only the
// proxy server can open (keyed by ECDH of the hello's X25519 share with the server's long-term
// key), and the server's proof in return (an Ed25519 certificate whose signature field is an HMAC
// under the derived key). A server that does not prove it is treated as the real site: the
// client behaves like a browser that visited it and leaves.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/context/context.h"
#include "common/net/conn.h"
#include "component/ca/ca.h"
#include "component/tls/client/client.h"
#include "component/tls/client/fingerprint.h"

namespace orvane::component::tls::client {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};
  std::array<uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};

// What the handshake takes from the engine.
struct RealityDeps {
  clock::ClockPtr clock;  // required: its corrected wall time stamps the token
  ca::CertPoolPtr roots;  // required: the fallback check's roots (the engine's trust pool)
  // Required: the fallback's draws (cookie length, linger); fixed ones would mark it.
  std::function<uint64_t()> random;
  // Required: starts the fallback as a task of its own (the engine's Spawn, RealitySpawn).
  std::function<void(net::Task<void>)> spawn;
  // Required: the fallback's linger before it closes, given the seconds (a sleep on the engine's
  // clock, RealitySleep).
  std::function<net::Task<void>(int seconds)> sleep;
};

// The engine's parts for the fallback: it starts through runtime::Spawn on ex (the connection's
// executor) and lingers on clock.
std::function<void(net::Task<void>)> RealitySpawn(net::Executor ex);
std::function<net::Task<void>(int seconds)> RealitySleep(clock::ClockPtr clock);

// Runs the REALITY handshake over stream. On success the connection is authenticated. Without the
// clock, the roots, the random source, the spawn or the sleep of deps it fails before anything is
// sent ("tls: no clock given", "reality: no trust pool given", "reality: no random source given",
// "reality: no spawn given", "reality: no sleep given"): without them the fallback could only
// close at once, or always look the same, unlike a browser.
net::Task<Result<std::shared_ptr<Conn>>> GetRealityConn(const context::Context& ctx,
                                                       net::ConnPtr stream,
                                                       const std::string& server_name,
                                                       const RealityConfig& cfg, const HelloID& id,
                                                       RealityDeps deps);

// The sealing of a prepared hello (exposed for the tests' independent check): writes the sealed
// session id into the hello and returns the derived key.
Result<Bytes> SealRealityHello(HandshakeState& st, const RealityConfig& cfg, std::time_t now);

// The request the fallback sends on the established connection: an HTTP/2 GET of
// "https://<server_name>" with the client family as User-Agent and a "padding" cookie of
// cookie_zeros zeros (client preface, SETTINGS, one HEADERS frame).
Bytes RealityFallbackRequest(const std::string& server_name, const std::string& user_agent,
                             size_t cookie_zeros);

}  // namespace orvane::component::tls::client
