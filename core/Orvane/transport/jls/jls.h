// JLS over TCP: a TLS 1.3 session whose hello randoms authenticate both ends (the sealing is in
// component/tls/client/jls.h). The client is our TLS client with its random replaced by the
// user's seal; a server whose random opens for the user is taken without a certificate check,
// any other is checked like a browser would, visited once (the decoy request) and refused with
// "tls: jls authentication failed". The server is our record-layer TLS server; a client whose
// hello opens for no user is, as long as nothing was answered, handed with the bytes it sent to
// the real site the server poses as (the fallback), optionally at a limited bit rate.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/wrap/relay.h"
#include "component/ca/ca.h"
#include "component/tls/client/fingerprint.h"
#include "component/tls/client/jls.h"
#include "component/tls/client/quic_server_handshake.h"

namespace orvane::transport::jls {

namespace tc = component::tls::client;
namespace ca = component::ca;

// The list asked for when none is given (an explicitly empty list stays empty).
std::vector<std::string> DefaultALPN();

struct ClientConfig {
  tc::JlsUser user;
  std::string server_name;
  std::optional<std::vector<std::string>> alpn;  // absent: DefaultALPN()
  std::string client_fingerprint;               // a browser hello to imitate; empty: our own
};

// Errors, in this order: "jls: server name is required", "jls: username is required",
// "jls: password is required".
Result<ClientConfig> NewClientConfig(std::string server_name, std::string username,
                                     std::string password,
                                     std::optional<std::vector<std::string>> alpn);

// What the client takes from the engine.
struct ClientDeps {
  clock::ClockPtr clock;   // required: the fallback certificate check and the hello time
  ca::CertPoolPtr roots;   // required: the fallback check's roots (the engine's trust pool)
  std::shared_ptr<tc::Fingerprints> fingerprints;  // required: the engine's browser-hello words
  std::function<uint64_t()> random;  // the decoy's cookie length (null: the system's generator)
};

// The handshake over conn; the authenticated connection, or an error (the handshake's, or after
// the decoy visit tc::ErrJlsAuthenticationFailed()). conn is closed on every failure. Without the
// clock, the roots or the browser words of deps it fails before anything is sent: "jls: no clock
// given", "jls: no trust pool given", "jls: no browser-hello words given".
net::Task<Result<net::ConnPtr>> NewClient(const context::Context& ctx, net::ConnPtr conn,
                                          const ClientConfig* cfg, const ClientDeps& deps);

using DialFunc = std::function<net::Task<Result<net::ConnPtr>>(
    const context::Context& ctx, const std::string& network, const std::string& address)>;

struct ServerConfig {
  std::shared_ptr<const tc::QuicServerConfig> tls;
  std::string dest;         // the fallback site, "host:port"
  uint64_t rate_limit = 0;  // bits per second of the fallback relay each way; 0: none
  DialFunc dial;
  clock::ClockPtr clock;
};
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

// Builds the settings with a fresh P-256 certificate of its own (a new one at every call).
// server_name empty: the host of dest. alpn absent: DefaultALPN().
Result<ServerConfigPtr> NewServerConfig(const std::string& server_name, const std::string& dest,
                                        const std::vector<tc::JlsUser>& users, uint64_t rate_limit,
                                        DialFunc dial, std::optional<std::vector<std::string>> alpn,
                                        clock::ClockPtr clock);

// "jls: connection relayed to fallback": a client that proved no user talked to the fallback site.
const Error& ErrRelayedToFallback();

// The server side over conn: the authenticated TLS connection, or no connection with an error
// (including the outcome of a fallback relay, which has ended when this returns). The caller
// closes conn after an error.
net::Task<Result<net::ConnPtr>> Server(const context::Context& ctx, net::ConnPtr conn,
                                       const ServerConfig* cfg);

// The user that a JLS server handshake authenticated, found down the connection's wrappers.
std::optional<std::string> UserFromConn(net::ConnPtr conn);

// ---- pieces exposed for the tests ----

// Reads and writes pass through; while recording, what was read is kept and a write is noted.
class HandshakeRecorderConn final : public net::ForwardingConn {
 public:
  explicit HandshakeRecorderConn(net::ConnPtr c) : ForwardingConn(std::move(c)) {}
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  net::ConnPtr Upstream() const override { return next_; }
  bool ReaderReplaceable() const override { return !recording_; }
  bool WriterReplaceable() const override { return !recording_; }
  bool Wrote() const { return wrote_; }
  // Ends the recording and hands over what was read during it.
  std::vector<uint8_t> StopRecording();

 private:
  std::vector<uint8_t> buffer_;
  bool recording_ = true;
  bool wrote_ = false;
};

// Paces reservations of bytes at a bit rate; reservations queue one after the other.
class BitRateLimiter {
 public:
  BitRateLimiter(uint64_t rate_bps, clock::ClockPtr clock) : rate_(rate_bps), clock_(std::move(clock)) {}
  // The wait before a reservation of n bytes made at now may start.
  clock::Duration ReserveN(clock::TimePoint now, size_t n);
  // Reserves n bytes and waits their turn, or until ctx ends (then ctx's error).
  net::Task<Status> WaitN(const context::Context& ctx, size_t n);

 private:
  std::mutex mu_;
  uint64_t rate_;
  clock::ClockPtr clock_;
  clock::TimePoint next_{};
};

// The fallback connection at a bit rate: pieces of at most Burst() bytes, each waited for.
class RateLimitedConn final : public net::ForwardingConn, public net::wrap::WriteCloser {
 public:
  RateLimitedConn(net::ConnPtr c, uint64_t rate_bps, clock::ClockPtr clock);
  ~RateLimitedConn() override;
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Status Close() override;
  net::Task<Status> CloseWrite() override;
  net::ConnPtr Upstream() const override { return next_; }
  size_t Burst() const { return burst_; }

 private:
  context::Context ctx_;
  context::CancelFunc cancel_;
  BitRateLimiter read_limiter_, write_limiter_;
  size_t burst_;
};

// conn itself when rate_bps is 0, else a RateLimitedConn.
net::ConnPtr NewRateLimitedConn(net::ConnPtr conn, uint64_t rate_bps, clock::ClockPtr clock);

// The fallback: dials the destination, replays recorded to it and relays both ways until both
// ends are done. Always an error: the dial's, ctx's when it ended during the relay, else
// ErrRelayedToFallback().
net::Task<Status> RelayFallback(const context::Context& ctx, net::ConnPtr client,
                                std::vector<uint8_t> recorded, const ServerConfig& cfg);

// The decoy request a client sends to a server that did not prove itself: over HTTP/2 when
// h2 was negotiated, else HTTP/1.1; a GET of "https://<server_name>" with user_agent and a
// "padding" cookie of cookie_zeros zeros.
std::vector<uint8_t> DecoyRequest(bool h2, const std::string& server_name,
                                  const std::string& user_agent, size_t cookie_zeros);

}  // namespace orvane::transport::jls
