#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "common/testsupport/ports_testing.h"
#include "common/testsupport/wait_testing.h"

namespace orvane::testsupport {
namespace {

using namespace std::chrono_literals;

// A port one process was handed is refused to every other process while the first one lives,
// and a process is never handed the same port twice.
TEST(FreePort, HeldAgainstOtherProcessesAndNeverHandedOutTwice) {
  std::set<int> mine;
  for (int i = 0; i < 20; ++i) {
    const int p = FreePort(Listen::kTcpAndUdp);
    ASSERT_GT(p, 0);
    EXPECT_TRUE(mine.insert(p).second) << p << " handed out twice";
  }
  const int held = *mine.begin();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another test process: the held port is refused, a port nobody holds is not.
    int free_port = 0;
    for (int p = 20000; p < 32768 && !free_port; ++p)
      if (!mine.count(p) && HoldPort(p)) free_port = p;
    ::_exit(!HoldPort(held) && free_port ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A thread blocked on a future is asleep, one that spins is not, one that has ended is not.
TEST(ThreadAsleep, TellsABlockedThreadFromARunningOne) {
  std::promise<void> go;
  std::atomic<pid_t> blocked{0}, spinning{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&, f = go.get_future()] {
    blocked = ThreadId();
    f.wait();
  });
  std::thread spinner([&] {
    spinning = ThreadId();
    while (!stop) {
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return blocked && spinning; }));
  EXPECT_TRUE(WaitUntil([&] { return ThreadAsleep(blocked); }));
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(ThreadAsleep(spinning));
  stop = true;
  go.set_value();
  waiter.join();
  spinner.join();
  EXPECT_FALSE(ThreadAsleep(blocked)) << "an ended thread";
  EXPECT_FALSE(ThreadAsleep(ThreadId())) << "the thread that asks runs";
}

TEST(WaitUntil, SeesAnotherThreadsChangeAndGivesUpAfterTheLimit) {
  for (auto step : {0ms, 1ms}) {
    std::atomic<bool> set{false};
    std::thread t([&] { set = true; });
    EXPECT_TRUE(WaitUntil([&] { return set.load(); }, 30s, step));
    t.join();
  }
  // Each look moves a manual clock on by 20 ms: the wait gives up once 50 ms have passed on it.
  auto clk = std::make_shared<clock::ManualClock>();
  const auto start = clk->Now();
  int looks = 0;
  EXPECT_FALSE(WaitUntil(
      [&] {
        ++looks;
        clk->Advance(20ms);
        return false;
      },
      50ms, 0ms, clk));
  EXPECT_GE(clk->Now() - start, 50ms);
  EXPECT_GE(looks, 2);  // a first and a last look at least
  EXPECT_LE(looks, 5);
}

}  // namespace
}  // namespace orvane::testsupport
