/*
 * Exercises Single<int> through its stored outcome, its Reset and its two entry points, Do and
 * AsyncDo. The reuse tests drive a manual clock, so time moves just when a test advances it; the
 * others use the system clock with a 10 s window that far outlasts a run. Where callers must
 * overlap, a promise or a timer keeps the first run open.
 */
#include "common/singledo/singledo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "common/testsupport/wait_testing.h"

namespace orvane::singledo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using S = Single<int>;

struct ManualMono {
  // The slot and the test share this one clock, so Advance is seen by a Single already built from
  // Fn.
  std::shared_ptr<clock::ManualClock> c = std::make_shared<clock::ManualClock>();
  clock::ClockPtr Fn() const { return c; }
  void Advance(std::chrono::nanoseconds d) { c->Advance(d); }
};

TEST(SingleTest, ReuseWindowIsStrict) {
  ManualMono clk;
  S s(1s, clk.Fn());
  int runs = 0;
  auto fn = [&] { return orvane::Result<int>(++runs); };
  auto a = s.Do(fn);
  EXPECT_EQ(a.val, 1);
  EXPECT_FALSE(a.shared);
  clk.Advance(999ms);
  auto b = s.Do(fn);
  EXPECT_EQ(b.val, 1);
  EXPECT_TRUE(b.shared);
  clk.Advance(1ms);  // exactly `wait` since it was stored: runs again
  EXPECT_EQ(s.Do(fn).val, 2);
  // No time has passed since run 2 was stored, so a third run can come from Reset alone.
  s.Reset();
  EXPECT_EQ(s.Do(fn).val, 3);

  // An age of 0 is not below a span of 0, so nothing is reused: runs goes from 3 to 4 to 5.
  S zero(0ns, clk.Fn());
  zero.Do(fn);
  EXPECT_EQ(zero.Do(fn).val, 5);
}

TEST(SingleTest, StoredErrorIsReused) {
  ManualMono clk;
  S s(1s, clk.Fn());
  Error boom = Error::New("health check failed");
  int runs = 0;
  auto fn = [&] { return ++runs, orvane::Result<int>(Fail(boom)); };
  s.Do(fn);
  auto again = s.Do(fn);
  EXPECT_EQ(again.err, boom);
  EXPECT_TRUE(again.shared);
  EXPECT_EQ(runs, 1);
}

TEST(SingleTest, ResetWhileRunning) {
  S s(10s, orvane::clock::System());
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> started{false};
  auto first = std::async(std::launch::async, [&] {
    return s.Do([&] {
      started = true;
      gate.wait();
      return orvane::Result<int>(1);
    });
  });
  while (!started) std::this_thread::yield();
  auto joiner =
      std::async(std::launch::async, [&] { return s.Do([] { return orvane::Result<int>(9); }); });
  // The joiner must be counted before Reset; arriving later, it would not wait on the first run.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return s.Joiners() == 1; }));
  // Detaches the running call from the slot, while its starter and joiner keep it alive through
  // their own pointers. Without this the next Do would join it and block, as release is still
  // unset.
  s.Reset();
  auto second = s.Do([] { return orvane::Result<int>(2); });  // runs alongside
  EXPECT_EQ(second.val, 2);
  EXPECT_FALSE(second.shared);
  release.set_value();
  EXPECT_EQ(first.get().val, 1);
  auto j = joiner.get();
  EXPECT_EQ(j.val, 1);
  EXPECT_TRUE(j.shared);
  // The first run's outcome was not stored; the second one's was.
  EXPECT_EQ(s.Do([] { return orvane::Result<int>(3); }).val, 2);
}

TEST(SingleTest, ThrowingFunctionFreesTheSlot) {
  S s(10s, orvane::clock::System());
  EXPECT_THROW(s.Do([]() -> orvane::Result<int> { throw std::runtime_error("x"); }),
               std::runtime_error);
  // The failed run must have cleared call_, or this Do would join it and get the exception again.
  EXPECT_EQ(s.Do([] { return orvane::Result<int>(4); }).val, 4);
}

TEST(SingleTest, CoroutinesOnAPool) {
  asio::thread_pool pool(4);
  S s(10s, orvane::clock::System());
  std::atomic<int> runs{0};
  std::vector<std::future<S::Outcome>> outs;
  for (int i = 0; i < 12; ++i) {
    outs.push_back(asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<S::Outcome> {
          co_return co_await s.AsyncDo([&]() -> asio::awaitable<orvane::Result<int>> {
            runs++;
            asio::steady_timer t(co_await asio::this_coro::executor, 150ms);
            co_await t.async_wait(asio::use_awaitable);
            co_return orvane::Result<int>(8);
          });
        },
        asio::use_future));
  }
  int shared = 0;
  for (auto& f : outs) {
    auto o = f.get();
    EXPECT_EQ(o.val, 8);
    shared += o.shared;
  }
  // Twelve callers minus the starter; a latecomer handed the stored 8 counts as shared too.
  EXPECT_EQ(shared, 11);
  EXPECT_EQ(runs.load(), 1);
  pool.join();
}

}  // namespace
}  // namespace orvane::singledo
