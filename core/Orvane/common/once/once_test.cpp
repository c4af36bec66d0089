/*
 * Checks the run-once guard and its wrappers under repeat calls, re-arming, exceptions and callers
 * that meet a first run in progress. The two tests built on plain threads don't rely on fixed
 * delays: the guarded function holds its own run open until it sees the other threads asleep or
 * already returned, using ids they publish beforehand. The coroutine test holds the run open with
 * a timer instead, and mixes suspended callers with one blocking caller.
 */
#include "common/once/once.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/testsupport/wait_testing.h"

namespace orvane::once {
namespace {

using namespace std::chrono_literals;

TEST(OnceTest, RunsOnceAndResets) {
  Once o;
  EXPECT_FALSE(Done(o));
  Reset(o);  // never ran: changes nothing
  EXPECT_FALSE(Done(o));
  int runs = 0;
  o.Do([&] { ++runs; });
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(Done(o));
  Reset(o);
  EXPECT_FALSE(Done(o));
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 2);

  Once t;
  // The exception unwinds through the guard's Finish object, whose destructor sets the flag, so a
  // later Do would run nothing.
  EXPECT_THROW(t.Do([] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_TRUE(Done(t));  // set although the function threw
}

TEST(OnceTest, ResetWaitsForFirstRun) {
  Once o;
  std::atomic<bool> in{false}, finished{false}, reset_returned{false};
  std::atomic<pid_t> resetter_tid{0};
  std::thread runner([&] {
    o.Do([&] {
      in = true;
      // The first run lasts until Reset waits for it (its thread asleep) or has wrongly returned.
      EXPECT_TRUE(testsupport::WaitUntil([&] {
        // Zero means the resetter has not published its id yet, so there is no thread to query.
        return reset_returned ||
               (resetter_tid && testsupport::ThreadAsleep(resetter_tid));
      }));
      finished = true;
    });
  });
  // The resetter must start only once the run is in progress; an earlier Reset would find no latch
  // and return at once.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return in.load(); }, 10s, 0ms));
  std::thread resetter([&] {
    resetter_tid = testsupport::ThreadId();
    Reset(o);
    EXPECT_TRUE(finished.load()) << "Reset returned during the first run";
    reset_returned = true;
  });
  resetter.join();
  runner.join();
  EXPECT_FALSE(Done(o));
  int runs = 0;
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(OnceTest, OnceFuncReplaysFailure) {
  int runs = 0;
  auto g = OnceFunc([&] {
    ++runs;
    throw std::runtime_error("broken");
  });
  const std::exception* first = nullptr;
  for (int i = 0; i < 3; ++i) {
    try {
      g();
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      // The address stays valid after the handler ends because the state shared by g keeps the
      // exception_ptr.
      if (!first) first = &e;
      EXPECT_EQ(&e, first);  // the same object each time
      EXPECT_STREQ(e.what(), "broken");
    }
  }
  EXPECT_EQ(runs, 1);

  int ok_runs = 0;
  auto h = OnceFunc([&] { ++ok_runs; });
  h();
  h();
  EXPECT_EQ(ok_runs, 1);
}

TEST(OnceTest, OnceValueSharedByManyThreads) {
  constexpr int kCallers = 16;
  std::atomic<int> runs{0};
  std::array<std::atomic<pid_t>, kCallers> tids{};
  std::array<std::atomic<bool>, kCallers> returned{};
  std::array<int, kCallers> got{};
  // The first run lasts until every other caller has come and waits for it (asleep), or has
  // wrongly gone on without it.
  auto g = OnceValue<int>([&] {
    const pid_t me = testsupport::ThreadId();
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      for (int i = 0; i < kCallers; ++i) {
        const pid_t t = tids[i];
        // The thread running this function is awake by nature, so it is exempt from the sleep
        // check.
        if (!t || (t != me && !returned[i] && !testsupport::ThreadAsleep(t))) return false;
      }
      return true;
    }));
    // One run gives 40 + 1 = 41; a second would give 42.
    return 40 + ++runs;
  });
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Published before g(), since the first run waits until every slot is nonzero, its own
      // included.
      tids[i] = testsupport::ThreadId();
      got[i] = g();
      returned[i] = true;
    });
  }
  for (auto& t : callers) t.join();
  for (int v : got) EXPECT_EQ(v, 41);
  EXPECT_EQ(runs.load(), 1);
}

TEST(OnceTest, CoroutinesWaitForTheFirstRunWithoutBlocking) {
  namespace asio = boost::asio;
  // Fewer threads than coroutines: waiters that blocked could occupy all four and leave none to
  // complete the timer.
  asio::thread_pool pool(4);
  Once o;
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::vector<std::future<bool>> outs;
  for (int i = 0; i < 12; ++i) {
    outs.push_back(asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<bool> {
          co_await o.AsyncDo([&]() -> asio::awaitable<void> {
            runs++;
            asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
            co_await t.async_wait(asio::use_awaitable);
            finished = true;
          });
          co_return finished.load();  // every caller returns after the first run ended
        },
        asio::use_future));
  }
  while (runs.load() == 0) std::this_thread::yield();
  // Runs is already nonzero here, so this call cannot become the first run itself.
  o.Do([&] { runs++; });  // a blocking caller joins the same first run
  EXPECT_TRUE(finished.load());
  for (auto& f : outs) EXPECT_TRUE(f.get());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(Done(o));
  pool.join();
}

}  // namespace
}  // namespace orvane::once
