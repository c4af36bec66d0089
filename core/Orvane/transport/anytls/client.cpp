#include "transport/anytls/client.h"

#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/wait_list.h"
#include "common/runtime/runtime.h"

namespace orvane::transport::anytls {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

template <class T>
Task<T> On(net::Executor ex, Task<T> t) {
  auto here = co_await asio::this_coro::executor;
  if (here == ex) co_return co_await std::move(t);
  co_return co_await runtime::AwaitOn(ex, std::move(t));
}

// A stream handed to a caller on another executor: reads and writes run on the stream's own. A
// wait for readable bytes leaves a watcher with the stream and waits as a waiter in a list, so an
// idle stream keeps no task on the stream's executor, nor a timer wait, while its reader waits.
class ExecutorConn final : public net::ForwardingConn, public net::ReadWaiter {
 public:
  explicit ExecutorConn(net::ConnPtr c)
      : net::ForwardingConn(c),
        stream_(std::dynamic_pointer_cast<Stream>(c)),
        wait_(std::make_shared<Wait>()) {}

  Task<void> WaitReadable() override {
    if (!stream_) {
      if (auto* w = dynamic_cast<net::ReadWaiter*>(next_.get())) {
        co_await On(next_->GetExecutor(), w->WaitReadable());
      }
      co_return;
    }
    auto wait = wait_;
    uint64_t gen = 0;
    {
      std::lock_guard lk(wait->mu);
      gen = ++wait->started;
    }
    asio::dispatch(stream_->GetExecutor(),
                   [stream = stream_, weak = std::weak_ptr<Wait>(wait), gen]() mutable {
                     stream->WatchReadable([weak = std::move(weak), gen] {
                       if (auto w = weak.lock()) w->Wake(gen);
                     });
                   });
    (void)co_await async::detail::AsyncWait(
        wait->mu, wait->list, [&wait, gen] { return wait->woken >= gen; },
        asio::as_tuple(asio::use_awaitable));
  }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    return On(next_->GetExecutor(), next_->Read(b));
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    return On(next_->GetExecutor(), next_->Write(b));
  }

 private:
  // The caller's waits: the last one started and the last one whose watcher ran (under mu); each
  // waiter resumes on its own executor.
  struct Wait {
    std::mutex mu;
    async::detail::WaitList list;
    uint64_t started = 0;
    uint64_t woken = 0;
    void Wake(uint64_t gen) {
      std::list<async::detail::WaiterPtr> all;
      {
        std::lock_guard lk(mu);
        woken = std::max(woken, gen);
        all = list.TakeAll();
      }
      for (auto& w : all) w->Complete({});
    }
  };
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<Wait> wait_;
};

clock::Duration Floor(clock::Duration d) { return d <= 5s ? clock::Duration(30s) : d; }

}  // namespace

std::shared_ptr<SessionPool> SessionPool::New(net::Executor ex, PoolOptions opts) {
  opts.clock = clock::Require(std::move(opts.clock), "anytls session pool");
  opts.idle_check_interval = Floor(opts.idle_check_interval);
  opts.idle_timeout = Floor(opts.idle_timeout);
  auto p = std::shared_ptr<SessionPool>(new SessionPool(std::move(ex), std::move(opts)));
  if (!p->opts_.disable_reuse) p->StartCleanup();
  return p;
}

void SessionPool::StartCleanup() {
  std::weak_ptr<SessionPool> weak = weak_from_this();
  auto clock = opts_.clock;
  auto interval = opts_.idle_check_interval;
  cleanup_timer_ = clock->NewTimer(ex_);
  runtime::Spawn(ex_, [weak, clock, interval, timer = cleanup_timer_]() -> Task<void> {
    for (;;) {
      // Close cancels the wait.
      if (!co_await timer->Wait(clock->Now() + interval)) co_return;
      auto p = weak.lock();
      if (!p) co_return;
      p->IdleCleanupExpTime(clock->Now() - p->opts_.idle_timeout);
      if (p->die_) co_return;
    }
  }, "anytls idle cleanup");
}

Task<Result<StreamPtr>> SessionPool::CreateStream() {
  auto self = shared_from_this();
  if (die_) co_return Fail(net::ErrClosedPipe());
  SessionPtr s;
  if (!opts_.disable_reuse && !idle_.empty()) {
    s = idle_.begin()->second;
    idle_.erase(idle_.begin());
  }
  if (!s) {
    auto r = co_await CreateSession();
    if (!r) co_return Fail(Errorf("failed to create session: %w", r.error()));
    s = *r;
  }
  auto st = co_await s->OpenStream();
  if (!st) {
    (void)s->Close();
    co_return Fail(Errorf("failed to create stream: %w", st.error()));
  }
  std::weak_ptr<SessionPool> weak = weak_from_this();
  std::weak_ptr<Session> ws = s;
  (*st)->SetDieHook([weak, ws] {
    auto p = weak.lock();
    auto s = ws.lock();
    if (p && s) p->ReturnToPool(s);
  });
  co_return *st;
}

void SessionPool::ReturnToPool(const SessionPtr& s) {
  if (s->IsClosed()) return;
  if (!opts_.disable_reuse && !die_) {
    s->idle_since = opts_.clock->Now();
    idle_[~s->seq] = s;
    return;
  }
  (void)s->Close();
}

Task<Result<SessionPtr>> SessionPool::CreateSession() {
  auto c = co_await opts_.dial();
  if (!c) co_return Fail(c.error());
  auto s = Session::New(*c, {.client = true,
                             .padding = opts_.padding,
                             .client_metadata = opts_.client_metadata,
                             .clock = opts_.clock});
  s->seq = ++counter_;
  std::weak_ptr<SessionPool> weak = weak_from_this();
  const uint64_t seq = s->seq;
  s->SetDieHook([weak, seq] {
    auto p = weak.lock();
    if (!p) return;
    if (!p->opts_.disable_reuse) p->idle_.erase(~seq);
    p->sessions_.erase(seq);
  });
  sessions_[seq] = s;
  s->Run();
  co_return s;
}

void SessionPool::IdleCleanupExpTime(clock::TimePoint exp) {
  std::vector<SessionPtr> to_close;
  int64_t kept = 0;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& s = it->second;
    if (s->idle_since >= exp) {
      ++kept;
      ++it;
    } else if (kept < opts_.min_idle_session) {
      s->idle_since = opts_.clock->Now();
      ++kept;
      ++it;
    } else {
      to_close.push_back(s);
      it = idle_.erase(it);
    }
  }
  for (auto& s : to_close) (void)s->Close();
}

std::vector<uint64_t> SessionPool::IdleSeqs() const {
  std::vector<uint64_t> out;
  for (const auto& [k, s] : idle_) out.push_back(s->seq);
  return out;
}

Status SessionPool::Close() {
  asio::dispatch(ex_, [self = shared_from_this()] {
    self->die_ = true;
    if (self->cleanup_timer_) self->cleanup_timer_->Cancel();
    auto all = std::move(self->sessions_);
    self->sessions_.clear();
    for (auto& [seq, s] : all) (void)s->Close();
    self->idle_.clear();
  });
  return Ok();
}

std::array<uint8_t, 32> PasswordSha256(std::string_view password) {
  std::array<uint8_t, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), d.data());
  return d;
}

std::vector<uint8_t> Preamble(const std::array<uint8_t, 32>& password_sha256,
                              const PaddingFactory* f) {
  size_t p = 0;
  if (f) {
    auto sizes = f->GenerateRecordPayloadSizes(0);
    if (!sizes.empty() && sizes[0] > 0) p = static_cast<size_t>(sizes[0]);
  }
  std::vector<uint8_t> out(password_sha256.begin(), password_sha256.end());
  out.push_back(static_cast<uint8_t>(p >> 8));
  out.push_back(static_cast<uint8_t>(p));
  out.resize(out.size() + p, 0);
  return out;
}

std::shared_ptr<Client> Client::New(net::Executor ex, ClientOptions opts) {
  auto c = std::shared_ptr<Client>(new Client());
  c->ex_ = ex;
  c->opts_ = std::move(opts);
  c->opts_.clock = clock::Require(std::move(c->opts_.clock), "anytls client");
  c->password_sha256_ = PasswordSha256(c->opts_.password);
  UpdatePaddingScheme(DefaultPaddingScheme(), *c->padding_);
  std::weak_ptr<Client> weak = c;
  c->pool_ = SessionPool::New(
      ex, {.dial = [weak]() -> Task<Result<net::ConnPtr>> {
             auto self = weak.lock();
             if (!self) co_return Fail(net::ErrClosedPipe());
             co_return co_await self->CreateOutboundTLSConnection();
           },
           .padding = c->padding_,
           .client_metadata = c->opts_.client_metadata,
           .idle_check_interval = c->opts_.idle_check_interval,
           .idle_timeout = c->opts_.idle_timeout,
           .min_idle_session = c->opts_.min_idle_session,
           .disable_reuse = c->opts_.disable_reuse,
           .clock = c->opts_.clock});
  return c;
}

Task<Result<net::ConnPtr>> Client::CreateOutboundTLSConnection() {
  auto self = shared_from_this();
  auto c = co_await opts_.dial_tls();
  if (!c) co_return Fail(c.error());
  auto f = padding_->Load();
  auto pre = Preamble(password_sha256_, f.get());
  auto w = co_await (*c)->Write(pre);
  if (!w) {
    (void)(*c)->Close();
    co_return Fail(w.error());
  }
  co_return *c;
}

Task<Result<net::ConnPtr>> Client::CreateHere(netip::SocksAddr dest) {
  auto self = shared_from_this();
  auto s = co_await pool_->CreateStream();
  if (!s) co_return Fail(s.error());
  auto w = co_await (*s)->Write(dest.Bytes());
  if (!w) {
    (void)(*s)->Close();
    co_return Fail(w.error());
  }
  co_return net::ConnPtr(*s);
}

Task<Result<net::ConnPtr>> Client::CreateProxy(netip::SocksAddr dest) {
  auto here = co_await asio::this_coro::executor;
  auto r = co_await On(ex_, CreateHere(std::move(dest)));
  if (!r) co_return r;
  if (here == ex_) co_return r;
  co_return net::ConnPtr(std::make_shared<ExecutorConn>(std::move(*r)));
}

Status Client::Close() { return pool_->Close(); }

}  // namespace orvane::transport::anytls
