#include "component/idlepool/idlepool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace orvane::component::idlepool {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Env {
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  int made = 0;
  bool factory_fails = false;
  std::vector<int> evicted;
};

std::unique_ptr<Pool<int>> Make(Env& env, size_t size, int64_t age) {
  using P = Pool<int>;
  return std::make_unique<P>(
      [&env](const context::Context&) -> asio::awaitable<Result<int>> {
        if (env.factory_fails) co_return Fail("dial failed");
        co_return 1000 + env.made++;
      },
      std::vector<P::Option>{P::WithSize(size), P::WithAge(age),
                             P::WithEvict([&env](int v) { env.evicted.push_back(v); }),
                             P::WithClock(env.clock)});
}

Result<int> Get(Pool<int>& p) {
  asio::io_context ioc;
  std::optional<Result<int>> r;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { r = co_await p.Get(); }, asio::detached);
  ioc.run();
  return *r;
}

TEST(Pool, AgeBoundary) {
  struct Case {
    std::chrono::microseconds idle;
    bool handed_out;
  } cases[] = {{15000ms, true}, {15001ms, false}, {14999ms, true}, {15000ms + 999us, true}};
  for (const auto& c : cases) {
    Env env;
    auto p = Make(env, 10, 15000);
    p->Put(1);
    p->Put(2);
    env.clock->Advance(c.idle);
    auto r = Get(*p);
    ASSERT_TRUE(r);
    if (c.handed_out) {
      EXPECT_EQ(*r, 1) << c.idle.count() << "us";
      EXPECT_TRUE(env.evicted.empty());
    } else {
      // Both are too old: both evicted in order, then a new one is made.
      EXPECT_EQ(*r, 1000) << c.idle.count() << "us";
      EXPECT_EQ(env.evicted, (std::vector<int>{1, 2}));
    }
  }
}

TEST(Pool, OldestFirstAndOverflowEvictsThePut) {
  Env env;
  auto p = Make(env, 10, 0);
  for (int i = 1; i <= 11; ++i) p->Put(i);
  EXPECT_EQ(env.evicted, std::vector<int>{11});
  EXPECT_EQ(*Get(*p), 1);
  EXPECT_EQ(*Get(*p), 2);
  env.clock->Advance(std::chrono::hours(100));  // no age limit
  EXPECT_EQ(*Get(*p), 3);
  p.reset();  // discarding evicts what is queued
  EXPECT_EQ(env.evicted.size(), 1u + 7u);
}

TEST(Pool, FactoryErrorLeavesThePoolEmpty) {
  Env env;
  env.factory_fails = true;
  auto p = Make(env, 10, 15000);
  auto r = Get(*p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dial failed");
  EXPECT_EQ(p->Len(), 0u);
}

}  // namespace
}  // namespace orvane::component::idlepool
