/*
 * Drives a ManualClock by hand and checks which callbacks ran and what now() said inside them.
 */
#include "app/common/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velora::common {
namespace {

using std::chrono::milliseconds;

TEST(ManualClockTest, FiresInDueOrderAtTheirOwnTimeAndOnlyWhenDue) {
  ManualClock clock;
  std::vector<std::string> fired;
  auto record = [&](std::string name) {
    return [&, name] { fired.push_back(name + "@" + std::to_string(clock.now().count())); };
  };
  clock.schedule(milliseconds(30), record("b"));
  clock.schedule(milliseconds(10), record("a"));
  clock.schedule(milliseconds(30), record("c"));  // same due time: after b
  auto dropped = clock.schedule(milliseconds(20), record("x"));
  clock.cancel(dropped);
  clock.cancel(999);  // unknown ids are ignored

  // One millisecond short of 30: only "a" is due, and the time still moves on to 29 although no
  // timer is due there.
  clock.advance(milliseconds(29));
  EXPECT_EQ(fired, (std::vector<std::string>{"a@10"}));
  EXPECT_EQ(clock.now(), milliseconds(29));
  clock.advance(milliseconds(1));
  EXPECT_EQ(fired, (std::vector<std::string>{"a@10", "b@30", "c@30"}));
  EXPECT_EQ(clock.pending(), 0u);
}

TEST(ManualClockTest, TimersScheduledByTimersFireWithinTheSameAdvance) {
  ManualClock clock;
  std::vector<int64_t> ticks;
  std::function<void()> tick = [&] {
    ticks.push_back(clock.now().count());
    // Each tick schedules the next from its own due time, not from the end of the advance.
    // Advancing to 50 thus gives 16, 32 and 48 and leaves 64 pending; the next advance runs to
    // 150, where 64 and 80 fire and the fifth tick stops the chain.
    if (ticks.size() < 5) clock.schedule(milliseconds(16), tick);
  };
  clock.schedule(milliseconds(16), tick);
  clock.advance(milliseconds(50));
  EXPECT_EQ(ticks, (std::vector<int64_t>{16, 32, 48}));
  EXPECT_EQ(clock.now(), milliseconds(50));
  clock.advance(milliseconds(100));
  EXPECT_EQ(ticks, (std::vector<int64_t>{16, 32, 48, 64, 80}));
  // A negative delay is due now and a negative advance does not move time back.
  bool fired = false;
  // Both negative values are clamped to zero, so the timer is due at 150 and fires without the
  // time moving.
  clock.schedule(milliseconds(-5), [&] { fired = true; });
  clock.advance(milliseconds(-10));
  EXPECT_TRUE(fired);
  EXPECT_EQ(clock.now(), milliseconds(150));
}

}  // namespace
}  // namespace velora::common
