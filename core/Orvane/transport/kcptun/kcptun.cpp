#include "transport/kcptun/kcptun.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime/runtime.h"
#include "log/log.h"
#include "transport/kcptun/comp_stream.h"
#include "transport/mux/client.h"

namespace orvane::transport::kcptun {

namespace asio = boost::asio;

namespace {

uint32_t RandomConv() {
  uint64_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return static_cast<uint32_t>(r >> 32);
}

// Runs t on ex and returns its result to the calling executor.
template <class T>
Task<T> On(net::Executor ex, Task<T> t) {
  auto here = co_await asio::this_coro::executor;
  if (here == ex) co_return co_await std::move(t);
  co_return co_await runtime::AwaitOn(ex, std::move(t));
}

net::ConnPtr Carrier(kcp::SessionPtr s, const Config& c) {
  if (c.no_comp) return s;
  return std::make_shared<CompStream>(std::move(s));
}

}  // namespace

Client::Client(Config c, clock::ClockPtr clock) : config_(std::move(c)), clock_(std::move(clock)) {
  config_.FillDefaults();
  supported_ = CheckSupported(config_);
  kcp_opts_ = SessionOptions(config_, clock_);
  std::tie(ctx_, cancel_) = context::WithCancel(context::WithClock(context::Background(), clock_));
}

Client::~Client() { cancel_(); }

std::shared_ptr<Client> Client::New(Config c, clock::ClockPtr clock) {
  return std::shared_ptr<Client>(new Client(std::move(c), clock::Require(clock, "kcptun client")));
}

Status Client::Close() {
  cancel_();
  return Ok();
}

Task<Result<mux::SessionPtr>> Client::MakeSession(const context::Context& ctx, const DialFn& dial) {
  auto d = co_await dial(ctx);
  if (!d) co_return Fail(d.error());
  auto [pc, remote] = std::move(*d);
  auto s = kcp::Dial(pc, remote, RandomConv(), kcp_opts_);
  if (!s) {
    (void)pc->Close();
    co_return Fail(s.error());
  }
  Tune(**s, config_, true);
  auto m = MuxConfig(config_, clock_);
  if (!m) {
    (void)(*s)->Close();
    co_return Fail(m.error());
  }
  made_++;
  co_return mux::Session::New(Carrier(*s, config_), m->wire, true, m->session);
}

Task<Result<net::ConnPtr>> Client::OpenStream(const context::Context& ctx, const DialFn& dial) {
  if (!supported_) co_return Fail(supported_.error());
  auto self = shared_from_this();
  auto here = co_await asio::this_coro::executor;
  std::call_once(once_, [&] {
    numconn_ = static_cast<uint16_t>(std::clamp<int64_t>(config_.conn, 1, 65535));
    muxes_.resize(numconn_);
    rr_ = 0;
    if (config_.auto_expire > 0) {
      runtime::Spawn(here, [self] { return self->Scavenge(); }, "kcptun-scavenger");
    }
  });
  auto g = co_await conn_mu_.Lock();
  if (!g) co_return Fail(g.error());
  Slot& slot = muxes_[rr_ % numconn_];
  bool need = !slot.session || slot.session->IsClosed() ||
              (config_.auto_expire > 0 && clock_->Now() > slot.expiry);
  if (need) {
    auto s = co_await MakeSession(ctx, dial);
    if (!s) {
      slot.session = nullptr;
      co_return Fail(s.error());
    }
    slot.session = *s;
    slot.expiry = clock_->Now() + std::chrono::seconds(config_.auto_expire);
    if (config_.auto_expire > 0) {
      std::lock_guard lk(scav_mu_);
      retired_.push_back(
          {slot.session, slot.expiry + std::chrono::seconds(config_.scavenge_ttl)});
    }
  }
  ++rr_;
  mux::SessionPtr session = slot.session;
  g->Unlock();
  auto ex = session->GetExecutor();
  auto st = co_await On(ex, session->Open());
  if (!st) co_return Fail(st.error());
  if (here == ex) co_return std::move(*st);
  co_return net::ConnPtr(std::make_shared<mux::ExecutorConn>(std::move(*st)));
}

void Client::ScavengeOnce() {
  std::lock_guard lk(scav_mu_);
  std::vector<Retired> keep;
  auto now = clock_->Now();
  for (auto& r : retired_) {
    if (r.session->IsClosed()) {
      auto a = r.session->Carrier()->LocalAddr();
      log::Debugln("scavenger: session normally closed: %s", a ? a->String() : "");
    } else if (now >= r.deadline) {
      (void)r.session->Close();
      auto a = r.session->Carrier()->LocalAddr();
      log::Debugln("scavenger: session closed due to ttl: %s", a ? a->String() : "");
    } else {
      keep.push_back(std::move(r));
    }
  }
  retired_ = std::move(keep);
}

Task<void> Client::Scavenge() {
  std::weak_ptr<Client> weak = weak_from_this();
  auto ctx = ctx_;
  // A named tick: g++ 12 destroys a lambda temporary twice when its full expression also holds a
  // co_await.
  std::function<Task<void>()> tick = [weak]() -> Task<void> {
    if (auto self = weak.lock()) self->ScavengeOnce();
    co_return;
  };
  co_await context::Every(clock_, ctx, std::chrono::seconds(5), std::move(tick));
}

Server::Server(Config c, clock::ClockPtr clock, Limits limits)
    : config_(std::move(c)), clock_(std::move(clock)), limits_(limits) {
  limits_.max_sessions = std::max<size_t>(limits_.max_sessions, 1);
  limits_.max_fresh = std::clamp<size_t>(limits_.max_fresh, 1, limits_.max_sessions);
  config_.FillDefaults();
  supported_ = CheckSupported(config_);
  kcp_opts_ = SessionOptions(config_, clock_);
}

std::shared_ptr<Server> Server::New(Config c, clock::ClockPtr clock, Limits limits) {
  return std::shared_ptr<Server>(
      new Server(std::move(c), clock::Require(clock, "kcptun server"), limits));
}

std::vector<std::string> Server::Peers() const {
  std::vector<std::string> out;
  for (const auto& l : live_) {
    if (!l.session->Ended()) out.push_back(l.session->RemoteAddr()->String());
  }
  return out;
}

void Server::Refresh() {
  const auto now = clock_->Now();
  for (auto it = live_.begin(); it != live_.end();) {
    if (it->session->Ended()) {
      it = live_.erase(it);
      continue;
    }
    const auto& k = it->session->Engine();
    if (k.RcvNxt() != it->rcv_nxt) {
      it->rcv_nxt = k.RcvNxt();
      it->active = now;
      it->fresh = false;
    }
    if (k.SndUna() != 0) it->fresh = false;
    ++it;
  }
}

Task<void> Server::SweepLoop(std::weak_ptr<Server> weak, clock::ClockPtr clk,
                             context::Context ctx, context::CancelFunc cancel) {
  // A named tick: g++ 12 destroys a lambda temporary twice when its full expression also holds a
  // co_await.
  std::function<Task<void>()> tick = [weak, cancel]() -> Task<void> {
    if (auto self = weak.lock()) {
      self->Sweep();
    } else {
      cancel();
    }
    co_return;
  };
  co_await context::Every(clk, ctx, std::chrono::seconds(1), std::move(tick));
}

void Server::Sweep() {
  Refresh();
  const auto now = clock_->Now();
  for (auto it = live_.begin(); it != live_.end();) {
    if (it->fresh && now - it->accepted >= limits_.fresh_deadline) {
      (void)it->session->Close();
      it = live_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::Admit(const kcp::SessionPtr& s) {
  Refresh();
  auto push_out = [&](std::list<Live>::iterator it) {
    (void)it->session->Close();
    live_.erase(it);
  };
  auto oldest_fresh = [&] {
    return std::find_if(live_.begin(), live_.end(), [](const Live& l) { return l.fresh; });
  };
  size_t fresh = 0;
  for (const auto& l : live_) fresh += l.fresh ? 1 : 0;
  if (fresh >= limits_.max_fresh) push_out(oldest_fresh());
  if (live_.size() >= limits_.max_sessions) {
    auto it = oldest_fresh();
    if (it == live_.end()) {
      it = std::min_element(live_.begin(), live_.end(),
                            [](const Live& a, const Live& b) { return a.active < b.active; });
    }
    push_out(it);
  }
  const auto now = clock_->Now();
  live_.push_back({s, now, now, s->Engine().RcvNxt(), s->Engine().SndUna() == 0});
}

Task<Status> Server::Serve(net::PacketConnPtr conn, const Handler& handler_ref) {
  auto handler = std::make_shared<const Handler>(handler_ref);
  if (!supported_) co_return Fail(supported_.error());
  auto self = shared_from_this();
  auto l = kcp::Listener::Listen(conn, kcp_opts_);
  if (!l) co_return Fail(l.error());
  (*l)->SetDSCP(static_cast<int>(config_.dscp));
  (*l)->SetReadBuffer(static_cast<int>(config_.sock_buf));
  (*l)->SetWriteBuffer(static_cast<int>(config_.sock_buf));
  // The sweep of fresh sessions ends with Serve.
  auto sweep = context::WithCancel(context::WithClock(context::Background(), clock_));
  auto cancel = sweep.second;
  runtime::Spawn(
      conn->GetExecutor(),
      [weak = std::weak_ptr<Server>(self), clk = clock_, sweep] {
        return SweepLoop(weak, clk, sweep.first, sweep.second);
      },
      "kcptun-sweep");
  for (;;) {
    auto s = co_await (*l)->Accept();
    if (!s) {
      cancel();
      (void)(*l)->Close();
      co_return Fail(s.error());
    }
    Admit(*s);
    Tune(**s, config_, false);
    runtime::Spawn(
        conn->GetExecutor(), [self, s = *s, handler] { return self->RunSession(s, handler); },
        "kcptun-session");
  }
}

Task<void> Server::RunSession(kcp::SessionPtr s, std::shared_ptr<const Handler> handler) {
  auto m = MuxConfig(config_, clock_);
  if (!m) {
    (void)s->Close();
    co_return;
  }
  auto session = mux::Session::New(Carrier(s, config_), m->wire, false, m->session);
  for (;;) {
    auto st = co_await session->Accept();
    if (!st) {
      (void)session->Close();
      co_return;
    }
    runtime::Spawn(session->GetExecutor(), [handler, c = *st] { return (*handler)(c); },
                   "kcptun-stream");
  }
}

}  // namespace orvane::transport::kcptun
