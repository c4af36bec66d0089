// The REALITY layer: the settings record becomes a builder once (private key, short ids, server
// names, clock limit, fallback limits, a dial function through the tunnel), and every accepted
// connection then runs the server handshake. A client that proves itself gets a TLS 1.3 session
// with us; every other one (a prober, a browser, a client with another key, short id, name or a
// clock too far off) is relayed byte for byte to the real site at `dest` and never reaches the
// inbound.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "common/net/wrap/relay.h"
#include "component/tls/client/quic_server_handshake.h"
#include "component/tls/client/server_conn.h"
#include "constant/tunnel.h"
#include "listener/config/server.h"
#include "transport/vless/vision/vision.h"

namespace orvane::listener::reality {

namespace tc = component::tls::client;

using DialFunc = std::function<net::Task<Result<net::ConnPtr>>(
    const context::Context& ctx, const std::string& network, const std::string& address)>;

struct Builder {
  std::shared_ptr<const tc::QuicServerConfig> tls;  // with its REALITY settings
  std::string dest;
  config::RealityLimitFallback upload, download;
  DialFunc dial;
  clock::ClockPtr clock;
};
using BuilderPtr = std::shared_ptr<const Builder>;

// The builder of the settings, reaching dest through the tunnel (s.proxy, or the rules). Errors:
// "decode private key: %w", "invalid private key", "invalid short_id[%d]: %s",
// "decode short_id[%d] '%s': %w".
Result<BuilderPtr> Build(constant::TunnelPtr tunnel, const config::RealitySettings& s, clock::ClockPtr clock);
// The same with the dial function given.
Result<BuilderPtr> BuildWithDial(const config::RealitySettings& s, DialFunc dial, clock::ClockPtr clock);

// "reality: connection relayed to dest": the client did not authenticate and talked to the site.
const Error& ErrRelayedToDest();

// The server handshake over conn: the authenticated connection, or an error (a relay to dest has
// ended when this returns). The caller closes conn after an error.
net::Task<Result<net::ConnPtr>> Server(const context::Context& ctx, net::ConnPtr conn, const Builder& b);

// Server within timeout for the handshake itself (a relayed client has as long as it keeps the
// site busy); null when the connection did not pass (it is then closed). An exception in the
// handshake is logged as "reality server panic: <what>\n<stack>".
net::Task<net::ConnPtr> Handshake(net::ConnPtr conn, BuilderPtr b, std::chrono::milliseconds timeout);

// The connection an inbound gets: the TLS session, which relays may read and write directly;
// closing the writing side closes the whole connection.
// Vision finds it as its carrier and goes on below the records on raw.
class RealityConn final : public net::ForwardingConn,
                          public net::wrap::WriteCloser,
                          public transport::vless::vision::Carrier {
 public:
  RealityConn(std::shared_ptr<tc::ServerConn> c, net::ConnPtr raw)
      : ForwardingConn(c), tls_(std::move(c)), raw_(std::move(raw)) {}
  net::ConnPtr RawConn() const override { return raw_; }
  std::vector<uint8_t> TakeDecrypted() override { return tls_->TakeDecrypted(); }
  std::vector<uint8_t> TakeUnprocessed() override { return tls_->TakeUnprocessed(); }
  net::ConnPtr Upstream() const override { return tls_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  net::Task<Status> CloseWrite() override { co_return tls_->Close(); }
  const tc::ServerConn& Tls() const { return *tls_; }

 private:
  std::shared_ptr<tc::ServerConn> tls_;
  net::ConnPtr raw_;
};

// ---- the fallback limits (exposed for the tests) ----

// A token bucket that starts after the first `after_bytes`: then `bytes_per_sec` refill a bucket
// of `burst_bytes_per_sec` bytes (a smaller burst is the rate), full when the limit starts.
// Reservations queue: each waits for the bytes the ones before it took.
class FallbackLimiter {
 public:
  FallbackLimiter(config::RealityLimitFallback limit, clock::ClockPtr clock);
  // The wait before n more bytes, reserved at now, may go.
  clock::Duration Reserve(clock::TimePoint now, size_t n);
  net::Task<Status> WaitN(const context::Context& ctx, size_t n);
  // The largest piece one reservation takes (the bucket's size, at most 64 KiB; 64 KiB unlimited).
  size_t Piece() const { return piece_; }
  bool Limited() const { return rate_ > 0; }

 private:
  std::mutex mu_;
  uint64_t after_, rate_, burst_;
  size_t piece_;
  clock::ClockPtr clock_;
  uint64_t seen_ = 0;
  bool started_ = false;
  double tokens_ = 0;
  clock::TimePoint last_{};
};

// The connection to dest with both limits: reads (towards the client) held to download, writes
// (from the client) to upload.
class LimitedConn final : public net::ForwardingConn, public net::wrap::WriteCloser {
 public:
  LimitedConn(net::ConnPtr c, config::RealityLimitFallback upload, config::RealityLimitFallback download,
              clock::ClockPtr clock);
  ~LimitedConn() override;
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Status Close() override;
  net::Task<Status> CloseWrite() override;
  net::ConnPtr Upstream() const override { return next_; }

 private:
  context::Context ctx_;
  context::CancelFunc cancel_;
  FallbackLimiter up_, down_;
};

}  // namespace orvane::listener::reality
