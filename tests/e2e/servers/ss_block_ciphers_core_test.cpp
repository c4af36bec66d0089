// The block-cipher AEAD methods of Shadowsocks inside the real core: one profile holds, for every
// method of the table, our Shadowsocks server with that method, and two mixed ports whose traffic
// goes out through ss outbounds to it, one with the server's password and one with another. A
// fetch and a datagram through the first reach an origin and a UDP echo by way of the server; the
// second's fetch reaches nothing, because the server cannot open its chunks.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::servers {
namespace {

using listen::Shell;
using namespace std::chrono_literals;

// aes-128-gcm is the control row: the same path with the method OpenSSL runs.
constexpr const char* kMethods[] = {"aes-128-gcm", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm",
                                    "deoxys-ii-256-128", "aez-384"};

struct Ports {
  std::string method;
  int server = 0, good = 0, bad = 0;
};

std::string Fetch(int socks, int origin) {
  return Shell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(socks) +
               " http://127.0.0.1:" + std::to_string(origin) + "/ok 2>&1")
      .out;
}

TEST(CoreShadowsocksBlockCiphers, EveryMethodCarriesFetchAndDatagramThroughOwnServer) {
  if (!HaveProgram("curl") || !HaveProgram("socat")) GTEST_SKIP() << "curl or socat missing";
  TempDir home;
  std::vector<Ports> ports;
  std::string listeners, proxies, rules;
  for (const char* m : kMethods) {
    Ports p{m, FreePort(Listen::kTcpAndUdp), FreePort(Listen::kTcpAndUdp),
            FreePort(Listen::kTcpAndUdp)};
    const std::string name(m), password = "pw-" + name;
    listeners += "  - {name: " + name + "-in, type: shadowsocks, listen: 127.0.0.1, port: " +
                 std::to_string(p.server) + ", cipher: " + name + ", password: " + password +
                 ", udp: true}\n";
    listeners += "  - {name: " + name + "-good, type: mixed, listen: 127.0.0.1, port: " +
                 std::to_string(p.good) + "}\n";
    listeners += "  - {name: " + name + "-bad, type: mixed, listen: 127.0.0.1, port: " +
                 std::to_string(p.bad) + "}\n";
    const std::string common = "type: ss, server: 127.0.0.1, port: " + std::to_string(p.server) +
                               ", cipher: " + name + ", udp: true";
    proxies += "  - {name: " + name + "-ss, " + common + ", password: " + password + "}\n";
    proxies += "  - {name: " + name + "-wrong, " + common + ", password: not-" + password + "}\n";
    rules += "  - IN-NAME," + name + "-in,DIRECT\n";
    rules += "  - IN-NAME," + name + "-good," + name + "-ss\n";
    rules += "  - IN-NAME," + name + "-bad," + name + "-wrong\n";
    ports.push_back(p);
  }
  WriteFile(home / "config.yaml", "log-level: info\nmode: rule\nlisteners:\n" + listeners +
                                      "proxies:\n" + proxies + "rules:\n" + rules +
                                      "  - MATCH,REJECT\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");

  runtime::WorkerPool workers{1};
  listen::Origin origin(workers);
  int echo_port = 0;
  Child echo = listen::StartUdpEcho(&echo_port);
  ASSERT_GT(echo_port, 0);

  for (const auto& p : ports) {
    SCOPED_TRACE(p.method);
    EXPECT_EQ(Fetch(p.good, origin.Port()), "hello");
    Client c(p.good);
    const int relay = SocksAssociate(c);
    ASSERT_GT(relay, 0);
    Udp u;
    EXPECT_EQ(SocksUdpRoundTrip(u, relay, echo_port, "datagram over " + p.method),
              "datagram over " + p.method);

    // Under the wrong password the server opens nothing: no request reaches the origin.
    const size_t before = origin.Heads().size();
    EXPECT_NE(Shell("curl -sS --max-time 5 --socks5 127.0.0.1:" + std::to_string(p.bad) +
                    " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok 2>&1")
                  .out,
              "hello");
    // A fetch under the right password after it: by its answer the origin (on one worker) has
    // taken any request the server had let through before, so the count shows that one alone.
    EXPECT_EQ(Fetch(p.good, origin.Port()), "hello");
    EXPECT_EQ(origin.Heads().size(), before + 1);
  }

  // Each fetch arrived through the server of its method.
  ASSERT_TRUE(d.WaitEvents("request", 2 * std::size(kMethods), 20s));
  const std::set<std::string> seen = RequestHops(d);
  for (const char* m : kMethods) {
    EXPECT_EQ(seen.count("ShadowSocks " + std::string(m) + "-in "), 1u) << m;
  }
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::servers
