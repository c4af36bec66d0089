// The dialer in network namespaces made by the test: two namespaces joined by two veth pairs.
// The client side runs on a thread that entered the client namespace.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/tcp.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "component/keepalive/keepalive.h"
#include "tests/e2e/peers.h"
#include "component/dialer/dialer_testing.h"

namespace velora::e2e {
namespace {

namespace asio = boost::asio;
using namespace orvane;
namespace dialer = orvane::component::dialer;

const std::string kServer = "10.201.9.9";

class NetnsDialer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string id = std::to_string(getpid());
    c_ = "vdlc" + id;
    s_ = "vdls" + id;
    std::string script =
        "set -e; ip netns add " + c_ + "; ip netns add " + s_ + "; "
        "ip link add c1 netns " + c_ + " type veth peer name s1 netns " + s_ + "; "
        "ip link add c2 netns " + c_ + " type veth peer name s2 netns " + s_ + "; "
        "C='ip netns exec " + c_ + "'; S='ip netns exec " + s_ + "'; "
        "$C ip link set lo up; $S ip link set lo up; "
        "$C ip addr add 10.201.1.1/24 dev c1; $C ip addr add 10.201.2.1/24 dev c2; "
        "$S ip addr add 10.201.1.2/24 dev s1; $S ip addr add 10.201.2.2/24 dev s2; "
        // No IPv6 on the test links: its neighbour and multicast chatter after link-up would be
        // counted as packets of the dial under test.
        "$C sysctl -q -w net.ipv6.conf.c1.disable_ipv6=1; $C sysctl -q -w net.ipv6.conf.c2.disable_ipv6=1; "
        "$C ip link set c1 up; $C ip link set c2 up; $S ip link set s1 up; $S ip link set s2 up; "
        "$S ip addr add " + kServer + "/32 dev lo; "
        "$C ip route add " + kServer + "/32 via 10.201.1.2 dev c1 metric 10; "
        "$C ip route add " + kServer + "/32 via 10.201.2.2 dev c2 metric 100; "
        // Fast open: the client sends data in the SYN without a cookie, the server takes it.
        "$C sysctl -q -w net.ipv4.tcp_fastopen=5; $S sysctl -q -w net.ipv4.tcp_fastopen=1539; "
        "$S sysctl -q -w net.ipv4.conf.all.rp_filter=0; $S sysctl -q -w net.ipv4.conf.s2.rp_filter=0";
    created_ = Sh("(" + script + ") >/tmp/" + c_ + ".log 2>&1") == 0;
  }
  static void TearDownTestSuite() {
    Sh("ip netns del " + c_ + " 2>/dev/null; ip netns del " + s_ + " 2>/dev/null");
  }
  void SetUp() override {
    if (!created_) {
      GTEST_SKIP() << "network namespaces cannot be created here (needs root and ip netns): see /tmp/"
                   << c_ << ".log";
    }
    if (!HaveProgram("socat")) GTEST_SKIP() << "socat not installed";
  }

  // An echo server in the server namespace (private to the test, so the port is ours), ready
  // once it listens.
  Child EchoServer(int port) {
    Child c({"ip", "netns", "exec", s_, "socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=" +
                                                 kServer + ",reuseaddr,fork",
             "EXEC:/bin/cat"});
    EXPECT_TRUE(WaitListening(c, {port})) << "socat did not start";
    return c;
  }

  // Runs fn on a thread inside the client namespace.
  template <class F>
  static void InClient(F fn) {
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + c_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      // Dialers without an interface cache list the interfaces at each bind: this namespace's.
      fn();
    });
    t.join();
  }

  static uint64_t TxPackets(const std::string& dev) {
    std::string cmd = "ip netns exec " + c_ + " cat /sys/class/net/" + dev + "/statistics/tx_packets";
    FILE* f = popen(cmd.c_str(), "r");
    unsigned long long v = 0;
    if (f) {
      if (fscanf(f, "%llu", &v) != 1) v = 0;
      pclose(f);
    }
    return v;
  }

  struct Dialed {
    std::string local;
    std::string echo;
    int keepalive = -1, idle = -1, intvl = -1;
    std::string err;
  };

  static Dialed DialEcho(int port, std::vector<dialer::Option> opts, std::string payload) {
    Dialed out;
    InClient([&] {
      asio::io_context ioc;
      asio::co_spawn(
          ioc,
          [&]() -> asio::awaitable<void> {
            std::string addr = kServer + ":" + std::to_string(port);
            auto c = co_await dialer::DialContext(context::Background(), "tcp", addr,
                                                  dialer::testing::WithTestParts(opts));
            if (!c) {
              out.err = c.error().Text();
              co_return;
            }
            auto w = co_await (*c)->Write(
                {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
            if (!w) {
              out.err = w.error().Text();
              co_return;
            }
            std::vector<uint8_t> buf(256);
            while (out.echo.size() < payload.size()) {
              auto n = co_await (*c)->Read(buf);
              if (!n) {
                out.err = n.error().Text();
                co_return;
              }
              out.echo.append(reinterpret_cast<char*>(buf.data()), *n);
            }
            out.local = (*c)->LocalAddr()->String();
            net::ConnPtr real = *c;
            while (real->Upstream()) real = real->Upstream();
            if (auto* t = dynamic_cast<net::TCPConn*>(real.get())) {
              int fd = t->Socket().native_handle();
              socklen_t len = sizeof(int);
              getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &out.keepalive, &len);
              getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &out.idle, &len);
              getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &out.intvl, &len);
            }
            (void)(*c)->Close();
          },
          asio::detached);
      ioc.run_for(std::chrono::seconds(10));
    });
    return out;
  }

  static std::string c_, s_;
  static bool created_;
};
std::string NetnsDialer::c_;
std::string NetnsDialer::s_;
bool NetnsDialer::created_ = false;

TEST_F(NetnsDialer, PinnedDialLeavesByTheNamedInterface) {
  auto srv = EchoServer(7000);
  struct Case {
    std::string name;
    std::vector<dialer::Option> opts;
    std::string want_local_ip;
    std::string busy_dev;
  } cases[] = {
      {"routing table", {}, "10.201.1.1", "c1"},
      {"pinned c2", {dialer::WithInterface("c2")}, "10.201.2.1", "c2"},
      // The fallback method binds the interface's address; which device the packets leave by is
      // then the routing table's business (no source rule here), so only the address is checked.
      {"fallback bind takes c2's address", {dialer::WithInterface("c2"), dialer::WithFallbackBind(true)},
       "10.201.2.1", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.busy_dev.empty()) {
      auto d = DialEcho(7000, c.opts, "hello");
      ASSERT_EQ(d.err, "");
      EXPECT_EQ(d.local.substr(0, d.local.find(':')), c.want_local_ip);
      continue;
    }
    uint64_t before = TxPackets(c.busy_dev);
    std::string other = c.busy_dev == "c1" ? "c2" : "c1";
    uint64_t other_before = TxPackets(other);
    auto d = DialEcho(7000, c.opts, "hello");
    ASSERT_EQ(d.err, "");
    EXPECT_EQ(d.echo, "hello");
    EXPECT_EQ(d.local.substr(0, d.local.find(':')), c.want_local_ip);
    EXPECT_GE(TxPackets(c.busy_dev) - before, 3u);  // SYN, data, ACKs...
    EXPECT_LE(TxPackets(other) - other_before, 1u);  // nothing of this connection
  }
}

TEST_F(NetnsDialer, KeepAliveValuesReadBack) {
  auto srv = EchoServer(7001);
  auto settings = std::make_shared<dialer::Settings>();
  settings->SetKeepAliveIdle(std::chrono::seconds(33));
  settings->SetKeepAliveInterval(std::chrono::seconds(7));
  auto d = DialEcho(7001, {dialer::WithSettings(settings)}, "ka");
  settings->SetDisableKeepAlive(true);
  auto off = DialEcho(7001, {dialer::WithSettings(settings)}, "ka");
  ASSERT_EQ(d.err, "");
  EXPECT_EQ(d.keepalive, 1);
  EXPECT_EQ(d.idle, 33);
  EXPECT_EQ(d.intvl, 7);
  ASSERT_EQ(off.err, "");
  EXPECT_EQ(off.keepalive, 0);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(NetnsDialer, FastOpenCarriesTheFirstWriteInTheSyn) {
  if (!HaveProgram("tcpdump")) GTEST_SKIP() << "tcpdump not installed";
  auto srv = EchoServer(7002);
  TempDir dir;
  std::string cap = dir / "syn.pcap";
  Child dump({"ip", "netns", "exec", s_, "tcpdump", "-i", "s1", "-U", "-n", "-w", cap,
              "tcp port 7002"},
             dir / "tcpdump.log");
  // tcpdump says "listening on" once its capture is open; a dial before that would be missed.
  WaitUntil([&] { return ReadText(dir / "tcpdump.log").find("listening on") != std::string::npos; },
            std::chrono::seconds(20), std::chrono::milliseconds(20));
  ASSERT_NE(ReadText(dir / "tcpdump.log").find("listening on"), std::string::npos)
      << ReadText(dir / "tcpdump.log");
  auto d = DialEcho(7002, {dialer::WithTFO(true)}, "first-bytes");
  ASSERT_EQ(d.err, "");
  EXPECT_EQ(d.echo, "first-bytes");
  // The SYN (no ACK) carries the 11 bytes of the first write. The capture is written packet by
  // packet (-U): read it until the SYN is there.
  std::string cmd = "tcpdump -r " + cap + " -n -v 'tcp[tcpflags] & (tcp-syn|tcp-ack) == tcp-syn' 2>/dev/null";
  std::string text;
  WaitUntil(
      [&] {
        text.clear();
        FILE* f = popen(cmd.c_str(), "r");
        char buf[512];
        while (f && fgets(buf, sizeof buf, f)) text += buf;
        if (f) pclose(f);
        return text.find("length") != std::string::npos;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
  dump.Stop();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(length (\d+)\s*$)"))) << text;
  EXPECT_EQ(m[1], "11") << text;
}

}  // namespace
}  // namespace velora::e2e
