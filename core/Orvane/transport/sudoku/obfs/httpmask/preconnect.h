// Connections opened ahead for the HTTP tunnel client: a pool of prepared connections (each lives
// at most 4 s in it), filled by warm-ups and by a maintenance task, drawn on by the dial operation
// of the tunnel's requests before it dials anew. One process-wide limiter of 64 places bounds the
// prepared connections of all pools. The readiness of a split tunnel (download and upload each
// answered 200, and with multiplexing one prepared connection waiting) closes the file.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/async/async.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/net/conn.h"
#include "transport/sudoku/obfs/httpmask/tunnel_client.h"

namespace orvane::transport::sudoku::httpmask {

// The process-wide bound of prepared connections.
class PreconnectLimiter {
 public:
  static constexpr size_t kPlaces = 64;
  static PreconnectLimiter& Process();
  bool TryAcquire();
  void Release();
  size_t InUse() const;

 private:
  mutable std::mutex mu_;
  size_t used_ = 0;
};

class PreparedConnPool : public std::enable_shared_from_this<PreparedConnPool> {
 public:
  using Dial = std::function<net::Task<Result<net::ConnPtr>>(const context::Context&)>;
  PreparedConnPool(net::Executor ex, clock::ClockPtr clock, PreconnectLimiter* limiter)
      : ex_(std::move(ex)), clock_(std::move(clock)), limiter_(limiter) {
    std::tie(life_, end_life_) = context::WithCancel(context::WithClock(context::Background(), clock_));
  }

  // Starts dials until ready plus pending connections reach target; done (when given) runs once
  // all of them have ended.
  void Fill(const context::Context& ctx, int target, Dial dial, std::function<void()> done = nullptr);
  // The oldest ready connection, or none (nothing ready and nothing pending); waits while dials
  // are pending.
  net::Task<Result<net::ConnPtr>> Take(const context::Context& ctx);
  // Success once count connections are ready; "use of closed network connection" when the pool
  // closes or tunnel_closed has fired (the tunnel closes its pool as it closes, which wakes this).
  net::Task<Status> WaitReady(const context::Context& ctx, std::shared_ptr<async::Latch> tunnel_closed, size_t count);
  void Close();

  size_t ReadyCount() const;
  int Pending() const;
  // Signalled (one place) whenever a connection leaves the pool.
  async::Channel<int>& refill() { return refill_; }

 private:
  struct Prepared {
    net::ConnPtr conn;
    clock::TimePoint expires;
    bool holds_place = false;
    uint64_t id = 0;
  };
  void ChangedLocked();
  void FreePlace(Prepared& p);
  net::Task<void> DialOne(context::Context ctx, Dial dial, bool holds_place, std::shared_ptr<async::Latch> all);
  net::Task<void> Expire(uint64_t id, clock::TimePoint at);

  net::Executor ex_;
  clock::ClockPtr clock_;
  PreconnectLimiter* limiter_;
  context::Context life_ = context::Background();  // ended by Close: the expiry waits stop
  context::CancelFunc end_life_;
  mutable std::mutex mu_;
  std::deque<Prepared> ready_;
  int pending_ = 0;
  bool closed_ = false;
  uint64_t next_id_ = 1;
  std::shared_ptr<async::Latch> changed_ = std::make_shared<async::Latch>(1);
  async::Channel<int> refill_{1};
};

// A TLS client over c for server_name (minimum TLS 1.2, checked against the trust pool roots,
// offering the application protocols alpn, none when empty), its handshake done within 10 s; c is
// closed when the handshake fails, and at once when no pool is given.
net::Task<Result<net::ConnPtr>> TunnelTLSClient(const context::Context& ctx, net::ConnPtr c,
                                                std::string server_name, clock::ClockPtr clock,
                                                component::ca::CertPoolPtr roots,
                                                std::vector<std::string> alpn = {});

// What the split tunnels' TLS connections offer: HTTP/2 first, HTTP/1.1 when the server has no
// HTTP/2.
inline std::vector<std::string> TunnelALPN() { return {"h2", "http/1.1"}; }

// The dial operation of a tunnel client's requests, drawing on its pool for urlHost; for an
// "https" target every fresh connection to urlHost passes the TLS handshake first (TunnelALPN
// offered), so a prepared connection knows already whether it speaks HTTP/2.
class PreconnectDialer {
 public:
  // roots: the trust pool of an "https" target's handshakes.
  PreconnectDialer(net::Executor ex, HTTPDialTarget target, DialFunc dial, clock::ClockPtr clock,
                   component::ca::CertPoolPtr roots,
                   PreconnectLimiter* limiter = &PreconnectLimiter::Process());
  // A one-shot warm-up of count connections, over at most 4 s; returns its cancel operation.
  context::CancelFunc Preconnect(const context::Context& ctx, int count);
  // Keeps count connections prepared until ctx ends (a 500 ms check and every departure).
  net::Task<void> MaintainPreconnect(context::Context ctx, int count);
  net::Task<Result<net::ConnPtr>> DialFresh(const context::Context& ctx, std::string network, std::string address);
  void Close() { pool_->Close(); }
  const std::shared_ptr<PreparedConnPool>& pool() const { return pool_; }

 private:
  HTTPDialTarget target_;
  DialFunc dial_;
  clock::ClockPtr clock_;
  component::ca::CertPoolPtr roots_;
  std::shared_ptr<PreparedConnPool> pool_;
};

// Download and upload readiness of a split tunnel.
class TunnelReadiness {
 public:
  void MarkPullReady() { pull_.CountDown(); }
  void MarkPushReady() { push_.CountDown(); }
  bool Ready() const { return pull_.Released() && push_.Released(); }
  // Until both have fired; ends early with closed_err() once closed fires (the tunnel closed), or
  // with ctx's error.
  net::Task<Status> Wait(const context::Context& ctx, std::shared_ptr<async::Latch> closed,
                         std::function<Error()> closed_err);

 private:
  async::Latch pull_{1}, push_{1};
};

// Whether e is a failure of the tunnel dialer to make a connection at all (DialFresh's dial
// step), so that the request cannot have reached the server. Known by the error's identity, not
// its text.
bool IsTunnelDialError(const Error& e);

// The scheme ("ws" or "wss") and host of a websocket dial target.
std::pair<std::string, std::string> NormalizeWSSchemeFromAddress(std::string_view address, bool tls);

}  // namespace orvane::transport::sudoku::httpmask
