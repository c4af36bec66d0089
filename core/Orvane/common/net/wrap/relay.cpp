#include "common/net/wrap/relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/async.h"
#include "common/buf/buf.h"
#include "common/net/copy.h"
#include "common/net/tcp.h"

namespace orvane::net::wrap {

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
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

// splice(2) from one TCP socket to another through a pipe, waiting on readiness in between.
// A splice that moved less than it asked for emptied the socket: the next one waits for
// readiness first instead of trying and finding nothing. With drained the first one waits too.
Task<CopyResult> SpliceCopy(TCPConn& dst, TCPConn& src, const Counters& rc, const Counters& wc,
                            Shared* st, uint64_t total = 0, bool drained = false) {
  Error err;
  size_t in_pipe = 0;
  // The pipe in use, if any; given back (or closed when bytes are left in it) on whichever worker
  // thread the copy runs on at that moment, also when the copy's frame is destroyed.
  struct Hold {
    SplicePipe p;
    bool held = false;
    const size_t* in_pipe;
    void Release() {
      if (!held) return;
      if (*in_pipe == 0) {
        tl_pipes.Put(p);
      } else {
        PipePool::Close(p);
      }
      held = false;
    }
    ~Hold() { Release(); }
  } hold{{}, false, &in_pipe};
  auto& p = hold.p;
  // The descriptors are looked up at each use: a socket closed while the copy waited (on the
  // other one) reads as -1 then, not as a number the system may have given to another file.
  auto sfd = [&] { return src.Socket().native_handle(); };
  auto dfd = [&] { return dst.Socket().native_handle(); };
  // splice must never block the worker.
  boost::system::error_code nb;
  for (auto* s : {&src.Socket(), &dst.Socket()}) {
    if (!s->non_blocking() && !s->native_non_blocking()) s->native_non_blocking(true, nb);
  }
  bool eof = false;
  while (!eof || in_pipe > 0) {
    if (!eof) {
      if (drained && in_pipe == 0) {
        // The pipe goes back while the connection waits.
        hold.Release();
        auto [ec] = co_await src.Socket().async_wait(asio::socket_base::wait_read, kTuple);
        if (ec) {
          err = SysError("read", ec);
          break;
        }
        drained = false;
      }
      if (!hold.held) {
        auto got = tl_pipes.Get();
        if (!got) {
          err = got.error();
          break;
        }
        p = *got;
        hold.held = true;
      }
      ssize_t n =
          splice(sfd(), nullptr, p.w, nullptr, kSpliceChunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        in_pipe += static_cast<size_t>(n);
        drained = static_cast<size_t>(n) < kSpliceChunk;
        CountRead(rc, static_cast<uint64_t>(n));
        if (st) st->Moved();
      } else if (n == 0) {
        eof = true;
      } else if (errno == EAGAIN) {
        drained = true;
        if (in_pipe == 0) continue;
      } else {
        err = SysError("splice", std::error_code(errno, std::system_category()));
        break;
      }
    }
    while (in_pipe > 0) {
      ssize_t n = splice(p.r, nullptr, dfd(), nullptr, in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        in_pipe -= static_cast<size_t>(n);
        total += static_cast<uint64_t>(n);
        CountWritten(wc, static_cast<uint64_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        auto [ec] = co_await dst.Socket().async_wait(asio::socket_base::wait_write, kTuple);
        if (ec) {
          err = SysError("write", ec);
          break;
        }
      } else {
        err = SysError("splice", std::error_code(errno, std::system_category()));
        break;
      }
    }
    if (err) break;
  }
  hold.Release();
  co_return CopyResult{total, err};
}

// The first bytes of a direction between two TCP sockets go by read and write through a
// per-thread buffer; a read that fills it hands the direction over to splice, so that an exchange
// of small messages never takes a pipe. The buffer holds bytes only between a read and the write
// that follows it without waiting; what the destination does not take at once is copied out first.
constexpr size_t kFirstBytes = 16 * 1024;
thread_local std::array<uint8_t, kFirstBytes> tl_first;

Task<CopyResult> TCPCopy(TCPConn& dst, TCPConn& src, const Counters& rc, const Counters& wc,
                         Shared* st) {
  uint64_t total = 0;
  bool drained = src.ReadDrained();
  // The reads and writes here must never block the worker.
  boost::system::error_code nb;
  for (auto* s : {&src.Socket(), &dst.Socket()}) {
    if (!s->non_blocking() && !s->native_non_blocking()) s->native_non_blocking(true, nb);
  }
  for (;;) {
    if (drained) {
      auto [ec] = co_await src.Socket().async_wait(asio::socket_base::wait_read, kTuple);
      if (ec) co_return CopyResult{total, SysError("read", ec)};
      drained = false;
    }
    // Looked up at each use, as in SpliceCopy.
    const ssize_t n = ::recv(src.Socket().native_handle(), tl_first.data(), tl_first.size(), 0);
    if (n == 0) co_return CopyResult{total, Error{}};
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        drained = true;
        continue;
      }
      co_return CopyResult{total, SysError("read", std::error_code(errno, std::system_category()))};
    }
    const auto got = static_cast<size_t>(n);
    CountRead(rc, got);
    if (st) st->Moved();
    size_t sent = 0;
    while (sent < got) {
      const ssize_t w = ::send(dst.Socket().native_handle(), tl_first.data() + sent, got - sent,
                               MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        co_return CopyResult{total, SysError("write", std::error_code(errno, std::system_category()))};
      }
    }
    if (sent < got) {
      std::vector<uint8_t> rest(tl_first.begin() + static_cast<std::ptrdiff_t>(sent),
                                tl_first.begin() + static_cast<std::ptrdiff_t>(got));
      auto wn = co_await dst.Write(rest);
      if (!wn) co_return CopyResult{total, wn.error()};
    }
    CountWritten(wc, got);
    total += got;
    if (got == tl_first.size()) break;
    drained = true;
  }
  co_return co_await SpliceCopy(dst, src, rc, wc, st, total);
}

struct Half {
  uint64_t n = 0;
  bool spliced = false;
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

// One direction (index 0 or 1 of st): copy, then on a clean end close dst's write side, on an
// error close dst. A clean end while the other direction still runs starts the half-close wait.
// An exception closes both connections, so that the other direction ends too, and is passed on.
Task<Half> Direction(ConnPtr dst, ConnPtr src, std::shared_ptr<Shared> st, int index) {
  Half h;
  Counters rc, wc;
  auto r = ReadTarget(src, &rc), w = WriteTarget(dst, &wc);
  auto* rt = dynamic_cast<TCPConn*>(r.get());
  auto* wt = dynamic_cast<TCPConn*>(w.get());
  CopyResult res;
  try {
    if (rt && wt) {
      h.spliced = true;
      res = co_await TCPCopy(*wt, *rt, rc, wc, st.get());
    } else {
      res = co_await CopyImpl(dst, src, st.get());
    }
  } catch (...) {
    st->ended[index] = true;
    (void)dst->Close();
    (void)src->Close();
    throw;
  }
  h.n = res.n;
  st->ended[index] = true;
  if (res.err) {
    (void)dst->Close();
  } else {
    co_await CloseWrite(dst);
    if (!st->ended[1 - index] && st->idle > clock::Duration::zero()) {
      auto ex = co_await asio::this_coro::executor;
      st->timer = st->clock->NewTimer(ex);
      st->last = st->clock->Now();
      ArmIdle(st);
    }
  }
  co_return h;
}

}  // namespace

Task<void> CloseWrite(const ConnPtr& c) {
  for (ConnPtr cur = c; cur; cur = cur->Upstream()) {
    if (auto* wc = dynamic_cast<WriteCloser*>(cur.get())) {
      if (co_await wc->CloseWrite()) co_return;
      break;
    }
    if (auto* t = dynamic_cast<TCPConn*>(cur.get())) {
      boost::system::error_code ec;
      t->Socket().shutdown(asio::socket_base::shutdown_send, ec);
      if (!ec) co_return;
      break;
    }
  }
  (void)c->Close();
}

Task<CopyResult> Copy(const ConnPtr& dst, const ConnPtr& src) {
  return CopyImpl(dst, src, nullptr);
}


Task<RelayStats> Relay(ConnPtr left, ConnPtr right, clock::ClockPtr clock,
                       std::chrono::nanoseconds half_close_idle) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<Shared>();
  st->clock = clock::Require(std::move(clock), "relay");
  st->idle = std::chrono::duration_cast<clock::Duration>(half_close_idle);
  st->left = left;
  st->right = right;
  // Both directions run at once, on this executor: an exchange of requests and answers needs
  // the answers to flow while the requests' direction is still open.
  auto [order, up_ex, up, down_ex, down] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, Direction(right, left, st, 0), asio::deferred),
          asio::co_spawn(ex, Direction(left, right, st, 1), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (st->timer) st->timer->Cancel();
  (void)left->Close();
  (void)right->Close();
  if (up_ex) std::rethrow_exception(up_ex);
  if (down_ex) std::rethrow_exception(down_ex);
  co_return RelayStats{up.n, down.n, up.spliced && down.spliced};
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
