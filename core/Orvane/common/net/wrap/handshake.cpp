#include "common/net/wrap/handshake.h"

#include <atomic>
#include <mutex>

#include "common/async/async.h"
#include "common/runtime/runtime.h"

namespace orvane::net::wrap {

// ---- SetupContextForConn -----------------------------------------------------------------------

namespace {
struct Tie {
  enum : int { kArmed, kFired, kFinished };
  std::atomic<int> state{kArmed};
  std::atomic<bool> closed{false};  // the connection was closed by the context
  context::Context::Registration reg;
  // A deadline is only observed by whoever waits on the context: this timer, on the connection's
  // executor, ends the context at its deadline, so a handshake that waits for a silent peer ends
  // then too.
  std::shared_ptr<clock::Timer> deadline;
  asio::any_io_executor ex;
};

void StopDeadline(const std::shared_ptr<Tie>& tie) {
  if (!tie->deadline) return;
  // Timers are used on their own executor only.
  asio::post(tie->ex, [t = std::move(tie->deadline)] { t->Cancel(); });
}

}  // namespace

FinishFunc SetupContextForConn(const context::Context& ctx, ConnPtr conn) {
  auto tie = std::make_shared<Tie>();
  std::weak_ptr<Tie> weak = tie;
  if (auto d = ctx.Deadline(); d && !ctx.Err() && conn) {
    tie->ex = conn->GetExecutor();
    tie->deadline = std::shared_ptr<clock::Timer>(ctx.Clock()->NewTimer(tie->ex));
    asio::post(tie->ex, [t = tie->deadline, at = *d, ctx] {
      t->AsyncWait(at, [ctx](boost::system::error_code ec) {
        if (!ec) context::CancelAtDeadline(ctx);
      });
    });
  }
  tie->reg = ctx.OnDone([weak, conn](const Error&) {
    auto t = weak.lock();
    if (!t) return;
    int armed = Tie::kArmed;
    if (!t->state.compare_exchange_strong(armed, Tie::kFired)) return;
    (void)conn->Close();
    t->closed.store(true);
    t->closed.notify_all();
  });
  return [tie, ctx](Error* slot) {
    StopDeadline(tie);
    int armed = Tie::kArmed;
    if (tie->state.compare_exchange_strong(armed, Tie::kFinished)) {
      tie->reg.Reset();
      return;
    }
    if (armed == Tie::kFinished) return;  // finished before
    // The context ended first: wait for its close of the connection (a short, non-blocking
    // step) so that the handshake's failure is surely the close's.
    tie->closed.wait(false);
    if (auto e = ctx.Err(); e && slot) *slot = e;
  };
}

// ---- handle-context listener -------------------------------------------------------------------

namespace {

class HandleContextListener final : public Listener {
 public:
  HandleContextListener(const context::Context& ctx, ListenerPtr inner, HandleFunc handle,
                        PanicLog panic_log)
      : s_(std::make_shared<State>()) {
    std::tie(s_->ctx, s_->cancel) = context::WithCancel(ctx);
    s_->inner = std::move(inner);
    s_->handle = std::move(handle);
    s_->panic_log = std::move(panic_log);
  }
  ~HandleContextListener() override { (void)Close(); }

  Task<Result<ConnPtr>> Accept(const Executor& target) override {
    auto s = s_;
    s->StartOnce(target);
    auto c = co_await s->conns.Receive();
    if (c) co_return std::move(*c);
    std::lock_guard lk(s->mu);
    co_return Fail(s->err);
  }

  NetAddrPtr Addr() const override { return s_->inner->Addr(); }

  Status Close() override {
    auto s = s_;
    s->cancel();
    bool never_started = false;
    std::optional<Executor> ex;
    {
      std::lock_guard lk(s->mu);
      if (!s->started) {
        s->started = true;
        never_started = true;
        s->err = ErrClosed();
      }
      ex = s->ex;
    }
    if (never_started) s->conns.Close();
    auto st = s->inner->Close();
    if (ex && !s->draining.exchange(true)) {
      // Connections still on their way to the queue are taken and closed until it is closed.
      runtime::Spawn(*ex, [s]() -> Task<void> {
        for (;;) {
          auto c = co_await s->conns.Receive();
          if (!c) co_return;
          (*c)->Close();
        }
      }, "handle-context drain");
    }
    return st;
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    context::Context ctx;
    context::CancelFunc cancel;
    ListenerPtr inner;
    HandleFunc handle;
    PanicLog panic_log;
    // Unbuffered in spirit: a handshake task waits until an Accept takes its connection.
    async::Channel<ConnPtr> conns{1};
    std::mutex mu;
    bool started = false;
    Error err;
    std::optional<Executor> ex;
    std::atomic<bool> draining{false};

    void Panic(const Error& e) {
      if (panic_log) panic_log(e);
    }

    void StartOnce(const Executor& target) {
      {
        std::lock_guard lk(mu);
        if (started) return;
        started = true;
        ex = target;
      }
      auto self = shared_from_this();
      runtime::Spawn(target, [self, target]() -> Task<void> { co_await self->AcceptLoop(target); },
                     "handle-context accept");
    }

    Task<void> AcceptLoop(Executor target) {
      for (;;) {
        auto c = co_await inner->Accept(target);
        if (!c) {
          {
            std::lock_guard lk(mu);
            err = c.error();
          }
          conns.Close();
          co_return;
        }
        auto self = shared_from_this();
        runtime::Spawn(target, self->HandleOne(*c), "handshake");
      }
    }

    Task<void> HandleOne(ConnPtr raw) {
      auto self = shared_from_this();
      try {
        auto h = co_await handle(ctx, raw);
        if (!h) {
          raw->Close();
          co_return;
        }
        if (auto st = co_await conns.Send(*h); !st) {
          (*h)->Close();
          Panic(Errorf("handled connection not handed out: %w", st.error()));
        }
      } catch (const std::exception& e) {
        raw->Close();
        Panic(Errorf("handshake task failed: %s", std::string(e.what())));
      } catch (...) {
        raw->Close();
        Panic(Error::New("handshake task failed: unknown exception"));
      }
    }
  };

  std::shared_ptr<State> s_;
};

}  // namespace

ListenerPtr NewHandleContextListener(const context::Context& ctx, ListenerPtr inner,
                                     HandleFunc handle, PanicLog panic_log) {
  return std::make_shared<HandleContextListener>(ctx, std::move(inner), std::move(handle),
                                                 std::move(panic_log));
}

}  // namespace orvane::net::wrap
