#include "transport/mekya/server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <list>

#include "common/base64/base64.h"
#include "common/netip/netip.h"
#include "common/runtime/runtime.h"
#include "transport/mekya/bundle.h"
#include "transport/mekya/packetconn.h"

namespace orvane::transport::mekya {

namespace asio = boost::asio;

Result<std::shared_ptr<Server>> Server::New(const context::Context& ctx, net::Executor ex,
                                            net::NetAddrPtr local, Config cfg,
                                            clock::ClockPtr clock) {
  clock = clock::Require(clock, "mekya server");
  auto s = std::shared_ptr<Server>(new Server());
  std::tie(s->ctx_, s->cancel_) = context::WithCancel(context::WithClock(ctx, clock));
  s->cfg_ = std::move(cfg);
  s->clock_ = clock;
  s->adapter_ = std::make_shared<PacketAdapter>(ex, s->ctx_, std::move(local));
  // Sessions are the peers: several of them may come from one address (one HTTP/2 connection,
  // a proxy in front), and each mKCP connection must stay with its own session. A connection
  // holds its session, so the session's address in memory is not reused while the connection
  // lives.
  auto peer_key = [](const net::NetAddr& a) {
    return std::to_string(reinterpret_cast<uintptr_t>(&a));
  };
  auto kcp = mkcp::Listener::Listen(s->adapter_, s->cfg_.KCP, clock, peer_key);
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

bool Server::HasSession(const std::string& id) const {
  std::lock_guard lk(mu_);
  return sessions_.count(id) > 0;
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
  // The stalest session that was never answered, else the stalest that the protocol above
  // never answered (a stranger that speaks mKCP), else the stalest.
  using It = decltype(sessions_.begin());
  It unanswered = sessions_.end(), untrusted = sessions_.end(), stalest = sessions_.end();
  auto older = [this](It it, It than) {
    return than == sessions_.end() || it->second->LastSeen() < than->second->LastSeen();
  };
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (older(it, stalest)) stalest = it;
    if (it->second->Trusted()) continue;
    if (older(it, untrusted)) untrusted = it;
    if (!it->second->Answered() && older(it, unanswered)) unanswered = it;
  }
  auto victim = unanswered;
  if (victim == sessions_.end()) victim = untrusted;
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
// idle wait between requests. Over HTTP/2 the requests are streams that share the connection:
// while any is open the connection is busy and no read deadline stands (each stream's body has
// kHTTPTimeout of its own, in ServeHTTP), and each write has kHTTPTimeout; once none is open the
// idle wait starts.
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
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard lk(mu_);
      if (multiplexed_ && active_ > 0) (void)next_->SetWriteDeadline(clock_->Now() + kHTTPTimeout);
    }
    co_return co_await next_->Write(b);
  }
  void RequestStarted(bool multiplexed) {
    std::lock_guard lk(mu_);
    ++active_;
    waiting_ = false;
    multiplexed_ = multiplexed;
    (void)next_->SetWriteDeadline(clock_->Now() + kHTTPTimeout);
    if (multiplexed_) (void)next_->SetReadDeadline({});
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
  bool multiplexed_ = false;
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
    if (t) t->RequestStarted(req->proto == "HTTP/2.0");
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
  // A stream of an HTTP/2 connection has no read deadline of the connection's to bound its body.
  auto [body_ctx, body_done] = context::WithTimeout(context::WithClock(req->ctx, clock_), kHTTPTimeout);
  const bool multiplexed = req->proto == "HTTP/2.0";
  for (;;) {
    Result<size_t> n = 0;
    if (multiplexed) {
      n = co_await context::Run(body_ctx, req->body->Read(buf));
    } else {
      n = co_await req->body->Read(buf);
    }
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
  body_done();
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
  if (auto s = std::dynamic_pointer_cast<const ServerSession>((*c)->RemoteAddr())) s->Adopt(*c);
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
  // The end of the given context closes the listener (on its executor: the watcher may run
  // inside whoever ended the context).
  std::weak_ptr<Listener> weak = l;
  l->watch_ = ctx.OnDone([weak, ex](const Error&) {
    asio::post(ex, [weak] {
      if (auto self = weak.lock()) (void)self->Close();
    });
  });
  return l;
}

Task<void> Listener::Serve() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await outer_->Accept(ex);
    if (!c) {
      // Serving failed on its own: the mKCP listener and the packet adapter close with it, so
      // Accept ends too.
      if (!closed_.load()) (void)server_->Close();
      co_return;
    }
    // On the connection's own executor (one handed over may live on another worker's).
    auto cex = (*c)->GetExecutor();
    runtime::Spawn(cex, server_->ServeConn(std::move(*c)), "mekya http conn");
  }
}

Status Listener::Close() {
  if (closed_.exchange(true)) return Ok();
  watch_.Reset();
  // The served connections end with the server's context, then the mKCP listener and the packet
  // adapter close, then the outer listener (which ends the accept loop).
  std::vector<Error> errs;
  if (auto st = server_->Close(); !st) errs.push_back(st.error());
  if (auto st = outer_->Close(); !st) errs.push_back(st.error());
  if (errs.empty()) return Ok();
  return Fail(Error::Join(std::move(errs)));
}

}  // namespace orvane::transport::mekya
