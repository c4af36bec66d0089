/*
 * Exercises Group<int> through Do, AsyncDo and AsyncDoChan, with and without retained outcomes.
 * Tests that need callers to overlap hold the first run open with a gate, a spin or a timer, and
 * several poll Joiners to learn that a caller has joined before going on. Locals captured by
 * reference outlive the tasks because the futures are collected or the pool is joined before the
 * test ends.
 */
#include "common/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "common/testsupport/wait_testing.h"

namespace orvane::singleflight {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using G = Group<int>;

orvane::Result<int> Val(int v) { return v; }

TEST(SingleflightTest, ConcurrentCallersShareOneRun) {
  G g;
  std::atomic<int> runs{0};
  std::vector<std::future<G::Outcome>> outs;
  for (int i = 0; i < 10; ++i) {
    outs.push_back(std::async(std::launch::async, [&] {
      // The run holds itself open until nine others have joined, so all ten overlap. Joiners locks
      // the group's mutex, which works here because Do calls the function without holding it.
      return g.Do("k", [&] {
        runs++;
        while (g.Joiners("k") < 9) std::this_thread::yield();
        return Val(7);
      });
    }));
  }
  for (auto& f : outs) {
    auto o = f.get();
    EXPECT_EQ(o.val, 7);
    // The starter is shared as well, since Finish reports dups > 0, here 9.
    EXPECT_TRUE(o.shared);
  }
  EXPECT_EQ(runs.load(), 1);
}

TEST(SingleflightTest, LoneAndRepeatedCalls) {
  G g;
  int runs = 0;
  auto fn = [&] { return Val(++runs); };
  auto a = g.Do("k", fn);
  EXPECT_FALSE(a.shared);
  EXPECT_EQ(a.val, 1);
  EXPECT_EQ(g.Do("k", fn).val, 2);  // not retained: runs again
  // Forgetting an unknown key, and Forget or Reset on a group whose map was not yet made, must do
  // nothing.
  g.Forget("never-used");
  G fresh;
  fresh.Forget("x");
  fresh.Reset();
}

TEST(SingleflightTest, RetainedOutcomes) {
  G g(true);
  int runs = 0;
  Error boom = Error::New("load failed");
  auto fail = [&] { return ++runs, orvane::Result<int>(Fail(boom)); };
  auto first = g.Do("k", fail);
  EXPECT_FALSE(first.shared);
  EXPECT_EQ(first.err, boom);
  auto again = g.Do("k", fail);
  EXPECT_TRUE(again.shared);
  EXPECT_EQ(again.err, boom);
  EXPECT_EQ(runs, 1);
  g.Forget("k");
  g.Do("k", fail);
  EXPECT_EQ(runs, 2);
  g.Reset();
  g.Do("k", fail);
  EXPECT_EQ(runs, 3);
  // A retained call hands its outcome to a queue caller at once, without starting a task.
  asio::io_context idle;
  // Nothing runs idle, so a spawned task could not fill the queue; Ready being true shows that
  // Join did.
  auto ch = g.AsyncDoChan(idle.get_executor(), "k", [&]() -> asio::awaitable<orvane::Result<int>> {
    co_return fail();
  });
  EXPECT_TRUE(ch->Ready());
  EXPECT_EQ(ch->Receive().Err, boom);
  EXPECT_EQ(runs, 3);
}

TEST(SingleflightTest, ForgetWhileRunning) {
  G g;
  std::promise<void> release1;
  auto gate1 = release1.get_future().share();
  std::atomic<bool> started1{false};
  auto first = std::async(std::launch::async, [&] {
    return g.Do("k", [&] {
      started1 = true;
      gate1.wait();
      return Val(1);
    });
  });
  while (!started1) std::this_thread::yield();
  auto joiner = std::async(std::launch::async, [&] { return g.Do("k", [] { return Val(99); }); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return g.Joiners("k") == 1; }));
  // Removes just the map entry; the starter and the joiner hold the Call itself, so both still get
  // 1.
  g.Forget("k");
  std::promise<void> release2;
  auto gate2 = release2.get_future().share();
  std::atomic<bool> started2{false};
  auto second = std::async(std::launch::async, [&] {
    return g.Do("k", [&] {
      started2 = true;
      gate2.wait();
      return Val(2);
    });
  });
  while (!started2) std::this_thread::yield();  // runs alongside the first
  release1.set_value();
  // Having the first result means its Complete has already compared the map entry with its own
  // call and left the second's in place.
  EXPECT_EQ(first.get().val, 1);
  EXPECT_EQ(joiner.get().val, 1);
  // The first call did not remove the second one's entry: a new caller joins the second.
  auto third = std::async(std::launch::async, [&] { return g.Do("k", [] { return Val(3); }); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return g.Joiners("k") == 1; }));
  release2.set_value();
  EXPECT_EQ(second.get().val, 2);
  auto t = third.get();
  EXPECT_EQ(t.val, 2);
  EXPECT_TRUE(t.shared);
}

TEST(SingleflightTest, QueuesReceiveTheSameOutcome) {
  asio::thread_pool pool(2);
  auto ex = pool.get_executor();
  G g;
  async::Latch gate(1);
  std::atomic<int> runs{0};
  auto fn = [&]() -> asio::awaitable<orvane::Result<int>> {
    runs++;
    (void)co_await gate.Wait();
    co_return Val(5);
  };
  auto c1 = g.AsyncDoChan(ex, "k", fn);
  auto c2 = g.AsyncDoChan(ex, "k", fn);
  auto c3 = g.AsyncDoChan(ex, "k", fn);
  c3.reset();  // a reader that stopped waiting does not hold the call up
  // The gate stays shut until all three have asked, so the second and third join the first: dups
  // is 2 and Shared is true.
  gate.CountDown();
  for (auto& c : {c1, c2}) {
    auto r = c->Receive();
    EXPECT_EQ(r.Val, 5);
    EXPECT_TRUE(r.Shared);
  }
  EXPECT_EQ(runs.load(), 1);
  // Complete erases the entry before it sends to the queues, so after the Receives above this call
  // starts a run of its own, with dups 0.
  auto lone =
      g.AsyncDoChan(ex, "k", []() -> asio::awaitable<orvane::Result<int>> { co_return Val(6); })
          ->Receive();
  EXPECT_FALSE(lone.Shared);
  pool.join();
}

TEST(SingleflightTest, PanicReachesEveryDoCaller) {
  G g;
  std::atomic<bool> started{false};
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto call = [&] {
    try {
      g.Do("k", [&]() -> orvane::Result<int> {
        started = true;
        gate.wait();
        throw std::runtime_error("kaboom");
      });
    } catch (const PanicError&) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  auto object = [](std::exception_ptr e) -> const PanicError* {
    try {
      std::rethrow_exception(e);
    } catch (const PanicError& p) {
      return &p;
    }
  };
  auto starter = std::async(std::launch::async, call);
  while (!started) std::this_thread::yield();
  auto joiner = std::async(std::launch::async, call);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return g.Joiners("k") == 1; }));
  release.set_value();
  // ea and eb keep the exception alive, so the pointers taken from it stay valid after object
  // returns.
  std::exception_ptr ea = starter.get(), eb = joiner.get();
  ASSERT_TRUE(ea && eb);
  const PanicError* a = object(ea);
  const PanicError* b = object(eb);
  EXPECT_EQ(a, b);  // the same exception object
  EXPECT_EQ(a->Error().rfind("kaboom\n\n", 0), 0u) << a->Error();
  // 8 is the length of "kaboom" plus the two newlines.
  EXPECT_GT(a->Error().size(), 8u);  // a stack text follows the empty line
  EXPECT_TRUE(a->Unwrap().IsNil());
  int runs = 0;
  g.Do("k", [&] { return Val(++runs); });  // the entry was removed
  EXPECT_EQ(runs, 1);

  Error sentinel = Error::New("typed");
  try {
    g.Do("e", [&]() -> orvane::Result<int> { throw sentinel; });
    ADD_FAILURE();
  } catch (const PanicError& p) {
    EXPECT_EQ(p.Unwrap(), sentinel);
  }
}

TEST(SingleflightTest, PanicWithQueueReadersEndsTheProgram) {
  // The pool is made inside the death statement so that its threads exist in the process that
  // dies; Receive blocks there until the abort.
  EXPECT_DEATH(
      {
        asio::thread_pool pool(1);
        G g;
        auto ch = g.AsyncDoChan(pool.get_executor(), "k", []() -> asio::awaitable<orvane::Result<int>> {
          throw std::runtime_error("qq");
          // Not reached, but it makes the lambda a coroutine, so the throw comes while it is
          // awaited, not while it is called.
          co_return Val(0);
        });
        ch->Receive();
      },
      "panic: qq");
}

TEST(SingleflightTest, CoroutinesOnAPoolShareOneRun) {
  // Four threads serve sixteen coroutines, so joiners that blocked could occupy them all and leave
  // none to resume the timer.
  asio::thread_pool pool(4);
  G g;
  std::atomic<int> runs{0};
  std::vector<std::future<G::Outcome>> outs;
  for (int i = 0; i < 16; ++i) {
    outs.push_back(asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<G::Outcome> {
          co_return co_await g.AsyncDo("k", [&]() -> asio::awaitable<orvane::Result<int>> {
            runs++;
            asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
            co_await t.async_wait(asio::use_awaitable);
            co_return Val(11);
          });
        },
        asio::use_future));
  }
  // A blocking caller joins the same run while the coroutines wait without holding threads.
  while (runs.load() == 0) std::this_thread::yield();
  // Had this call run its own function, it would return -1 and raise runs to 2.
  auto blocking = g.Do("k", [&] { return runs++, Val(-1); });
  EXPECT_EQ(blocking.val, 11);
  for (auto& f : outs) {
    auto o = f.get();
    EXPECT_EQ(o.val, 11);
    EXPECT_TRUE(o.shared);
  }
  EXPECT_EQ(runs.load(), 1);

  auto ch = g.AsyncDoChan(pool.get_executor(), "q",
                          []() -> asio::awaitable<orvane::Result<int>> { co_return Val(3); });
  auto r = asio::co_spawn(pool, ch->AsyncReceive(), asio::use_future).get();
  EXPECT_EQ(r.Val, 3);
  // No other caller asked for "q", so dups stayed 0; reading the queue does not count as joining.
  EXPECT_FALSE(r.Shared);
  pool.join();
}

}  // namespace
}  // namespace orvane::singleflight
