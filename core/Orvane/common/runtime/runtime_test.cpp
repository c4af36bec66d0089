#include "common/runtime/runtime.h"

#include <future>
#include <optional>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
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

// Two loops turned by hand, so that the order of hand-overs between them is the test's.
struct TwoLoops {
  asio::io_context caller, callee;
  void Turn(asio::io_context& io) {
    io.restart();
    io.poll();
  }
};

Task<int> WaitForCancel(asio::io_context& io, bool& cancelled) {
  asio::steady_timer t(io, std::chrono::hours(1));
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  cancelled = ec == asio::error::operation_aborted;
  co_return 7;
}

Task<int> Answer() { co_return 42; }

TEST(AwaitOn, CancellationReachesTheTaskAndALateOneFindsNothingFreed) {
  {
    // The awaiting side is cancelled while the task waits on the other loop: the task sees it
    // and its result comes back.
    TwoLoops l;
    asio::cancellation_signal cancel;
    bool cancelled = false;
    std::optional<int> got;
    asio::co_spawn(l.caller, [&]() -> Task<void> {
      got = co_await AwaitOn(l.callee.get_executor(), WaitForCancel(l.callee, cancelled));
    }, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    l.Turn(l.caller);
    l.Turn(l.callee);
    cancel.emit(asio::cancellation_type::terminal);
    l.Turn(l.caller);  // the cancellation enters the awaiting coroutine
    EXPECT_FALSE(cancelled);
    l.Turn(l.callee);  // and is handed to the task's loop
    EXPECT_TRUE(cancelled);
    l.Turn(l.caller);
    EXPECT_EQ(got, 7);
  }
  {
    // A race of the task against a signal that wins while the task's answer is already on its
    // way: the loser's cancellation is handed to the task's loop, but the caller resumes and
    // frees its side first. The hand-over that runs afterwards must find its signal alive. (With
    // a bare pointer it reads a freed signal; the block is usually recycled untouched, so this
    // shows only now and then as a crash, or under a memory checker.)
    TwoLoops l;
    asio::experimental::channel<void(boost::system::error_code)> ring(l.caller, 1);
    std::optional<size_t> winner;
    asio::co_spawn(l.caller, [&]() -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (AwaitOn(l.callee.get_executor(), Answer()) ||
                         ring.async_receive(asio::use_awaitable));
      winner = r.index();
    }, asio::detached);
    l.Turn(l.caller);  // the task goes to the other loop
    ASSERT_TRUE(ring.try_send(boost::system::error_code{}));  // the ring is queued for the caller
    l.Turn(l.callee);  // the task answers: its answer is queued behind the ring
    l.Turn(l.caller);  // the ring wins, the task is cancelled (handed over), the race ends
    EXPECT_EQ(winner, 1u);
    l.Turn(l.callee);  // the late hand-over runs
    EXPECT_TRUE(l.callee.stopped());
  }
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

// A service of a loop that marks when the loop's services are destroyed.
struct ServicesGone : asio::execution_context::service {
  static asio::execution_context::id id;
  explicit ServicesGone(asio::execution_context& c) : service(c) {}
  ~ServicesGone() override { *gone = true; }
  void shutdown() override {}
  std::shared_ptr<bool> gone = std::make_shared<bool>(false);
};
asio::execution_context::id ServicesGone::id;

// A handler pending on one loop may hold the last reference to what belongs to another loop (a
// timer of it, whose service it needs on the way out): when the pool goes, every loop drops its
// pending handlers before any loop's services go.
TEST(WorkerPool, PendingHandlersGoBeforeAnyLoopsServices) {
  auto gone = std::make_shared<bool>(false);
  struct Holder {
    std::shared_ptr<bool> gone;
    std::shared_ptr<std::optional<bool>> seen = std::make_shared<std::optional<bool>>();
    ~Holder() { *seen = *gone; }
  };
  std::shared_ptr<std::optional<bool>> seen;
  {
    WorkerPool pool(2);
    asio::use_service<ServicesGone>(pool.At(0).Context()).gone = gone;
    auto holder = std::make_shared<Holder>();
    holder->gone = gone;
    seen = holder->seen;
    // A wait on loop 1 that never ends, the holder's only owner.
    std::promise<void> waiting;
    asio::post(pool.At(1).GetExecutor(), [&waiting, &pool, h = std::move(holder)]() mutable {
      auto t = std::make_shared<asio::steady_timer>(pool.At(1).GetExecutor(),
                                                    asio::steady_timer::time_point::max());
      t->async_wait([t, h = std::move(h)](const boost::system::error_code&) {});
      waiting.set_value();
    });
    waiting.get_future().get();
  }
  ASSERT_TRUE(seen->has_value()) << "the pending handler was never dropped";
  EXPECT_FALSE(**seen) << "loop 0's services went before the handler pending on loop 1";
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
