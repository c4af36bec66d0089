#include "transport/xhttp/client.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/runtime/runtime.h"
#include "transport/xhttp/shaping.h"

namespace orvane::transport::xhttp {

namespace asio = boost::asio;

// ---- Cond ----

uint64_t Cond::Gen() const {
  std::lock_guard lk(mu_);
  return gen_;
}

void Cond::Notify() {
  std::list<async::detail::WaiterPtr> ws;
  {
    std::lock_guard lk(mu_);
    ++gen_;
    ws = waiters_.TakeAll();
  }
  for (auto& w : ws) w->Complete({});
}

Task<Status> Cond::Wait(uint64_t seen) {
  auto [ec] = co_await async::detail::AsyncWait(
      mu_, waiters_, [this, seen] { return gen_ != seen; }, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(async::detail::WaitError(ec));
  co_return Ok();
}

// ---- WaitReadCloser ----

void WaitReadCloser::Set(BodyPtr body) {
  {
    std::lock_guard lk(mu_);
    if (!wait_.Released()) {
      rc_ = std::move(body);
      wait_.CountDown();
      return;
    }
  }
  // Completed before: a body that arrives after the connection was closed is not leaked.
  if (body) (void)body->Close();
}

void WaitReadCloser::CloseWithError(Error err) {
  std::lock_guard lk(mu_);
  if (wait_.Released()) return;
  err_ = std::move(err);
  wait_.CountDown();
}

Error WaitReadCloser::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

Task<Result<size_t>> WaitReadCloser::Read(std::span<uint8_t> b) {
  auto w = co_await wait_.Wait();
  if (!w) co_return Fail(w.error());
  BodyPtr rc;
  Error err;
  {
    std::lock_guard lk(mu_);
    rc = rc_;
    err = err_;
  }
  if (!rc) co_return Fail(err ? err : net::ErrEOF());
  co_return co_await rc->Read(b);
}

Status WaitReadCloser::Close() {
  CloseWithError(net::ErrClosed());
  BodyPtr rc;
  {
    std::lock_guard lk(mu_);
    rc = rc_;
  }
  if (rc) return rc->Close();
  return Ok();
}

// ---- Conn ----

Conn::Conn(net::Executor ex, clock::ClockPtr clock, WriterPtr writer, BodyPtr reader,
           std::function<void()> onClose)
    : ex_(std::move(ex)),
      clock_(std::move(clock)),
      writer_(std::move(writer)),
      reader_(std::move(reader)),
      onClose_(std::move(onClose)) {}

Conn::~Conn() {
  if (!closing_.exchange(true)) {
    // Dropped without Close: end what the connection still holds, without waiting.
    auto w = writer_;
    auto r = reader_;
    auto fn = std::move(onClose_);
    runtime::Spawn(ex_, [w, r, fn]() -> Task<void> {
      if (w) (void)co_await w->Close();
      if (r) (void)r->Close();
      if (fn) fn();
    }, "xhttp conn close");
  }
}

Task<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  auto r = co_await reader_->Read(b);
  if (!r && closing_ && !Is(r.error(), net::ErrEOF())) co_return Fail(net::ErrClosed());
  co_return r;
}

Task<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  if (closing_) co_return Fail(net::ErrClosed());
  if (b.empty()) co_return size_t(0);
  co_return co_await writer_->Write(b);
}

Status Conn::Close() {
  if (closing_.exchange(true)) return Fail(net::ErrClosed());
  auto self = shared_from_this();
  runtime::Spawn(ex_, [self]() -> Task<void> {
    if (self->deadline_) self->deadline_->Cancel();
    if (self->writer_) (void)co_await self->writer_->Close();
    if (self->reader_) (void)self->reader_->Close();
    if (auto fn = std::move(self->onClose_)) fn();
    self->closed_.CountDown();
  }, "xhttp conn close");
  return Ok();
}

net::NetAddrPtr Conn::LocalAddr() const { return addr_.LocalAddr(); }
net::NetAddrPtr Conn::RemoteAddr() const { return addr_.RemoteAddr(); }

Status Conn::SetDeadline(net::TimePoint t) {
  std::weak_ptr<Conn> weak = weak_from_this();
  asio::post(ex_, [weak, t] {
    auto self = weak.lock();
    if (!self || self->closing_) return;
    ++self->deadline_gen_;
    if (t == net::TimePoint{}) {
      if (self->deadline_) self->deadline_->Cancel();
      self->deadline_.reset();
      return;
    }
    if (!self->deadline_) self->deadline_ = self->clock_->NewTimer(self->ex_);
    uint64_t gen = self->deadline_gen_;
    self->deadline_->AsyncWait(t, [weak, gen](boost::system::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->deadline_gen_ != gen) return;
      (void)self->Close();
    });
  });
  return Ok();
}

// ---- Client ----

namespace {

class PipeWriter final : public Writer {
 public:
  explicit PipeWriter(std::shared_ptr<BodyPipe> p) : p_(std::move(p)) {}
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { return p_->Write(b); }
  Task<Status> Close() override {
    p_->CloseWrite();
    co_return Ok();
  }

 private:
  std::shared_ptr<BodyPipe> p_;
};

void CloseT(const RoundTripperPtr& t) {
  if (t) httputils::CloseTransport(*t);
}

// What one dial shares with its request tasks.
struct DialState {
  std::atomic<bool> connected{false};
  async::Latch signal{1};
};

context::Context HookedContext(const context::Context& rctx, const std::shared_ptr<Conn>& conn,
                               const std::shared_ptr<DialState>& st) {
  auto c = httputils::NewAddrContext(conn->Addr(), rctx);
  std::weak_ptr<DialState> weak = st;
  return httputils::WithClientTrace(c, {[weak](const httputils::GotConnInfo&) {
                                       if (auto s = weak.lock()) {
                                         s->connected = true;
                                         s->signal.CountDown();
                                       }
                                     }});
}

Task<void> Drain(BodyPtr body) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await body->Read(buf);
    if (!n) break;
  }
  (void)body->Close();
}

}  // namespace

Result<ClientPtr> Client::New(Config cfg, TransportMaker upload, TransportMaker download,
                              bool reality, clock::ClockPtr clock) {
  auto c = ClientPtr(new Client());
  c->clock_ = clock::Require(std::move(clock), "xhttp client");
  c->mode_ = cfg.EffectiveMode(reality);
  if (c->mode_ != "stream-one" && c->mode_ != "stream-up" && c->mode_ != "packet-up") {
    return Fail(Errorf("xhttp mode %s is not implemented yet", c->mode_));
  }
  auto post = cfg.GetNormalizedScMaxEachPostBytes();
  if (!post) return Fail(post.error());
  auto interval = cfg.GetNormalizedScMinPostsIntervalMs();
  if (!interval) return Fail(interval.error());
  auto gen = cfg.GetGenerateSessionID();
  if (!gen) return Fail(gen.error());
  c->scMaxEachPostBytes_ = *post;
  c->scMinPostsIntervalMs_ = *interval;
  c->generateSessionID_ = std::move(*gen);
  std::tie(c->ctx_, c->cancel_) = context::WithCancel(context::WithClock(context::Background(), c->clock_));
  c->makeTransport_ = std::move(upload);
  c->makeDownloadTransport_ = std::move(download);
  if (cfg.Reuse) {
    auto m = ReuseManager::New(cfg.Reuse.get(), c->makeTransport_, c->clock_);
    if (!m) return Fail(m.error());
    c->uploadManager_ = *m;
    c->makeTransport_ = [m = *m]() -> RoundTripperPtr { return m->GetTransport(); };
    if (cfg.DownloadConfig) {
      if (!c->makeDownloadTransport_) {
        return Fail(Error::New("xhttp: download manager requires download transport maker"));
      }
      auto dm = ReuseManager::New(cfg.DownloadConfig->Reuse.get(), c->makeDownloadTransport_,
                                  c->clock_);
      if (!dm) return Fail(dm.error());
      c->downloadManager_ = *dm;
      if (*dm) {
        c->makeDownloadTransport_ = [m = *dm]() -> RoundTripperPtr { return m->GetTransport(); };
      }
    }
  }
  c->cfg_ = std::make_shared<const Config>(std::move(cfg));
  return c;
}

Client::~Client() { (void)Close(); }

Status Client::Close() {
  if (cancel_) cancel_();
  if (uploadManager_) uploadManager_->Close();
  if (downloadManager_) downloadManager_->Close();
  return Ok();
}

std::pair<RoundTripperPtr, RoundTripperPtr> Client::getTransport() {
  RoundTripperPtr up = makeTransport_();
  RoundTripperPtr down =
      makeDownloadTransport_ ? makeDownloadTransport_() : std::make_shared<onlyRoundTripper>(up);
  return {up, down};
}

URL Client::MakeURL(const Config& c) const {
  URL u;
  u.scheme = "https";
  u.host = c.Host;
  u.path = c.NormalizedPath();
  return u;
}

Task<Result<net::ConnPtr>> Client::Dial(const context::Context& ctx) {
  if (mode_ == "packet-up") co_return co_await DialPacketUp(ctx);
  if (mode_ == "stream-up") co_return co_await DialStreamUp(ctx);
  if (mode_ == "stream-one") co_return co_await DialStreamOne(ctx);
  co_return Fail(Errorf("xhttp mode %s is not implemented yet", mode_));
}

Task<Result<net::ConnPtr>> Client::DialStreamOne(const context::Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto [up, down] = getTransport();
  auto [rctx, cancel] = context::WithCancel(ctx_);
  auto link = ctx.OnDone([cancel = cancel](const Error&) { cancel(); });
  auto pipe = BodyPipe::New();
  auto wrc = std::make_shared<WaitReadCloser>();
  auto st = std::make_shared<DialState>();
  auto conn = std::make_shared<Conn>(ex, clock_, std::make_shared<PipeWriter>(pipe), wrc,
                                     [pipe, up = up, cancel = cancel] {
                                       pipe->CloseRead();
                                       CloseT(up);
                                       cancel();
                                     });
  Request req;
  req.method = cfg_->GetNormalizedUplinkHTTPMethod();
  req.url = MakeURL(*cfg_);
  req.host = cfg_->Host;
  req.body = pipe->Reader();
  if (auto s = FillStreamRequest(*cfg_, req, ""); !s) {
    (void)conn->Close();
    co_return Fail(s.error());
  }
  req.ctx = HookedContext(rctx, conn, st);
  runtime::Spawn(ex, [req = std::move(req), up = up, wrc, st]() mutable -> Task<void> {
    auto r = co_await up->RoundTrip(std::move(req));
    if (!r) {
      wrc->CloseWithError(r.error());
    } else if (r->status >= 200 && r->status <= 299) {
      wrc->Set(r->body);
    } else {
      (void)r->body->Close();
      wrc->CloseWithError(Errorf("xhttp stream-one bad status: %s", r->Status()));
    }
    st->signal.CountDown();
  }, "xhttp stream-one");
  (void)co_await st->signal.Wait();
  link.Reset();
  if (!st->connected) {
    Error e = wrc->Err();
    (void)conn->Close();
    co_return Fail(e ? e : net::ErrClosed());
  }
  co_return net::ConnPtr(conn);
}

Task<Result<net::ConnPtr>> Client::DialStreamUp(const context::Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto [up, down] = getTransport();
  std::shared_ptr<const Config> dcfg = cfg_->DownloadConfig ? cfg_->DownloadConfig : cfg_;
  auto [rctx, cancel] = context::WithCancel(ctx_);
  auto link = ctx.OnDone([cancel = cancel](const Error&) { cancel(); });
  auto pipe = BodyPipe::New();
  std::string session = generateSessionID_();
  auto wrc = std::make_shared<WaitReadCloser>();
  auto st = std::make_shared<DialState>();
  auto conn = std::make_shared<Conn>(ex, clock_, std::make_shared<PipeWriter>(pipe), wrc,
                                     [pipe, up = up, down = down, cancel = cancel] {
                                       pipe->CloseRead();
                                       CloseT(up);
                                       CloseT(down);
                                       cancel();
                                     });
  Request get;
  get.method = "GET";
  get.url = MakeURL(*dcfg);
  get.host = dcfg->Host;
  if (auto s = FillStreamRequest(*dcfg, get, session); !s) {
    (void)conn->Close();
    co_return Fail(s.error());
  }
  get.ctx = HookedContext(rctx, conn, st);
  Request upload;
  upload.method = cfg_->GetNormalizedUplinkHTTPMethod();
  upload.url = MakeURL(*cfg_);
  upload.host = cfg_->Host;
  upload.body = pipe->Reader();
  if (auto s = FillStreamRequest(*cfg_, upload, session); !s) {
    (void)conn->Close();
    co_return Fail(s.error());
  }
  upload.ctx = rctx;
  runtime::Spawn(ex, [get = std::move(get), down = down, wrc, st]() mutable -> Task<void> {
    auto r = co_await down->RoundTrip(std::move(get));
    if (!r) {
      wrc->CloseWithError(r.error());
    } else if (r->status == 200) {
      wrc->Set(r->body);
    } else {
      (void)r->body->Close();
      wrc->CloseWithError(Errorf("xhttp stream-up download bad status: %s", r->Status()));
    }
    st->signal.CountDown();
  }, "xhttp stream-up download");
  (void)co_await st->signal.Wait();
  link.Reset();
  if (!st->connected) {
    Error e = wrc->Err();
    (void)conn->Close();
    co_return Fail(e ? e : net::ErrClosed());
  }
  runtime::Spawn(ex, [upload = std::move(upload), up = up, pipe]() mutable -> Task<void> {
    auto r = co_await up->RoundTrip(std::move(upload));
    if (!r) {
      pipe->CloseRead(r.error());
      co_return;
    }
    int status = r->status;
    std::string text = r->Status();
    co_await Drain(r->body);
    if (status < 200 || status > 299) {
      pipe->CloseRead(Errorf("xhttp stream-up upload bad status: %s", text));
    }
  }, "xhttp stream-up upload");
  co_return net::ConnPtr(conn);
}

Task<Result<net::ConnPtr>> Client::DialPacketUp(const context::Context& ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto [up, down] = getTransport();
  std::shared_ptr<const Config> dcfg = cfg_->DownloadConfig ? cfg_->DownloadConfig : cfg_;
  std::string session = generateSessionID_();
  auto writer = std::make_shared<PacketUpWriter>(ctx_, cfg_, scMaxEachPostBytes_.Rand(),
                                                 scMinPostsIntervalMs_, session, up, ex, clock_);
  auto [rctx, cancel] = context::WithCancel(ctx_);
  auto link = ctx.OnDone([cancel = cancel](const Error&) { cancel(); });
  auto wrc = std::make_shared<WaitReadCloser>();
  auto st = std::make_shared<DialState>();
  auto conn = std::make_shared<Conn>(ex, clock_, writer, wrc, [down = down, cancel = cancel] {
    CloseT(down);
    cancel();
  });
  Request get;
  get.method = "GET";
  get.url = MakeURL(*dcfg);
  get.host = dcfg->Host;
  if (auto s = FillStreamRequest(*dcfg, get, session); !s) {
    (void)conn->Close();
    co_return Fail(s.error());
  }
  get.ctx = HookedContext(rctx, conn, st);
  runtime::Spawn(ex, [get = std::move(get), down = down, wrc, st]() mutable -> Task<void> {
    auto r = co_await down->RoundTrip(std::move(get));
    if (!r) {
      wrc->CloseWithError(r.error());
    } else if (r->status == 200) {
      wrc->Set(r->body);
    } else {
      (void)r->body->Close();
      wrc->CloseWithError(Errorf("xhttp packet-up download bad status: %s", r->Status()));
    }
    st->signal.CountDown();
  }, "xhttp packet-up download");
  (void)co_await st->signal.Wait();
  link.Reset();
  if (!st->connected) {
    Error e = wrc->Err();
    (void)conn->Close();
    co_return Fail(e ? e : net::ErrClosed());
  }
  co_return net::ConnPtr(conn);
}

// ---- PacketUpWriter ----

PacketUpWriter::PacketUpWriter(const context::Context& parent, std::shared_ptr<const Config> cfg,
                               int64_t maxEachPost, Range interval, std::string session,
                               RoundTripperPtr transport, net::Executor ex,
                               clock::ClockPtr clock)
    : cfg_(std::move(cfg)),
      scMaxEachPostBytes_(std::max<int64_t>(maxEachPost, 1)),
      scMinPostsIntervalMs_(interval),
      sessionID_(std::move(session)),
      transport_(std::move(transport)),
      ex_(std::move(ex)),
      clock_(std::move(clock)) {
  std::tie(ctx_, cancel_) = context::WithCancel(parent);
}

void PacketUpWriter::ArmTimer() {
  timer_ = true;
  uint64_t gen = ++timer_gen_;
  auto self = shared_from_this();
  auto delay = std::chrono::milliseconds(scMinPostsIntervalMs_.Rand());
  runtime::Spawn(ex_, [self, gen, delay]() -> Task<void> {
    (void)co_await self->clock_->SleepUntil(self->clock_->Now() + delay);
    if (self->timer_gen_ != gen || !self->timer_) co_return;
    co_await self->flush();
  }, "xhttp packet-up timer");
}

Task<Result<size_t>> PacketUpWriter::Write(std::span<const uint8_t> p) {
  auto self = shared_from_this();
  auto g = co_await writeMu_.Lock();
  if (!g) co_return Fail(g.error());
  if (flushErr_) co_return Fail(flushErr_);
  size_t off = 0;
  while (off < p.size()) {
    if (!timer_) ArmTimer();
    size_t room = static_cast<size_t>(scMaxEachPostBytes_) - std::min(buf_.size(), size_t(scMaxEachPostBytes_));
    size_t take = std::min(room, p.size() - off);
    buf_.append(reinterpret_cast<const char*>(p.data() + off), take);
    off += take;
    if (buf_.size() < static_cast<size_t>(scMaxEachPostBytes_)) continue;
    // Full: wait for the flush that empties it.
    uint64_t seen = writeCond_.Gen();
    g->Unlock();
    auto w = co_await writeCond_.Wait(seen);
    if (!w) co_return Fail(w.error());
    g = co_await writeMu_.Lock();
    if (!g) co_return Fail(g.error());
    if (flushErr_) co_return Fail(flushErr_);
  }
  co_return p.size();
}

Task<void> PacketUpWriter::flush() {
  auto self = shared_from_this();
  auto g = co_await writeMu_.Lock();
  if (!g) {
    writeCond_.Notify();
    co_return;
  }
  timer_ = false;
  ++timer_gen_;
  if (!flushErr_ && !buf_.empty()) {
    std::string payload = std::move(buf_);
    buf_.clear();
    auto s = co_await write(std::move(payload));
    if (!s) flushErr_ = s.error();
  }
  writeCond_.Notify();
}

Task<Status> PacketUpWriter::write(std::string payload) {
  Request req;
  req.method = cfg_->GetNormalizedUplinkHTTPMethod();
  req.url.scheme = "https";
  req.url.host = cfg_->Host;
  req.url.path = cfg_->NormalizedPath();
  std::string seq = std::to_string(seq_++);
  if (auto s = FillPacketRequest(*cfg_, req, sessionID_, seq, std::move(payload)); !s) {
    co_return Fail(s.error());
  }
  req.host = cfg_->Host;
  req.ctx = ctx_;
  auto r = co_await transport_->RoundTrip(std::move(req));
  if (!r) co_return Fail(r.error());
  int status = r->status;
  std::string text = r->Status();
  co_await Drain(r->body);
  if (status != 200) co_return Fail(Errorf("xhttp packet-up bad status: %s", text));
  co_return Ok();
}

Task<Status> PacketUpWriter::Close() {
  auto self = shared_from_this();
  auto done = std::make_shared<async::Latch>(1);
  // The final flush gets one second; the wait ends as soon as it is done.
  auto [wctx, stop] = context::WithCancel(context::WithClock(context::Background(), clock_));
  runtime::Spawn(ex_, [self, done, stop = stop]() -> Task<void> {
    co_await self->flush();
    done->CountDown();
    stop();
  }, "xhttp packet-up final flush");
  auto clock = clock_;
  auto waited = wctx;
  runtime::Spawn(ex_, [clock, done, waited]() -> Task<void> {
    (void)co_await context::Run(waited, clock->SleepUntil(clock->Now() + std::chrono::seconds(1)));
    done->CountDown();
  }, "xhttp packet-up close wait");
  (void)co_await done->Wait();
  cancel_();
  CloseT(transport_);
  co_return Ok();
}

}  // namespace orvane::transport::xhttp
