// Deadlines for connections that are not operating-system sockets.
//
// PipeDeadline turns a point in time into a one-shot signal that can be moved, cleared or
// re-armed at any moment: an operation takes the current signal with Wait() and waits for it
// together with its own events; when the signal fires first, the operation fails with "i/o
// timeout". Moving a deadline that has not passed keeps the same signal (waiters see the new
// time); once passed, the signal stays fired until a later Set installs a fresh one.
//
// Pipe makes two ends of a synchronous in-memory stream: a write completes only as reads take
// its bytes, nothing is buffered in between. Each end has its own read and write deadlines.
//
// Conn gives any stream connection working read deadlines: while a read deadline is set, reads
// run in a background task and the caller waits for the result or the deadline; a result that
// arrives late is kept for the next read, so nothing is lost. Without a deadline reads go
// straight through.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "common/async/async.h"
#include "common/net/conn.h"

namespace orvane::net::deadline {

// A one-shot signal: open until fired, fired for good.
class Signal {
 public:
  void Fire() { r_.Set(true); }
  bool Fired() const { return r_.IsSet(); }
  // Completes when fired; a cancelled wait completes early.
  Task<void> Wait() {
    (void)co_await r_.Wait();
  }

 private:
  async::SharedResult<bool> r_;
};
using SignalPtr = std::shared_ptr<Signal>;

class PipeDeadline : public std::enable_shared_from_this<PipeDeadline> {
 public:
  // Timers run on ex, on clock.
  static std::shared_ptr<PipeDeadline> New(const Executor& ex,
                                           clock::ClockPtr clock);
  // The zero time clears the deadline, a time not after now makes it pass at once, a later time
  // arms it.
  void Set(TimePoint t);
  SignalPtr Wait();

 private:
  PipeDeadline(Executor ex, clock::ClockPtr clock) : ex_(std::move(ex)), clock_(std::move(clock)) {}
  Executor ex_;
  clock::ClockPtr clock_;
  std::mutex mu_;
  SignalPtr cancel_ = std::make_shared<Signal>();
  uint64_t gen_ = 0;  // invalidates an armed timer
  std::shared_ptr<clock::Timer> timer_;
};

// "short buffer"
const Error& ErrShortBuffer();

struct ReadWaitOptions {
  size_t front_headroom = 0;
  size_t rear_headroom = 0;
  size_t mtu = 0;
};

// One end of the in-memory pipe. Its network and address text are "pipe".
class PipeEnd;
// Deadlines are points on clock.
std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> Pipe(
    const Executor& ex, const clock::ClockPtr& clock);

class PipeEnd final : public Conn {
 public:
  struct Direction;
  PipeEnd(Executor ex, std::shared_ptr<Direction> rd, std::shared_ptr<Direction> wr,
          SignalPtr local_done, SignalPtr remote_done, const clock::ClockPtr& clock);

  // Conn
  Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override;
  Status Close() override;
  NetAddrPtr LocalAddr() const override;
  NetAddrPtr RemoteAddr() const override;
  Status SetDeadline(TimePoint t) override;
  Status SetReadDeadline(TimePoint t) override;
  Status SetWriteDeadline(TimePoint t) override;

  // Stores the options for WaitReadBuffer; the pipe has no read waiter of its own (false).
  bool InitializeReadWaiter(ReadWaitOptions o) {
    opts_ = o;
    return false;
  }
  // Reads one chunk into a fresh buffer shaped by the options.
  Task<Result<buf::Buffer>> WaitReadBuffer();

 private:
  template <class Copy>
  Task<Result<size_t>> ReadInto(Copy copy);

  Executor ex_;
  std::shared_ptr<Direction> rd_, wr_;
  SignalPtr local_done_, remote_done_;
  std::shared_ptr<PipeDeadline> read_deadline_, write_deadline_;
  std::shared_ptr<async::Mutex> wr_mu_ = std::make_shared<async::Mutex>();
  ReadWaitOptions opts_;
};

// Working read deadlines around conn.
class Conn final : public ForwardingConn {
 public:
  // Deadlines are points on clock.
  explicit Conn(ConnPtr conn, const clock::ClockPtr& clock);

  Task<Result<size_t>> Read(std::span<uint8_t> b) override;
  Task<Status> ReadBuffer(buf::Buffer& b) override;
  Status SetReadDeadline(TimePoint t) override;
  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
  std::shared_ptr<PipeDeadline> pd_;
};

// Working read deadlines for c: pipe ends and deadline connections (also found by looking
// through wrappers' reading side) are returned as they are; anything else is wrapped, its
// deadlines points on clock.
ConnPtr NewDeadlineConn(ConnPtr c, const clock::ClockPtr& clock);

namespace detail {

// The deadline bookkeeping shared by the stream and packet wrappers. A deadline set while a
// direct read is blocked in the wrapped connection goes to that connection, and the wrapper
// steps aside from then on.
template <class Slot, class Next>
Status SetReadDeadline(Slot& slot, PipeDeadline& pd, Next& next, TimePoint t) {
  std::unique_lock lk(slot.mu);
  if (slot.disable_pipe || slot.in_read) {
    slot.disable_pipe = true;
    lk.unlock();
    return next.SetReadDeadline(t);
  }
  slot.deadline = t;
  pd.Set(t);
  return Ok();
}

// Replaceable when no read is pending and no deadline is in force.
template <class Slot>
bool ReaderReplaceable(Slot& slot) {
  std::lock_guard lk(slot.mu);
  if (slot.state != Slot::State::kIdle) return false;
  if (slot.disable_pipe) return true;
  return slot.deadline == TimePoint{};
}

}  // namespace detail

}  // namespace orvane::net::deadline
