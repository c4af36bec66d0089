// Shadowsocks 2022 inside the real core: a profile whose `listeners` hold a 2022 server and two
// mixed ports, and whose `proxies` hold 2022 outbounds to it (native UDP, and UDP over TCP in
// both versions). Fetches and datagrams through the mixed ports reach an origin and a UDP echo by
// way of both, and through the fixed `ss-config` server; a replayed request and one from outside
// the time window reach nothing.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"
#include "transport/shadowsocks/ss2022/ss2022.h"

namespace velora::e2e::servers {
namespace {

using listen::Shell;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace ss2022 = transport::shadowsocks::ss2022;

constexpr const char* kMethod = "2022-blake3-aes-128-gcm";
constexpr const char* kKey = "dGhpcyBpcyAxNiBieXRlcw==";  // "this is 16 bytes"

// The bytes a 2022 client sends for one HTTP request to 127.0.0.1:port, its clock skewed.
std::vector<uint8_t> Request(int port, int64_t skew_s) {
  std::vector<uint8_t> wire;
  net::nettest::RunCo([&]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto clock = std::make_shared<clock::ManualClock>(clock::System()->WallNow() +
                                                      std::chrono::seconds(skew_s));
    auto m_r = ss2022::Method::New(kMethod, kKey, clock);
    CO_ASSERT(m_r);
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 16);
    auto c = (*m_r)->ClientConn(a, V4Addr(port));
    std::string get = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
    auto w = co_await c->Write(net::nettest::AsBytes(get));
    CO_ASSERT(w);
    (void)a->Close();
    uint8_t buf[4096];
    for (;;) {
      auto n = co_await b->Read(buf);
      if (!n) break;
      wire.insert(wire.end(), buf, buf + *n);
    }
  });
  return wire;
}

size_t WaitHeads(const listen::Origin& o, size_t want) {
  (void)e2e::WaitUntil([&] { return o.Heads().size() >= want; }, 5s, 100ms);
  return o.Heads().size();
}

TEST(CoreShadowsocks2022, OutboundThroughOwnServerStreamsDatagramsAndUdpOverTcp) {
  if (!HaveProgram("curl") || !HaveProgram("socat")) GTEST_SKIP() << "curl or socat missing";
  TempDir home;
  const int mixed = FreePort(Listen::kTcpAndUdp), v1 = FreePort(Listen::kTcpAndUdp),
            v2 = FreePort(Listen::kTcpAndUdp), ss = FreePort(Listen::kTcpAndUdp),
            fixed = FreePort(Listen::kTcpAndUdp), fixed_in = FreePort(Listen::kTcpAndUdp);
  const std::string common = std::string("server: 127.0.0.1, port: ") + std::to_string(ss) +
                             ", cipher: " + kMethod + ", password: \"" + kKey + "\", udp: true";
  WriteFile(home / "config.yaml",
            "log-level: info\n"
            "mode: rule\n"
            "mixed-port: " +
                std::to_string(mixed) +
                "\n"
                // The fixed slot takes the key URL-escaped.
                "ss-config: ss://" +
                kMethod + ":dGhpcyBpcyAxNiBieXRlcw%3D%3D@127.0.0.1:" + std::to_string(fixed) +
                "\n"
                "listeners:\n"
                "  - {name: ss22-in, type: shadowsocks, listen: 127.0.0.1, port: " +
                std::to_string(ss) + ", cipher: " + kMethod + ", password: \"" + kKey +
                "\", udp: true}\n"
                "  - {name: uot1-in, type: mixed, listen: 127.0.0.1, port: " +
                std::to_string(v1) +
                "}\n"
                "  - {name: uot2-in, type: mixed, listen: 127.0.0.1, port: " +
                std::to_string(v2) +
                "}\n"
                "  - {name: fixed-in, type: mixed, listen: 127.0.0.1, port: " +
                std::to_string(fixed_in) +
                "}\n"
                "proxies:\n"
                "  - {name: ss22, type: ss, " +
                common +
                "}\n"
                "  - {name: ss22-uot1, type: ss, " +
                common +
                ", udp-over-tcp: true}\n"
                "  - {name: ss22-uot2, type: ss, " +
                common +
                ", udp-over-tcp: true, udp-over-tcp-version: 2}\n"
                "  - {name: ss22-fixed, type: ss, server: 127.0.0.1, port: " +
                std::to_string(fixed) + ", cipher: " + kMethod + ", password: \"" + kKey +
                "\"}\n"
                "rules:\n"
                "  - IN-NAME,ss22-in,DIRECT\n"
                "  - IN-NAME,DEFAULT-SHADOWSOCKS,DIRECT\n"
                "  - IN-NAME,fixed-in,ss22-fixed\n"
                "  - IN-NAME,uot1-in,ss22-uot1\n"
                "  - IN-NAME,uot2-in,ss22-uot2\n"
                "  - MATCH,ss22\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");

  runtime::WorkerPool workers{1};
  listen::Origin origin(workers);
  auto got = Shell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(mixed) +
                   " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok 2>&1")
                 .out;
  EXPECT_EQ(got, "hello") << origin.Heads().size();
  EXPECT_EQ(Shell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(fixed_in) +
                  " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok 2>&1")
                .out,
            "hello")
      << "ss-config server";

  int echo_port = 0;
  Child echo = listen::StartUdpEcho(&echo_port);
  ASSERT_GT(echo_port, 0);
  for (int port : {mixed, v1, v2}) {
    Client c(port);
    const int relay = SocksAssociate(c);
    ASSERT_GT(relay, 0) << port;
    Udp u;
    EXPECT_EQ(SocksUdpRoundTrip(u, relay, echo_port, "ping " + std::to_string(port)),
              "ping " + std::to_string(port))
        << (port == mixed ? "native UDP"
            : port == v1  ? "UDP over TCP v1"
                          : "UDP over TCP v2");
  }

  // A request reaches the origin once; the same bytes again, and a request from a clock 40 s
  // ahead, are closed without reaching it.
  const size_t before = origin.Heads().size();
  const auto req = Request(origin.Port(), 0);
  {
    Client c(ss);
    ASSERT_TRUE(c.Send(req));
    EXPECT_EQ(WaitHeads(origin, before + 1), before + 1) << "first request";
  }
  for (const auto& [what, bytes] : {std::pair{"replayed request", req},
                                    std::pair{"request 40 s ahead", Request(origin.Port(), 40)}}) {
    Client c(ss);
    ASSERT_TRUE(c.Send(bytes));
    c.ShutdownWrite();
    EXPECT_EQ(c.ReadAll(), "") << what;
    EXPECT_EQ(origin.Heads().size(), before + 1) << what;
  }

  // The hops as the core reports them: the server's inbound name and each outbound's chain.
  ASSERT_TRUE(d.WaitEvents("request", 6, 20s));
  std::set<std::string> seen;
  for (const auto& b : d.Batches()) {
    for (const auto& e : b) {
      if (e.as_object().at("type") != json::value("request")) continue;
      const auto& m = e.as_object().at("data").as_object().at("metadata").as_object();
      seen.insert(std::string(m.at("type").as_string()) + " " +
                  std::string(m.at("inboundName").as_string()));
    }
  }
  EXPECT_EQ(seen.count("ShadowSocks ss22-in"), 1u);
  EXPECT_EQ(seen.count("ShadowSocks DEFAULT-SHADOWSOCKS"), 1u);
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::servers
