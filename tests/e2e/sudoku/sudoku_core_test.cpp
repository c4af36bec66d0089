// The sudoku outbound and the sudoku server inbound together inside the real core: a profile whose
// `listeners` hold a sudoku server (with a fallback) and whose `proxies` hold two sudoku outbounds
// to it, one handshaking per connection behind the legacy HTTP header, one multiplexing its streams
// over a packed downlink (to a second sudoku listener that sends its downlink packed). curl through the mixed port reaches an origin by way of each; a datagram
// through the mixed port's UDP relay comes back from an echo server by way of UDP over TCP; and a
// plain HTTP request sent straight to the sudoku port is answered by the fallback origin, which
// sees the request exactly as the client sent it.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::sudoku {
namespace {

using listen::Shell;
using namespace std::chrono_literals;
namespace json = boost::json;

std::string Curl(int proxy, int port, const std::string& path) {
  return Shell("curl -s -m 20 -x http://127.0.0.1:" + std::to_string(proxy) + " http://127.0.0.1:" +
               std::to_string(port) + path + " -D - 2>&1")
      .out;
}

TEST(CoreSudoku, OutboundThroughOwnServerTcpMuxUdpAndFallback) {
  if (!HaveProgram("curl") || !HaveProgram("socat")) GTEST_SKIP() << "curl or socat missing";
  TempDir home;
  orvane::runtime::WorkerPool workers{1};
  listen::Origin plain_origin(workers), mux_origin(workers), fallback_origin(workers);
  int echo_port = 0;
  Child echo = listen::StartUdpEcho(&echo_port);
  ASSERT_GT(echo_port, 0);

  const int mixed = FreePort(Listen::kTcpAndUdp), sd = FreePort(), sd_packed = FreePort();
  const std::string key = "e2e-shared-key";
  WriteFile(home / "config.yaml",
            "log-level: debug\n"
            "mode: rule\n"
            "mixed-port: " + std::to_string(mixed) + "\n"
            "listeners:\n"
            "  - {name: sd-in, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(sd) +
            ", key: " + key + ", handshake-timeout: 1, custom-tables: [xpxvvpvv, vxpvxvvp]"
            ", fallback: '127.0.0.1:" + std::to_string(fallback_origin.Port()) + "'}\n"
            "  - {name: sd-packed, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(sd_packed) +
            ", key: " + key + ", enable-pure-downlink: false, custom-table: vxpvxvvp}\n"
            "proxies:\n"
            "  - {name: plain, type: sudoku, server: 127.0.0.1, port: " + std::to_string(sd) +
            ", key: " + key + ", custom-tables: [xpxvvpvv, vxpvxvvp]}\n"
            "  - {name: muxed, type: sudoku, server: 127.0.0.1, port: " + std::to_string(sd_packed) +
            ", key: " + key + ", multiplex: 'on', enable-pure-downlink: false, http-mask: false"
            ", custom-table: vxpvxvvp}\n"
            "rules:\n"
            "  - IN-NAME,sd-in,DIRECT\n"
            "  - IN-NAME,sd-packed,DIRECT\n"
            "  - DST-PORT," + std::to_string(fallback_origin.Port()) + ",DIRECT\n"
            "  - DST-PORT," + std::to_string(mux_origin.Port()) + ",muxed\n"
            "  - MATCH,plain\n");
  testing::CoreDriver d;
  auto init = d.Invoke("initBrannoc", json::object{{"home-dir", home.path.string()}});
  ASSERT_EQ(init.at("result"), json::value(true)) << json::serialize(init);
  auto setup = d.Invoke("setupConfig", json::object{});
  ASSERT_EQ(setup.at("result"), json::value("")) << json::serialize(setup);
  ASSERT_EQ(d.Invoke("startListener").at("result"), json::value(true));

  // TCP, one handshake per connection, and then over the shared multiplexed session.
  for (int i = 0; i < 3; ++i) {
    auto got = Curl(mixed, plain_origin.Port(), "/ok");
    EXPECT_NE(got.find("X-Origin: yes"), std::string::npos) << got;
    got = Curl(mixed, mux_origin.Port(), "/ok");
    EXPECT_NE(got.find("X-Origin: yes"), std::string::npos) << got;
  }
  EXPECT_EQ(plain_origin.Heads().size(), 3u);
  EXPECT_EQ(mux_origin.Heads().size(), 3u);

  // UDP over TCP (the plain outbound: the rule for the echo port is MATCH).
  {
    listen::Client ctl(mixed);
    const int relay = servers::SocksAssociate(ctl);
    ASSERT_GT(relay, 0);
    listen::Udp u;
    EXPECT_EQ(servers::SocksUdpRoundTrip(u, relay, echo_port, "sudoku datagram"), "sudoku datagram");
    EXPECT_EQ(servers::SocksUdpRoundTrip(u, relay, echo_port, "second datagram"), "second datagram");
  }

  // A stranger: plain HTTP straight to the sudoku port. The server consumes the header, waits for
  // a hello that never comes, and hands the connection to the fallback with the bytes replayed.
  {
    auto got = Shell("curl -s -m 20 http://127.0.0.1:" + std::to_string(sd) + "/headers 2>&1").out;
    EXPECT_EQ(got.rfind("GET /headers HTTP/1.1\r\n", 0), 0u) << got;
    auto heads = fallback_origin.Heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0], got);
    EXPECT_NE(heads[0].find("User-Agent: curl/"), std::string::npos) << heads[0];
  }

  // Both hops as the core reports them: the server's requests carry its inbound name.
  ASSERT_TRUE(d.WaitEvents("request", 10, 20s));
  const std::set<std::string> seen = servers::RequestHops(d);
  EXPECT_EQ(seen.count("Sudoku sd-in "), 1u);
  EXPECT_EQ(seen.count("Sudoku sd-packed "), 1u) << [&] {
    std::string all;
    for (const auto& s : seen) all += s + "; ";
    return all;
  }();
  d.Invoke("shutdown");
}

// The core's log lines so far that hold needle.
using servers::LogLinesWith;

// A request to a listener in an HTTP-tunnel mode that asks for a tunnel of another mode is
// rejected by the HTTP mask; with a fallback it goes there at once, its bytes as the client sent
// them, and no handshake waits for a hello first (the handshake time-out here is far longer than
// the request may take).
TEST(CoreSudoku, ARequestTheHttpMaskRejectsGoesToTheFallbackWithoutAHandshake) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl missing";
  TempDir home;
  orvane::runtime::WorkerPool workers{1};
  listen::Origin fallback_origin(workers);
  const int sd = FreePort();
  WriteFile(home / "config.yaml",
            "log-level: debug\nmode: rule\n"
            "listeners:\n"
            "  - {name: sd-tunnel, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(sd) +
            ", key: e2e-mask-key, http-mask-mode: stream, handshake-timeout: 120, fallback: '127.0.0.1:" +
            std::to_string(fallback_origin.Port()) + "'}\n"
            "rules:\n  - MATCH,DIRECT\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string(), true), "");
  for (const char* asked : {"poll", "ws"}) {
    SCOPED_TRACE(asked);
    auto got = Shell(std::string("curl -s -m 15 -H 'X-Sudoku-Tunnel: ") + asked + "' http://127.0.0.1:" +
                     std::to_string(sd) + "/headers 2>&1")
                   .out;
    EXPECT_EQ(got.rfind("GET /headers HTTP/1.1\r\n", 0), 0u) << got;
    EXPECT_NE(got.find(std::string("X-Sudoku-Tunnel: ") + asked + "\r\n"), std::string::npos) << got;
  }
  auto heads = fallback_origin.Heads();
  EXPECT_EQ(heads.size(), 2u);
  // The core's log in order: once both dials of the fallback are there, a handshake that ran
  // before them would be there too.
  const std::string dial = "--> 127.0.0.1:" + std::to_string(fallback_origin.Port());
  for (int i = 0; i < 400 && LogLinesWith(d, dial) < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(LogLinesWith(d, dial), 2u);
  EXPECT_EQ(LogLinesWith(d, "suspicious handshake"), 0u) << "a rejected request went through the handshake";
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::sudoku
