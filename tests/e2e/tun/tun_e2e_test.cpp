// The real VeloraCore with a TUN listener between three network namespaces made by the test:
// the client's namespace holds only the adapter (moved there from the engine's namespace after
// the engine opened it, with a default route into it), the engine's namespace has a veth link to
// the server's. Everything the client sends goes through the engine's user-space stack and the
// tunnel (DIRECT) to real servers: nginx, a hashing TCP server, a UDP echo server; DNS is answered
// by the engine's own DNS through the hijack. Needs root, /dev/net/tun and ip(8).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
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

std::string Shell(const std::string& cmd, int* rc = nullptr) { return e2e::ShellTrimmed(cmd, rc); }

std::string SkipReason() { return e2e::TunNamespaceSkipReason({"ip", "python3", "curl"}); }

class TunEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
    const std::string id = std::to_string(getpid());
    eng_ = "vt-eng-" + id;
    cli_ = "vt-cli-" + id;
    srv_ = "vt-srv-" + id;
    dev_ = "vtun" + id;
    if (dev_.size() > 15) dev_ = dev_.substr(0, 15);
    tools_ = std::string(getenv("VELORA_SOURCE_DIR")) + "/tests/e2e/tun/tun_tools.py";
    for (const auto& ns : {eng_, cli_, srv_}) ASSERT_EQ(Sh("ip netns add " + ns), 0);
    ASSERT_EQ(Sh("ip -n " + eng_ + " link add e0 type veth peer name s0 netns " + srv_), 0);
    for (const auto& c : {
             "ip -n " + eng_ + " link set lo up", "ip -n " + srv_ + " link set lo up",
             "ip -n " + cli_ + " link set lo up",
             "ip -n " + eng_ + " addr add 10.201.0.1/24 dev e0",
             "ip -n " + srv_ + " addr add 10.201.0.2/24 dev s0",
             "ip -n " + eng_ + " addr add fd01:201::1/64 dev e0 nodad",
             "ip -n " + srv_ + " addr add fd01:201::2/64 dev s0 nodad",
             "ip -n " + eng_ + " link set e0 up", "ip -n " + srv_ + " link set s0 up"}) {
      ASSERT_EQ(Sh(c), 0) << c;
    }
    // Pings leave the engine through unprivileged ICMP sockets, which need the group in range.
    ASSERT_EQ(Sh("ip netns exec " + eng_ + " sysctl -q -w net.ipv4.ping_group_range='0 2147483647'"), 0);
    // The engine (a child of this thread) is born in the engine's namespace.
    int fd = open(("/run/netns/" + eng_).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    home_ns_ = open("/proc/self/ns/net", O_RDONLY);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    StartServers();
  }
  void TearDown() override {
    nginx_ = Child();
    udp_ = Child();
    hash_ = Child();
    if (home_ns_ >= 0) {
      (void)setns(home_ns_, CLONE_NEWNET);
      close(home_ns_);
    }
    for (const auto& ns : {eng_, cli_, srv_})
      if (!ns.empty()) Sh("ip netns del " + ns + " >/dev/null 2>&1");
  }
  int Sh(const std::string& c) { return system(c.c_str()); }
  std::string InSrv(const std::string& c) { return "ip netns exec " + srv_ + " " + c; }
  std::string InCli(const std::string& c) { return "ip netns exec " + cli_ + " " + c; }

  void StartServers() {
    std::string d = peers_.path.string();
    // 100 MB of random bytes and its hash.
    ASSERT_EQ(Sh("head -c 100000000 /dev/urandom > " + d + "/big.bin"), 0);
    big_hash_ = Shell("sha256sum " + d + "/big.bin | cut -d' ' -f1");
    std::ofstream conf(d + "/nginx.conf");
    conf << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log;\n"
         << "events { worker_connections 2048; }\n"
         << "http {\n access_log off;\n"
         << " client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
         << " fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi;\n"
         << " scgi_temp_path " << d << "/scgi;\n"
         << " server {\n  listen 8080; listen [::]:8080;\n  root " << d << ";\n"
         << "  location = /hello { return 200 \"hello through tun\"; }\n"
         << " }\n}\n";
    conf.close();
    nginx_ = Child({"ip", "netns", "exec", srv_, "nginx", "-c", d + "/nginx.conf", "-p", d},
                   d + "/nginx.out");
    udp_ = Child({"ip", "netns", "exec", srv_, "python3", tools_, "udp-echo-server", "9007"});
    hash_ = Child({"ip", "netns", "exec", srv_, "python3", tools_, "hash-server", "9100"});
    for (int i = 0; i < 50; ++i) {
      if (Shell(InSrv("curl -s http://10.201.0.2:8080/hello")) == "hello through tun") return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "nginx did not start";
  }

  std::string Profile(const std::string& stack = "system", const std::string& extra = "") const {
    return "mixed-port: 0\n"
           "log-level: info\n"
           "mode: rule\n"
           "hosts:\n  tun-probe.test: 10.201.0.7\n"
           "dns:\n  enable: true\n  use-hosts: true\n  ipv6: true\n"
           "  nameserver: [10.201.0.2:5353]\n"
           "tun:\n  enable: true\n  device: " + dev_ + "\n  stack: " + stack + "\n  mtu: 1500\n" +
           (extra.find("auto-route:") == std::string::npos ? "  auto-route: false\n" : "") + extra +
           "  inet4-address: [198.18.0.1/30]\n  inet6-address: [\"fdfe:dcba:9876::1/126\"]\n"
           "  dns-hijack: [\"any:53\"]\n"
           "rules:\n  - MATCH,DIRECT\n";
  }

  // Starts the core with the profile.
  void StartCore(CoreDriver& d, const std::string& profile) {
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
  // Starts the core with the profile and moves its adapter into the client's namespace.
  void Bring(CoreDriver& d, const std::string& profile) {
    StartCore(d, profile);
    if (HasFatalFailure()) return;
    ASSERT_EQ(Sh("ip link set " + dev_ + " netns " + cli_), 0);
    for (const auto& c : {"ip -n " + cli_ + " addr add 198.18.0.1/30 dev " + dev_,
                          "ip -n " + cli_ + " -6 addr add fdfe:dcba:9876::1/126 dev " + dev_ + " nodad",
                          "ip -n " + cli_ + " link set " + dev_ + " up",
                          "ip -n " + cli_ + " route add default dev " + dev_,
                          "ip -n " + cli_ + " -6 route add default dev " + dev_}) {
      ASSERT_EQ(Sh(c), 0) << c;
    }
  }

  TempDir peers_, home_;
  Child nginx_, udp_, hash_;
  std::string eng_, cli_, srv_, dev_, tools_, big_hash_;
  int home_ns_ = -1;
};

TEST_F(TunEngine, ClientTrafficCrossesTheStackToRealServers) {
  CoreDriver d;
  Bring(d, Profile());
  if (HasFatalFailure()) return;
  const std::string tools = "python3 " + tools_;

  // HTTP over IPv4 and IPv6.
  EXPECT_EQ(Shell(InCli("curl -s --max-time 10 http://10.201.0.2:8080/hello")), "hello through tun");
  EXPECT_EQ(Shell(InCli("curl -s --max-time 10 http://[fd01:201::2]:8080/hello")),
            "hello through tun");

  // 100 MB down (kernel sender in the server, our stack receiving and relaying to the client's
  // kernel) and up (the client's kernel sending into our stack), hashes equal.
  EXPECT_EQ(Shell(InCli("sh -c 'curl -s --max-time 120 http://10.201.0.2:8080/big.bin | sha256sum "
                      "| cut -d\" \" -f1'")),
            big_hash_);
  EXPECT_EQ(Shell(InCli(tools + " upload 10.201.0.2 9100 " + peers_.path.string() + "/big.bin")),
            big_hash_);
  EXPECT_EQ(Shell(InCli(tools + " upload fd01:201::2 9100 " + peers_.path.string() + "/big.bin")),
            big_hash_);

  // 200 connections at once.
  EXPECT_EQ(Shell(InCli("sh -c 'seq 200 | xargs -P 200 -I{} curl -s --max-time 30 -o /dev/null -w "
                      "\"%{http_code}\\n\" http://10.201.0.2:8080/hello | grep -c ^200'")),
            "200");

  // UDP both families, ping answered by the stack for the adapter's own prefix.
  EXPECT_EQ(Shell(InCli(tools + " udp-echo 10.201.0.2 9007")), "ok");
  EXPECT_EQ(Shell(InCli(tools + " udp-echo fd01:201::2 9007")), "ok");
  EXPECT_EQ(Shell(InCli(tools + " ping 198.18.0.2")), "replies 3");
  // Pings to outside addresses go DIRECT through the engine's ICMP sockets.
  EXPECT_EQ(Shell(InCli(tools + " ping 10.201.0.2")), "replies 3");
  EXPECT_EQ(Shell(InCli(tools + " ping fd01:201::2")), "replies 3");

  // A closed port: the dial fails and the client's connection is reset.
  EXPECT_EQ(Shell(InCli(tools + " rst 10.201.0.2 9999")), "reset");

  // DNS to the adapter's DNS address and to any address on port 53, over UDP and TCP, answered
  // by the engine's DNS from its hosts table.
  if (HaveProgram("dig")) {
    EXPECT_EQ(Shell(InCli("dig +short +time=3 +tries=1 @198.18.0.2 tun-probe.test A")), "10.201.0.7");
    EXPECT_EQ(Shell(InCli("dig +short +time=3 +tries=1 @192.0.2.53 tun-probe.test A")), "10.201.0.7");
    EXPECT_EQ(Shell(InCli("dig +short +tcp +time=3 +tries=1 @198.18.0.2 tun-probe.test A")),
              "10.201.0.7");
  }

  // Turning the listeners off closes the adapter: it leaves the client's namespace.
  EXPECT_EQ(d.Invoke("stopListener").at("result"), json::value(true));
  bool gone = false;
  for (int i = 0; i < 30 && !gone; ++i) {
    gone = Sh("ip -n " + cli_ + " link show " + dev_ + " >/dev/null 2>&1") != 0;
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "the adapter is still there after stopListener";
}

// Each stack word serves the adapter: HTTP, UDP both families, pings answered locally and
// forwarded DIRECT, and a reset from a closed port.
class TunEngineStacks : public TunEngine, public ::testing::WithParamInterface<const char*> {};

TEST_P(TunEngineStacks, EachStackWordCarriesTrafficAndPings) {
  CoreDriver d;
  Bring(d, Profile(GetParam()));
  if (HasFatalFailure()) return;
  const std::string tools = "python3 " + tools_;
  EXPECT_EQ(Shell(InCli("curl -s --max-time 10 http://10.201.0.2:8080/hello")), "hello through tun");
  EXPECT_EQ(Shell(InCli(tools + " udp-echo 10.201.0.2 9007")), "ok");
  EXPECT_EQ(Shell(InCli(tools + " udp-echo fd01:201::2 9007")), "ok");
  EXPECT_EQ(Shell(InCli(tools + " ping 198.18.0.2")), "replies 3");
  EXPECT_EQ(Shell(InCli(tools + " ping fdfe:dcba:9876::2")), "replies 3");
  EXPECT_EQ(Shell(InCli(tools + " ping 10.201.0.2")), "replies 3");
  EXPECT_EQ(Shell(InCli(tools + " ping fd01:201::2")), "replies 3");
  // An address nothing answers: the forwarded pings get no reply.
  EXPECT_EQ(Shell(InCli(tools + " ping 10.201.0.99")), "replies 0");
  EXPECT_EQ(Shell(InCli(tools + " rst 10.201.0.2 9999")), "reset");
  EXPECT_EQ(d.Invoke("stopListener").at("result"), json::value(true));
}

INSTANTIATE_TEST_SUITE_P(Words, TunEngineStacks, ::testing::Values("system", "gvisor", "mixed"));

// With disable-icmp-forwarding every ping is answered by the stack, even one nothing else would.
TEST_F(TunEngine, DisabledForwardingAnswersEveryPingLocally) {
  CoreDriver d;
  Bring(d, Profile("system", "  disable-icmp-forwarding: true\n"));
  if (HasFatalFailure()) return;
  EXPECT_EQ(Shell(InCli("python3 " + tools_ + " ping 10.201.0.99")), "replies 3");
}

// auto-route writes the adapter's routes and rules into the engine's namespace, traffic for the
// routed prefix enters the adapter (DNS to it is answered through the hijack), excluded
// destinations keep the main table, and turning the listeners off removes exactly those entries.
TEST_F(TunEngine, AutoRouteInstallsAndRemovesOnlyItsOwnRoutes) {
  if (!HaveProgram("dig")) GTEST_SKIP() << "dig missing";
  // Someone else's rule just before the adapter's priorities, and a default route of the main
  // table. (What stands at the adapter's own priorities is a stopped core's: the start removes it.)
  ASSERT_EQ(Sh("ip rule add pref 8999 to 172.31.0.0/16 lookup main"), 0);
  ASSERT_EQ(Sh("ip route add default via 10.201.0.2 dev e0"), 0);
  const std::string before4 = Shell("ip rule show"), before6 = Shell("ip -6 rule show");
  CoreDriver d;
  StartCore(d, Profile("system",
                       "  auto-route: true\n  route-address: [192.0.2.0/24]\n"
                       "  route-exclude-address: [192.0.2.128/25]\n"));
  if (HasFatalFailure()) return;
  const std::string table = Shell("ip route show table 2022");
  EXPECT_NE(table.find("192.0.2.0/24 dev " + dev_), std::string::npos) << table;
  EXPECT_NE(Shell("ip -6 route show table 2022").find("default dev " + dev_), std::string::npos);
  const std::string rules = Shell("ip rule show");
  EXPECT_NE(rules.find("9000:\tfrom all to 192.0.2.128/25 lookup main"), std::string::npos) << rules;
  EXPECT_NE(rules.find("9001:\tfrom all lookup 2022"), std::string::npos) << rules;
  // A name asked of a routed address is answered by the engine's DNS through the adapter; an
  // excluded address keeps the main table's default route.
  EXPECT_EQ(Shell("dig +short +time=3 +tries=1 @192.0.2.53 tun-probe.test A"), "10.201.0.7");
  EXPECT_NE(Shell("ip route get 192.0.2.9").find("dev " + dev_), std::string::npos);
  EXPECT_NE(Shell("ip route get 192.0.2.200").find("dev e0"), std::string::npos);

  EXPECT_EQ(d.Invoke("stopListener").at("result"), json::value(true));
  bool clean = false;
  for (int i = 0; i < 30 && !clean; ++i) {
    clean = Shell("ip rule show") == before4 && Shell("ip -6 rule show") == before6;
    if (!clean) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(clean) << "rules left:\n" << Shell("ip rule show") << Shell("ip -6 rule show");
  EXPECT_EQ(Shell("ip route show table 2022"), "");
  EXPECT_NE(Shell("ip rule show").find("8999:\tfrom all to 172.31.0.0/16 lookup main"),
            std::string::npos);
}

// TUN on as a user turns it on: auto-route sends the whole namespace's traffic into the adapter,
// and auto-detect-interface binds the engine's own DIRECT sockets (TCP and ping) to the physical
// interface, so a plain curl and ping of the namespace reach the server through the engine
// without looping back into the adapter.
TEST_F(TunEngine, AutoRouteCarriesTheNamespacesTrafficWithoutLooping) {
  CoreDriver d;
  StartCore(d, Profile("system", "  auto-route: true\n  auto-detect-interface: true\n"));
  if (HasFatalFailure()) return;
  EXPECT_NE(Shell("ip route get 10.201.0.2").find("dev " + dev_), std::string::npos)
      << "the server is reached through the adapter";
  EXPECT_EQ(Shell("curl -s --max-time 10 http://10.201.0.2:8080/hello"), "hello through tun");
  EXPECT_EQ(Shell("python3 " + tools_ + " ping 10.201.0.2"), "replies 3");
  EXPECT_EQ(Shell("python3 " + tools_ + " upload 10.201.0.2 9100 " + peers_.path.string() + "/big.bin"),
            big_hash_);
  EXPECT_EQ(d.Invoke("stopListener").at("result"), json::value(true));
  velora::e2e::WaitUntil([&] { return Shell("ip route get 10.201.0.2").find("dev e0") != std::string::npos; },
                         10s, 100ms);
  EXPECT_NE(Shell("ip route get 10.201.0.2").find("dev e0"), std::string::npos)
      << "turning it off gives the namespace its routes back";
}

}  // namespace
}  // namespace velora::testing
