#include "common/context/context.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

namespace orvane::context {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancellationFlowsDownTheTreeOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  static const Key<int> k;
  Context valued = WithValue(child, k, 7);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  EXPECT_FALSE(parent.Err());
  cancel_child();
  EXPECT_TRUE(Is(child.Err(), Canceled()));
  EXPECT_TRUE(Is(valued.Err(), Canceled())) << "a value node answers for its ancestors";
  EXPECT_FALSE(parent.Err());
  EXPECT_FALSE(sibling.Err());

  cancel_parent();
  EXPECT_EQ(parent.Err().Text(), "context canceled");
  EXPECT_TRUE(Is(sibling.Err(), Canceled()));
  // The first error stays.
  cancel_sibling();
  EXPECT_TRUE(Is(sibling.Err(), Canceled()));
  EXPECT_FALSE(Background().Err());
}

TEST(Context, ChildOfADoneParentIsDoneAtOnce) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(Is(child.Err(), Canceled()));
}

TEST(Context, DeadlinesTakeTheEarliestAndEndAsTimeouts) {
  auto now = clock::System()->Now();
  auto [outer, c1] = WithDeadline(Background(), now + 1h);
  auto [inner, c2] = WithDeadline(outer, now + 2h);
  EXPECT_EQ(*inner.Deadline(), now + 1h) << "a child cannot outlive its parent's deadline";
  auto [tighter, c3] = WithDeadline(outer, now + 1min);
  EXPECT_EQ(*tighter.Deadline(), now + 1min);
  EXPECT_FALSE(Background().Deadline());

  auto [past, c4] = WithDeadline(Background(), now - 1s);
  Error e = past.Err();
  EXPECT_EQ(e.Text(), "context deadline exceeded");
  EXPECT_TRUE(e.Timeout());
  EXPECT_TRUE(Is(e, DeadlineExceeded()));
  // Cancelling afterwards keeps the first error.
  c4();
  EXPECT_TRUE(Is(past.Err(), DeadlineExceeded()));
}

TEST(Context, TypedValuesAreFoundThroughTheChainAndShadowed) {
  static const Key<std::string> name;
  static const Key<int> port;
  static const Key<int> other;
  Context a = WithValue(Background(), name, std::string("outer"));
  Context b = WithValue(a, port, 443);
  auto [c, cancel] = WithCancel(b);
  Context d = WithValue(c, name, std::string("inner"));
  ASSERT_NE(d.Value(name), nullptr);
  EXPECT_EQ(*d.Value(name), "inner");
  EXPECT_EQ(*a.Value(name), "outer");
  EXPECT_EQ(*d.Value(port), 443);
  EXPECT_EQ(d.Value(other), nullptr);
  EXPECT_EQ(a.Value(port), nullptr);
}

TEST(Context, OnDoneRunsOnceAndNotAfterReset) {
  auto [ctx, cancel] = WithCancel(Background());
  int fired = 0, dropped = 0;
  auto r1 = ctx.OnDone([&](const Error& e) {
    fired++;
    EXPECT_TRUE(Is(e, Canceled()));
  });
  auto r2 = ctx.OnDone([&](const Error&) { dropped++; });
  r2.Reset();
  cancel();
  cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto r3 = ctx.OnDone([&](const Error&) { late++; });
  EXPECT_EQ(late, 1) << "registering on a done context runs at once";
}

TEST(Context, DoneWakesOnCancelFromAnotherThreadAndAtTheDeadline) {
  asio::io_context io;
  auto clock = std::make_shared<clock::ManualClock>();
  Context root = WithClock(Background(), clock);
  EXPECT_EQ(root.Clock(), clock);
  auto [ctx, cancel] = WithCancel(root);
  auto [timed, c2] = WithTimeout(root, 40ms);
  EXPECT_EQ(*timed.Deadline(), clock->Now() + 40ms) << "a timeout is on the context's clock";
  bool woke = false, timed_woke = false;
  clock::TimePoint timed_at;
  const auto start = clock->Now();
  asio::co_spawn(io, [&, c = ctx]() -> asio::awaitable<void> {
    co_await c.Done();
    woke = true;
  }, asio::detached);
  asio::co_spawn(io, [&, t = timed]() -> asio::awaitable<void> {
    co_await t.Done();
    timed_at = clock->Now();
    timed_woke = true;
  }, asio::detached);
  io.poll();
  clock->Advance(39ms);
  io.poll();
  EXPECT_FALSE(woke);
  EXPECT_FALSE(timed_woke);
  EXPECT_FALSE(timed.Err());
  std::thread([&cancel = cancel] { cancel(); }).join();
  clock->Advance(1ms);
  io.run();
  EXPECT_TRUE(woke);
  ASSERT_TRUE(timed_woke);
  EXPECT_EQ(timed_at - start, 40ms);
  EXPECT_TRUE(Is(timed.Err(), DeadlineExceeded()));
  EXPECT_EQ(clock->Sleepers(), 0u);
}

// A pending Asio operation under Run is aborted when its context ends, and Run reports the
// context's error rather than the operation's.
TEST(Context, RunAbortsThePendingOperation) {
  struct Case {
    const char* name;
    bool use_deadline;
    Error want;
  };
  for (const Case& tc : {Case{"cancel", false, Canceled()}, Case{"deadline", true, DeadlineExceeded()}}) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    auto clock = std::make_shared<clock::ManualClock>();
    Context root = WithClock(Background(), clock);
    auto [ctx, cancel] = tc.use_deadline ? WithTimeout(root, 30ms) : WithCancel(root);
    Result<int> got = 0;
    bool op_aborted = false;
    asio::co_spawn(
        io,
        [&, c = ctx]() -> asio::awaitable<void> {
          got = co_await context::Run<int>(c, [&]() -> asio::awaitable<Result<int>> {
            auto s = co_await clock->SleepUntil(clock->Now() + 10s);
            op_aborted = !s && s.error().Code().value() == ECANCELED;
            co_return 1;
          }());
        },
        asio::detached);
    io.poll();
    EXPECT_FALSE(op_aborted);
    if (tc.use_deadline) {
      clock->Advance(30ms);
    } else {
      std::thread([&, cancel = cancel] { cancel(); }).join();
    }
    io.run();
    EXPECT_TRUE(op_aborted);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), tc.want)) << got.error().Text();
  }
}

TEST(Context, RunOnADoneContextDoesNotStartTheOperation) {
  asio::io_context io;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  bool started = false;
  Result<int> got = 0;
  asio::co_spawn(io, [&, &ctx = ctx]() -> asio::awaitable<void> {
    got = co_await context::Run<int>(ctx, [&]() -> asio::awaitable<Result<int>> {
      started = true;
      co_return 1;
    }());
  }, asio::detached);
  io.run();
  EXPECT_FALSE(started);
  EXPECT_FALSE(got.has_value());
}

TEST(Context, ConcurrentCancelsAndChildrenAreSafe) {
  auto [root, cancel_root] = WithCancel(Background());
  std::atomic<int> fired{0};
  std::vector<std::thread> ts;
  std::vector<Context::Registration> regs(8);
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&, i, root = root] {
      for (int j = 0; j < 200; j++) {
        auto [c, cancel] = WithCancel(root);
        if (j % 2) cancel();
      }
      auto [c, cancel] = WithCancel(root);
      regs[i] = c.OnDone([&](const Error&) { fired++; });
      // Keep c alive through the registration's node.
    });
  }
  std::thread canceller([&, cr = cancel_root] { cr(); });
  for (auto& t : ts) t.join();
  canceller.join();
  EXPECT_EQ(fired.load(), 8);
}

}  // namespace
}  // namespace orvane::context
