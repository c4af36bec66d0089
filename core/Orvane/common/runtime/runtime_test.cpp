#include "common/runtime/runtime.h"

#include <future>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace orvane::runtime {
namespace {

struct Fault {
  std::string task, what, stack;
};

class ReporterFixture : public ::testing::Test {
 protected:
  FaultReporter Recorder() {
    return [this](std::string_view t, std::string_view w, std::string_view s) {
      std::lock_guard lk(mu_);
      faults_.push_back({std::string(t), std::string(w), std::string(s)});
    };
  }
  std::vector<Fault> Faults() {
    std::lock_guard lk(mu_);
    return faults_;
  }
  std::mutex mu_;
  std::vector<Fault> faults_;
};

TEST_F(ReporterFixture, EscapedExceptionIsReportedAndTheWorkerGoesOn) {
  WorkerPool pool(1);
  pool.SetFaultReporter(Recorder());
  std::promise<void> later;
  Spawn(
      pool.Next(),
      []() -> Task<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::logic_error("broken invariant");
      },
      "relay");
  // A synchronous throw from the task factory is a fault too.
  Spawn(pool.Next(), []() -> Task<void> { throw std::runtime_error("factory"); }, "factory-task");
  for (int i = 0; i < 500 && Faults().size() < 2; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The worker still serves tasks after both faults.
  Spawn(pool.Next(), [&]() -> Task<void> {
    later.set_value();
    co_return;
  });
  ASSERT_EQ(later.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  pool.Stop();
  auto f = Faults();
  std::sort(f.begin(), f.end(), [](auto& a, auto& b) { return a.task > b.task; });
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].task, "relay");
  EXPECT_EQ(f[0].what, "broken invariant");
  EXPECT_FALSE(f[0].stack.empty());
  EXPECT_EQ(f[1].task, "factory-task");
  EXPECT_EQ(f[1].what, "factory");
}

TEST_F(ReporterFixture, ThrowingReporterFallsBackToStderr) {
  EventLoop loop;
  loop.SetFaultReporter([](std::string_view, std::string_view, std::string_view) {
    throw std::runtime_error("reporter broke");
  });
  uint64_t before = FaultCount();
  testing::internal::CaptureStderr();
  ReportFault(loop.GetExecutor(), "t", std::make_exception_ptr(std::runtime_error("boom")));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("fault in task t: boom"), std::string::npos) << err;
  EXPECT_EQ(FaultCount(), before + 1);
}

TEST(FaultReporter, EachRuntimeReportsItsOwnFaults) {
  Runtime mine({.workers = 1, .blocking = 1}), other({.workers = 1, .blocking = 1});
  std::promise<std::string> got;
  mine.SetFaultReporter([&](std::string_view task, std::string_view, std::string_view) {
    got.set_value(std::string(task));
  });
  std::promise<std::string> other_got;
  other.SetFaultReporter([&](std::string_view task, std::string_view, std::string_view) {
    other_got.set_value(std::string(task));
  });
  auto thrower = []() -> Task<void> { throw std::runtime_error("x"); };
  Spawn(other.Control().GetExecutor(), thrower, "theirs");
  EXPECT_EQ(other_got.get_future().get(), "theirs");
  Spawn(mine.Blocking().GetExecutor(), thrower, "mine");
  EXPECT_EQ(got.get_future().get(), "mine") << "the first fault mine saw is its own";
  mine.Stop();
  other.Stop();
}

TEST(BlockingPool, RunsOffTheWorkerAndResumesOnIt) {
  WorkerPool workers(1);
  BlockingPool blocking(2);
  std::promise<std::tuple<std::thread::id, std::thread::id, std::thread::id, int, std::string>> p;
  Spawn(workers.Next(), [&]() -> Task<void> {
    auto me = std::this_thread::get_id();
    std::thread::id inside;
    int v = co_await blocking.Run([&] {
      inside = std::this_thread::get_id();
      return 42;
    });
    auto after = std::this_thread::get_id();
    std::string caught;
    try {
      co_await blocking.Run([]() -> int { throw std::runtime_error("disk"); });
    } catch (const std::exception& e) {
      caught = e.what();
    }
    p.set_value({me, inside, after, v, caught});
  });
  auto [me, inside, after, v, caught] = p.get_future().get();
  EXPECT_NE(me, inside);
  EXPECT_EQ(me, after);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(caught, "disk");
}

TEST(WorkerPool, EachWorkerIsOneThreadAndNextCyclesThroughThem) {
  WorkerPool pool(3);
  std::vector<std::thread::id> ids;
  for (int i = 0; i < 6; i++) {
    std::promise<std::thread::id> p;
    asio::post(pool.Next(), [&] { p.set_value(std::this_thread::get_id()); });
    ids.push_back(p.get_future().get());
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_EQ(ids[0], ids[3]);
  EXPECT_EQ(ids[1], ids[4]);
  EXPECT_EQ(ids[2], ids[5]);
}

TEST(Runtime, ControlThreadIsSeparateFromWorkers) {
  Runtime rt({.workers = 2, .blocking = 1});
  std::promise<bool> p;
  asio::post(rt.Control().GetExecutor(), [&] { p.set_value(rt.Control().InLoop()); });
  EXPECT_TRUE(p.get_future().get());
  EXPECT_FALSE(rt.Control().InLoop());
  EXPECT_EQ(rt.Workers().Size(), 2u);
  rt.Stop();
}

}  // namespace
}  // namespace orvane::runtime
