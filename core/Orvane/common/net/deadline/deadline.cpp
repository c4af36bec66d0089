#include "common/net/deadline/deadline.h"

#include "common/runtime/runtime.h"

#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

namespace orvane::net::deadline {

using namespace asio::experimental::awaitable_operators;

// ---- PipeDeadline ------------------------------------------------------------------------------

std::shared_ptr<PipeDeadline> PipeDeadline::New(const Executor& ex, clock::ClockPtr clock) {
  return std::shared_ptr<PipeDeadline>(new PipeDeadline(ex, std::move(clock)));
}

void PipeDeadline::Set(TimePoint t) {
  std::lock_guard lk(mu_);
  ++gen_;  // an armed timer that fires from now on does nothing
  if (timer_) {
    asio::post(ex_, [old = std::move(timer_)] { old->Cancel(); });
  }
  bool closed = cancel_->Fired();
  if (t == TimePoint{}) {
    if (closed) cancel_ = std::make_shared<Signal>();
    return;
  }
  if (t > clock_->Now()) {
    if (closed) cancel_ = std::make_shared<Signal>();
    std::shared_ptr<clock::Timer> timer = clock_->NewTimer(ex_);
    timer_ = timer;
    asio::post(ex_, [w = weak_from_this(), timer, t, gen = gen_] {
      timer->AsyncWait(t, [w, gen](const boost::system::error_code&) {
        auto self = w.lock();
        if (!self) return;
        std::lock_guard lk(self->mu_);
        if (self->gen_ == gen) self->cancel_->Fire();
      });
    });
    return;
  }
  if (!closed) cancel_->Fire();
}

SignalPtr PipeDeadline::Wait() {
  std::lock_guard lk(mu_);
  return cancel_;
}

const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}

// ---- Pipe --------------------------------------------------------------------------------------

namespace {

class PipeAddr final : public NetAddr {
 public:
  std::string Network() const override { return "pipe"; }
  std::string String() const override { return "pipe"; }
};

Error ReadErr(const Error& e) {
  if (e == ErrEOF() || e == ErrClosedPipe()) return e;
  return OpError("read", "pipe", nullptr, nullptr, e);
}
Error WriteErr(const Error& e) {
  if (e == ErrClosedPipe()) return e;
  return OpError("write", "pipe", nullptr, nullptr, e);
}

// Which of the awaited events happened.
enum class Event { kProgress, kDeadline, kRemote, kLocal };

Task<Event> WaitAny(SignalPtr progress, SignalPtr deadline, SignalPtr remote, SignalPtr local) {
  auto r = co_await (progress->Wait() || deadline->Wait() || remote->Wait() || local->Wait());
  switch (r.index()) {
    case 0: co_return Event::kProgress;
    case 1: co_return Event::kDeadline;
    case 2: co_return Event::kRemote;
    default: co_return Event::kLocal;
  }
}

}  // namespace

// One direction of the pipe: the writer's current offer and the signals both sides wait on.
struct PipeEnd::Direction {
  std::mutex mu;
  const uint8_t* data = nullptr;
  size_t len = 0;
  size_t taken = 0;
  bool offered = false;
  bool zero_taken = false;
  SignalPtr offer_sig = std::make_shared<Signal>();  // fired when an offer appears
  SignalPtr take_sig = std::make_shared<Signal>();   // fired when a reader took bytes

  static void Renew(SignalPtr& s) {
    s->Fire();
    s = std::make_shared<Signal>();
  }
};

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> Pipe(const Executor& ex,
                                                                   const clock::ClockPtr& clock) {
  auto ab = std::make_shared<PipeEnd::Direction>();  // A writes, B reads
  auto ba = std::make_shared<PipeEnd::Direction>();
  auto a_done = std::make_shared<Signal>(), b_done = std::make_shared<Signal>();
  return {std::make_shared<PipeEnd>(ex, ba, ab, a_done, b_done, clock),
          std::make_shared<PipeEnd>(ex, ab, ba, b_done, a_done, clock)};
}

PipeEnd::PipeEnd(Executor ex, std::shared_ptr<Direction> rd, std::shared_ptr<Direction> wr,
                 SignalPtr local_done, SignalPtr remote_done, const clock::ClockPtr& clock)
    : ex_(ex),
      rd_(std::move(rd)),
      wr_(std::move(wr)),
      local_done_(std::move(local_done)),
      remote_done_(std::move(remote_done)),
      read_deadline_(PipeDeadline::New(ex, clock)),
      write_deadline_(PipeDeadline::New(ex, clock)) {}

template <class Copy>
Task<Result<size_t>> PipeEnd::ReadInto(Copy copy) {
  if (local_done_->Fired()) co_return Fail(ErrClosedPipe());
  if (remote_done_->Fired()) co_return Fail(ErrEOF());
  if (read_deadline_->Wait()->Fired()) co_return Fail(ReadErr(ErrDeadlineExceeded()));
  for (;;) {
    SignalPtr offer;
    {
      std::lock_guard lk(rd_->mu);
      if (rd_->offered && (rd_->taken < rd_->len || (rd_->len == 0 && !rd_->zero_taken))) {
        auto r = copy(std::span<const uint8_t>(rd_->data + rd_->taken, rd_->len - rd_->taken));
        if (!r) co_return Fail(ReadErr(r.error()));
        rd_->taken += *r;
        if (rd_->len == 0) rd_->zero_taken = true;
        Direction::Renew(rd_->take_sig);
        // Another reader may take the rest.
        if (rd_->taken < rd_->len) Direction::Renew(rd_->offer_sig);
        co_return *r;
      }
      offer = rd_->offer_sig;
    }
    switch (co_await WaitAny(offer, read_deadline_->Wait(), remote_done_, local_done_)) {
      case Event::kProgress: continue;
      case Event::kDeadline: co_return Fail(ReadErr(ErrDeadlineExceeded()));
      case Event::kRemote: co_return Fail(ErrEOF());
      case Event::kLocal: co_return Fail(ErrClosedPipe());
    }
  }
}

Task<Result<size_t>> PipeEnd::Read(std::span<uint8_t> b) {
  return ReadInto([b](std::span<const uint8_t> chunk) -> Result<size_t> {
    size_t n = std::min(b.size(), chunk.size());
    if (n) std::memcpy(b.data(), chunk.data(), n);
    return n;
  });
}

Task<Result<buf::Buffer>> PipeEnd::WaitReadBuffer() {
  size_t total = opts_.mtu ? opts_.mtu + opts_.front_headroom + opts_.rear_headroom : 32768;
  size_t headroom = opts_.front_headroom + opts_.rear_headroom;
  buf::Buffer out = buf::Buffer::WithHeadroom(
      opts_.front_headroom, total > headroom ? total - headroom : 0, opts_.rear_headroom);
  size_t room = total > headroom && out.FreeLen() > opts_.rear_headroom
                    ? out.FreeLen() - opts_.rear_headroom
                    : 0;
  buf::Buffer* dst = &out;
  auto n = co_await ReadInto([dst, room](std::span<const uint8_t> chunk) -> Result<size_t> {
    if (chunk.empty()) return size_t{0};
    if (room == 0) return Fail(ErrShortBuffer());
    size_t k = std::min(room, chunk.size());
    std::memcpy(dst->Extend(k).data(), chunk.data(), k);
    return k;
  });
  if (!n) co_return Fail(n.error());
  co_return std::move(out);
}

Task<Result<size_t>> PipeEnd::Write(std::span<const uint8_t> b) {
  if (local_done_->Fired() || remote_done_->Fired()) co_return Fail(ErrClosedPipe());
  if (write_deadline_->Wait()->Fired()) co_return Fail(WriteErr(ErrDeadlineExceeded()));
  auto g = co_await wr_mu_->Lock();
  if (!g) co_return Fail(WriteErr(g.error()));
  {
    std::lock_guard lk(wr_->mu);
    wr_->data = b.data();
    wr_->len = b.size();
    wr_->taken = 0;
    wr_->zero_taken = false;
    wr_->offered = true;
    Direction::Renew(wr_->offer_sig);
  }
  auto withdraw = [this]() {
    std::lock_guard lk(wr_->mu);
    wr_->offered = false;
    wr_->data = nullptr;
    return wr_->taken;
  };
  for (;;) {
    SignalPtr take;
    {
      std::lock_guard lk(wr_->mu);
      bool done = b.empty() ? wr_->zero_taken : wr_->taken == wr_->len;
      if (done) {
        wr_->offered = false;
        wr_->data = nullptr;
        co_return wr_->taken;
      }
      take = wr_->take_sig;
    }
    switch (co_await WaitAny(take, write_deadline_->Wait(), remote_done_, local_done_)) {
      case Event::kProgress: continue;
      case Event::kDeadline: {
        size_t n = withdraw();
        (void)n;  // bytes already handed over stay counted by the reader
        co_return Fail(WriteErr(ErrDeadlineExceeded()));
      }
      default:
        withdraw();
        co_return Fail(ErrClosedPipe());
    }
  }
}

Status PipeEnd::Close() {
  local_done_->Fire();
  return Ok();
}

NetAddrPtr PipeEnd::LocalAddr() const {
  static const NetAddrPtr a = std::make_shared<PipeAddr>();
  return a;
}
NetAddrPtr PipeEnd::RemoteAddr() const { return LocalAddr(); }

Status PipeEnd::SetDeadline(TimePoint t) {
  if (local_done_->Fired() || remote_done_->Fired()) return Fail(ErrClosedPipe());
  read_deadline_->Set(t);
  write_deadline_->Set(t);
  return Ok();
}
Status PipeEnd::SetReadDeadline(TimePoint t) {
  if (local_done_->Fired() || remote_done_->Fired()) return Fail(ErrClosedPipe());
  read_deadline_->Set(t);
  return Ok();
}
Status PipeEnd::SetWriteDeadline(TimePoint t) {
  if (local_done_->Fired() || remote_done_->Fired()) return Fail(ErrClosedPipe());
  write_deadline_->Set(t);
  return Ok();
}

// ---- deadline Conn -----------------------------------------------------------------------------

struct Conn::Slot {
  enum class State { kIdle, kInFlight, kResult };
  std::mutex mu;
  State state = State::kIdle;
  std::vector<uint8_t> data;
  size_t off = 0;
  Error err;
  SignalPtr done;
  TimePoint deadline{};
  bool disable_pipe = false;
  bool in_read = false;
};

Conn::Conn(ConnPtr conn, const clock::ClockPtr& clock)
    : ForwardingConn(std::move(conn), BufferPath::kForward),
      slot_(std::make_shared<Slot>()),
      pd_(PipeDeadline::New(next_->GetExecutor(), clock)) {}

Task<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  for (;;) {
    auto sig = pd_->Wait();
    SignalPtr wait_for;
    bool direct = false;
    bool start_read = false;
    {
      std::lock_guard lk(slot_->mu);
      auto& s = *slot_;
      if (s.state == Slot::State::kResult) {
        size_t avail = s.data.size() - s.off;
        size_t n = std::min(avail, b.size());
        if (n) std::memcpy(b.data(), s.data.data() + s.off, n);
        s.off += n;
        Error err = s.err;
        if (s.off == s.data.size()) {
          // The error stays for the next read when bytes came with it.
          if (n == 0 || !err) {
            s.state = Slot::State::kIdle;
            s.data.clear();
            s.off = 0;
            s.err = {};
          }
        }
        if (n) co_return n;
        co_return Fail(err);
      }
      if (s.state == Slot::State::kInFlight) {
        wait_for = s.done;
      } else if (s.disable_pipe) {
        direct = true;
      } else if (s.deadline == TimePoint{}) {
        direct = true;
        s.in_read = true;
      } else if (sig->Fired()) {
        co_return Fail(ErrDeadlineExceeded());
      } else {
        s.state = Slot::State::kInFlight;
        s.done = std::make_shared<Signal>();
        wait_for = s.done;
        start_read = true;
      }
    }
    if (start_read) {
      // Started outside the lock: the task may run at once on this thread.
      runtime::Spawn(
          next_->GetExecutor(),
          [slot = slot_, next = next_, size = b.size(), done = wait_for]() -> Task<void> {
            std::vector<uint8_t> buf(size);
            auto r = co_await next->Read(buf);
            std::lock_guard lk(slot->mu);
            buf.resize(r ? *r : 0);
            slot->data = std::move(buf);
            slot->off = 0;
            slot->err = r ? Error{} : r.error();
            slot->state = Slot::State::kResult;
            done->Fire();
          },
          "deadline read");
    }
    if (direct) {
      auto r = co_await next_->Read(b);
      std::lock_guard lk(slot_->mu);
      slot_->in_read = false;
      co_return r;
    }
    auto r = co_await (wait_for->Wait() || sig->Wait());
    if (r.index() == 1) co_return Fail(ErrDeadlineExceeded());
  }
}

Task<Status> Conn::ReadBuffer(buf::Buffer& b) {
  // Without a deadline the read goes straight to the next layer's own buffered read, which may
  // differ from its plain read (a connection that stalls only buffered reads, say).
  bool direct = false;
  {
    std::lock_guard lk(slot_->mu);
    auto& s = *slot_;
    if (s.state == Slot::State::kIdle && (s.disable_pipe || s.deadline == TimePoint{})) {
      direct = true;
      s.in_read = !s.disable_pipe;
    }
  }
  if (direct) {
    auto st = co_await next_->ReadBuffer(b);
    std::lock_guard lk(slot_->mu);
    slot_->in_read = false;
    co_return st;
  }
  auto r = co_await Read(b.FreeBytes());
  if (!r) co_return Fail(r.error());
  b.Extend(*r);
  co_return Ok();
}

Status Conn::SetReadDeadline(TimePoint t) {
  return detail::SetReadDeadline(*slot_, *pd_, *next_, t);
}

bool Conn::ReaderReplaceable() const { return detail::ReaderReplaceable(*slot_); }

ConnPtr NewDeadlineConn(ConnPtr c, const clock::ClockPtr& clock) {
  for (ConnPtr cur = c; cur;) {
    if (dynamic_cast<PipeEnd*>(cur.get()) || dynamic_cast<Conn*>(cur.get())) return c;
    if (!cur->ReaderReplaceable()) break;
    cur = cur->Upstream();
  }
  return std::make_shared<Conn>(std::move(c), clock);
}

}  // namespace orvane::net::deadline
