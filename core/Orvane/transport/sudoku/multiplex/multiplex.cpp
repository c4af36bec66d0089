#include "transport/sudoku/multiplex/multiplex.h"

#include <cstring>

#include "common/bytes/endian.h"
#include "common/net/io.h"
#include "common/netip/netaddr.h"
#include "common/runtime/runtime.h"
#include "common/strings/strings.h"

namespace orvane::transport::sudoku::multiplex {

namespace {

// The end of stream stays as it is, inside a field too.
Task<Status> ReadExact(net::Conn& c, std::span<uint8_t> b) {
  return net::ReadFull(c, b, net::PartialEOF::kAsIs);
}

const Error& ErrQueueFull() {
  static const Error e = Error::New("mux receive queue full");
  return e;
}

int64_t Nanos(const clock::Clock& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c.Now().time_since_epoch()).count();
}

Task<Result<bool>> SleepFor(clock::ClockPtr c, clock::Duration d) {
  if (auto st = co_await c->SleepUntil(c->Now() + d); !st) co_return Fail(st.error());
  co_return true;
}

}  // namespace

std::string TrimASCII(std::span<const uint8_t> b) {
  return std::string(strings::Trim({reinterpret_cast<const char*>(b.data()), b.size()}, " \t\r\n"));
}

// ---- Stream ----

Stream::Stream(SessionPtr s, uint32_t id) : session_(std::move(s)), id_(id) {}

net::Executor Stream::GetExecutor() const { return session_->executor(); }

net::NetAddrPtr Stream::LocalAddr() const { return netip::TCPAddrFrom({}); }
net::NetAddrPtr Stream::RemoteAddr() const { return LocalAddr(); }

Error Stream::ClosedErrLocked() const { return close_err_ ? close_err_ : net::ErrClosedPipe(); }

int64_t Stream::QueuedBytes() const {
  std::lock_guard lk(mu_);
  return queued_;
}

Status Stream::Enqueue(std::vector<uint8_t> payload) {
  std::shared_ptr<async::Latch> fired;
  const auto n = static_cast<int64_t>(payload.size());
  {
    std::lock_guard lk(mu_);
    if (closed_ || local_read_closed_ || remote_write_closed_) return Ok();
    if (queued_ + n > kMaxQueuedBytes) return Fail(ErrQueueFull());
    if (!session_->ReserveQueued(n)) return Fail(ErrQueueFull());
    queued_ += n;
    queue_.push_back(std::move(payload));
    fired = changed_.Take();
  }
  if (fired) fired->CountDown();
  return Ok();
}

Task<Result<size_t>> Stream::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  for (;;) {
    std::shared_ptr<async::Latch> wait;
    {
      std::lock_guard lk(mu_);
      if (!queue_.empty()) {
        auto& front = queue_.front();
        const size_t n = std::min(b.size(), front.size() - read_off_);
        std::memcpy(b.data(), front.data() + read_off_, n);
        read_off_ += n;
        if (read_off_ == front.size()) {
          queue_.pop_front();
          read_off_ = 0;
        }
        queued_ = std::max<int64_t>(0, queued_ - static_cast<int64_t>(n));
        session_->ReleaseQueued(static_cast<int64_t>(n));
        co_return n;
      }
      if (closed_) co_return Fail(ClosedErrLocked());
      if (local_read_closed_) co_return Fail(net::ErrClosedPipe());
      if (remote_write_closed_) co_return Fail(net::ErrEOF());
      wait = changed_.Current();
    }
    if (auto st = co_await wait->Wait(); !st) co_return Fail(st.error());
  }
}

Task<Result<size_t>> Stream::Write(std::span<const uint8_t> b) {
  if (b.empty()) co_return size_t{0};
  auto g = co_await write_mu_.Lock();
  if (!g) co_return Fail(g.error());
  if (session_->IsClosed()) co_return Fail(session_->CloseErr());
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(ClosedErrLocked());
    if (local_write_closed_) co_return Fail(net::ErrClosedPipe());
  }
  size_t sent = 0;
  while (sent < b.size()) {
    const size_t n = std::min(kMaxDataChunk, b.size() - sent);
    if (auto st = co_await session_->SendFrame(kFrameData, id_, b.subspan(sent, n)); !st) {
      co_return Fail(st.error());
    }
    sent += n;
  }
  co_return b.size();
}

Status Stream::Close() {
  std::shared_ptr<async::Latch> fired;
  bool send_fin = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    send_fin = !local_write_closed_;
    closed_ = local_read_closed_ = local_write_closed_ = true;
    if (!close_err_) close_err_ = net::ErrClosedPipe();
    session_->ReleaseQueued(queued_);
    queue_.clear();
    read_off_ = 0;
    queued_ = 0;
    fired = changed_.Take();
  }
  if (fired) fired->CountDown();
  session_->RemoveStream(*this);
  if (send_fin) {
    // Close is not awaitable: the close-write frame goes out from a task of its own, after any
    // Write in progress (it takes the stream's write lock).
    auto self = shared_from_this();
    runtime::Spawn(
        session_->executor(),
        [self]() -> Task<void> {
          auto g = co_await self->write_mu_.Lock();
          (void)co_await self->session_->SendFrame(kFrameCloseWrite, self->id_, {});
        },
        "sudoku-mux-close");
  }
  return Ok();
}

Task<Status> Stream::CloseWrite() {
  auto g = co_await write_mu_.Lock();
  if (!g) co_return Fail(g.error());
  bool read_done = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || local_write_closed_) co_return Ok();
    local_write_closed_ = true;
    read_done = remote_write_closed_ || local_read_closed_;
  }
  auto st = co_await session_->SendFrame(kFrameCloseWrite, id_, {});
  if (read_done) session_->RemoveStream(*this);
  co_return st;
}

void Stream::CloseNoSend(Error cause) {
  std::shared_ptr<async::Latch> fired;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (!close_err_) close_err_ = cause ? cause : net::ErrEOF();
    fired = changed_.Take();
  }
  if (fired) fired->CountDown();
}

bool Stream::CloseRemoteWrite() {
  std::shared_ptr<async::Latch> fired;
  bool both = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    remote_write_closed_ = true;
    both = local_write_closed_;
    fired = changed_.Take();
  }
  if (fired) fired->CountDown();
  return both;
}

// ---- Session ----

Session::Session(ConnPtr carrier, clock::ClockPtr clock, bool server)
    : conn_(std::move(carrier)),
      clock_(clock::Require(std::move(clock), "sudoku multiplex")),
      ex_(conn_->GetExecutor()),
      server_(server) {
  if (server_) accept_ = std::make_shared<async::Channel<Accepted>>(kAcceptQueue);
  last_write_ = Nanos(*clock_);
  std::tie(life_, end_life_) = context::WithCancel(context::WithClock(context::Background(), clock_));
}

Session::~Session() {
  end_life_();
  (void)conn_->Close();
}

Result<SessionPtr> Session::NewClientSession(ConnPtr carrier, clock::ClockPtr clock) {
  if (!carrier) return Fail(Error::New("nil conn"));
  SessionPtr s(new Session(std::move(carrier), std::move(clock), false));
  s->Start();
  return s;
}

Result<SessionPtr> Session::NewServerSession(ConnPtr carrier, clock::ClockPtr clock) {
  if (!carrier) return Fail(Error::New("nil conn"));
  SessionPtr s(new Session(std::move(carrier), std::move(clock), true));
  s->Start();
  return s;
}

void Session::Start() {
  auto self = shared_from_this();
  runtime::Spawn(ex_, [self]() { return self->ReadLoop(); }, "sudoku-mux-read");
  std::weak_ptr<Session> weak = self;
  runtime::Spawn(
      ex_,
      [weak]() -> Task<void> {
        auto s = weak.lock();
        if (!s) co_return;
        auto clk = s->clock_;
        auto life = s->life_;
        s.reset();
        for (;;) {
          auto sleep = SleepFor(clk, kKeepAliveInterval);
          if (!co_await context::Run(life, std::move(sleep))) co_return;
          s = weak.lock();
          if (!s || s->IsClosed()) co_return;
          const int64_t idle = Nanos(*clk) - s->last_write_.load();
          if (idle >= std::chrono::duration_cast<std::chrono::nanoseconds>(kKeepAliveInterval).count()) {
            if (!co_await s->SendFrame(kFrameData, 0, {})) co_return;
          }
          s.reset();
        }
      },
      "sudoku-mux-keepalive");
}

bool Session::IsClosed() const {
  std::lock_guard lk(streams_mu_);
  return closed_;
}

Error Session::CloseErr() const {
  std::lock_guard lk(streams_mu_);
  return close_err_ ? close_err_ : net::ErrClosedPipe();
}

size_t Session::StreamCount() const {
  std::lock_guard lk(streams_mu_);
  return streams_.size();
}

bool Session::ReserveQueued(int64_t n) {
  int64_t cur = session_queued_.load();
  do {
    if (cur + n > kMaxSessionQueuedBytes) return false;
  } while (!session_queued_.compare_exchange_weak(cur, cur + n));
  return true;
}

void Session::ReleaseQueued(int64_t n) {
  if (n > 0) session_queued_.fetch_sub(n);
}

Status Session::Close() {
  CloseWithError(net::ErrClosedPipe());
  return Ok();
}

void Session::CloseWithError(Error cause) {
  std::map<uint32_t, StreamPtr> taken;
  {
    std::lock_guard lk(streams_mu_);
    if (closed_) return;
    closed_ = true;
    close_err_ = cause ? cause : net::ErrClosedPipe();
    taken.swap(streams_);
  }
  for (auto& [id, s] : taken) s->CloseNoSend(close_err_);
  if (accept_) {
    accept_->Close();
    while (auto a = accept_->TryReceive()) a->stream->CloseNoSend(net::ErrClosedPipe());
  }
  done_->CountDown();
  end_life_();
  (void)conn_->Close();
}

uint32_t Session::NextStreamID() {
  std::lock_guard lk(streams_mu_);
  next_id_ = next_id_ == 0xFFFFFFFFu ? 1 : next_id_ + 1;
  return next_id_;
}

void Session::RemoveStream(const Stream& s) {
  // Only this stream: the peer may have opened its id again once it ended.
  std::lock_guard lk(streams_mu_);
  auto it = streams_.find(s.id());
  if (it != streams_.end() && it->second.get() == &s) streams_.erase(it);
}

Task<Status> Session::SendFrame(uint8_t type, uint32_t id, std::span<const uint8_t> payload) {
  if (IsClosed()) co_return Fail(CloseErr());
  if (payload.size() > kMaxFramePayload) {
    co_return Fail(Errorf("mux payload too large: %d", payload.size()));
  }
  std::array<uint8_t, kHeaderSize> h = {type,
                                        static_cast<uint8_t>(id >> 24),
                                        static_cast<uint8_t>(id >> 16),
                                        static_cast<uint8_t>(id >> 8),
                                        static_cast<uint8_t>(id),
                                        static_cast<uint8_t>(payload.size() >> 24),
                                        static_cast<uint8_t>(payload.size() >> 16),
                                        static_cast<uint8_t>(payload.size() >> 8),
                                        static_cast<uint8_t>(payload.size())};
  auto g = co_await write_mu_.Lock();
  if (!g) co_return Fail(g.error());
  auto n = co_await conn_->Write(h);
  if (n && !payload.empty()) n = co_await conn_->Write(payload);
  g->Unlock();
  if (!n) {
    CloseWithError(n.error());
    co_return Fail(n.error());
  }
  last_write_ = Nanos(*clock_);
  co_return Ok();
}

Task<void> Session::SendReset(uint32_t id, std::string reason) {
  if (reason.empty()) reason = "reset";
  (void)co_await SendFrame(kFrameReset, id,
                           std::span(reinterpret_cast<const uint8_t*>(reason.data()), reason.size()));
  (void)co_await SendFrame(kFrameCloseWrite, id, {});
}

void Session::SendResetLater(uint32_t id, std::string reason) {
  auto self = shared_from_this();
  runtime::Spawn(
      ex_, [self, id, r = std::move(reason)]() { return self->SendReset(id, r); }, "sudoku-mux-reset");
}

Task<Result<StreamPtr>> Session::OpenStream(std::span<const uint8_t> payload) {
  if (IsClosed()) co_return Fail(CloseErr());
  const uint32_t id = NextStreamID();
  auto s = std::make_shared<Stream>(shared_from_this(), id);
  {
    std::lock_guard lk(streams_mu_);
    if (closed_) co_return Fail(close_err_);
    if (streams_.size() >= kMaxStreams) co_return Fail(Error::New("too many streams"));
    streams_[id] = s;
  }
  if (auto st = co_await SendFrame(kFrameOpen, id, payload); !st) {
    s->CloseNoSend(st.error());
    RemoveStream(*s);
    co_return Fail(Errorf("mux open failed: %w", st.error()));
  }
  co_return s;
}

Task<Result<Accepted>> Session::AcceptStream() {
  if (!accept_) co_return Fail(Error::New("accept is not supported on client sessions"));
  auto a = co_await accept_->Receive();
  if (!a) co_return Fail(CloseErr());
  co_return std::move(*a);
}

Task<void> Session::ReadLoop() {
  std::array<uint8_t, kHeaderSize> h{};
  for (;;) {
    if (auto st = co_await ReadExact(*conn_, h); !st) {
      CloseWithError(st.error());
      co_return;
    }
    const uint8_t type = h[0];
    const uint32_t id = bytes::LoadBE32(h.data() + 1);
    const uint32_t len = bytes::LoadBE32(h.data() + 5);
    if (len > kMaxFramePayload) {
      CloseWithError(Errorf("invalid mux frame length: %d", len));
      co_return;
    }
    std::vector<uint8_t> payload(len);
    if (len > 0) {
      if (auto st = co_await ReadExact(*conn_, payload); !st) {
        CloseWithError(st.error());
        co_return;
      }
    }
    auto lookup = [&]() -> StreamPtr {
      std::lock_guard lk(streams_mu_);
      auto it = streams_.find(id);
      return it == streams_.end() ? nullptr : it->second;
    };
    switch (type) {
      case kFrameOpen: {
        if (!server_) {
          SendResetLater(id, "unexpected open");
          break;
        }
        if (id == 0) {
          SendResetLater(0, "invalid stream id");
          break;
        }
        StreamPtr s;
        std::string refuse;
        {
          std::lock_guard lk(streams_mu_);
          if (closed_) co_return;
          if (streams_.count(id)) {
            refuse = "stream already exists";
          } else if (streams_.size() >= kMaxStreams) {
            refuse = "too many streams";
          } else {
            s = std::make_shared<Stream>(shared_from_this(), id);
            streams_[id] = s;
          }
        }
        if (!s) {
          SendResetLater(id, refuse);
          break;
        }
        Accepted ev{s, payload};
        if (!accept_->TrySend(std::move(ev))) {
          // The queue is full: a task waits for room so that the reader goes on.
          auto self = shared_from_this();
          Accepted again{s, std::move(payload)};
          runtime::Spawn(
              ex_,
              [self, again = std::move(again)]() mutable -> Task<void> {
                auto stream = again.stream;
                auto st = co_await self->accept_->Send(std::move(again));
                if (!st) {
                  stream->CloseNoSend(net::ErrClosedPipe());
                  self->RemoveStream(*stream);
                }
              },
              "sudoku-mux-accept");
        }
        break;
      }
      case kFrameData: {
        auto s = lookup();
        if (!s || payload.empty()) break;
        if (auto st = s->Enqueue(std::move(payload)); !st) {
          s->CloseNoSend(st.error());
          RemoveStream(*s);
          SendResetLater(id, st.error().Text());
        }
        break;
      }
      case kFrameCloseWrite: {
        auto s = lookup();
        if (!s) break;
        if (s->CloseRemoteWrite()) RemoveStream(*s);
        break;
      }
      case kFrameReset: {
        auto s = lookup();
        if (!s) break;
        std::string reason = TrimASCII(payload);
        s->CloseNoSend(Error::New(reason.empty() ? "reset" : reason));
        RemoveStream(*s);
        break;
      }
      default:
        CloseWithError(Errorf("unknown mux frame type: %d", int{type}));
        co_return;
    }
  }
}

}  // namespace orvane::transport::sudoku::multiplex
