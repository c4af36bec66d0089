#include "common/once/once.h"

#include <gtest/gtest.h>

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
  EXPECT_THROW(t.Do([] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_TRUE(Done(t));  // set although the function threw
}

TEST(OnceTest, ResetWaitsForFirstRun) {
  Once o;
  std::atomic<bool> in{false}, finished{false};
  std::thread runner([&] {
    o.Do([&] {
      in = true;
      std::this_thread::sleep_for(100ms);
      finished = true;
    });
  });
  while (!in) std::this_thread::yield();
  Reset(o);
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(Done(o));
  runner.join();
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
  std::atomic<int> runs{0};
  auto g = OnceValue<int>([&] {
    std::this_thread::sleep_for(20ms);
    return 40 + ++runs;
  });
  std::vector<std::future<int>> fs;
  for (int i = 0; i < 16; ++i) fs.push_back(std::async(std::launch::async, g));
  for (auto& f : fs) EXPECT_EQ(f.get(), 41);
  EXPECT_EQ(runs.load(), 1);
}

TEST(OnceTest, CoroutinesWaitForTheFirstRunWithoutBlocking) {
  namespace asio = boost::asio;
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
  o.Do([&] { runs++; });  // a blocking caller joins the same first run
  EXPECT_TRUE(finished.load());
  for (auto& f : outs) EXPECT_TRUE(f.get());
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(Done(o));
  pool.join();
}

}  // namespace
}  // namespace orvane::once
