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

std::string SkipReason() {
  if (geteuid() != 0) return "needs root for network namespaces and /dev/net/tun";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  if (!HaveProgram("ip")) return "ip(8) missing";
  if (!HaveProgram("python3") || !HaveProgram("curl")) return "python3 or curl missing";
  if (!HaveProgram("nginx") && !std::filesystem::exists("/usr/sbin/nginx")) return "nginx missing";
  if (system("ip netns add velora-tun-probe >/dev/null 2>&1 && ip netns del velora-tun-probe") != 0)
    return "cannot create network namespaces";
  return "";
}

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

  std::string Profile() const {
    return "mixed-port: 0\n"
           "log-level: info\n"
           "mode: rule\n"
           "hosts:\n  tun-probe.test: 10.201.0.7\n"
           "dns:\n  enable: true\n  use-hosts: true\n  ipv6: true\n"
           "  nameserver: [10.201.0.2:5353]\n"
           "tun:\n  enable: true\n  device: " + dev_ + "\n  stack: system\n  mtu: 1500\n"
           "  inet4-address: [198.18.0.1/30]\n  inet6-address: [\"fdfe:dcba:9876::1/126\"]\n"
           "  dns-hijack: [\"any:53\"]\n"
           "rules:\n  - MATCH,DIRECT\n";
  }

  // Starts the core with the profile and moves its adapter into the client's namespace.
  void Bring(CoreDriver& d) {
    WriteFile(home_ / "config.yaml", Profile());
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
  Bring(d);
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

}  // namespace
}  // namespace velora::testing
