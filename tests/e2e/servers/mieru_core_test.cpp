// The mieru outbound and the mieru server inbound together inside the real core: a profile whose
// `listeners` hold a mieru server and whose `proxies` hold a mieru outbound to it, over TCP, over
// UDP, and over UDP through the lossy relay at 1 % loss each way. Through the mixed port a page,
// 4 MiB down and 4 MiB up (checked by SHA-256) and a UDP association reach local origins by way
// of both; the settings the core still refuses are refused with their texts.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "tests/driver/core_driver.h"
#include "tests/e2e/kcp/lossy_relay.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::servers {
namespace {

using namespace std::chrono_literals;

TEST(CoreMieru, OutboundThroughOwnServerOverEachTransport) {
  for (const char* p : {"curl", "python3", "sha256sum", "socat"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  struct Case {
    const char* name;
    const char* transport;
    double loss;  // > 0: the outbound reaches the server through the lossy relay
  } cases[] = {
      {"TCP", "TCP", 0},
      {"UDP", "UDP", 0},
      {"UDP at 1 % loss", "UDP", 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    Web web(home, 4 << 20);
    ASSERT_TRUE(web.Start());
    const int mixed = FreePort(Listen::kTcpAndUdp), mi = FreePort(Listen::kTcpAndUdp);
    std::optional<LossyRelay> relay;
    int server_port = mi;
    if (c.loss > 0) {
      LossyRelay::Impairment up;
      up.loss = c.loss;
      up.seed = 11;
      LossyRelay::Impairment down = up;
      down.seed = 12;
      relay.emplace(mi, up, down);
      server_port = relay->Port();
    }
    const std::string transport = c.transport;
    WriteFile(home / "config.yaml",
              "log-level: info\n"
              "mode: rule\n"
              "mixed-port: " + std::to_string(mixed) + "\n"
              "listeners:\n"
              "  - {name: mi-in, type: mieru, listen: 127.0.0.1, port: " + std::to_string(mi) +
              ", transport: " + transport + ", users: {bob: other, alice: s3cret}}\n"
              "proxies:\n"
              "  - {name: m, type: mieru, server: 127.0.0.1, port: " + std::to_string(server_port) +
              ", transport: " + transport +
              ", username: alice, password: s3cret, udp: true, multiplexing: MULTIPLEXING_LOW}\n"
              "rules:\n"
              "  - IN-NAME,mi-in,DIRECT\n"
              "  - MATCH,m\n");
    testing::CoreDriver d;
    ASSERT_EQ(d.StartHome(home.path.string()), "");

    // A page, then 4 MiB each way.
    EXPECT_EQ(Trim(Shell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(mixed) +
                         " " + web.url + "/sum 2>&1")
                       .out),
              web.want_down);
    web.CheckVia(mixed);

    // A datagram through the mixed port's UDP relay, the mieru association and the server's
    // direct relay to a local echo.
    int echo_port = 0;
    Child echo = listen::StartUdpEcho(&echo_port);
    ASSERT_GT(echo_port, 0);
    Client cl(mixed);
    const int udp_relay = SocksAssociate(cl);
    ASSERT_GT(udp_relay, 0);
    Udp u;
    EXPECT_EQ(SocksUdpRoundTrip(u, udp_relay, echo_port, "ping"), "ping");
    EXPECT_EQ(SocksUdpRoundTrip(u, udp_relay, echo_port, std::string(1000, 'x')),
              std::string(1000, 'x'));

    // Both hops as the core reports them: the mixed-port request by way of m, and the
    // server's request with its inbound name and user.
    ASSERT_TRUE(d.WaitEvents("request", 8, 20s));
    const std::set<std::string> seen = RequestHops(d);
    EXPECT_EQ(seen.count("Mieru mi-in alice"), 1u);
    if (relay) {
      EXPECT_GT(relay->Lost(), 0u);
      EXPECT_GT(relay->Clients(), 0u);
    }
    d.Invoke("shutdown");
  }
}

// What the core still refuses in a mieru profile, by its text: traffic patterns on either side.
TEST(CoreMieru, RefusedSettingsNameTheirReason) {
  const int mi = FreePort(Listen::kTcpAndUdp);
  struct Row {
    std::string entry;
    std::string want;
  } rows[] = {
      {"proxies:\n  - {name: m, type: mieru, server: 127.0.0.1, port: " + std::to_string(mi) +
           ", transport: UDP, username: a, password: p, traffic-pattern: CAESAhgB}\n",
       "failed to build mieru client config: failed to validate mieru option: failed to decode "
       "traffic pattern \\\"CAESAhgB\\\": mieru traffic patterns are not built yet"},
      {"proxies:\n  - {name: m, type: mieru, server: 127.0.0.1, port: " + std::to_string(mi) +
           ", transport: udp, username: a, password: p}\n",
       "failed to build mieru client config: failed to validate mieru option: transport must be "
       "TCP or UDP"},
  };
  for (const auto& r : rows) {
    TempDir home;
    WriteFile(home / "config.yaml", "mode: rule\n" + r.entry + "rules: ['MATCH,DIRECT']\n");
    testing::CoreDriver d;
    const std::string got = d.StartHome(home.path.string());
    EXPECT_NE(got.find(r.want), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace velora::e2e::servers
