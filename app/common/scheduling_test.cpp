#include "app/common/scheduling.h"

#include <gtest/gtest.h>

namespace velora::common {
namespace {

using namespace std::chrono_literals;

TEST(DebouncerTest, TheLastOfQuickCallsRunsOnceAfterTheQuietPeriod) {
  ManualClock clock;
  Debouncer d(clock);
  std::vector<int> runs;
  for (int i = 1; i <= 3; ++i) {
    d.call("savePreferences", [&runs, i] { runs.push_back(i); });
    clock.advance(599ms);
  }
  EXPECT_TRUE(runs.empty());
  clock.advance(1ms);
  EXPECT_EQ(runs, std::vector<int>{3});
  clock.advance(10s);
  EXPECT_EQ(runs, std::vector<int>{3});
  // Keys are independent; a cancelled call never runs; a failing call is reported, not thrown.
  d.call(
      "a", [&runs] { runs.push_back(10); }, 100ms);
  d.call(
      "b", [&runs] { runs.push_back(20); }, 100ms);
  d.cancel("a");
  d.call(
      "c", [] { throw std::runtime_error("boom"); }, 100ms);
  clock.advance(100ms);
  EXPECT_EQ(runs, (std::vector<int>{3, 20}));
  EXPECT_FALSE(d.pending("c"));
}

// A failing scheduled call is logged once as a warning with its key, its failure and the stack
// it ran on, whether the debouncer or the throttler ran it.
TEST(ScheduledFailureTest, IsLoggedWithItsStack) {
  std::vector<std::pair<std::string, LogLevel>> lines;
  LogSink prev = setLogSink(
      [&lines](std::string_view line, LogLevel level) { lines.emplace_back(line, level); });
  ManualClock clock;
  Debouncer d(clock);
  Throttler t(clock);
  d.call("updateConfig", [] { throw std::runtime_error("boom"); });
  clock.advance(600ms);
  t.call(
      "checkIp", [] { throw 7; }, 600ms, true);
  setLogSink(prev);
  ASSERT_EQ(lines.size(), 2u);
  const std::string heads[] = {"[APP] Scheduled task updateConfig failed: boom, ",
                               "[APP] Scheduled task checkIp failed: unknown failure, "};
  for (size_t i = 0; i < 2; ++i) {
    const auto& [line, level] = lines[i];
    SCOPED_TRACE(line);
    EXPECT_EQ(level, LogLevel::warning);
    ASSERT_EQ(line.rfind(heads[i], 0), 0u);
    const std::string stack = line.substr(heads[i].size());
    EXPECT_EQ(stack.rfind(" 0# ", 0), 0u);
    // One numbered frame a line, from the frame that logged down to the program's entry.
    EXPECT_NE(stack.find("\n 1# "), std::string::npos);
    EXPECT_NE(stack.find("\n 2# "), std::string::npos);
    EXPECT_LE(stack.size(), 4096u);
  }
}

TEST(ThrottlerTest, CallsDuringTheTimerAreDropped) {
  ManualClock clock;
  Throttler t(clock);
  int runs = 0;
  EXPECT_FALSE(t.call("checkIp", [&] { ++runs; }));
  EXPECT_TRUE(t.call("checkIp", [&] { runs += 100; }));
  EXPECT_EQ(runs, 0);
  clock.advance(600ms);
  EXPECT_EQ(runs, 1);
  // fire: runs at once, the timer only frees the key.
  EXPECT_FALSE(t.call(
      "checkIp", [&] { ++runs; }, 600ms, true));
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(t.call(
      "checkIp", [&] { ++runs; }, 600ms, true));
  clock.advance(600ms);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(t.call("checkIp", [&] { ++runs; }));
  t.cancel("checkIp");
  clock.advance(600ms);
  EXPECT_EQ(runs, 2);
}

TEST(TaskPoolTest, TheSeventeenthWaitsForAPlaceAlsoFreedByAFailure) {
  TaskPool pool(16);
  std::vector<TaskPool::Done> dones;
  std::vector<int> started;
  for (int i = 0; i < 18; ++i) {
    pool.run([&, i](TaskPool::Done done) {
      started.push_back(i);
      dones.push_back(std::move(done));
    });
  }
  EXPECT_EQ(started.size(), 16u);
  EXPECT_EQ(pool.waiting(), 2u);
  // Task 3 fails: its place goes to the first waiter.
  dones[3]();
  dones[3]();  // a second done frees nothing more
  ASSERT_EQ(started.size(), 17u);
  EXPECT_EQ(started.back(), 16);
  EXPECT_EQ(pool.running(), 16u);
  dones[0]();
  EXPECT_EQ(started.back(), 17);
  for (size_t i = 1; i < dones.size(); ++i) dones[i]();
  EXPECT_EQ(pool.running(), 0u);
  // A free pool starts at once.
  bool ran = false;
  pool.run([&](TaskPool::Done done) {
    ran = true;
    done();
  });
  EXPECT_TRUE(ran);
}

TEST(RetryTest, AttemptsDelaysAndGivingUp) {
  struct Case {
    const char* name;
    std::vector<int> answers;  // -1 fails the attempt
    int maxAttempts;
    size_t attempts;
    std::optional<int> result;
  };
  const std::vector<Case> cases = {
      {"a good first answer", {5}, 3, 1, 5},
      {"retries until the test passes", {0, 0, 7}, 3, 3, 7},
      {"the last answer when attempts are used up", {0, 0, 0, 9}, 3, 3, 0},
      {"a failure ends the retry", {0, -1, 7}, 3, 2, std::nullopt},
      {"no attempts", {1}, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    size_t attempts = 0;
    std::optional<Result<int>> out;
    retry<int>(
        clock,
        [&](std::function<void(Result<int>)> reply) {
          int a = c.answers[attempts++];
          if (a < 0) {
            reply(orvane::Fail(Error::New("failed")));
          } else {
            reply(a);
          }
        },
        [](const int& v) { return v == 0; }, [&](Result<int> r) { out = std::move(r); }, 200ms,
        c.maxAttempts);
    // Each further attempt waits the delay on the clock.
    for (size_t i = 1; i < c.attempts; ++i) {
      EXPECT_FALSE(out);
      clock.advance(199ms);
      EXPECT_EQ(attempts, i);
      clock.advance(1ms);
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(attempts, c.attempts);
    if (c.result) {
      ASSERT_TRUE(*out);
      EXPECT_EQ(**out, *c.result);
    } else {
      EXPECT_FALSE(*out);
    }
    if (c.maxAttempts < 1) {
      EXPECT_EQ(out->error().Text(), "retry gave up after 0 attempts");
    }
  }
}

}  // namespace
}  // namespace velora::common
