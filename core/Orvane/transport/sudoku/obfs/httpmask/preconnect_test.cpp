#include "transport/sudoku/obfs/httpmask/preconnect.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"

namespace orvane::transport::sudoku::httpmask {
namespace {

namespace asio = boost::asio;
using net::Task;
using net::nettest::RunCo;
using net::nettest::Settle;

// Dials that wait for a gate and then succeed (an in-memory connection) or fail.
struct FakeDials {
  int calls = 0;
  bool fail = false;
  std::shared_ptr<async::Latch> gate = std::make_shared<async::Latch>(0);
  std::vector<net::ConnPtr> made;
  PreparedConnPool::Dial Fn(net::Executor ex) {
    return [this, ex](const context::Context&) -> Task<Result<net::ConnPtr>> { return Run(ex); };
  }
  Task<Result<net::ConnPtr>> Run(net::Executor ex) {
    ++calls;
    auto g = gate;
    (void)co_await g->Wait();
    if (fail) co_return Fail("dial refused");
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    made.push_back(a);
    co_return a;
  }
};

TEST(PreparedPool, FillTakeExpire) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    PreconnectLimiter limiter;
    auto pool = std::make_shared<PreparedConnPool>(ex, clk, &limiter);
    FakeDials d;
    auto ctx = context::WithClock(context::Background(), clk);
    pool->Fill(ctx, 2, d.Fn(ex));
    co_await Settle();
    EXPECT_EQ(pool->ReadyCount(), 2u);
    d.gate = std::make_shared<async::Latch>(1);  // the next dial stays pending
    pool->Fill(ctx, 3, d.Fn(ex));
    co_await Settle();
    EXPECT_EQ(d.calls, 3);
    EXPECT_EQ(pool->Pending(), 1);
    pool->Fill(ctx, 3, d.Fn(ex));  // 2 ready + 1 pending: nothing to start
    co_await Settle();
    EXPECT_EQ(d.calls, 3);
    EXPECT_EQ(limiter.InUse(), 3u);

    auto first = co_await pool->Take(ctx);
    CO_ASSERT(first.has_value() && *first);
    EXPECT_EQ(first->get(), d.made[0].get());  // the oldest
    EXPECT_EQ(limiter.InUse(), 2u);
    (void)pool->refill().TryReceive();

    // The one left ready expires after 4 s; its departure signals a refill.
    clk->Advance(std::chrono::seconds(4));
    co_await Settle();
    EXPECT_EQ(pool->ReadyCount(), 0u);
    EXPECT_TRUE(pool->refill().TryReceive().has_value());
    // Take waits for the pending dial; when it fails there is nothing to take.
    d.fail = true;
    bool taken = false;
    asio::co_spawn(ex, [](std::shared_ptr<PreparedConnPool> p, context::Context c, bool* taken) -> Task<void> {
      auto t = co_await p->Take(c);
      EXPECT_TRUE(t.has_value());
      EXPECT_EQ(*t, nullptr);
      *taken = true;
    }(pool, ctx, &taken), asio::detached);
    co_await Settle();
    EXPECT_FALSE(taken);
    d.gate->CountDown();
    co_await Settle();
    EXPECT_TRUE(taken);
    EXPECT_EQ(limiter.InUse(), 0u);
    pool->Close();
  });
}

TEST(PreparedPool, LimiterAndClose) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    PreconnectLimiter limiter;
    for (size_t i = 0; i < PreconnectLimiter::kPlaces; ++i) EXPECT_TRUE(limiter.TryAcquire());
    auto pool = std::make_shared<PreparedConnPool>(ex, clk, &limiter);
    FakeDials d;
    auto ctx = context::WithClock(context::Background(), clk);
    pool->Fill(ctx, 3, d.Fn(ex));
    co_await Settle();
    EXPECT_EQ(d.calls, 0);  // no place: no dial
    auto t = co_await pool->Take(ctx);
    CO_ASSERT(t.has_value());
    EXPECT_EQ(*t, nullptr);
    for (size_t i = 0; i < PreconnectLimiter::kPlaces; ++i) limiter.Release();

    // A waiter sees the pool close, and a dial that ends after Close is dropped.
    d.gate = std::make_shared<async::Latch>(1);
    pool->Fill(ctx, 2, d.Fn(ex));
    auto closed = std::make_shared<async::Latch>(1);
    bool ready = false;
    asio::co_spawn(ex, [](std::shared_ptr<PreparedConnPool> p, context::Context c, std::shared_ptr<async::Latch> cl,
                          bool* ready) -> Task<void> {
      auto st = co_await p->WaitReady(c, cl, 1);
      EXPECT_FALSE(st.has_value());
      *ready = true;
    }(pool, ctx, closed, &ready), asio::detached);
    co_await Settle();
    EXPECT_FALSE(ready);
    pool->Close();
    co_await Settle();
    EXPECT_TRUE(ready);
    closed->CountDown();
    d.gate->CountDown();
    co_await Settle();
    EXPECT_EQ(pool->ReadyCount(), 0u);
    EXPECT_EQ(limiter.InUse(), 0u);
    uint8_t b[1];
    for (auto& c : d.made) {
      auto r = co_await c->Read(b);  // closed by the pool: the read fails at once
      EXPECT_FALSE(r.has_value());
    }
    auto st = co_await pool->WaitReady(ctx, closed, 1);
    CO_ASSERT(!st.has_value());
    EXPECT_EQ(st.error().Text(), "use of closed network connection");
  });
}

TEST(PreparedPool, WaitReadySucceedsAndWsTarget) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    PreconnectLimiter limiter;
    auto pool = std::make_shared<PreparedConnPool>(ex, clk, &limiter);
    FakeDials d;
    auto ctx = context::WithClock(context::Background(), clk);
    d.gate = std::make_shared<async::Latch>(1);
    pool->Fill(ctx, 1, d.Fn(ex));
    bool ready = false;
    asio::co_spawn(ex, [](std::shared_ptr<PreparedConnPool> p, context::Context c, bool* ready) -> Task<void> {
      auto st = co_await p->WaitReady(c, std::make_shared<async::Latch>(1), 1);
      EXPECT_TRUE(st.has_value());
      *ready = true;
    }(pool, ctx, &ready), asio::detached);
    co_await Settle();
    EXPECT_FALSE(ready);
    d.gate->CountDown();
    co_await Settle();
    EXPECT_TRUE(ready);
    pool->Close();
  });
  EXPECT_EQ(NormalizeWSSchemeFromAddress(" wss://front.example:8443/x ", false),
            (std::pair<std::string, std::string>{"wss", "front.example:8443"}));
  EXPECT_EQ(NormalizeWSSchemeFromAddress("srv.example:80", true),
            (std::pair<std::string, std::string>{"wss", "srv.example:80"}));
  EXPECT_EQ(NormalizeWSSchemeFromAddress("http://srv.example", false),
            (std::pair<std::string, std::string>{"ws", "http://srv.example"}));
}

// The readiness wait ends at once with the tunnel's close cause when the tunnel closes first,
// with the context's error when that ends first, and succeeds once both directions answered.
TEST(TunnelReadinessTest, EndsWithTheCloseCauseOrTheContext) {
  enum class End { kBothReady, kClosed, kClosedBefore, kContext };
  for (End end : {End::kBothReady, End::kClosed, End::kClosedBefore, End::kContext}) {
    SCOPED_TRACE(static_cast<int>(end));
    RunCo([end]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto r = std::make_shared<TunnelReadiness>();
      auto closed = std::make_shared<async::Latch>(1);
      const Error cause = Error::New("tunnel closed by the test");
      auto [ctx, cancel] = context::WithCancel(context::Background());
      if (end == End::kClosedBefore) closed->CountDown();
      r->MarkPullReady();  // only the download answered
      std::optional<Status> got;
      // The cause is reached through this frame, which outlives the wait.
      runtime::Spawn(ex, [](std::shared_ptr<TunnelReadiness> r, context::Context c,
                            std::shared_ptr<async::Latch> closed, const Error* cause,
                            std::optional<Status>* got) -> Task<void> {
        *got = co_await r->Wait(c, closed, [cause] { return *cause; });
      }(r, ctx, closed, &cause, &got), "readiness wait");
      co_await Settle();
      if (end != End::kClosedBefore) EXPECT_FALSE(got.has_value()) << "ended before its event";
      if (end == End::kBothReady) r->MarkPushReady();
      if (end == End::kClosed) closed->CountDown();
      if (end == End::kContext) cancel();
      co_await Settle();
      CO_ASSERT(got.has_value());
      if (end == End::kBothReady) {
        EXPECT_TRUE(got->has_value());
      } else if (end == End::kContext) {
        CO_ASSERT(!got->has_value());
        EXPECT_TRUE(Is(got->error(), context::Canceled())) << got->error().Text();
      } else {
        CO_ASSERT(!got->has_value());
        EXPECT_EQ(got->error().Text(), cause.Text());
      }
      cancel();
      co_await Settle();
    });
  }
}

// A failure of the dial step is known as such by its identity, whatever its text; an error that
// merely reads like one is not.
TEST(PreconnectDialerTest, DialFailuresAreMarkedByIdentity) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    HTTPDialTarget target{"http", "srv.test:80", "srv.test", "127.0.0.1:9", ""};
    for (const char* text : {"no way through", "dial tcp 127.0.0.1:9: connect: connection refused"}) {
      SCOPED_TRACE(text);
      PreconnectDialer d(ex, target,
                         [text](const context::Context&, std::string, std::string)
                             -> Task<Result<net::ConnPtr>> { co_return Fail(Error::New(text)); },
                         clock::System(), std::make_shared<component::ca::TrustStore>()->Pool());
      for (const char* address : {"srv.test:80", "other.test:80"}) {
        auto c = co_await d.DialFresh(context::Background(), "tcp", address);
        CO_ASSERT(!c.has_value());
        EXPECT_EQ(c.error().Text(), text);
        EXPECT_TRUE(IsTunnelDialError(c.error()));
        EXPECT_TRUE(IsTunnelDialError(Errorf("upload: %w", c.error())));
      }
      d.Close();
    }
    EXPECT_FALSE(IsTunnelDialError(Error::New("dial tcp 127.0.0.1:9: connect: connection refused")));
    EXPECT_FALSE(IsTunnelDialError(Error()));
  });
}

// A TLS tunnel is checked against the trust pool it is given and never against the system's roots
// alone: without one, the handshake is refused before a byte is sent and the connection closed.
TEST(TunnelTLS, WithoutATrustPoolNothingIsSentAndTheConnectionCloses) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [ours, theirs] = net::Pipe(ex, clock::System());
    auto t = co_await TunnelTLSClient(context::Background(), ours, "srv.test", clock::System(), nullptr,
                                      TunnelALPN());
    CO_ASSERT(!t.has_value());
    EXPECT_EQ(t.error().Text(), "tls: no trust pool given");
    std::vector<uint8_t> buf(64);
    auto n = co_await theirs->Read(buf);
    EXPECT_FALSE(n.has_value()) << "the other end read " << (n ? *n : 0) << " bytes";
  });
}

}  // namespace
}  // namespace orvane::transport::sudoku::httpmask
