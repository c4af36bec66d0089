/*
 * Exercises the async primitives in two settings. Tests on a single io_context rely on its handler
 * order to check exact sequences, while those on a WorkerPool check totals that lost wakeups or
 * broken exclusion would spoil. Pool tests count finished tasks with a Latch and pass the end to
 * the test thread through a promise, whose timed wait turns a hang into a failure.
 */
#include "common/async/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <thread>

#include "common/context/context.h"
#include "common/runtime/runtime.h"

namespace orvane::async {
namespace {

using namespace std::chrono_literals;
using runtime::Spawn;
using runtime::WorkerPool;

// Requeues the coroutine behind handlers already posted to its executor. On an io_context run by
// one thread this gives the other ready coroutines a turn, which the ordering tests depend on.
Task<void> Yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// On a single worker, 100 coroutines wait on one result that a 101st sets: if any wait blocked the
// thread, the setter could never run.
TEST(SharedResult, OneWorkerServesAHundredWaiters) {
  WorkerPool pool(1);
  SharedResult<std::string> result;
  Latch done(100);
  std::atomic<int> good{0};
  for (int i = 0; i < 100; i++) {
    Spawn(pool.Next(), [&]() -> Task<void> {
      auto v = co_await result.Wait();
      if (v && *v == "answer") good++;
      done.CountDown();
    });
  }
  Spawn(pool.Next(), [&]() -> Task<void> {
    co_await Yield();
    EXPECT_TRUE(result.Set("answer"));
    EXPECT_FALSE(result.Set("second")) << "only the first Set counts";
  });
  std::promise<void> finished;
  Spawn(pool.Next(), [&]() -> Task<void> {
    (void)co_await done.Wait();
    finished.set_value();
  });
  ASSERT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(good.load(), 100);
  EXPECT_EQ(result.TryGet(), "answer");
}

TEST(SharedResult, WaitersOnManyWorkersAndLateWaiters) {
  WorkerPool pool(4);
  auto result = std::make_shared<SharedResult<int>>();
  auto all = std::make_shared<Latch>(40);
  std::atomic<int> sum{0};
  for (int i = 0; i < 40; i++) {
    Spawn(pool.Next(), [=, &sum]() -> Task<void> {
      // Half of the tasks start waiting later, so some waits may find the value already set while
      // others queue for it.
      if (i % 2) co_await Yield();
      auto v = co_await result->Wait();
      // A failed wait cannot hide in the total: 40 * 3 = 120, but a single failure would give 39 *
      // 3 - 1000 = -883.
      sum += v.value_or(-1000);
      all->CountDown();
    });
  }
  std::thread setter([&] { result->Set(3); });
  setter.join();
  std::promise<void> p;
  Spawn(pool.Next(), [&]() -> Task<void> {
    (void)co_await all->Wait();
    p.set_value();
  });
  ASSERT_EQ(p.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sum.load(), 120);
}

TEST(Latch, CountsDownToZeroOnceAndNotBelow) {
  asio::io_context io;
  Latch l(3);
  std::vector<int> order;
  asio::co_spawn(io, [&]() -> Task<void> {
    EXPECT_TRUE((co_await l.Wait()).has_value());
    order.push_back(0);
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await Yield();
    order.push_back(1);
    l.CountDown(2);
    co_await Yield();
    order.push_back(2);
    // The count is 1 here, so subtracting 5 must stop at 0. The waiter is resumed by a post, which
    // is why 0 comes after 2 in the expected order.
    l.CountDown(5);
    EXPECT_EQ(l.Count(), 0u);
    l.CountDown();
  }, asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
  // A wait after zero completes at once.
  bool late = false;
  asio::co_spawn(io, [&]() -> Task<void> { late = (co_await l.Wait()).has_value(); }, asio::detached);
  // The first run() stopped the context when it ran out of work; without restart() the next run()
  // would return at once and late would stay false.
  io.restart();
  io.run();
  EXPECT_TRUE(late);
}

// The one-shot form: blocked threads and a suspended coroutine all wake on one CountDown from
// another thread, and a wait after it returns at once.
TEST(Latch, OneShotWakesBlockedThreadsAndCoroutines) {
  Latch l(1);
  std::atomic<int> woke{0};
  std::vector<std::thread> blocked;
  for (int i = 0; i < 3; ++i) {
    blocked.emplace_back([&] {
      l.BlockingWait();
      woke++;
    });
  }
  asio::io_context io;
  bool awaited = false;
  asio::co_spawn(
      io, [&]() -> Task<void> { awaited = (co_await l.Wait()).has_value(); }, asio::detached);
  // poll() runs what is ready and returns. run() would block here, because the suspended wait
  // counts as outstanding work. For the same reason the context is not stopped, and the run()
  // below needs no restart().
  io.poll();
  EXPECT_FALSE(awaited);
  EXPECT_FALSE(l.Released());
  std::thread([&] { l.CountDown(); }).join();
  for (auto& t : blocked) t.join();
  io.run();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_TRUE(awaited);
  EXPECT_TRUE(l.Released());
  l.BlockingWait();
}

// A read-modify-write that suspends in the middle stays exact across four workers only when the
// mutex really excludes.
TEST(Mutex, ExcludesAcrossSuspensionsOnManyWorkers) {
  WorkerPool pool(4);
  Mutex mu;
  int counter = 0;  // guarded by mu
  Latch done(64);
  for (int i = 0; i < 64; i++) {
    Spawn(pool.Next(), [&]() -> Task<void> {
      for (int j = 0; j < 20; j++) {
        // The guard lives to the end of the iteration, so the lock is held across the Yield.
        // Without exclusion two tasks could both read 5 and both write 6, losing an increment.
        auto g = co_await mu.Lock();
        EXPECT_TRUE(g.has_value());
        int v = counter;
        co_await Yield();
        counter = v + 1;
      }
      done.CountDown();
    });
  }
  std::promise<void> p;
  Spawn(pool.Next(), [&]() -> Task<void> {
    (void)co_await done.Wait();
    p.set_value();
  });
  ASSERT_EQ(p.get_future().wait_for(10s), std::future_status::ready);
  // Each guard is destroyed before its task counts down, so the lock must be free by now.
  auto g = mu.TryLock();
  EXPECT_TRUE(g);
  EXPECT_EQ(counter, 64 * 20);
}

TEST(Mutex, WaitersAreServedInOrderAndACancelledWaiterLeavesTheQueue) {
  asio::io_context io;
  Mutex mu;
  std::vector<int> order;
  Result<Mutex::Guard> cancelled_lock;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto g = co_await mu.Lock();
    auto [ctx, cancel] = context::WithCancel(context::Background());
    // 1 and 2 queue behind us; 3 queues and is cancelled.
    for (int i = 1; i <= 2; i++) {
      asio::co_spawn(io, [&, i]() -> Task<void> {
        auto g2 = co_await mu.Lock();
        order.push_back(i);
        co_await Yield();
      }, asio::detached);
    }
    asio::co_spawn(io, [&, c = ctx]() -> Task<void> {
      cancelled_lock = co_await context::Run<Mutex::Guard>(c, mu.Lock());
    }, asio::detached);
    // The holder yields so that the three waiters can queue before the cancel, and again
    // afterwards so that the cancelled one can finish while the lock is still held.
    co_await Yield();
    co_await Yield();
    cancel();
    co_await Yield();
    co_await Yield();
    // The guard g is released only when this coroutine ends, so 0 is recorded before 1 and 2 get
    // the lock.
    order.push_back(0);
  }, asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  ASSERT_FALSE(cancelled_lock.has_value());
  EXPECT_TRUE(Is(cancelled_lock.error(), context::Canceled()));
  EXPECT_TRUE(mu.TryLock()) << "the cancelled waiter must not keep the lock";
}

// The unique_ptr makes copying impossible, so the channel compiles with this type only if it moves
// values all the way through.
struct MoveOnly {
  explicit MoveOnly(int v) : p(std::make_unique<int>(v)) {}
  std::unique_ptr<int> p;
};

TEST(Channel, BoundsSendersAndDrainsAfterClose) {
  asio::io_context io;
  Channel<MoveOnly> ch(2);
  std::vector<std::string> log;
  asio::co_spawn(io, [&]() -> Task<void> {
    for (int i = 1; i <= 3; i++) {
      EXPECT_TRUE((co_await ch.Send(MoveOnly(i))).has_value());
      log.push_back("sent " + std::to_string(i));
    }
    ch.Close();
    auto r = co_await ch.Send(MoveOnly(9));
    EXPECT_TRUE(!r && Is(r.error(), ErrChannelClosed()));
  }, asio::detached);
  asio::co_spawn(io, [&]() -> Task<void> {
    // Two yields leave time for the two sends that fit; the third then waits for room.
    co_await Yield();
    co_await Yield();
    log.push_back("receiving");
    for (;;) {
      auto v = co_await ch.Receive();
      if (!v) {
        log.push_back(v.error().Text());
        break;
      }
      log.push_back("got " + std::to_string(*v->p));
    }
  }, asio::detached);
  io.run();
  // "sent 3" falls between "got 1" and "got 2" because even a receive that finds a value resumes
  // through a post, letting the woken sender run first.
  EXPECT_EQ(log, (std::vector<std::string>{"sent 1", "sent 2", "receiving", "got 1", "sent 3",
                                           "got 2", "got 3", "channel closed"}));
  EXPECT_FALSE(ch.TrySend(MoveOnly(1)));
}

TEST(Channel, TrySendDropsWhenFull) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(Channel, ManyProducersAndConsumersOnManyWorkers) {
  WorkerPool pool(4);
  auto ch = std::make_shared<Channel<int>>(8);
  std::atomic<long> sum{0};
  std::atomic<int> received{0};
  Latch producers(8), consumers(4);
  for (int p = 0; p < 8; p++) {
    Spawn(pool.Next(), [&, p]() -> Task<void> {
      // Producers use separate ranges, 1 to 500 for p = 0 up to 7001 to 7500 for p = 7, so the sum
      // can expose a lost or repeated value that the count of 4000 alone might miss.
      for (int i = 1; i <= 500; i++) (void)co_await ch->Send(p * 1000 + i);
      producers.CountDown();
    });
  }
  for (int c = 0; c < 4; c++) {
    Spawn(pool.Next(), [&]() -> Task<void> {
      for (;;) {
        auto v = co_await ch->Receive();
        if (!v) break;
        sum += *v;
        received++;
      }
      consumers.CountDown();
    });
  }
  std::promise<void> p;
  Spawn(pool.Next(), [&]() -> Task<void> {
    (void)co_await producers.Wait();
    // Closing must wait for the producers, as a Send on a closed channel fails and its value would
    // be missing. Consumers drain the rest, then leave their loops on the error.
    ch->Close();
    (void)co_await consumers.Wait();
    p.set_value();
  });
  ASSERT_EQ(p.get_future().wait_for(10s), std::future_status::ready);
  long want = 0;
  for (int p2 = 0; p2 < 8; p2++)
    for (int i = 1; i <= 500; i++) want += p2 * 1000 + i;
  EXPECT_EQ(received.load(), 4000);
  EXPECT_EQ(sum.load(), want);
}

TEST(Channel, ReceiveIsCancelledByItsContext) {
  asio::io_context io;
  Channel<int> ch(1);
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 20ms);
  // Starts out as a success, so the check below passes only if Run really delivers an error.
  Result<int> got = 0;
  asio::co_spawn(io, [&, c = ctx]() -> Task<void> {
    got = co_await context::Run<int>(c, ch.Receive());
  }, asio::detached);
  io.run();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Timeout());
  // The cancelled receiver left the queue: a value sent now stays for the next receiver.
  EXPECT_TRUE(ch.TrySend(5));
  EXPECT_EQ(ch.TryReceive(), 5);
}

}  // namespace
}  // namespace orvane::async
