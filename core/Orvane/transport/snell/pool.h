// Reuse of Snell streams for later connect requests (command 5). A stream goes back to the pool
// only when both sides have sent their end signal for the request: ours at CloseWrite or Close,
// the server's seen by a Read. Idle streams are kept at most 15 s (10 at most); older ones are
// closed when next found. Closing the pool closes its idle streams, and a stream handed back
// after that is closed instead.
//
// A stream stays on the worker it was made on: a request served on another worker reads and
// writes it through a hop onto the stream's own executor.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "common/context/context.h"
#include "common/net/wrap/relay.h"
#include "component/idlepool/idlepool.h"
#include "transport/snell/snell.h"

namespace orvane::transport::snell {

inline constexpr int64_t kPoolMaxAgeMs = 15000;
inline constexpr size_t kPoolSize = 10;

class PoolConn;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Factory = std::function<net::Task<Result<SnellPtr>>(const context::Context&)>;
  static std::shared_ptr<Pool> New(Factory factory, clock::ClockPtr clock);

  // An idle stream young enough, or a new one from the factory under ctx; "snell pool closed"
  // once Close ran.
  net::Task<Result<std::shared_ptr<PoolConn>>> GetContext(const context::Context& ctx);
  // Sends the end signal and keeps the stream (closed instead when that fails).
  net::Task<void> Put(SnellPtr s);
  // Closes every idle stream; later returns close their stream.
  void Close();
  size_t Idle() const;

  // Keeps s idle (its reply expected again); closes it when the pool is closed or full.
  void Return(SnellPtr s);

 private:
  Pool() = default;
  using Items = component::idlepool::Pool<SnellPtr>;
  std::shared_ptr<Items> Items_() const;
  mutable std::mutex mu_;
  std::shared_ptr<Items> items_;
  std::atomic<bool> closed_{false};
};
using PoolPtr = std::shared_ptr<Pool>;

// One request's use of a pooled stream.
class PoolConn final : public net::ForwardingConn, public net::wrap::WriteCloser,
                       public FrameWriter, public net::ReadWaiter {
 public:
  PoolConn(SnellPtr s, std::weak_ptr<Pool> pool)
      : ForwardingConn(s), snell_(std::move(s)), pool_(std::move(pool)) {}
  ~PoolConn() override;

  // The server's end signal reads as the end of the stream.
  net::Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  net::Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  // ReadWaiter: the stream's wait, on the stream's executor.
  net::Task<void> WaitReadable() override;
  // After the request header went out: the stream may go back to the pool.
  void MarkReusable() {
    int expected = 0;
    state_.compare_exchange_strong(expected, 1);
  }
  // Our end signal (when reusable), else the stream closed. Runs once.
  net::Task<Status> CloseWrite() override;
  // Back to the pool when both end signals went, else the stream closed. Runs once.
  Status Close() override;
  net::Task<Result<size_t>> WritePacketFrame(std::span<const uint8_t> b) override;
  net::Task<Status> ReadReply();
  bool PeerClosed() const { return peer_closed_; }
  const SnellPtr& Stream() const { return snell_; }

 private:
  void Finish();
  // Runs t on the stream's executor (directly when already there).
  template <class T>
  net::Task<T> OnStream(net::Task<T> t);
  SnellPtr snell_;
  std::weak_ptr<Pool> pool_;
  std::atomic<int> state_{0};  // 0 fresh, 1 reusable, 2 write side closed
  std::atomic<bool> peer_closed_{false};
  std::mutex mu_;
  bool cw_started_ = false, cw_done_ = false, cw_reusable_ = false;
  Error cw_err_;
  bool close_requested_ = false, finished_ = false;
};

}  // namespace orvane::transport::snell
