// The mieru outbound and the mieru server inbound together inside the real core: a profile whose
// `listeners` hold a mieru server and whose `proxies` hold a mieru outbound to it; fetches through
// the mixed port reach an origin by way of both, over a stream and over a UDP association.
#include <gtest/gtest.h>

#include <set>

#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::servers {
namespace {

using listen::Shell;
using namespace std::chrono_literals;
namespace json = boost::json;

TEST(CoreMieru, OutboundThroughOwnServerReachesTheOrigin) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl missing";
  TempDir home;
  const int mixed = FreePort(Listen::kTcpAndUdp), mi = FreePort();
  WriteFile(home / "config.yaml",
            "log-level: info\n"
            "mode: rule\n"
            "mixed-port: " + std::to_string(mixed) + "\n"
            "listeners:\n"
            "  - {name: mi-in, type: mieru, listen: 127.0.0.1, port: " + std::to_string(mi) +
            ", transport: TCP, users: {alice: s3cret}}\n"
            "proxies:\n"
            "  - {name: m, type: mieru, server: 127.0.0.1, port: " + std::to_string(mi) +
            ", transport: TCP, username: alice, password: s3cret, udp: true}\n"
            "rules:\n"
            "  - IN-NAME,mi-in,DIRECT\n"
            "  - MATCH,m\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");

  runtime::WorkerPool workers{1};
  listen::Origin origin(workers);
  auto got = Shell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(mixed) +
                   " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok 2>&1")
                 .out;
  EXPECT_EQ(got, "hello");

  // A datagram through the mixed port's UDP relay, the mieru association and the server's
  // direct relay to a local echo.
  if (!HaveProgram("socat")) GTEST_SKIP() << "socat missing";
  int echo_port = 0;
  Child echo = listen::StartUdpEcho(&echo_port);
  ASSERT_GT(echo_port, 0);
  Client c(mixed);
  const int relay = SocksAssociate(c);
  ASSERT_GT(relay, 0);
  Udp u;
  EXPECT_EQ(SocksUdpRoundTrip(u, relay, echo_port, "ping"), "ping");

  // Both hops as the core reports them: the mixed-port request by way of m, and the
  // server's request with its inbound name and user.
  ASSERT_TRUE(d.WaitEvents("request", 4, 20s));
  const std::set<std::string> seen = RequestHops(d);
  EXPECT_EQ(seen.count("Mieru mi-in alice"), 1u);
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::servers
