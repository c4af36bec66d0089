#include "transport/sudoku/mux.h"

#include <boost/asio/this_coro.hpp>
#include <cctype>

#include "common/runtime/runtime.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/obfs/httpmask/tunnel_client.h"
#include "transport/sudoku/protocol.h"

namespace orvane::transport::sudoku {

using namespace std::chrono_literals;

namespace {

bool Blank(std::string_view s) {
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Task<Result<bool>> WaitLatch(std::shared_ptr<async::Latch> l) {
  if (auto st = co_await l->Wait(); !st) co_return Fail(st.error());
  co_return true;
}

Task<Result<bool>> Sleep(clock::ClockPtr c, std::chrono::milliseconds d) {
  if (auto st = co_await c->SleepUntil(c->Now() + d); !st) co_return Fail(st.error());
  co_return true;
}

}  // namespace

Task<Result<MultiplexClientPtr>> MultiplexClient::Start(const context::Context& ctx, ConnPtr conn,
                                                        clock::ClockPtr clock) {
  if (!conn) co_return Fail(Error::New("nil conn"));
  if (auto st = co_await WriteKIPMessage(conn.get(), kKIPTypeStartMux, {}); !st) {
    co_return Fail(Errorf("write mux start failed: %w", st.error()));
  }
  // An HTTP tunnel still opening carries the session only once its download and upload answer.
  if (auto ready = net::FindCapability<httpmask::HTTPMaskReadyWaiter>(conn)) {
    if (auto st = co_await ready->WaitHTTPMaskReady(ctx); !st) {
      co_return Fail(Errorf("warm mux tunnel failed: %w", st.error()));
    }
  }
  auto s = multiplex::Session::NewClientSession(conn, std::move(clock));
  if (!s) co_return Fail(Errorf("start multiplex session failed: %w", s.error()));
  auto c = std::make_shared<MultiplexClient>();
  c->sess_ = std::move(*s);
  co_return c;
}

Task<Result<ConnPtr>> MultiplexClient::Dial(const context::Context& ctx, std::string_view target) {
  if (!sess_ || sess_->IsClosed()) co_return Fail(Error::New("multiplex session is closed"));
  if (Blank(target)) co_return Fail(Error::New("target address cannot be empty"));
  auto a = EncodeAddress(target);
  if (!a) co_return Fail(Errorf("encode target address failed: %w", a.error()));
  if (auto e = ctx.Err()) co_return Fail(e);
  auto s = co_await sess_->OpenStream(*a);
  if (!s) co_return Fail(s.error());
  co_return ConnPtr(*s);
}

Status MultiplexClient::Close() {
  if (sess_) sess_->CloseWithError(net::ErrClosedPipe());
  return Ok();
}

bool MultiplexClient::IsClosed() const { return !sess_ || sess_->IsClosed(); }

std::shared_ptr<async::Latch> MultiplexClient::Done() const {
  if (sess_) return sess_->Done();
  auto l = std::make_shared<async::Latch>(0);
  return l;
}

Result<std::shared_ptr<MultiplexServer>> MultiplexServer::Accept(ConnPtr conn, clock::ClockPtr clock) {
  if (!conn) return Fail(Error::New("nil conn"));
  auto s = multiplex::Session::NewServerSession(std::move(conn), std::move(clock));
  if (!s) return Fail(s.error());
  auto m = std::make_shared<MultiplexServer>();
  m->sess_ = std::move(*s);
  return m;
}

Task<Result<MultiplexServer::Stream>> MultiplexServer::AcceptTCP() {
  if (!sess_) co_return Fail(Error::New("nil session"));
  auto a = co_await sess_->AcceptStream();
  if (!a) co_return Fail(a.error());
  auto t = DecodeAddress(a->payload, nullptr);
  if (!t) {
    (void)a->stream->Close();
    co_return Fail(t.error());
  }
  co_return Stream{a->stream, *t};
}

Status MultiplexServer::Close() {
  if (sess_) sess_->CloseWithError(net::ErrClosedPipe());
  return Ok();
}

Result<MultiplexDialerPtr> MultiplexDialer::New(MultiplexBaseDialer base, clock::ClockPtr clock) {
  if (!base) return Fail(Error::New("nil multiplex base dialer"));
  return MultiplexDialerPtr(
      new MultiplexDialer(std::move(base), clock::Require(std::move(clock), "sudoku multiplex dialer")));
}

std::vector<std::chrono::milliseconds> MultiplexDialer::RetryDelays() const {
  std::lock_guard lk(mu_);
  return retry_delays_;
}

Task<Result<ConnPtr>> MultiplexDialer::Dial(const context::Context& ctx, std::string_view target) {
  const std::string t(target);
  Error last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = co_await GetOrCreateClient(ctx);
    if (!c) co_return Fail(c.error());
    auto s = co_await (*c)->Dial(ctx, t);
    if (s) {
      StartMaintaining(co_await boost::asio::this_coro::executor);
      co_return s;
    }
    if (!(*c)->IsClosed()) co_return Fail(s.error());
    DiscardClient(*c);
    last = s.error();
  }
  co_return Fail(Errorf("multiplex open stream failed: %w", last));
}

Task<Result<MultiplexClientPtr>> MultiplexDialer::GetOrCreateClient(const context::Context& ctx) {
  for (;;) {
    std::unique_lock lk(mu_);
    if (closed_) co_return Fail(net::ErrClosed());
    if (client_ && !client_->IsClosed()) co_return client_;
    if (creating_) {
      auto done = create_done_;
      lk.unlock();
      auto wait = WaitLatch(done);
      auto w = co_await context::Run(ctx, std::move(wait));
      if (!w) co_return Fail(w.error());
      continue;
    }
    creating_ = true;
    create_done_ = std::make_shared<async::Latch>(1);
    lk.unlock();
    auto [cctx, cancel] = context::WithCancel(ctx);
    lk.lock();
    if (closed_) {
      creating_ = false;
      auto d = std::move(create_done_);
      lk.unlock();
      d->CountDown();
      cancel();
      co_return Fail(net::ErrClosed());
    }
    create_stop_ = cancel;
    lk.unlock();
    auto r = co_await CreateClient(cctx);
    cancel();
    lk.lock();
    create_stop_ = nullptr;
    const bool closed = closed_;
    if (r && !closed) {
      client_ = *r;
    } else if (r) {
      (void)(*r)->Close();
    }
    creating_ = false;
    auto d = std::move(create_done_);
    lk.unlock();
    d->CountDown();
    if (closed) co_return Fail(net::ErrClosed());
    co_return r;
  }
}

Task<Result<MultiplexClientPtr>> MultiplexDialer::CreateClient(const context::Context& ctx) {
  auto conn = co_await base_(ctx);
  if (!conn) co_return Fail(conn.error());
  // The connection is closed when the context ends while the session starts.
  auto start = MultiplexClient::Start(ctx, *conn, clock_);
  auto c = co_await context::Run(ctx, std::move(start));
  if (!c) {
    (void)(*conn)->Close();
    co_return Fail(c.error());
  }
  co_return c;
}

void MultiplexDialer::DiscardClient(const MultiplexClientPtr& c) {
  std::lock_guard lk(mu_);
  if (client_ == c) client_.reset();
}

void MultiplexDialer::StartMaintaining(const net::Executor& ex) {
  context::Context ctx;
  std::shared_ptr<async::Latch> done;
  {
    std::lock_guard lk(mu_);
    if (closed_ || maintain_stop_) return;
    auto [c, cancel] = context::WithCancel(context::WithClock(context::Background(), clock_));
    ctx = c;
    maintain_stop_ = cancel;
    maintain_done_ = std::make_shared<async::Latch>(1);
    done = maintain_done_;
  }
  // Spawned without the lock: the task may start at once on this thread.
  auto self = shared_from_this();
  runtime::Spawn(
      ex,
      [self, ctx, done]() -> Task<void> {
        co_await self->Maintain(ctx);
        done->CountDown();
      },
      "sudoku-mux-maintain");
}

Task<bool> MultiplexDialer::WaitRetry(const context::Context& ctx, std::chrono::milliseconds delay) {
  {
    std::lock_guard lk(mu_);
    retry_delays_.push_back(delay);
  }
  auto sleep = Sleep(clock_, delay);
  auto r = co_await context::Run(ctx, std::move(sleep));
  co_return r.has_value();
}

Task<void> MultiplexDialer::Maintain(context::Context ctx) {
  for (;;) {
    auto delay = 250ms;
    MultiplexClientPtr c;
    for (;;) {
      auto r = co_await GetOrCreateClient(ctx);
      if (r) {
        c = *r;
        break;
      }
      if (ctx.Err() || Is(r.error(), net::ErrClosed())) co_return;
      if (!co_await WaitRetry(ctx, delay)) co_return;
      delay = std::min<std::chrono::milliseconds>(delay * 2, 5000ms);
    }
    auto wait = WaitLatch(c->Done());
    (void)co_await context::Run(ctx, std::move(wait));
    DiscardClient(c);
    if (ctx.Err()) co_return;
    if (!co_await WaitRetry(ctx, 250ms)) co_return;
  }
}

Status MultiplexDialer::Close() {
  context::CancelFunc maintain, create;
  MultiplexClientPtr c;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Ok();
    closed_ = true;
    maintain = std::move(maintain_stop_);
    create = std::move(create_stop_);
    c = std::move(client_);
  }
  // The maintenance task ends on its own once cancelled (it holds the dialer until then).
  if (maintain) maintain();
  if (create) create();
  if (c) (void)c->Close();
  return Ok();
}

}  // namespace orvane::transport::sudoku
