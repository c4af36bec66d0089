/*
 * Tests the callback list and the slice helpers. A plain io_context holds the posted callbacks
 * until run is called, which makes the gap between Emit and delivery visible; a thread pool then
 * exercises Register, Emit and Close from several threads.
 */
#include "common/utils/callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <vector>

#include "common/utils/slices.h"

namespace orvane::utils {
namespace {

TEST(Callback, EmitReachesRegisteredCallbacksOnly) {
  boost::asio::io_context io;
  Callback<int> cb(io.get_executor());
  std::vector<std::string> calls;
  auto a = cb.Register([&](int v) { calls.push_back("a" + std::to_string(v)); });
  auto b = cb.Register([&](int v) { calls.push_back("b" + std::to_string(v)); });
  auto c = cb.Register([&](int v) { calls.push_back("c" + std::to_string(v)); });
  b->Close();
  b->Close();  // harmless
  cb.Emit(1);
  EXPECT_TRUE(calls.empty()) << "Emit does not wait for the callbacks";
  io.run();
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "c1"}));
  a->Close();
  cb.Emit(2);
  // A run that has used up its work leaves the context stopped; without the restart the next run
  // would return at once and "c2" would be missing.
  io.restart();
  io.run();
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "c1", "c2"}));
}

TEST(Callback, CloseAfterListIsGoneAndConcurrentUse) {
  std::unique_ptr<Callback<int>::Closer> late;
  boost::asio::thread_pool pool(4);
  std::atomic<int> sum{0};
  {
    Callback<int> cb(pool.get_executor());
    late = cb.Register([&](int v) { sum += v; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          // This callback adds nothing, so only the one registered first counts: 4 threads times
          // 200 emits of 1 give 800.
          auto h = cb.Register([](int) {});
          cb.Emit(1);
          h->Close();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  // Posted tasks may outlive the list, so the sum is final only after this join.
  pool.join();
  EXPECT_EQ(sum.load(), 800);
  late->Close();  // the list is gone; closing is still safe
}

TEST(Slices, FilterMapMustOK) {
  std::vector<int> v{1, 2, 3, 4, 5};
  EXPECT_EQ(Filter(v, [](int x) { return x % 2 == 1; }), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(Map(v, [](int x) { return std::to_string(x * 10); }),
            (std::vector<std::string>{"10", "20", "30", "40", "50"}));
  EXPECT_EQ(MustOK(7, true), 7);
  EXPECT_DEATH(MustOK(7, false), "");
}

}  // namespace
}  // namespace orvane::utils
