// Sudoku session multiplexing: with multiplex "on" a client keeps one handshaken connection and
// opens each proxied TCP connection as a stream of the multiplexer on it; the stream's opening
// payload is the encoded target.
//
// MultiplexDialer makes the shared session on the first dial (one creation at a time; other dials
// wait for it or for their own context), replaces a session that ended, and, from the first stream
// on, keeps one alive: 250 ms after it ends a new one is made, retrying after 250 ms, 500 ms, 1 s,
// 2 s, 4 s and then every 5 s while that fails. Locks are never held across a dial or a wait.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "transport/sudoku/multiplex/multiplex.h"

namespace orvane::transport::sudoku {

using net::ConnPtr;
using net::Task;

class MultiplexClient {
 public:
  static Task<Result<std::shared_ptr<MultiplexClient>>> Start(const context::Context& ctx, ConnPtr conn,
                                                              clock::ClockPtr clock);
  Task<Result<ConnPtr>> Dial(const context::Context& ctx, std::string_view target);
  Status Close();
  bool IsClosed() const;
  std::shared_ptr<async::Latch> Done() const;
  const multiplex::SessionPtr& session() const { return sess_; }

 private:
  multiplex::SessionPtr sess_;
};
using MultiplexClientPtr = std::shared_ptr<MultiplexClient>;

class MultiplexServer {
 public:
  static Result<std::shared_ptr<MultiplexServer>> Accept(ConnPtr conn, clock::ClockPtr clock);
  struct Stream {
    ConnPtr conn;
    std::string target;
  };
  // The next stream and its target; a stream whose target does not decode is closed and its error
  // returned.
  Task<Result<Stream>> AcceptTCP();
  Status Close();

 private:
  multiplex::SessionPtr sess_;
};

// Dials the server and runs the client handshake.
using MultiplexBaseDialer = std::function<Task<Result<ConnPtr>>(const context::Context&)>;

class MultiplexDialer : public std::enable_shared_from_this<MultiplexDialer> {
 public:
  static Result<std::shared_ptr<MultiplexDialer>> New(MultiplexBaseDialer base, clock::ClockPtr clock);
  Task<Result<ConnPtr>> Dial(const context::Context& ctx, std::string_view target);
  Status Close();

  // Every retry delay Maintain waited, in order.
  std::vector<std::chrono::milliseconds> RetryDelays() const;

 private:
  MultiplexDialer(MultiplexBaseDialer base, clock::ClockPtr clock)
      : base_(std::move(base)), clock_(std::move(clock)) {}
  Task<Result<MultiplexClientPtr>> GetOrCreateClient(const context::Context& ctx);
  Task<Result<MultiplexClientPtr>> CreateClient(const context::Context& ctx);
  void DiscardClient(const MultiplexClientPtr& c);
  void StartMaintaining(const net::Executor& ex);
  Task<void> Maintain(context::Context ctx);
  Task<bool> WaitRetry(const context::Context& ctx, std::chrono::milliseconds delay);

  MultiplexBaseDialer base_;
  clock::ClockPtr clock_;
  mutable std::mutex mu_;
  bool creating_ = false;
  std::shared_ptr<async::Latch> create_done_;
  context::CancelFunc create_stop_;
  MultiplexClientPtr client_;
  context::CancelFunc maintain_stop_;
  std::shared_ptr<async::Latch> maintain_done_;
  bool closed_ = false;
  std::vector<std::chrono::milliseconds> retry_delays_;
};
using MultiplexDialerPtr = std::shared_ptr<MultiplexDialer>;

}  // namespace orvane::transport::sudoku
