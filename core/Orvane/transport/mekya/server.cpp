#include "transport/mekya/server.h"

#include <boost/asio/this_coro.hpp>

#include <list>

#include "common/base64/base64.h"
#include "common/netip/netip.h"
#include "common/runtime/runtime.h"
#include "transport/mekya/bundle.h"

namespace orvane::transport::mekya {

namespace asio = boost::asio;

// One client session; also the peer address of its datagrams.
class ServerSession final : public netip::NetAddr,
                            public std::enable_shared_from_this<ServerSession> {
 public:
  ServerSession(const context::Context& parent, std::string id, std::string remote,
                const Config& cfg, clock::ClockPtr clock)
      : id_(std::move(id)),
        remote_(std::move(remote)),
        clock_(std::move(clock)),
        writer_(cfg.PacketWritingBuffer > 0 ? static_cast<size_t>(cfg.PacketWritingBuffer) : 1),
        unbuffered_(cfg.PacketWritingBuffer <= 0),
        max_write_size_(cfg.MaxWriteSize),
        max_write_duration_(std::chrono::milliseconds(std::max<int64_t>(cfg.MaxWriteDurationMs, 0))),
        max_simultaneous_(cfg.MaxSimultaneousWriteConnection) {
    std::tie(ctx_, cancel_) = context::WithCancel(parent);
    if (auto ap = netip::ParseAddrPort(remote_)) addr_ = *ap;
    Touch();
  }
  ~ServerSession() override { cancel_(); }

  std::string Network() const override { return remote_.empty() ? "" : "tcp"; }
  std::string String() const override { return remote_; }
  std::optional<netip::AddrPort> GetAddrPort() const override { return addr_; }

  const std::string& ID() const { return id_; }
  const context::Context& Ctx() const { return ctx_; }
  void Cancel() {
    cancel_();
    writer_.Close();
  }
  void Touch() { last_seen_.store(clock_->Now().time_since_epoch().count()); }
  int64_t LastSeen() const { return last_seen_.load(); }
  // Whether the server has sent the client anything: a stranger's session never is.
  bool Answered() const { return answered_.load(); }
  bool IdleSince(clock::TimePoint t) const {
    return writing_.load() == 0 && last_seen_.load() < t.time_since_epoch().count();
  }

  // A datagram for the client: queued without waiting; dropped when the queue is full, or when
  // no response waits for it and the queue holds none.
  Status Write(std::span<const uint8_t> b) {
    if (auto e = ctx_.Err()) return Fail(e);
    if (unbuffered_ && waiting_.load() == 0) return Ok();
    (void)writer_.TrySend(std::vector<uint8_t>(b.begin(), b.end()));
    return Ok();
  }

  // Streams datagrams into one response until one of its limits ends it.
  Task<void> WriteResponse(xhttp::ResponseWriter& w, const context::Context& req_ctx) {
    auto [conn_ctx, conn_cancel] = context::WithCancel(req_ctx);
    auto on_session_end = ctx_.OnDone([cancel = conn_cancel](const Error&) { cancel(); });
    const uint64_t me = Begin(conn_cancel);
    writing_++;
    auto [wctx, stop] = context::WithDeadline(conn_ctx, clock_->Now() + max_write_duration_);
    int64_t written = 0;
    std::string out;
    for (;;) {
      if (max_write_duration_ == clock::Duration::zero()) break;
      waiting_++;
      auto d = co_await context::Run(wctx, writer_.Receive());
      waiting_--;
      if (!d) break;
      out.clear();
      bool full = false;
      for (;;) {
        (void)WritePacketBundle(out, *d);
        written += static_cast<int64_t>(d->size()) + 2;
        if (max_write_size_ > 0 && written >= max_write_size_) {
          full = true;
          break;
        }
        if (out.size() >= 32 * 1024) break;
        auto more = writer_.TryReceive();
        if (!more) break;
        *d = std::move(*more);
      }
      auto n = co_await w.Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
      if (!n) break;
      answered_.store(true);
      if (auto f = co_await w.Flush(); !f) break;
      if (full) break;
    }
    stop();
    writing_--;
    Touch();
    Finish(me);
    conn_cancel();
  }

  async::Channel<std::vector<uint8_t>>& Writer() { return writer_; }

 private:
  uint64_t Begin(context::CancelFunc cancel) {
    std::vector<context::CancelFunc> displaced;
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = ++next_id_;
      writing_conns_.emplace_back(id, std::move(cancel));
      while (max_simultaneous_ > 0 &&
             writing_conns_.size() > static_cast<size_t>(max_simultaneous_)) {
        displaced.push_back(std::move(writing_conns_.front().second));
        writing_conns_.pop_front();
      }
    }
    for (auto& c : displaced) c();
    return id;
  }
  void Finish(uint64_t id) {
    std::lock_guard lk(mu_);
    writing_conns_.remove_if([id](const auto& e) { return e.first == id; });
  }

  std::string id_, remote_;
  std::optional<netip::AddrPort> addr_;
  clock::ClockPtr clock_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  async::Channel<std::vector<uint8_t>> writer_;
  const bool unbuffered_;
  std::atomic<int> waiting_{0}, writing_{0};
  std::atomic<int64_t> last_seen_{0};
  std::atomic<bool> answered_{false};
  const int64_t max_write_size_;
  const clock::Duration max_write_duration_;
  const int64_t max_simultaneous_;
  std::mutex mu_;
  std::list<std::pair<uint64_t, context::CancelFunc>> writing_conns_;
  uint64_t next_id_ = 0;
};

// Every session as one packet socket for the mKCP listener.
class PacketAdapter final : public net::PacketConn,
                            public std::enable_shared_from_this<PacketAdapter> {
 public:
  struct Packet {
    std::shared_ptr<ServerSession> from;
    std::vector<uint8_t> data;
  };
  PacketAdapter(net::Executor ex, const context::Context& parent, net::NetAddrPtr local)
      : ex_(std::move(ex)), local_(std::move(local)), read_(16) {
    std::tie(ctx_, cancel_) = context::WithCancel(parent);
  }

  // A received datagram, waiting for room; fails once the session or the adapter ended.
  Task<Status> Deliver(const std::shared_ptr<ServerSession>& s, std::vector<uint8_t> d) {
    if (auto e = ctx_.Err()) co_return Fail(e);
    Packet p{s, std::move(d)};
    auto sent = co_await context::Run(s->Ctx(), read_.Send(std::move(p)));
    if (!sent) co_return Fail(sent.error());
    co_return Ok();
  }
  Status Add(const std::shared_ptr<ServerSession>& s) {
    std::lock_guard lk(mu_);
    if (ctx_.IsDone() || closed_) return Fail(net::ErrClosed());
    sessions_[s->ID()] = s;
    return Ok();
  }
  void Remove(const std::string& id) {
    std::lock_guard lk(mu_);
    sessions_.erase(id);
  }

  net::Executor GetExecutor() const override { return ex_; }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto p = co_await context::Run(ctx_, read_.Receive());
    if (!p) co_return Fail(ctx_.IsDone() ? net::ErrClosed() : p.error());
    const size_t n = std::min(b.size(), p->data.size());
    std::copy_n(p->data.begin(), n, b.begin());
    co_return net::ReadFromResult{.n = n, .addr = p->from};
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& addr) override {
    co_return WriteNow(b, addr);
  }
  Status Close() override {
    cancel_();
    read_.Close();
    std::map<std::string, std::shared_ptr<ServerSession>> all;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      all = std::move(sessions_);
      sessions_.clear();
    }
    for (auto& [id, s] : all) s->Cancel();
    return Ok();
  }
  net::NetAddrPtr LocalAddr() const override { return local_; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

 private:
  Result<size_t> WriteNow(std::span<const uint8_t> b, const net::NetAddr& addr) {
    if (auto e = ctx_.Err()) return Fail(e);
    const auto* s = dynamic_cast<const ServerSession*>(&addr);
    std::shared_ptr<ServerSession> live;
    if (s) {
      std::lock_guard lk(mu_);
      if (auto it = sessions_.find(s->ID()); it != sessions_.end() && it->second.get() == s) {
        live = it->second;
      }
    }
    if (!live) return Fail(net::ErrClosed());
    if (auto st = live->Write(b); !st) return Fail(st.error());
    return b.size();
  }

  net::Executor ex_;
  net::NetAddrPtr local_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  async::Channel<Packet> read_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ServerSession>> sessions_;
  bool closed_ = false;
};

Result<std::shared_ptr<Server>> Server::New(const context::Context& ctx, net::Executor ex,
                                            net::NetAddrPtr local, Config cfg,
                                            clock::ClockPtr clock) {
  clock = clock::Require(clock, "mekya server");
  auto s = std::shared_ptr<Server>(new Server());
  std::tie(s->ctx_, s->cancel_) = context::WithCancel(context::WithClock(ctx, clock));
  s->cfg_ = std::move(cfg);
  s->clock_ = clock;
  s->adapter_ = std::make_shared<PacketAdapter>(ex, s->ctx_, std::move(local));
  auto kcp = mkcp::Listener::Listen(s->adapter_, s->cfg_.KCP, clock);
  if (!kcp) {
    s->cancel_();
    return Fail(kcp.error());
  }
  s->kcp_ = *kcp;
  std::weak_ptr<Server> weak = s;
  runtime::Spawn(ex, [weak]() -> Task<void> {
    if (auto self = weak.lock()) {
      auto ctx = self->ctx_;
      auto clock = self->clock_;
      self.reset();
      std::function<Task<void>()> tick = [weak]() -> Task<void> {
        if (auto self = weak.lock()) co_await self->Reap();
      };
      co_await context::Every(clock, ctx, std::chrono::seconds(10), tick);
    }
  }, "mekya reaper");
  return s;
}

Server::~Server() { (void)Close(); }

size_t Server::NumSessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

Task<void> Server::Reap() {
  const auto limit = clock_->Now() - std::chrono::seconds(kSessionIdleSeconds);
  std::vector<std::shared_ptr<ServerSession>> idle;
  {
    std::lock_guard lk(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->IdleSince(limit)) {
        idle.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : idle) {
    adapter_->Remove(s->ID());
    s->Cancel();
  }
  co_return;
}

void Server::RemoveSession(const std::string& id) {
  std::lock_guard lk(mu_);
  sessions_.erase(id);
}

std::shared_ptr<ServerSession> Server::EvictLocked() {
  auto victim = sessions_.end(), stalest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    const int64_t seen = it->second->LastSeen();
    if (stalest == sessions_.end() || seen < stalest->second->LastSeen()) stalest = it;
    if (!it->second->Answered() &&
        (victim == sessions_.end() || seen < victim->second->LastSeen())) {
      victim = it;
    }
  }
  if (victim == sessions_.end()) victim = stalest;
  if (victim == sessions_.end()) return nullptr;
  auto out = victim->second;
  sessions_.erase(victim);
  return out;
}

Result<std::shared_ptr<ServerSession>> Server::GetSession(const std::string& id,
                                                          const std::string& remote) {
  std::shared_ptr<ServerSession> s, evicted;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      it->second->Touch();
      return it->second;
    }
    if (sessions_.size() >= kMaxSessions) evicted = EvictLocked();
    s = std::make_shared<ServerSession>(ctx_, id, remote, cfg_, clock_);
    sessions_[id] = s;
  }
  if (evicted) {
    adapter_->Remove(evicted->ID());
    evicted->Cancel();
  }
  if (auto st = adapter_->Add(s); !st) {
    s->Cancel();
    RemoveSession(id);
    return Fail(st.error());
  }
  return s;
}

xhttp::Handler Server::Handler() {
  std::weak_ptr<Server> weak = weak_from_this();
  return [weak](xhttp::ResponseWriterPtr w, xhttp::ServerRequestPtr req) -> Task<void> {
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->ServeHTTP(std::move(w), std::move(req));
  };
}

namespace {

// The time-outs of one served connection, as read and write deadlines: kHandshakeTimeout from
// the accept to the first bytes (the TLS handshake included), then kHTTPTimeout for each
// request's head and body from its first bytes, for each response from its start, and for the
// idle wait between requests.
class TimedConn final : public net::ForwardingConn {
 public:
  TimedConn(net::ConnPtr c, clock::ClockPtr clock)
      : net::ForwardingConn(std::move(c)), clock_(std::move(clock)) {
    (void)next_->SetReadDeadline(clock_->Now() + kHandshakeTimeout);
  }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await next_->Read(b);
    if (n && *n > 0) {
      std::lock_guard lk(mu_);
      // The first bytes of a request: its head and body have kHTTPTimeout from now.
      if (waiting_) {
        waiting_ = false;
        (void)next_->SetReadDeadline(clock_->Now() + kHTTPTimeout);
      }
    }
    co_return n;
  }
  void RequestStarted() {
    std::lock_guard lk(mu_);
    ++active_;
    waiting_ = false;
    (void)next_->SetWriteDeadline(clock_->Now() + kHTTPTimeout);
  }
  void RequestDone() {
    std::lock_guard lk(mu_);
    if (--active_ > 0) return;
    (void)next_->SetWriteDeadline({});
    (void)next_->SetReadDeadline(clock_->Now() + kHTTPTimeout);
    waiting_ = true;
  }

 private:
  clock::ClockPtr clock_;
  std::mutex mu_;
  int active_ = 0;
  bool waiting_ = true;
};

}  // namespace

Task<void> Server::ServeConn(net::ConnPtr conn) {
  xhttp::ServeOptions opt{.ctx = ctx_};
  auto timed = std::make_shared<TimedConn>(std::move(conn), clock_);
  xhttp::Handler inner = Handler();
  std::weak_ptr<TimedConn> weak = timed;
  xhttp::Handler handler = [inner, weak](xhttp::ResponseWriterPtr w,
                                         xhttp::ServerRequestPtr req) -> Task<void> {
    auto t = weak.lock();
    if (t) t->RequestStarted();
    co_await inner(std::move(w), std::move(req));
    if (t) t->RequestDone();
  };
  co_await xhttp::ServeConn(timed, std::move(handler), opt);
}

Task<void> Server::ServeHTTP(xhttp::ResponseWriterPtr w, xhttp::ServerRequestPtr req) {
  std::string text = req->header.Get("X-Session-ID");
  while (!text.empty() && text.back() == '=') text.pop_back();
  auto id = base64::Decode(base64::kRawURLEncoding, text);
  if (!id) {
    co_await xhttp::HTTPError(*w, "invalid session id", 400);
    co_return;
  }
  std::string body;
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = co_await req->body->Read(buf);
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) break;
      (void)req->body->Close();
      co_await xhttp::HTTPError(*w, n.error().Text(), 400);
      co_return;
    }
    if (body.size() + *n > kMaxRequestBody) {
      (void)req->body->Close();
      co_await xhttp::HTTPError(*w, "mekya: request body too large", 400);
      co_return;
    }
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)req->body->Close();
  auto session = GetSession(*id, req->remote_addr);
  if (!session) {
    co_await xhttp::HTTPError(*w, session.error().Text(), 500);
    co_return;
  }
  BundleReader bundles(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  for (;;) {
    auto d = bundles.Next();
    if (!d) {
      if (Is(d.error(), net::ErrEOF())) break;
      co_await xhttp::HTTPError(*w, d.error().Text(), 400);
      co_return;
    }
    if (auto st = co_await adapter_->Deliver(*session, std::move(*d)); !st) {
      co_await xhttp::HTTPError(*w, st.error().Text(), 400);
      co_return;
    }
  }
  if (auto st = co_await w->WriteHeader(200); !st) co_return;
  (void)co_await w->Flush();
  co_await (*session)->WriteResponse(*w, req->ctx);
}

Task<Result<net::ConnPtr>> Server::Accept() {
  auto c = co_await kcp_->Accept();
  if (!c) co_return Fail(net::ErrClosed());
  co_return net::ConnPtr(*c);
}

Status Server::Close() {
  if (closed_.exchange(true)) return Ok();
  cancel_();
  Status st = Ok();
  if (kcp_) st = kcp_->Close();
  (void)adapter_->Close();
  std::lock_guard lk(mu_);
  sessions_.clear();
  return st;
}

Result<std::shared_ptr<Listener>> Listener::Listen(const context::Context& ctx, net::Executor ex,
                                                   net::ListenerPtr outer, Config cfg,
                                                   clock::ClockPtr clock) {
  auto s = Server::New(ctx, ex, outer->Addr(), std::move(cfg), std::move(clock));
  if (!s) return Fail(s.error());
  auto l = std::make_shared<Listener>();
  l->outer_ = std::move(outer);
  l->server_ = *s;
  runtime::Spawn(ex, [l]() { return l->Serve(); }, "mekya listener");
  return l;
}

Task<void> Listener::Serve() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await outer_->Accept(ex);
    if (!c) {
      if (!closed_.load()) (void)server_->Close();
      co_return;
    }
    runtime::Spawn(ex, server_->ServeConn(*c), "mekya http conn");
  }
}

Status Listener::Close() {
  if (closed_.exchange(true)) return Ok();
  Status st = server_->Close();
  if (auto o = outer_->Close(); !o && st) st = o;
  return st;
}

}  // namespace orvane::transport::mekya
