#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

TEST(WaitUntil, SeesAnotherThreadsChangeAndGivesUpAfterTheLimit) {
  for (auto step : {0ms, 1ms}) {
    std::atomic<bool> set{false};
    std::thread t([&] { set = true; });
    EXPECT_TRUE(WaitUntil([&] { return set.load(); }, 30s, step));
    t.join();
  }
  const auto start = std::chrono::steady_clock::now();
  int looks = 0;
  EXPECT_FALSE(WaitUntil([&] { return ++looks < 0; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_GE(looks, 2);  // a first and a last look at least
}

}  // namespace
}  // namespace orvane::testsupport
