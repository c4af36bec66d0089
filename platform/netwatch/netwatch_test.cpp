#include "platform/netwatch/netwatch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace velora::platform::netwatch {
namespace {

using namespace std::chrono_literals;

TEST(NetwatchKinds, EachConnectedInterfaceCountsOnceByKind) {
  struct Case {
    const char* name;
    std::vector<Interface> in;
    std::vector<Kind> want;
  } cases[] = {
      {"nothing", {}, {Kind::none}},
      {"down or without an address",
       {{"eth0", false, true, false, false}, {"wlan0", true, false, true, false}},
       {Kind::none}},
      {"wifi and a tunnel",
       {{"wlan0", true, true, true, false}, {"wg0", true, true, false, true}},
       {Kind::wifi, Kind::vpn}},
      {"two wired count once",
       {{"eth0", true, true, false, false}, {"eth1", true, true, false, false}},
       {Kind::ethernet}},
  };
  for (const auto& c : cases) EXPECT_EQ(KindsOf(c.in), c.want) << c.name;
}

// In a network namespace of its own, a child adds a veth pair with an address and reports
// what the watcher said; the parent judges. The namespace keeps the machine's interfaces out.
TEST(NetwatchLinux, AChangeOfInterfacesIsReportedOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto say = [&](const std::string& s) { (void)!::write(fds[1], s.data(), s.size()); };
    if (::unshare(CLONE_NEWNET) != 0) {
      say("skip: no network namespaces here");
      ::_exit(0);
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<Kind>> reports;
    auto w = WatchLinux([&](std::vector<Kind> k) {
      std::lock_guard lk(mu);
      reports.push_back(std::move(k));
      cv.notify_all();
    });
    if (!w) {
      say("fail: " + w.error().Text());
      ::_exit(0);
    }
    // IPv6 off: its addresses arrive seconds later and would make a report of their own.
    int rc = std::system(
        "sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1; "
        "ip link add velora0 type veth peer name velora1 && "
        "ip addr add 10.77.0.1/24 dev velora0 && ip link set velora1 up && "
        "ip link set velora0 up");
    if (rc != 0) {
      say("skip: cannot make a veth pair");
      ::_exit(0);
    }
    std::unique_lock lk(mu);
    bool got = cv.wait_for(lk, 10s, [&] {
      return !reports.empty() && reports.back() == std::vector<Kind>{Kind::ethernet};
    });
    say(got ? "ok " + std::to_string(reports.size()) : "fail: no report");
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (out.rfind("skip:", 0) == 0) GTEST_SKIP() << out;
  ASSERT_EQ(out.rfind("ok ", 0), 0u) << out;
  // Some six netlink messages (two links, an address, two state changes and carrier) settle
  // into one report, or two when the carrier comes late.
  EXPECT_TRUE(out == "ok 1" || out == "ok 2") << out;
}

TEST(NetwatchLinux, NoWirelessInterfaceHasNoName) {
  EXPECT_EQ(WifiSsid(""), std::nullopt);
  EXPECT_EQ(WifiSsid("lo"), std::nullopt);
  EXPECT_EQ(WifiSsid(std::string(40, 'x')), std::nullopt);
}

}  // namespace
}  // namespace velora::platform::netwatch
