#include "transport/sudoku/obfs/httpmask/preconnect.h"

#include <openssl/tls1.h>

#include <algorithm>

#include "common/runtime/runtime.h"
#include "common/strings/strings.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"

namespace orvane::transport::sudoku::httpmask {

namespace {
constexpr auto kPreparedLifetime = std::chrono::seconds(4);

net::Task<Status> WaitLatch(std::shared_ptr<async::Latch> l) { co_return co_await l->Wait(); }

// The mark that DialFresh puts on the failures of its dial step.
const Error& ErrTunnelDial() {
  static const Error e = Error::New("httpmask: tunnel dial failed");
  return e;
}

// The dial's own error, text unchanged, marked as a dial failure.
Error MarkDialError(const Error& e) { return MakeError(e.Text(), {e, ErrTunnelDial()}); }
}  // namespace

bool IsTunnelDialError(const Error& e) { return e && Is(e, ErrTunnelDial()); }

PreconnectLimiter& PreconnectLimiter::Process() {
  static PreconnectLimiter l;
  return l;
}
bool PreconnectLimiter::TryAcquire() {
  std::lock_guard lk(mu_);
  if (used_ >= kPlaces) return false;
  ++used_;
  return true;
}
void PreconnectLimiter::Release() {
  std::lock_guard lk(mu_);
  if (used_ > 0) --used_;
}
size_t PreconnectLimiter::InUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

void PreparedConnPool::ChangedLocked() {
  auto old = std::exchange(changed_, std::make_shared<async::Latch>(1));
  old->CountDown();
}

void PreparedConnPool::FreePlace(Prepared& p) {
  if (p.holds_place && limiter_) limiter_->Release();
  p.holds_place = false;
}

size_t PreparedConnPool::ReadyCount() const {
  std::lock_guard lk(mu_);
  return ready_.size();
}
int PreparedConnPool::Pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

void PreparedConnPool::Fill(const context::Context& ctx, int target, Dial dial, std::function<void()> done) {
  int missing = 0;
  if (target > 0 && dial) {
    std::lock_guard lk(mu_);
    if (!closed_) {
      missing = target - static_cast<int>(ready_.size()) - pending_;
      if (missing > 0) {
        pending_ = target - static_cast<int>(ready_.size());
        ChangedLocked();
      }
    }
  }
  if (missing <= 0) {
    if (done) done();
    return;
  }
  auto all = std::make_shared<async::Latch>(static_cast<size_t>(missing));
  for (int i = 0; i < missing; ++i) {
    runtime::Spawn(ex_, DialOne(ctx, dial, false, all), "sudoku-preconnect-dial");
  }
  if (done) {
    runtime::Spawn(ex_, [](std::shared_ptr<async::Latch> all, std::function<void()> done) -> net::Task<void> {
      (void)co_await all->Wait();
      done();
    }(all, std::move(done)), "sudoku-preconnect-fill");
  }
}

net::Task<void> PreparedConnPool::DialOne(context::Context ctx, Dial dial, bool, std::shared_ptr<async::Latch> all) {
  auto self = shared_from_this();
  bool place = false;
  if (limiter_) {
    place = limiter_->TryAcquire();
    if (!place) {
      std::lock_guard lk(mu_);
      --pending_;
      ChangedLocked();
      all->CountDown();
      co_return;
    }
  }
  auto c = co_await dial(ctx);
  uint64_t id = 0;
  clock::TimePoint at{};
  {
    std::lock_guard lk(mu_);
    --pending_;
    if (!c || !*c || closed_) {
      ChangedLocked();
    } else {
      id = next_id_++;
      at = clock_->Now() + kPreparedLifetime;
      ready_.push_back(Prepared{*c, at, place, id});
      ChangedLocked();
    }
  }
  if (id == 0) {
    if (place && limiter_) limiter_->Release();
    if (c && *c) (void)(*c)->Close();
  } else {
    runtime::Spawn(ex_, Expire(id, at), "sudoku-preconnect-expire");
  }
  all->CountDown();
}

net::Task<void> PreparedConnPool::Expire(uint64_t id, clock::TimePoint at) {
  auto self = shared_from_this();
  (void)co_await context::Run(life_, clock_->SleepUntil(at));
  Prepared victim;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(ready_.begin(), ready_.end(), [&](const Prepared& p) { return p.id == id; });
    if (it == ready_.end()) co_return;
    victim = *it;
    ready_.erase(it);
    ChangedLocked();
  }
  (void)refill_.TrySend(1);
  FreePlace(victim);
  (void)victim.conn->Close();
}

net::Task<Result<net::ConnPtr>> PreparedConnPool::Take(const context::Context& ctx) {
  for (;;) {
    Prepared p;
    std::shared_ptr<async::Latch> changed;
    {
      std::lock_guard lk(mu_);
      if (ready_.empty()) {
        if (pending_ == 0 || closed_) co_return net::ConnPtr{};
        changed = changed_;
      } else {
        p = ready_.front();
        ready_.pop_front();
        ChangedLocked();
      }
    }
    if (changed) {
      auto w = co_await context::Run(ctx, WaitLatch(changed));
      if (!w) co_return Fail(w.error());
      continue;
    }
    (void)refill_.TrySend(1);
    if (!p.conn) continue;
    FreePlace(p);
    if (clock_->Now() >= p.expires) {
      (void)p.conn->Close();
      continue;
    }
    co_return p.conn;
  }
}

net::Task<Status> PreparedConnPool::WaitReady(const context::Context& ctx, std::shared_ptr<async::Latch> tunnel_closed,
                                              size_t count) {
  if (count == 0) co_return Ok();
  while (!tunnel_closed || !tunnel_closed->Released()) {
    std::shared_ptr<async::Latch> changed;
    {
      std::lock_guard lk(mu_);
      if (ready_.size() >= count) co_return Ok();
      if (closed_) break;
      changed = changed_;
    }
    // A tunnel's close closes its pool, which is a change: one wait serves both.
    auto w = co_await context::Run(ctx, WaitLatch(changed));
    if (!w) co_return Fail(w.error());
  }
  co_return Fail(net::ErrClosed());
}

void PreparedConnPool::Close() {
  std::deque<Prepared> taken;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    taken.swap(ready_);
    ChangedLocked();
  }
  end_life_();
  for (auto& p : taken) {
    FreePlace(p);
    (void)p.conn->Close();
  }
}

PreconnectDialer::PreconnectDialer(net::Executor ex, HTTPDialTarget target, DialFunc dial, clock::ClockPtr clock,
                                   component::ca::CertPoolPtr roots, PreconnectLimiter* limiter)
    : target_(std::move(target)),
      dial_(std::move(dial)),
      clock_(clock::Require(clock, "preconnect dialer")),
      roots_(std::move(roots)),
      pool_(std::make_shared<PreparedConnPool>(std::move(ex), clock_, limiter)) {}

context::CancelFunc PreconnectDialer::Preconnect(const context::Context& ctx, int count) {
  // A root of its own: cancelling the caller does not stop the warm-up, only its deadline counts.
  auto deadline = clock_->Now() + kPreparedLifetime;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto [wctx, cancel] = context::WithDeadline(context::WithClock(context::Background(), clock_), deadline);
  pool_->Fill(wctx, count, [this](const context::Context& c) { return DialFresh(c, "tcp", target_.url_host); }, cancel);
  return cancel;
}

net::Task<void> PreconnectDialer::MaintainPreconnect(context::Context ctx, int count) {
  if (count <= 0) co_return;
  auto dial = [this](const context::Context& c) { return DialFresh(c, "tcp", target_.url_host); };
  pool_->Fill(ctx, count, dial);
  while (!ctx.Err()) {
    auto [tctx, tcancel] = context::WithTimeout(ctx, std::chrono::milliseconds(500));
    (void)co_await context::Run(tctx, pool_->refill().Receive());
    tcancel();
    if (ctx.Err()) co_return;
    pool_->Fill(ctx, count, dial);
  }
}

net::Task<Result<net::ConnPtr>> PreconnectDialer::DialFresh(const context::Context& ctx, std::string network,
                                                             std::string address) {
  if (!dial_) co_return Fail("httpmask: DialContext is nil");
  const bool ours = address == target_.url_host;
  if (ours) address = target_.dial_address;
  if (!ours || target_.scheme != "https") {
    auto c = co_await dial_(ctx, std::move(network), std::move(address));
    if (!c) co_return Fail(MarkDialError(c.error()));
    co_return c;
  }
  auto [tctx, tcancel] = context::WithTimeout(ctx, std::chrono::seconds(10));
  auto c = co_await dial_(tctx, std::move(network), std::move(address));
  if (!c) {
    tcancel();
    co_return Fail(MarkDialError(c.error()));
  }
  auto t = co_await TunnelTLSClient(tctx, *c, target_.server_name, clock_, roots_, TunnelALPN());
  tcancel();
  co_return t;
}

net::Task<Result<net::ConnPtr>> TunnelTLSClient(const context::Context& ctx, net::ConnPtr c,
                                                std::string server_name, clock::ClockPtr clock,
                                                component::ca::CertPoolPtr roots,
                                                std::vector<std::string> alpn) {
  if (!roots) {
    // Never the system's roots alone: a certificate the profile vouches for would be refused.
    (void)c->Close();
    co_return Fail(component::ca::ErrNoTrustPool());
  }
  auto cfg = std::make_shared<component::ca::ClientConfig>();
  cfg->roots = std::move(roots);
  cfg->server_name = std::move(server_name);
  cfg->next_protos = std::move(alpn);
  cfg->min_version = TLS1_2_VERSION;
  cfg->clock = std::move(clock);
  auto t = component::tls::Conn::Client(c, cfg);
  auto [hctx, hcancel] = context::WithTimeout(ctx, std::chrono::seconds(10));
  auto st = co_await context::Run(hctx, t->Handshake());
  hcancel();
  if (!st) {
    (void)c->Close();
    co_return Fail(st.error());
  }
  co_return net::ConnPtr(t);
}

net::Task<Status> TunnelReadiness::Wait(const context::Context& ctx, std::shared_ptr<async::Latch> closed,
                                        std::function<Error()> closed_err) {
  if (Ready()) co_return Ok();
  if (closed && closed->Released()) co_return Fail(closed_err ? closed_err() : net::ErrClosed());
  // A watcher ends the wait when the tunnel closes; it ends itself with the wait.
  auto [wctx, stop] = context::WithCancel(ctx);
  if (closed) {
    runtime::Spawn(co_await boost::asio::this_coro::executor,
                   [](context::Context c, context::CancelFunc cancel,
                      std::shared_ptr<async::Latch> l) -> net::Task<void> {
                     if (co_await context::Run(c, WaitLatch(std::move(l)))) cancel();
                   }(wctx, stop, closed),
                   "sudoku-tunnel-readiness");
  }
  Status st = Ok();
  if (auto p = co_await context::Run(wctx, pull_.Wait()); !p) {
    st = Fail(p.error());
  } else if (auto q = co_await context::Run(wctx, push_.Wait()); !q) {
    st = Fail(q.error());
  }
  stop();
  if (st) co_return st;
  if (closed && closed->Released() && !ctx.Err()) {
    co_return Fail(closed_err ? closed_err() : net::ErrClosed());
  }
  if (auto e = ctx.Err()) co_return Fail(e);
  co_return st;
}

std::pair<std::string, std::string> NormalizeWSSchemeFromAddress(std::string_view address, bool tls) {
  address = strings::TrimSpace(address);
  const size_t sep = address.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme(address.substr(0, sep));
    scheme = strings::ToLower(scheme);
    if (scheme == "ws" || scheme == "wss") {
      std::string_view rest = address.substr(sep + 3);
      rest = rest.substr(0, rest.find_first_of("/?#"));
      return {scheme, std::string(rest)};
    }
  }
  return {tls ? "wss" : "ws", std::string(address)};
}

}  // namespace orvane::transport::sudoku::httpmask
