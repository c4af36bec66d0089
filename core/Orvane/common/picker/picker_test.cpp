/*
 * Runs the picker on real executors and checks which result and which error it keeps, when the
 * shared context ends, and that waiting covers every attempt. Most attempts either return at once
 * or sleep on the shared context, so they finish only if the picker, the deadline or the parent
 * ends it. A missing cancellation therefore shows up as a hang or a long wait rather than as a
 * wrong value.
 */
#include "common/picker/picker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvane::picker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using P = Picker<std::string>;

TEST(PickerTest, NoAttempts) {
  asio::thread_pool pool(4);
  auto [p, ctx] = P::WithTimeout(pool.get_executor(), context::Background(), 5s);
  EXPECT_FALSE(ctx.IsDone());
  // With no attempt running there is no latch to wait for, so Wait goes straight on to cancel the
  // context and returns an empty result.
  EXPECT_EQ(p->Wait(), std::nullopt);
  EXPECT_EQ(ctx.Err(), context::Canceled());
  EXPECT_TRUE(p->Error().IsNil());
  p->Close();
  p->Close();
  // Dropping the last reference runs Close once more from the destructor; the cancelled flag lets
  // the cancel function run a single time.
  p.reset();
  pool.join();
}

TEST(PickerTest, FirstSuccessCancelsOthers) {
  asio::thread_pool pool(4);
  auto [p, ctx] = P::WithTimeout(pool.get_executor(), context::Background(), 1h);
  auto c = ctx;
  std::atomic<int> returned{0};
  auto honour = [c, &returned]() -> asio::awaitable<Result<std::string>> {
    co_await c.Done();  // gives up when the context ends
    returned++;
    co_return Fail(c.Err());
  };
  p->AsyncGo(honour);
  // This success makes the picker cancel the context, which wakes both waiting attempts. All three
  // counts are in by the time Wait returns, since it waits for the running count to reach zero.
  p->AsyncGo([&]() -> asio::awaitable<Result<std::string>> {
    returned++;
    co_return std::string("second");
  });
  p->AsyncGo(honour);
  EXPECT_EQ(p->Wait(), "second");
  EXPECT_EQ(returned.load(), 3);
  EXPECT_EQ(ctx.Err(), context::Canceled());
  EXPECT_EQ(p->Error(), context::Canceled());  // the first failure, reported beside the result
  pool.join();
}

TEST(PickerTest, AllFailAndEmptySuccess) {
  {
    // On one thread the attempts run in the order they were started: the first error is kept.
    asio::io_context ioc;
    auto [p, ctx] = P::WithTimeout(ioc.get_executor(), context::Background(), 1h);
    Error e1 = Error::New("first"), e2 = Error::New("second");
    p->AsyncGo([&]() -> asio::awaitable<Result<std::string>> { co_return Fail(e1); });
    p->AsyncGo([&]() -> asio::awaitable<Result<std::string>> { co_return Fail(e2); });
    // The outer optional tells whether the coroutine finished at all, the inner one whether an
    // attempt succeeded.
    std::optional<std::optional<std::string>> got;
    asio::co_spawn(
        ioc, [&, p = p]() -> asio::awaitable<void> { got = co_await p->AsyncWait(); },
        asio::detached);
    // Nothing started above runs before this call, so both attempts and the waiter are queued by
    // then.
    ioc.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);
    EXPECT_EQ(p->Error(), e1);
  }
  {
    asio::thread_pool pool(4);
    auto [p, ctx] = P::WithTimeout(pool.get_executor(), context::Background(), 1h);
    // An empty string is still a success: the result must hold "" and not be empty itself.
    p->AsyncGo([]() -> asio::awaitable<Result<std::string>> { co_return std::string(); });
    EXPECT_EQ(p->Wait(), std::string());
    pool.join();
  }
}

// The deadline is on the parent's clock: manual time ends the waiting attempts.
TEST(PickerTest, DeadlineEndsAttempts) {
  asio::thread_pool pool(4);
  auto clk = std::make_shared<clock::ManualClock>();
  auto [p, ctx] =
      P::WithTimeout(pool.get_executor(), context::WithClock(context::Background(), clk), 50ms);
  auto c = ctx;
  for (int i = 0; i < 2; ++i) {
    p->AsyncGo([c]() -> asio::awaitable<Result<std::string>> {
      co_await c.Done();
      co_return Fail(c.Err());
    });
  }
  // 49 ms leaves the 50 ms deadline one step away; the next millisecond reaches it. No real time
  // has to pass.
  clk->Advance(49ms);
  EXPECT_FALSE(ctx.Err());
  clk->Advance(1ms);
  EXPECT_EQ(p->Wait(), std::nullopt);
  EXPECT_EQ(p->Error(), context::DeadlineExceeded());
  EXPECT_EQ(p->Error().Text(), "context deadline exceeded");
  pool.join();
}

TEST(PickerTest, ParentCancellationReachesAttempts) {
  asio::thread_pool pool(4);
  auto [parent, cancel_parent] = context::WithCancel(context::Background());
  auto [p, ctx] = P::WithTimeout(pool.get_executor(), parent, 1h);
  auto c = ctx;
  p->AsyncGo([c]() -> asio::awaitable<Result<std::string>> {
    co_await c.Done();
    co_return Fail(c.Err());
  });
  // The attempt may not have started yet. It ends either way, because waiting on a context that is
  // already done returns.
  cancel_parent();
  EXPECT_EQ(p->Wait(), std::nullopt);
  EXPECT_EQ(p->Error().Text(), "context canceled");
  pool.join();
}

TEST(PickerTest, CoroutineAttemptsOnAPool) {
  asio::thread_pool pool(4);
  auto [p, ctx] = P::WithTimeout(pool.get_executor(), context::Background(), 1h);
  auto c = ctx;
  for (int i = 0; i < 3; ++i) {
    p->AsyncGo([c, i]() -> asio::awaitable<Result<std::string>> {
      if (i == 1) co_return std::string("won");
      co_await c.Done();
      co_return Fail(c.Err());
    });
  }
  // This thread blocks on the future while the pool's threads run the coroutine, so the wait
  // itself must not need this thread.
  auto got = asio::co_spawn(
                 pool,
                 [p = p]() -> asio::awaitable<std::optional<std::string>> {
                   co_return co_await p->AsyncWait();
                 },
                 asio::use_future)
                 .get();
  EXPECT_EQ(got, "won");
  EXPECT_EQ(ctx.Err(), context::Canceled());
  pool.join();
}

// An attempt that throws ends only itself, and the fault is reported rather than dropped.
TEST(PickerTest, AFaultInACoroutineAttemptIsReported) {
  std::promise<std::string> reported;
  asio::thread_pool pool(2);
  // The handler is installed before the attempt starts, so that the fault cannot come too early to
  // be seen.
  asio::use_service<runtime::FaultService>(pool).Set(
      [&](std::string_view task, std::string_view what, std::string_view) {
        reported.set_value(std::string(task) + ": " + std::string(what));
      });
  auto [p, ctx] = P::WithTimeout(pool.get_executor(), context::Background(), 5s);
  p->AsyncGo([]() -> asio::awaitable<Result<std::string>> {
    throw std::runtime_error("attempt broke");
    // Not reached, but it makes the lambda a coroutine, so the exception is thrown when the
    // attempt is awaited.
    co_return std::string();
  });
  // The attempt's scope guard counts it as done while the exception unwinds, so Wait returns
  // although no result or error was recorded.
  EXPECT_EQ(p->Wait(), std::nullopt);
  auto f = reported.get_future();
  // The report can arrive after Wait has returned, hence a bounded wait for it.
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "picker: attempt broke");
  pool.join();
}

}  // namespace
}  // namespace orvane::picker
