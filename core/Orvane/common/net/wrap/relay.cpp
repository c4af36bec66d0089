#include "common/net/wrap/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <exception>
#include <optional>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/async.h"
#include "common/buf/buf.h"
#include "common/net/copy.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"

namespace orvane::net::wrap {

namespace {
constexpr size_t kCopyBuffer = 32 * 1024;
// The most a lending reader hands over for one write.
constexpr size_t kLendMax = 1 << 20;
// A direction whose reads keep filling the copy buffer (a bulk transfer) moves to a buffer this
// large, so that it writes in fewer, larger pieces.
constexpr size_t kBulkCopyBuffer = 128 * 1024;
constexpr size_t kSpliceChunk = 1 << 20;

// The counters of the wrappers a relay looks through.
using Counters = std::vector<ByteCounter*>;

// Looks through wrappers that add nothing on the reading (writing) side, collecting the counters
// among them.
ConnPtr ReadTarget(ConnPtr c, Counters* counters = nullptr) {
  while (c && c->ReaderReplaceable() && c->Upstream()) {
    if (auto* bc = dynamic_cast<ByteCounter*>(c.get()); bc && counters) counters->push_back(bc);
    c = c->Upstream();
  }
  return c;
}
ConnPtr WriteTarget(ConnPtr c, Counters* counters = nullptr) {
  while (c && c->WriterReplaceable() && c->Upstream()) {
    if (auto* bc = dynamic_cast<ByteCounter*>(c.get()); bc && counters) counters->push_back(bc);
    c = c->Upstream();
  }
  return c;
}

// The two directions of one relay, on its executor: when bytes last moved, which directions
// have ended, and the timer that ends a relay left silent after a half-close.
struct Shared {
  clock::ClockPtr clock;
  clock::Duration idle{};
  clock::TimePoint last{};
  bool ended[2] = {false, false};
  clock::TimerPtr timer;
  ConnPtr left, right;
  void Moved() {
    if (timer) last = clock->Now();
  }
};

// Arms (again) the half-close wait: at its end, both connections are closed unless bytes moved
// meanwhile, which moves the end.
void ArmIdle(const std::shared_ptr<Shared>& st) {
  std::weak_ptr<Shared> weak = st;
  st->timer->AsyncWait(st->last + st->idle, [weak](boost::system::error_code ec) {
    auto st = weak.lock();
    if (ec || !st || (st->ended[0] && st->ended[1])) return;
    if (st->clock->Now() < st->last + st->idle) {
      ArmIdle(st);
      return;
    }
    (void)st->left->Close();
    (void)st->right->Close();
  });
}

void CountRead(const Counters& cs, uint64_t n) {
  for (auto* c : cs) c->CountRead(n);
}
void CountWritten(const Counters& cs, uint64_t n) {
  for (auto* c : cs) c->CountWritten(n);
}

// Empty splice pipes kept per worker thread. A connection holds a pipe only while bytes wait to
// be moved or a splice is under way, so an idle relayed connection costs its two sockets and no
// pipe (descriptors and the pipe's buffer ring).
struct SplicePipe {
  int r = -1, w = -1;
};
class PipePool {
 public:
  ~PipePool() {
    for (auto& p : free_) Close(p);
  }
  Result<SplicePipe> Get() {
    if (!free_.empty()) {
      auto p = free_.back();
      free_.pop_back();
      return p;
    }
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      return Fail(SysError("pipe2", std::error_code(errno, std::system_category())));
    }
    fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
    return SplicePipe{fds[0], fds[1]};
  }
  // Only empty pipes come back; beyond a few spare ones they are closed.
  void Put(SplicePipe p) {
    if (free_.size() < kSpare) {
      free_.push_back(p);
    } else {
      Close(p);
    }
  }
  static void Close(SplicePipe p) {
    ::close(p.r);
    ::close(p.w);
  }

 private:
  static constexpr size_t kSpare = 64;
  std::vector<SplicePipe> free_;
};
thread_local PipePool tl_pipes;

// The first bytes of a direction between two TCP sockets go by read and write through a
// per-thread buffer; a read that fills it hands the direction over to splice, so that an exchange
// of small messages never takes a pipe. The buffer holds bytes only between a read and the write
// that follows it without waiting; what the destination does not take at once is copied out first.
constexpr size_t kFirstBytes = 16 * 1024;
thread_local std::array<uint8_t, kFirstBytes> tl_first;

// One direction between two kernel TCP sockets as a state that readiness callbacks drive: the
// first bytes by recv and send, then splice(2) through a pipe. Pump runs until the direction has
// to wait for its source to become readable or its destination writable, or has ended; the owner
// waits and calls Resume. A read or splice that moved less than it asked for emptied the socket:
// the next one waits for readiness first instead of trying and finding nothing (the reactor
// reports edges, so a wait on a socket that still holds bytes could wait for ever). A source
// whose connection says it is drained is waited for before the first read.
class SocketCopy {
 public:
  enum class Step { kWaitRead, kWaitWrite, kEnded };

  SocketCopy(TCPConn& dst, TCPConn& src, Counters rc, Counters wc, Shared* st)
      : dst_(dst), src_(src), rc_(std::move(rc)), wc_(std::move(wc)), st_(st),
        drained_(src.ReadDrained()) {
    // The reads, writes and splices here must never block the worker.
    boost::system::error_code nb;
    for (auto* s : {&src.Socket(), &dst.Socket()}) {
      if (!s->non_blocking() && !s->native_non_blocking()) s->native_non_blocking(true, nb);
    }
  }
  ~SocketCopy() { ReleasePipe(); }
  SocketCopy(const SocketCopy&) = delete;
  SocketCopy& operator=(const SocketCopy&) = delete;

  TCPConn& Source() { return src_; }
  TCPConn& Destination() { return dst_; }
  CopyResult Outcome() const { return CopyResult{total_, err_}; }

  Step Pump() { return splicing_ ? Splice() : FirstBytes(); }
  // Goes on after the wait that Pump asked for, which ended with ec.
  Step Resume(Step waited, boost::system::error_code ec) {
    if (ec) {
      err_ = SysError(waited == Step::kWaitRead ? "read" : "write", ec);
      return Finish();
    }
    if (waited == Step::kWaitRead) drained_ = false;
    return Pump();
  }

 private:
  // The descriptors are looked up at each use: a socket closed while the copy waited (on the
  // other one) reads as -1 then, not as a number the system may have given to another file.
  int SrcFd() { return src_.Socket().native_handle(); }
  int DstFd() { return dst_.Socket().native_handle(); }

  Step FirstBytes() {
    for (;;) {
      if (rest_.empty()) {
        if (drained_) return Step::kWaitRead;
        const ssize_t n = ::recv(SrcFd(), tl_first.data(), tl_first.size(), 0);
        if (n == 0) return Finish();
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            drained_ = true;
            continue;
          }
          return Fail("read", errno);
        }
        got_ = static_cast<size_t>(n);
        CountRead(rc_, got_);
        if (st_) st_->Moved();
        size_t sent = 0;
        if (!Send(tl_first.data(), got_, &sent)) return Finish();
        if (sent < got_) {
          rest_.assign(tl_first.begin() + static_cast<std::ptrdiff_t>(sent),
                       tl_first.begin() + static_cast<std::ptrdiff_t>(got_));
          rest_sent_ = 0;
          return Step::kWaitWrite;
        }
      } else {
        if (!Send(rest_.data(), rest_.size(), &rest_sent_)) return Finish();
        if (rest_sent_ < rest_.size()) return Step::kWaitWrite;
        std::vector<uint8_t>().swap(rest_);
      }
      CountWritten(wc_, got_);
      total_ += got_;
      if (got_ == tl_first.size()) {
        splicing_ = true;
        return Splice();
      }
      drained_ = true;
    }
  }

  // Sends p[*sent, len) as far as the destination takes it without waiting; false (the error
  // kept) when the send failed.
  bool Send(const uint8_t* p, size_t len, size_t* sent) {
    while (*sent < len) {
      const ssize_t w = ::send(DstFd(), p + *sent, len - *sent, MSG_NOSIGNAL);
      if (w > 0) {
        *sent += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        err_ = SysError("write", std::error_code(errno, std::system_category()));
        return false;
      }
    }
    return true;
  }

  Step Splice() {
    for (;;) {
      while (in_pipe_ > 0) {
        const ssize_t n =
            splice(pipe_.r, nullptr, DstFd(), nullptr, in_pipe_, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
          in_pipe_ -= static_cast<size_t>(n);
          total_ += static_cast<uint64_t>(n);
          CountWritten(wc_, static_cast<uint64_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
          return Step::kWaitWrite;
        } else {
          return Fail("splice", errno);
        }
      }
      if (eof_) return Finish();
      if (drained_) {
        // The pipe goes back while the connection waits.
        ReleasePipe();
        return Step::kWaitRead;
      }
      if (!held_) {
        auto got = tl_pipes.Get();
        if (!got) {
          err_ = got.error();
          return Finish();
        }
        pipe_ = *got;
        held_ = true;
      }
      const ssize_t n =
          splice(SrcFd(), nullptr, pipe_.w, nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        in_pipe_ += static_cast<size_t>(n);
        drained_ = static_cast<size_t>(n) < kSpliceChunk;
        CountRead(rc_, static_cast<uint64_t>(n));
        if (st_) st_->Moved();
      } else if (n == 0) {
        eof_ = true;
      } else if (errno == EAGAIN) {
        drained_ = true;
      } else {
        return Fail("splice", errno);
      }
    }
  }

  Step Fail(const char* op, int e) {
    err_ = SysError(op, std::error_code(e, std::system_category()));
    return Finish();
  }
  Step Finish() {
    ReleasePipe();
    return Step::kEnded;
  }
  // The pipe in use goes back to the pool of the worker thread the copy runs on at that moment,
  // or is closed when bytes are left in it.
  void ReleasePipe() {
    if (!held_) return;
    if (in_pipe_ == 0) {
      tl_pipes.Put(pipe_);
    } else {
      PipePool::Close(pipe_);
    }
    held_ = false;
  }

  TCPConn& dst_;
  TCPConn& src_;
  Counters rc_, wc_;
  Shared* st_;
  Error err_;
  uint64_t total_ = 0;
  size_t in_pipe_ = 0;
  // The bytes of the last read that the destination did not take at once, and how many of them
  // went since; got_ is that read's size.
  std::vector<uint8_t> rest_;
  size_t rest_sent_ = 0;
  size_t got_ = 0;
  SplicePipe pipe_;
  bool held_ = false;
  bool splicing_ = false;
  bool drained_;
  bool eof_ = false;
};

// Passes a pump's progress on to the counters of the wrappers looked through and to the
// half-close wait.
class RelayObserver final : public CopyObserver {
 public:
  RelayObserver(const Counters& rc, const Counters& wc, Shared* st) : rc_(rc), wc_(wc), st_(st) {}
  void Read(uint64_t n) override {
    CountRead(rc_, n);
    if (st_) st_->Moved();
  }
  void Written(uint64_t n) override { CountWritten(wc_, n); }

 private:
  const Counters& rc_;
  const Counters& wc_;
  Shared* st_;
};

// Copies src to dst until src ends, reading with ReadBuffer (a connection may read differently
// that way, as the drop outbound's connection does, which stalls there), unless one of them
// copies itself.
Task<CopyResult> CopyImpl(const ConnPtr& dst, const ConnPtr& src, Shared* st) {
  Counters rc, wc;
  auto r = ReadTarget(src, &rc);
  auto w = WriteTarget(dst, &wc);
  // A source that moves its bytes itself, or a destination that takes them itself, copies with
  // its own buffers (the source first: it knows how its bytes arrive).
  RelayObserver observer(rc, wc, st);
  if (auto* pump = dynamic_cast<WriterTo*>(r.get())) co_return co_await pump->WriteTo(*w, &observer);
  if (auto* pump = dynamic_cast<ReaderFrom*>(w.get())) {
    co_return co_await pump->ReadFrom(*r, &observer);
  }
  // A reader that can wait without a buffer gets one only once bytes are there, and gives it back
  // after a read that did not fill it (the stream went quiet), so an idle connection holds none.
  // A read that fills the buffer makes the next one the bulk size; another reader's buffer goes
  // back to the first size after a read of less than half of that.
  auto* waiter = dynamic_cast<ReadWaiter*>(r.get());
  size_t size = kCopyBuffer;
  uint64_t total = 0;
  // A reader that lends its bytes needs no buffer at all: they are written where they lie.
  if (auto* lender = dynamic_cast<ReadLender*>(r.get())) {
    for (;;) {
      auto got = co_await lender->Borrow(kLendMax);
      if (!got) {
        if (Is(got.error(), ErrEOF())) co_return CopyResult{total, Error{}};
        co_return CopyResult{total, got.error()};
      }
      const size_t n = got->size();
      CountRead(rc, n);
      if (st) st->Moved();
      auto wn = co_await w->Write(*got);
      lender->Return(n);
      if (!wn) co_return CopyResult{total, wn.error()};
      CountWritten(wc, n);
      total += n;
    }
  }
  buf::Buffer buf;
  for (;;) {
    if (waiter && buf.Cap() == 0) co_await waiter->WaitReadable();
    if (buf.Cap() != 0 && buf.Cap() != size) buf.Release();
    if (buf.Cap() == 0) buf = buf::Buffer::New(size);
    buf.Reset();
    if (auto s = co_await r->ReadBuffer(buf); !s) {
      if (Is(s.error(), ErrEOF())) co_return CopyResult{total, Error{}};
      co_return CopyResult{total, s.error()};
    }
    const size_t n = buf.Len();
    CountRead(rc, n);
    if (st) st->Moved();
    auto wn = co_await w->Write(buf.Bytes());
    if (!wn) co_return CopyResult{total, wn.error()};
    CountWritten(wc, n);
    total += n;
    // A layer that frames what it reads (a websocket, a record layer) rarely fills the buffer to
    // the byte even when more is waiting: three quarters counts as full there.
    if (n == buf.Cap() || (!waiter && n >= buf.Cap() - buf.Cap() / 4)) {
      size = kBulkCopyBuffer;
    } else if (waiter) {
      buf.Release();
      size = kCopyBuffer;
    } else if (n < kCopyBuffer / 2) {
      size = kCopyBuffer;
    }
  }
}

// Ends c's write side at once where that needs no wait (a TCP socket's shutdown, or else a close);
// false when a wrapper on the way ends its stream itself (CloseWrite waits for it then).
bool CloseWriteAtOnce(const ConnPtr& c) {
  for (ConnPtr cur = c; cur; cur = cur->Upstream()) {
    if (dynamic_cast<WriteCloser*>(cur.get())) return false;
    if (auto* t = dynamic_cast<TCPConn*>(cur.get())) {
      boost::system::error_code ec;
      t->Socket().shutdown(asio::socket_base::shutdown_send, ec);
      if (!ec) return true;
      break;
    }
  }
  (void)c->Close();
  return true;
}

// The two directions of one relay (index 0: left to right, 1: right to left). A direction between
// two kernel TCP sockets is a SocketCopy that readiness callbacks drive, so that an idle relay of
// sockets is this object and one pending wait per direction, not a coroutine per direction; any
// other direction is a copy coroutine of its own. Each direction ends as follows: on a clean end
// dst's write side is closed, on an error dst is closed; a clean end while the other direction
// still runs starts the half-close wait. An exception closes both connections, so that the other
// direction ends too, and is passed on once both have stopped. Runs on the relay's executor.
class RelayState final : public Shared, public std::enable_shared_from_this<RelayState> {
 public:
  using Signature = void(std::exception_ptr, RelayStats);

  // Runs on the executor of handler, which gets the first exception that escaped a direction, or
  // else the bytes copied each way.
  template <class Handler>
  void Start(Handler handler) {
    ex_ = asio::get_associated_executor(handler);
    slot_ = asio::get_associated_cancellation_slot(handler);
    // Swapped in: this Boost's move assignment of a type-erased handler recurses without end.
    asio::any_completion_handler<Signature>(std::move(handler)).swap(done_);
    if (slot_.is_connected()) {
      // A cancelled relay closes both connections, which ends both directions.
      std::weak_ptr<RelayState> weak = shared_from_this();
      slot_.assign([weak](asio::cancellation_type) {
        if (auto self = weak.lock()) {
          (void)self->left->Close();
          (void)self->right->Close();
        }
      });
    }
    for (int i = 0; i < 2; ++i) Begin(i);
  }

 private:
  struct Way {
    std::optional<SocketCopy> socket;
    uint64_t n = 0;
    std::exception_ptr fault;
    bool done = false;
  };

  const ConnPtr& Src(int i) const { return i == 0 ? left : right; }
  const ConnPtr& Dst(int i) const { return i == 0 ? right : left; }

  void Begin(int i) {
    Counters rc, wc;
    auto r = ReadTarget(Src(i), &rc);
    auto w = WriteTarget(Dst(i), &wc);
    auto* rt = dynamic_cast<TCPConn*>(r.get());
    auto* wt = dynamic_cast<TCPConn*>(w.get());
    if (!rt || !wt) {
      runtime::Spawn(ex_, Copying(shared_from_this(), i), "relay direction");
      return;
    }
    try {
      Drive(i, way_[i].socket.emplace(*wt, *rt, std::move(rc), std::move(wc), this).Pump());
    } catch (...) {
      Fault(i, std::current_exception());
    }
  }

  // Waits as the direction's copy asked, or ends the direction.
  void Drive(int i, SocketCopy::Step step) {
    auto& copy = *way_[i].socket;
    if (step == SocketCopy::Step::kEnded) {
      auto res = copy.Outcome();
      way_[i].n = res.n;
      End(i, res.err);
      return;
    }
    const bool read = step == SocketCopy::Step::kWaitRead;
    auto& sock = read ? copy.Source().Socket() : copy.Destination().Socket();
    auto on_ready = [self = shared_from_this(), i, step](boost::system::error_code ec) {
      self->Ready(i, step, ec);
    };
    const auto what = read ? asio::socket_base::wait_read : asio::socket_base::wait_write;
    // A socket on another executor than the relay's hands its readiness over to the relay's; on
    // the same one (the usual case) the wait keeps no second executor.
    if (sock.get_executor() == ex_) {
      sock.async_wait(what, std::move(on_ready));
    } else {
      sock.async_wait(what, asio::bind_executor(ex_, std::move(on_ready)));
    }
  }
  void Ready(int i, SocketCopy::Step waited, boost::system::error_code ec) {
    try {
      Drive(i, way_[i].socket->Resume(waited, ec));
    } catch (...) {
      Fault(i, std::current_exception());
    }
  }

  static Task<void> Copying(std::shared_ptr<RelayState> self, int i) {
    CopyResult res;
    try {
      res = co_await CopyImpl(self->Dst(i), self->Src(i), self.get());
    } catch (...) {
      self->Fault(i, std::current_exception());
      co_return;
    }
    self->way_[i].n = res.n;
    self->End(i, res.err);
  }

  void End(int i, const Error& err) {
    ended[i] = true;
    if (err) {
      (void)Dst(i)->Close();
      Done(i);
    } else if (CloseWriteAtOnce(Dst(i))) {
      HalfClosed(i);
    } else {
      runtime::Spawn(ex_, ClosingWrite(shared_from_this(), i), "relay close write");
    }
  }
  static Task<void> ClosingWrite(std::shared_ptr<RelayState> self, int i) {
    try {
      co_await CloseWrite(self->Dst(i));
    } catch (...) {
      self->Fault(i, std::current_exception());
      co_return;
    }
    self->HalfClosed(i);
  }
  void HalfClosed(int i) {
    if (!ended[1 - i] && idle > clock::Duration::zero()) {
      timer = clock->NewTimer(ex_);
      last = clock->Now();
      ArmIdle(shared_from_this());
    }
    Done(i);
  }
  void Fault(int i, std::exception_ptr e) {
    ended[i] = true;
    (void)Dst(i)->Close();
    (void)Src(i)->Close();
    way_[i].fault = std::move(e);
    Done(i);
  }
  void Done(int i) {
    way_[i].done = true;
    if (!way_[0].done || !way_[1].done) return;
    if (slot_.is_connected()) slot_.clear();
    if (timer) timer->Cancel();
    (void)left->Close();
    (void)right->Close();
    std::exception_ptr fault = way_[0].fault ? way_[0].fault : way_[1].fault;
    const RelayStats stats{way_[0].n, way_[1].n, way_[0].socket && way_[1].socket};
    // Never from within Start: the waiting coroutine resumes through its executor.
    auto resume = [h = std::move(done_), fault, stats]() mutable { std::move(h)(fault, stats); };
    asio::post(ex_, std::move(resume));
  }

  Executor ex_;
  asio::any_completion_handler<Signature> done_;
  asio::cancellation_slot slot_;
  Way way_[2];
};

}  // namespace

Task<Result<bool>> HalfClose(const ConnPtr& c) {
  for (ConnPtr cur = c; cur; cur = cur->Upstream()) {
    if (auto* wc = dynamic_cast<WriteCloser*>(cur.get())) {
      if (auto st = co_await wc->CloseWrite(); !st) co_return Fail(st.error());
      co_return true;
    }
    if (auto* t = dynamic_cast<TCPConn*>(cur.get())) {
      boost::system::error_code ec;
      t->Socket().shutdown(asio::socket_base::shutdown_send, ec);
      if (ec) co_return Fail(SysError("shutdown", ec));
      co_return true;
    }
  }
  co_return false;
}

Task<void> CloseWrite(const ConnPtr& c) {
  auto done = co_await HalfClose(c);
  if (!done || !*done) (void)c->Close();
}

Task<CopyResult> Copy(const ConnPtr& dst, const ConnPtr& src) {
  return CopyImpl(dst, src, nullptr);
}

// Not a coroutine of its own: the caller's coroutine waits for the relay's end directly, so that an
// idle relay keeps no frame besides the caller's.
Task<RelayStats> Relay(ConnPtr left, ConnPtr right, clock::ClockPtr clock,
                       std::chrono::nanoseconds half_close_idle) {
  auto st = std::make_shared<RelayState>();
  st->clock = clock::Require(std::move(clock), "relay");
  st->idle = std::chrono::duration_cast<clock::Duration>(half_close_idle);
  st->left = std::move(left);
  st->right = std::move(right);
  // Both directions run at once, on the caller's executor: an exchange of requests and answers
  // needs the answers to flow while the requests' direction is still open.
  auto start = [st](auto handler) { st->Start(std::move(handler)); };
  return asio::async_initiate<const asio::use_awaitable_t<>&, RelayState::Signature>(
      std::move(start), asio::use_awaitable);
}

Task<Status> RelayContext(const context::Context& ctx, ConnPtr left, ConnPtr right) {
  auto reg = ctx.OnDone([left, right](const Error&) {
    (void)left->Close();
    (void)right->Close();
  });
  co_await Relay(left, right, ctx.Clock(), kHalfCloseIdle);
  reg.Reset();
  if (auto e = ctx.Err()) co_return Fail(e);
  co_return Ok();
}

}  // namespace orvane::net::wrap
