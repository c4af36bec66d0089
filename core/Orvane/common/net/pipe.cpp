/*
 * Joins two connection ends through a pair of byte queues that both ends own jointly. Each end
 * takes bytes from the queue at its own index and appends to the one at the other index. A read or
 * write that can't go on waits on that queue's event, then checks the whole state again after
 * waking. Closing sets flags on both queues and wakes the waiters on either side. The queues have
 * no lock, so closing does this work on the executor.
 */
#include "common/net/pipe.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <deque>

#include "common/net/event.h"
#include "common/net/op_deadline.h"

namespace orvane::net {

namespace {

class PipeAddr final : public NetAddr {
 public:
  std::string Network() const override { return "pipe"; }
  std::string String() const override { return "pipe"; }
};

// The bytes flowing towards one end.
struct Half {
  explicit Half(const Executor& ex) : data_ev(ex), space_ev(ex) {}
  std::deque<uint8_t> data;
  bool writer_closed = false;  // the sending end closed: EOF after the data
  bool reader_closed = false;  // the receiving end closed: writes fail
  Event data_ev;   // wakes the reader
  Event space_ev;  // wakes the writer
};

struct Shared {
  Shared(const Executor& ex, size_t cap) : halves{Half(ex), Half(ex)}, cap(cap) {}
  Half halves[2];
  // Bytes each half may hold; at least 1, see Pipe.
  size_t cap;
};

class PipeConn final : public Conn, public std::enable_shared_from_this<PipeConn> {
 public:
  // ex is moved into ex_ first, so rd_ and wr_ are built from the member; ex_ must stay declared
  // ahead of them.
  PipeConn(Executor ex, std::shared_ptr<Shared> sh, int side, const clock::ClockPtr& clock)
      : ex_(std::move(ex)), sh_(std::move(sh)), side_(side), rd_(ex_, clock), wr_(ex_, clock) {}

  // Conn
  Executor GetExecutor() const override { return ex_; }

  // Each operation holds this end (and the shared halves) until it has ended, whoever else lets
  // go of the end meanwhile.
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto self = shared_from_this();
    Half& h = sh_->halves[side_];
    for (;;) {
      if (closed_) co_return Fail(Op("read", ErrClosed()));
      if (rd_.Expired()) co_return Fail(Op("read", ErrDeadlineExceeded()));
      // An empty read returns 0 even when the stream is at its end, but still fails on a closed
      // end or a passed deadline.
      if (b.empty()) co_return 0;
      if (!h.data.empty()) {
        size_t n = std::min(b.size(), h.data.size());
        std::copy_n(h.data.begin(), n, b.begin());
        h.data.erase(h.data.begin(), h.data.begin() + static_cast<std::ptrdiff_t>(n));
        h.space_ev.Notify();
        co_return n;
      }
      // Tested only once the queue is empty, so bytes sent before the close are still delivered.
      // EOF goes out bare, without the Op wrapping.
      if (h.writer_closed) co_return Fail(ErrEOF());
      auto why = co_await h.data_ev.Wait(&rd_);
      // Close also wakes this wait, and it wins over a deadline or cancellation that came at the
      // same time.
      if (closed_) co_return Fail(Op("read", ErrClosed()));
      if (why == OpDeadline::Reason::kDeadline) co_return Fail(Op("read", ErrDeadlineExceeded()));
      if (why == OpDeadline::Reason::kCanceled) co_return Fail(Op("read", ErrCanceled()));
    }
  }

  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    auto self = shared_from_this();
    Half& h = sh_->halves[1 - side_];
    size_t done = 0;
    for (;;) {
      if (closed_) co_return Fail(Op("write", ErrClosed()));
      if (h.reader_closed) co_return Fail(Op("write", ErrClosedPipe()));
      if (wr_.Expired()) co_return Fail(Op("write", ErrDeadlineExceeded()));
      // With cap 4, a 10-byte write queues 4, 4 and 2 bytes as the reader drains the queue, and
      // returns 10 only after the last are queued.
      size_t room = sh_->cap - std::min(sh_->cap, h.data.size());
      size_t n = std::min(room, b.size() - done);
      if (n) {
        h.data.insert(h.data.end(), b.begin() + static_cast<std::ptrdiff_t>(done),
                      b.begin() + static_cast<std::ptrdiff_t>(done + n));
        done += n;
        h.data_ev.Notify();
      }
      // Also ends an empty write at once, even when the queue is full.
      if (done == b.size()) co_return done;
      auto why = co_await h.space_ev.Wait(&wr_);
      if (closed_) co_return Fail(Op("write", ErrClosed()));
      if (why == OpDeadline::Reason::kDeadline) co_return Fail(Op("write", ErrDeadlineExceeded()));
      if (why == OpDeadline::Reason::kCanceled) co_return Fail(Op("write", ErrCanceled()));
    }
  }

  Status Close() override {
    // Set on the calling thread, so operations started from now on fail before the dispatched part
    // has run; a second Close fails here.
    if (closed_.exchange(true)) return Fail(Op("close", ErrClosed()));
    asio::dispatch(ex_, [self = shared_from_this()] {
      Half& in = self->sh_->halves[self->side_];
      Half& out = self->sh_->halves[1 - self->side_];
      in.reader_closed = true;
      out.writer_closed = true;
      // Four waiters may exist: this end's reader and writer, which find closed_, the peer's
      // writer, which finds reader_closed, and the peer's reader, which drains the queue and then
      // gets EOF.
      in.data_ev.Notify();
      in.space_ev.Notify();
      out.data_ev.Notify();
      out.space_ev.Notify();
    });
    return Ok();
  }

  NetAddrPtr LocalAddr() const override { return Addr(); }
  NetAddrPtr RemoteAddr() const override { return Addr(); }
  Status SetReadDeadline(TimePoint t) override {
    asio::dispatch(ex_, [self = shared_from_this(), t] { self->rd_.Set(t); });
    return Ok();
  }
  Status SetWriteDeadline(TimePoint t) override {
    asio::dispatch(ex_, [self = shared_from_this(), t] { self->wr_.Set(t); });
    return Ok();
  }

 private:
  static NetAddrPtr Addr() {
    static const NetAddrPtr a = std::make_shared<PipeAddr>();
    return a;
  }
  Error Op(std::string_view op, const Error& e) const {
    return OpError(op, "pipe", Addr(), Addr(), e);
  }

  Executor ex_;
  std::shared_ptr<Shared> sh_;
  // 0 or 1: the half this end reads; it writes to 1 - side_.
  int side_;
  OpDeadline rd_, wr_;
  std::atomic<bool> closed_{false};
};

}  // namespace

std::pair<ConnPtr, ConnPtr> Pipe(const Executor& ex, clock::ClockPtr clock, size_t capacity) {
  // A capacity of 0 becomes 1, since with no room at all a non-empty write would never progress.
  auto sh = std::make_shared<Shared>(ex, capacity ? capacity : 1);
  return {std::make_shared<PipeConn>(ex, sh, 0, clock),
          std::make_shared<PipeConn>(ex, sh, 1, clock)};
}

}  // namespace orvane::net
