#include "platform/route/monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velora::platform::route {
namespace {

using namespace std::chrono_literals;

// Each step sets the system's default interfaces and plays a change; the callback is called
// only when the answer moved, never with the adapter, and not after Close.
TEST(DefaultInterfaceMonitor, CallsBackWhenTheDefaultInterfaceMoves) {
  auto sys = NewFake();
  auto net = NewFakeNetworkMonitor();
  ASSERT_TRUE(net->Start());
  sys->SetDefaultInterface(4, "eth0");
  auto m = std::make_shared<DefaultInterfaceMonitor>(sys, net, "tun0");
  std::vector<std::string> calls;
  m->RegisterCallback([&](const std::string& n) { calls.push_back(n.empty() ? "<lost>" : n); });
  ASSERT_TRUE(m->Start());
  EXPECT_EQ(m->Current(), "eth0");
  struct Step {
    const char* v4;
    const char* v6;
    const char* current;
    std::vector<std::string> calls;  // all calls so far
  } steps[] = {
      {"eth0", "", "eth0", {}},                           // nothing moved
      {"wlan0", "", "wlan0", {"wlan0"}},                  // moved
      {"tun0", "eth6", "eth6", {"wlan0", "eth6"}},        // the adapter is skipped: IPv6's
      {"", "", "", {"wlan0", "eth6", "<lost>"}},          // none left
      {"", "", "", {"wlan0", "eth6", "<lost>"}},          // still none: no second call
      {"eth0", "eth6", "eth0", {"wlan0", "eth6", "<lost>", "eth0"}},  // IPv4 first
  };
  for (const auto& s : steps) {
    sys->SetDefaultInterface(4, s.v4);
    sys->SetDefaultInterface(6, s.v6);
    net->Change();
    EXPECT_EQ(m->Current(), s.current) << s.v4 << "/" << s.v6;
    EXPECT_EQ(calls, s.calls) << s.v4 << "/" << s.v6;
  }
  m->Close();
  sys->SetDefaultInterface(4, "eth9");
  net->Change();
  EXPECT_EQ(calls.size(), 4u) << "no callback after Close";
}

TEST(DefaultInterfaceMonitor, StartFailsWithoutANetworkMonitor) {
  auto m = std::make_shared<DefaultInterfaceMonitor>(NewFake(), nullptr, "tun0");
  EXPECT_FALSE(m->Start());
}

// The system's monitor in a network namespace of the test's own: moving the default route to
// another interface and removing it are reported.
TEST(NetworkMonitorLinux, ReportsTheDefaultRouteMovingAndGoing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string ns = "vr-mon-" + std::to_string(getpid());
  if (system(("ip netns add " + ns + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot create network namespaces";
  int home = open("/proc/self/ns/net", O_RDONLY);
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
  ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
  close(fd);
  struct Restore {
    int home;
    std::string ns;
    ~Restore() {
      setns(home, CLONE_NEWNET);
      close(home);
      (void)system(("ip netns del " + ns + " 2>/dev/null").c_str());
    }
  } restore{home, ns};
  ASSERT_EQ(system("ip link add ma0 type veth peer name ma1 && ip link add mb0 type veth peer name mb1 && "
                   "for d in ma0 ma1 mb0 mb1; do ip link set $d up; done && "
                   "ip route add default dev ma0"),
            0);
  auto net = NewNetworkMonitor();
  ASSERT_TRUE(net->Start());
  auto m = std::make_shared<DefaultInterfaceMonitor>(NewSystem(), net, "tunx");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  m->RegisterCallback([&](const std::string& n) {
    std::lock_guard lk(mu);
    calls.push_back(n.empty() ? "<lost>" : n);
    cv.notify_all();
  });
  ASSERT_TRUE(m->Start());
  EXPECT_EQ(m->Current(), "ma0");
  auto wait_for = [&](size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return calls.size() >= n; });
  };
  ASSERT_EQ(system("ip route replace default dev mb0"), 0);
  ASSERT_TRUE(wait_for(1));
  ASSERT_EQ(system("ip route del default"), 0);
  ASSERT_TRUE(wait_for(2));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(calls, (std::vector<std::string>{"mb0", "<lost>"}));
  }
  m->Close();
  EXPECT_TRUE(net->Close());
}

}  // namespace
}  // namespace velora::platform::route
