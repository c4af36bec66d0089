#include "common/picker/picker.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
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
  auto [p, ctx] = P::WithTimeout(pool.get_executor(), nullptr, 5s);
  EXPECT_FALSE(ctx->Done());
  EXPECT_EQ(p->Wait(), std::nullopt);
  EXPECT_EQ(ctx->Err(), ErrCanceled());
  EXPECT_TRUE(p->Error().IsNil());
  EXPECT_TRUE(p->Close().IsNil());
  EXPECT_TRUE(p->Close().IsNil());
  p.reset();
  pool.join();
}

TEST(PickerTest, FirstSuccessCancelsOthers) {
  asio::thread_pool pool(4);
  auto [p, ctx] = P::WithTimeout(pool.get_executor(), nullptr, 5s);
  auto c = ctx;
  Error slow_err;
  std::atomic<int> returned{0};
  auto honour = [c, &returned]() -> std::pair<std::string, Error> {
    c->Wait();  // gives up when the context ends
    returned++;
    return {"", c->Err()};
  };
  p->Go(honour);
  p->Go([&]() -> std::pair<std::string, Error> {
    std::this_thread::sleep_for(20ms);
    returned++;
    return {"second", Error()};
  });
  p->Go(honour);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p->Wait(), "second");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(returned.load(), 3);
  EXPECT_EQ(ctx->Err(), ErrCanceled());
  EXPECT_EQ(p->Error(), ErrCanceled());  // the first failure, reported beside the result
  pool.join();
}

TEST(PickerTest, AllFailAndEmptySuccess) {
  asio::thread_pool pool(4);
  {
    auto [p, ctx] = P::WithTimeout(pool.get_executor(), nullptr, 5s);
    Error e1 = Error::New("first"), e2 = Error::New("second");
    p->Go([&]() -> std::pair<std::string, Error> { return {"", e1}; });
    std::this_thread::sleep_for(20ms);
    p->Go([&]() -> std::pair<std::string, Error> { return {"", e2}; });
    EXPECT_EQ(p->Wait(), std::nullopt);
    EXPECT_EQ(p->Error(), e1);
  }
  {
    auto [p, ctx] = P::WithTimeout(pool.get_executor(), nullptr, 5s);
    p->Go([]() -> std::pair<std::string, Error> { return {"", Error()}; });
    EXPECT_EQ(p->Wait(), std::string());
  }
  pool.join();
}

TEST(PickerTest, DeadlineEndsAttempts) {
  asio::thread_pool pool(4);
  auto [p, ctx] = P::WithTimeout(pool.get_executor(), nullptr, 50ms);
  auto c = ctx;
  for (int i = 0; i < 2; ++i) {
    p->Go([c]() -> std::pair<std::string, Error> {
      c->Wait();
      return {"", c->Err()};
    });
  }
  EXPECT_EQ(p->Wait(), std::nullopt);
  EXPECT_EQ(p->Error(), ErrDeadlineExceeded());
  EXPECT_EQ(p->Error().Text(), "context deadline exceeded");
  pool.join();
}

TEST(PickerTest, ParentCancellationReachesAttempts) {
  asio::thread_pool pool(4);
  auto parent = Context::Background();
  auto [p, ctx] = P::WithTimeout(pool.get_executor(), parent, 5s);
  auto c = ctx;
  p->Go([c]() -> std::pair<std::string, Error> {
    c->Wait();
    return {"", c->Err()};
  });
  parent->Cancel();
  EXPECT_EQ(p->Wait(), std::nullopt);
  EXPECT_EQ(p->Error().Text(), "context canceled");
  pool.join();
}

TEST(PickerTest, CoroutineAttemptsOnAPool) {
  asio::thread_pool pool(4);
  auto [p, ctx] = P::WithTimeout(pool.get_executor(), nullptr, 5s);
  auto c = ctx;
  for (int i = 0; i < 3; ++i) {
    p->AsyncGo([c, i]() -> asio::awaitable<std::pair<std::string, Error>> {
      if (i == 1) {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        co_await t.async_wait(asio::use_awaitable);
        co_return std::make_pair(std::string("won"), Error());
      }
      try {
        co_await c->AsyncWait();
      } catch (...) {
      }
      co_return std::make_pair(std::string(), c->Err());
    });
  }
  auto got = asio::co_spawn(
                 pool,
                 [p = p]() -> asio::awaitable<std::optional<std::string>> {
                   co_return co_await p->AsyncWait();
                 },
                 asio::use_future)
                 .get();
  EXPECT_EQ(got, "won");
  EXPECT_EQ(ctx->Err(), ErrCanceled());
  pool.join();
}

// An attempt that throws ends only itself, and the fault is reported rather than dropped.
TEST(PickerTest, AFaultInACoroutineAttemptIsReported) {
  std::promise<std::string> reported;
  asio::thread_pool pool(2);
  asio::use_service<runtime::FaultService>(pool).Set(
      [&](std::string_view task, std::string_view what, std::string_view) {
        reported.set_value(std::string(task) + ": " + std::string(what));
      });
  auto [p, ctx] = P::WithTimeout(pool.get_executor(), nullptr, 5s);
  p->AsyncGo([]() -> asio::awaitable<std::pair<std::string, Error>> {
    throw std::runtime_error("attempt broke");
    co_return std::make_pair(std::string(), Error());
  });
  EXPECT_EQ(p->Wait(), std::nullopt);
  auto f = reported.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "picker: attempt broke");
  pool.join();
}

}  // namespace
}  // namespace orvane::picker
