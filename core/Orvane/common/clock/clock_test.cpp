#include "common/clock/clock.h"

#include "common/clock/block.h"
#include "common/testsupport/wait_testing.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace orvane::clock {
namespace {

using namespace std::chrono_literals;

// Timers on one manual clock: each step advances the clock and records which waits completed,
// and how ("ok" or "aborted").
TEST(ManualClock, TimersCompleteInTimeOrder) {
  asio::io_context ioc;
  auto clock = std::make_shared<ManualClock>();
  const auto t0 = clock->Now();
  std::vector<std::string> seen;
  // The context runs out of work between steps: restart it each time.
  auto pump = [&] {
    ioc.restart();
    ioc.poll();
  };
  auto record = [&](std::string name) {
    return [&seen, name](boost::system::error_code ec) {
      seen.push_back(name + (ec ? ":aborted" : ":ok"));
    };
  };
  auto a = clock->NewTimer(ioc.get_executor());
  auto b = clock->NewTimer(ioc.get_executor());
  auto c = clock->NewTimer(ioc.get_executor());
  auto d = clock->NewTimer(ioc.get_executor());
  b->AsyncWait(t0 + 20ms, record("b"));
  a->AsyncWait(t0 + 10ms, record("a"));
  c->AsyncWait(t0 + 30ms, record("c-old"));
  c->AsyncWait(t0 + 40ms, record("c"));  // re-arming aborts the earlier wait
  d->AsyncWait(t0 + 5ms, record("d"));
  d->Cancel();
  pump();
  EXPECT_EQ(seen, (std::vector<std::string>{"c-old:aborted", "d:aborted"}));
  EXPECT_EQ(clock->Sleepers(), 3u);
  EXPECT_EQ(clock->Pending(), (std::vector<TimePoint>{t0 + 10ms, t0 + 20ms, t0 + 40ms}));

  seen.clear();
  clock->Advance(25ms);  // a and b are due; they complete in time order
  pump();
  EXPECT_EQ(seen, (std::vector<std::string>{"a:ok", "b:ok"}));
  EXPECT_EQ(clock->Pending(), std::vector<TimePoint>{t0 + 40ms});

  seen.clear();
  clock->Advance(14ms);
  pump();
  EXPECT_TRUE(seen.empty());
  clock->Advance(1ms);
  pump();
  EXPECT_EQ(seen, (std::vector<std::string>{"c:ok"}));

  seen.clear();
  a->AsyncWait(t0, record("past"));  // a time already passed completes at once, but posted
  EXPECT_TRUE(seen.empty());
  pump();
  EXPECT_EQ(seen, (std::vector<std::string>{"past:ok"}));
  EXPECT_EQ(clock->Sleepers(), 0u);
}

TEST(ManualClock, WallTimeMovesWithTheClock) {
  const WallTime start(std::chrono::seconds(1'700'000'000));
  ManualClock clock(start);
  EXPECT_EQ(clock.WallNow(), start);
  clock.Advance(90s);
  EXPECT_EQ(clock.WallNow(), start + 90s);
}

TEST(ManualClock, DestroyedTimerAbortsItsWait) {
  asio::io_context ioc;
  auto clock = std::make_shared<ManualClock>();
  std::optional<boost::system::error_code> got;
  {
    auto t = clock->NewTimer(ioc.get_executor());
    t->AsyncWait(clock->Now() + 1s, [&](boost::system::error_code ec) { got = ec; });
  }
  EXPECT_EQ(clock->Sleepers(), 0u);
  ioc.poll();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, asio::error::operation_aborted);
}

// SleepUntil on either clock: it completes at its time, and a per-operation cancellation ends it
// early with operation_aborted.
TEST(Clock, SleepUntilAndCancellation) {
  struct Case {
    std::string name;
    bool manual;
    bool cancel;
  } cases[] = {{"manual, reaches its time", true, false},
               {"manual, cancelled", true, true},
               {"system, reaches its time", false, false},
               {"system, cancelled", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto manual = std::make_shared<ManualClock>();
    ClockPtr clock = c.manual ? ClockPtr(manual) : System();
    // The system case that must complete waits for a time already passed; the cancelled one
    // waits for an hour, so only the cancellation can end it.
    auto at = c.manual ? clock->Now() + 50ms : clock->Now() + (c.cancel ? 1h : 0ms);
    asio::cancellation_signal sig;
    std::optional<Status> out;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { out = co_await clock->SleepUntil(at); },
        asio::bind_cancellation_slot(sig.slot(), asio::detached));
    ioc.poll();
    if (c.cancel) {
      EXPECT_FALSE(out);
      sig.emit(asio::cancellation_type::terminal);
    } else if (c.manual) {
      manual->Advance(49ms);
      ioc.poll();
      EXPECT_FALSE(out);
      manual->Advance(1ms);
    }
    ioc.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(out);
    if (c.cancel) {
      ASSERT_FALSE(*out);
      EXPECT_EQ(out->error().Code().value(), ECANCELED);
    } else {
      EXPECT_TRUE(*out) << out->error().Text();
    }
    EXPECT_EQ(manual->Sleepers(), 0u);
  }
}

// A thread blocked on a manual clock stays blocked until the clock reaches its time, whatever
// real time passes; on the system clock a passed time returns at once.
TEST(Clock, BlockUntilFollowsTheClockItWasGiven) {
  auto manual = std::make_shared<ManualClock>();
  std::atomic<bool> woke{false};
  std::atomic<pid_t> tid{0};
  const auto at = manual->Now() + 2s;
  TimePoint woke_at{};
  std::thread sleeper([&] {
    tid = testsupport::ThreadId();
    BlockUntil(*manual, at);
    woke_at = manual->Now();
    woke = true;
  });
  // Asleep on its wait (or woken, wrongly): from here a wrong wake has happened, whatever the
  // machine's speed.
  auto settled = [&] {
    return testsupport::WaitUntil([&] {
      return woke || (manual->Sleepers() == 1 && tid && testsupport::ThreadAsleep(tid));
    });
  };
  ASSERT_TRUE(settled());
  EXPECT_FALSE(woke);
  manual->Advance(1999ms);
  EXPECT_EQ(manual->Sleepers(), 1u) << "the wait fell due before its time";
  ASSERT_TRUE(settled());
  EXPECT_FALSE(woke) << "woke before the clock reached its time";
  manual->Advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(woke_at, at);
  EXPECT_EQ(manual->Sleepers(), 0u);

  BlockUntil(*manual, manual->Now() - 1s);  // passed: no wait, no sleeper left behind
  EXPECT_EQ(manual->Sleepers(), 0u);
  const auto& sys = System();
  const auto before = sys->Now();
  BlockFor(*sys, 20ms);
  EXPECT_GE(sys->Now() - before, 20ms);
}

}  // namespace
}  // namespace orvane::clock
