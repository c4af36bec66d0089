// The real VeloraCore's TUN listener writing its routes and rules into a network namespace made
// by the test, with a server in a second one behind a veth link: the user id, port and interface
// filters steer the namespace's own sockets past the adapter, strict-route refuses what would
// leave beside it while the engine's own sockets still reach an off-link server, the monitor
// reports the default route moving to another interface, and turning the listeners off leaves
// the rules exactly as they were. Needs root, /dev/net/tun, ip(8), nginx, curl and setpriv.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora::testing {
namespace {

using namespace std::chrono_literals;
using velora::e2e::Child;
using velora::e2e::HaveProgram;
using velora::e2e::TempDir;
using velora::e2e::WriteFile;

std::string Shell(const std::string& cmd) { return e2e::ShellTrimmed(cmd); }

std::string SkipReason() { return e2e::TunNamespaceSkipReason({"ip", "curl", "setpriv"}); }

class TunRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
    const std::string id = std::to_string(getpid());
    eng_ = "vr-eng-" + id;
    srv_ = "vr-srv-" + id;
    dev_ = ("vrt" + id).substr(0, 15);
    for (const auto& ns : {eng_, srv_}) ASSERT_EQ(Sh("ip netns add " + ns), 0);
    // e0 is the engine's physical link; e2 a second one the default route can move to. The
    // server also has 10.202.0.2, off-link for the engine (reached through 10.201.0.2), and
    // answers ARP only for the addresses of the asking link, so nothing off-link is reached by
    // taking it as on-link.
    for (const auto& c : {
             "ip -n " + eng_ + " link add e0 type veth peer name s0 netns " + srv_,
             "ip -n " + eng_ + " link add e2 type veth peer name s2 netns " + srv_,
             "ip -n " + eng_ + " link set lo up", "ip -n " + srv_ + " link set lo up",
             "ip -n " + eng_ + " addr add 10.201.0.1/24 dev e0",
             "ip -n " + eng_ + " addr add 10.203.0.1/24 dev e2",
             "ip -n " + srv_ + " addr add 10.201.0.2/24 dev s0",
             "ip -n " + srv_ + " addr add 10.203.0.2/24 dev s2",
             "ip -n " + srv_ + " addr add 10.202.0.2/32 dev lo",
             "ip -n " + eng_ + " addr add fd01:201::1/64 dev e0 nodad",
             "ip -n " + srv_ + " addr add fd01:201::2/64 dev s0 nodad",
             "ip netns exec " + srv_ + " sysctl -q -w net.ipv4.conf.all.arp_ignore=1",
             "ip -n " + eng_ + " link set e0 up", "ip -n " + eng_ + " link set e2 up",
             "ip -n " + srv_ + " link set s0 up", "ip -n " + srv_ + " link set s2 up",
             "ip -n " + eng_ + " route add default via 10.201.0.2 dev e0"}) {
      ASSERT_EQ(Sh(c), 0) << c;
    }
    int fd = open(("/run/netns/" + eng_).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    home_ns_ = open("/proc/self/ns/net", O_RDONLY);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);  // the core, a child of this thread, is born there
    close(fd);
    StartNginx();
  }
  void TearDown() override {
    nginx_ = Child();
    if (home_ns_ >= 0) {
      (void)setns(home_ns_, CLONE_NEWNET);
      close(home_ns_);
    }
    for (const auto& ns : {eng_, srv_})
      if (!ns.empty()) Sh("ip netns del " + ns + " >/dev/null 2>&1");
  }
  int Sh(const std::string& c) { return system(c.c_str()); }

  void StartNginx() {
    const std::string d = peers_.path.string();
    std::ofstream conf(d + "/nginx.conf");
    conf << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n access_log off;\n"
         << " client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
         << " fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi;\n"
         << " scgi_temp_path " << d << "/scgi;\n"
         << " server {\n  listen 8080; listen [::]:8080; listen 8081; listen [::]:8081;\n"
         << "  location = /hello { return 200 \"hello\"; }\n"
         << "  location = /port { return 200 \"$remote_port\"; }\n"
         << " }\n}\n";
    conf.close();
    nginx_ = Child({"ip", "netns", "exec", srv_, "nginx", "-c", d + "/nginx.conf", "-p", d},
                   d + "/nginx.out");
    for (int i = 0; i < 50; ++i) {
      if (Shell("curl -s http://10.201.0.2:8080/hello") == "hello") return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "nginx did not start";
  }

  std::string Profile(const std::string& tun, const std::string& rule = "DIRECT") const {
    return "mixed-port: 0\nlog-level: info\nmode: rule\n"
           "tun:\n  enable: true\n  device: " + dev_ + "\n  stack: system\n  mtu: 1500\n"
           "  dns-hijack: []\n" + tun + "rules:\n  - MATCH," + rule + "\n";
  }
  void StartCore(CoreDriver& d, const std::string& profile, bool log = false) {
    if (log) {
      ASSERT_EQ(d.Invoke("startLog").at("result"), json::value(true));
    }
    WriteFile(home_ / "config.yaml", profile);
    ASSERT_TRUE(d.Invoke("initBrannoc", json::object{{"home-dir", home_.path.string()}})
                    .contains("result"));
    auto setup = d.Invoke("setupConfig", json::object{});
    ASSERT_EQ(setup.at("result"), json::value("")) << json::serialize(setup);
    ASSERT_EQ(d.Invoke("startListener").at("result"), json::value(true));
    bool up = false;
    for (int i = 0; i < 50 && !up; ++i) {
      up = Sh("ip link show " + dev_ + " >/dev/null 2>&1") == 0;
      if (!up) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << "the engine did not open " << dev_;
  }
  // The namespace's rules and the adapter's table, to compare before and after.
  std::string RoutingState() {
    return Shell("ip rule show") + "\n" + Shell("ip -6 rule show") + "\n" +
           Shell("ip route show table 2022") + "\n" + Shell("ip -6 route show table 2022");
  }
  // Turns the listeners off and waits until the routing state is `before` again.
  void StopAndExpectRestored(CoreDriver& d, const std::string& before) {
    EXPECT_EQ(d.Invoke("stopListener").at("result"), json::value(true));
    std::string now;
    for (int i = 0; i < 30; ++i) {
      now = RoutingState();
      if (now == before) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(now, before) << "stopListener left the rules changed";
  }
  static bool WaitLog(CoreDriver& d, const std::string& text, std::chrono::seconds limit = 10s) {
    for (auto waited = 0ms; waited < limit; waited += 100ms) {
      for (const auto& b : d.Batches()) {
        for (const auto& e : b) {
          if (e.as_object().at("type") != json::value("log")) continue;
          const auto& data = e.as_object().at("data").as_object();
          if (std::string(data.at("Payload").as_string()).find(text) != std::string::npos) return true;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  TempDir peers_, home_;
  Child nginx_;
  std::string eng_, srv_, dev_;
  int home_ns_ = -1;
};

// Everything entering the adapter is refused by the engine's rules (MATCH,REJECT), so a socket
// that reaches the server went by the main table: those of an excluded user id, source port or
// destination port do, the rest does not.
TEST_F(TunRoutes, FiltersSteerSocketsPastTheAdapter) {
  const std::string before = RoutingState();
  CoreDriver d;
  StartCore(d, Profile("  auto-route: true\n  auto-detect-interface: true\n"
                       "  inet4-address: [198.18.0.1/30]\n  inet6-address: [\"fdfe:dcba:9876::1/126\"]\n"
                       "  exclude-uid: [1234]\n  exclude-src-port: [40000]\n"
                       "  exclude-src-port-range: [\"40001:40010\"]\n"
                       "  exclude-dst-port-range: [\"8081:8081\"]\n",
                       "REJECT"));
  if (HasFatalFailure()) return;
  EXPECT_NE(Shell("ip route get 10.201.0.2").find("dev " + dev_), std::string::npos);
  const std::string curl = "curl -s --max-time 5 ";
  struct Case {
    const char* name;
    std::string cmd;
    std::string want;
  } cases[] = {
      {"into the adapter and refused", curl + "http://10.201.0.2:8080/hello", ""},
      {"into the adapter and refused (IPv6)", curl + "http://[fd01:201::2]:8080/hello", ""},
      {"excluded source port", curl + "--local-port 40000 http://10.201.0.2:8080/port", "40000"},
      {"excluded source port range (IPv6)",
       curl + "--local-port 40005 http://[fd01:201::2]:8080/port", "40005"},
      {"another source port", curl + "--local-port 40011 http://10.201.0.2:8080/port", ""},
      {"excluded user id",
       "setpriv --reuid=1234 --regid=1234 --clear-groups " + curl + "http://10.201.0.2:8080/hello",
       "hello"},
      {"another user id",
       "setpriv --reuid=1235 --regid=1235 --clear-groups " + curl + "http://10.201.0.2:8080/hello",
       ""},
      {"excluded destination port", curl + "http://10.201.0.2:8081/hello", "hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(Shell(c.cmd), c.want) << c.name;
  StopAndExpectRestored(d, before);
  EXPECT_EQ(Shell(curl + "http://10.201.0.2:8080/hello"), "hello") << "the main table again";
}

// An IPv4-only adapter with strict-route: IPv6 is refused instead of leaving beside it, the
// namespace's IPv4 goes through the engine, and the engine's own sockets (bound to e0 by
// auto-detect-interface) still reach the off-link server through the gateway.
TEST_F(TunRoutes, StrictRouteRefusesLeaksButNotTheEnginesOwnSockets) {
  const std::string before = RoutingState();
  const std::string curl = "curl -s --max-time 5 ";
  ASSERT_EQ(Shell(curl + "http://[fd01:201::2]:8080/hello"), "hello");
  CoreDriver d;
  StartCore(d, Profile("  auto-route: true\n  auto-detect-interface: true\n  strict-route: true\n"
                       "  inet4-address: [198.18.0.1/30]\n  inet6-address: []\n"));
  if (HasFatalFailure()) return;
  EXPECT_NE(Shell("ip route get 10.202.0.2").find("dev " + dev_), std::string::npos);
  EXPECT_EQ(Shell(curl + "http://10.202.0.2:8080/hello"), "hello")
      << "through the adapter and out of the engine";
  EXPECT_EQ(Shell(curl + "http://[fd01:201::2]:8080/hello"), "") << "IPv6 leaked beside the adapter";
  const std::string get6 = Shell("sh -c 'ip -6 route get fd01:201::2 2>&1'");
  EXPECT_NE(get6.find("unreachable"), std::string::npos) << get6;
  EXPECT_EQ(Shell(curl + "--interface e0 http://10.202.0.2:8080/hello"), "hello")
      << "a socket bound to e0 keeps the main table";
  EXPECT_NE(Shell(curl + "--local-port 40000 http://10.202.0.2:8080/port"), "40000")
      << "the engine dials from a port of its own";
  StopAndExpectRestored(d, before);
  EXPECT_EQ(Shell(curl + "http://[fd01:201::2]:8080/hello"), "hello");
  EXPECT_EQ(Shell(curl + "http://10.202.0.2:8080/hello"), "hello");
}

// The default route moving to e2 and going are reported by the core's log.
TEST_F(TunRoutes, MonitorReportsTheDefaultInterfaceMoving) {
  CoreDriver d;
  StartCore(d, Profile("  auto-detect-interface: true\n  inet4-address: [198.18.0.1/30]\n"), true);
  if (HasFatalFailure()) return;
  ASSERT_EQ(Sh("ip route replace default via 10.203.0.2 dev e2"), 0);
  EXPECT_TRUE(WaitLog(d, "[TUN] default interface changed by monitor, => e2"));
  ASSERT_EQ(Sh("ip route del default"), 0);
  EXPECT_TRUE(WaitLog(d, "[TUN] default interface lost by monitor"));
  EXPECT_FALSE(WaitLog(d, "[TUN] default interface changed by monitor, => e0", 1s))
      << "e0 was the default before the start: no report of it";
  EXPECT_EQ(d.Invoke("stopListener").at("result"), json::value(true));
}

}  // namespace
}  // namespace velora::testing
