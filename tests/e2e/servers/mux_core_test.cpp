// The multiplexer's server side inside the real core: a profile whose `listeners` hold a
// Shadowsocks server and whose `proxies` hold a Shadowsocks outbound to it with an enabled smux
// section. Streams and datagrams through the mixed port reach an origin and a UDP echo inside one
// carrier connection, for every multiplexing protocol; a server that asks for padding refuses a
// client that sends none.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"
#include "tests/e2e/socks_udp_echo.h"

namespace velora::e2e::servers {
namespace {

using namespace std::chrono_literals;

// Established TCP connections to 127.0.0.1:port, as the kernel lists them.
int EstablishedTo(int port) {
  const auto out = ShellOutput("ss -Htn state established '( dport = :" + std::to_string(port) +
                               " )' | wc -l");
  return std::atoi(out.c_str());
}

struct MuxSetup {
  const char* protocol;
  bool client_padding;
  bool server_padding;
};

std::string Profile(const MuxSetup& s, int mixed, int ss) {
  return "log-level: info\nmode: rule\nmixed-port: " + std::to_string(mixed) +
         "\nlisteners:\n"
         "  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(ss) +
         ", cipher: aes-128-gcm, password: pw, udp: true, mux-option: {padding: " +
         (s.server_padding ? "true" : "false") +
         "}}\n"
         "proxies:\n"
         "  - {name: S, type: ss, server: 127.0.0.1, port: " + std::to_string(ss) +
         ", cipher: aes-128-gcm, password: pw, udp: true,"
         " smux: {enabled: true, protocol: " + s.protocol + ", max-connections: 1, padding: " +
         (s.client_padding ? "true" : "false") +
         "}}\n"
         "rules:\n  - IN-NAME,ss-in,DIRECT\n  - MATCH,S\n";
}

TEST(CoreMux, StreamsAndDatagramsInOneCarrierForEveryProtocol) {
  if (!HaveProgram("python3") || !HaveProgram("ss")) GTEST_SKIP() << "python3 or ss missing";
  const MuxSetup setups[] = {
      {"smux", false, false},
      {"yamux", true, true},
      {"h2mux", false, false},
      {"h2mux", true, false},
  };
  for (const auto& s : setups) {
    SCOPED_TRACE(std::string(s.protocol) + (s.client_padding ? " padded" : ""));
    TempDir home;
    const int mixed = FreePort(Listen::kTcpAndUdp), ss = FreePort(Listen::kTcpAndUdp);
    WriteFile(home / "config.yaml", Profile(s, mixed, ss));
    testing::CoreDriver d;
    ASSERT_EQ(d.StartHome(home.path.string()), "");
    orvane::runtime::WorkerPool workers{1};
    listen::Origin origin(workers);

    // Twenty streams open at once; all are answered, and the server saw one connection only.
    std::vector<std::unique_ptr<listen::Client>> clients;
    for (int i = 0; i < 20; ++i) {
      clients.push_back(std::make_unique<listen::Client>(mixed));
      ASSERT_TRUE(SocksConnect(*clients.back(), origin.Port())) << "stream " << i;
    }
    for (auto& c : clients) ASSERT_TRUE(c->Send("GET /ok HTTP/1.1\r\nHost: origin\r\n\r\n"));
    int answered = 0;
    for (auto& c : clients) {
      if (c->ReadUntil("hello").find("X-Origin: yes") != std::string::npos) ++answered;
    }
    EXPECT_EQ(answered, 20);
    EXPECT_EQ(EstablishedTo(ss), 1);

    // Datagrams ride a stream of the same carrier, small and near the largest.
    EXPECT_EQ(SocksUdpEchoSizes(mixed, "64,1400,9000"), "ok 64\nok 1400\nok 9000\n");
    EXPECT_EQ(EstablishedTo(ss), 1);

    // The server's requests name the origin, not the multiplexing destination.
    ASSERT_TRUE(d.WaitEvents("request", 20, 20s));
    const std::set<std::string> hops = RequestHops(d);
    EXPECT_EQ(hops.count("ShadowSocks ss-in "), 1u) << [&] {
      std::string all;
      for (const auto& h : hops) all += h + "; ";
      return all;
    }();
    clients.clear();
    d.Invoke("shutdown");
  }
}

TEST(CoreMux, ServerThatWantsPaddingRefusesAPlainCarrier) {
  TempDir home;
  const int mixed = FreePort(Listen::kTcpAndUdp), ss = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml", Profile({"smux", false, true}, mixed, ss));
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");
  orvane::runtime::WorkerPool workers{1};
  listen::Origin origin(workers);
  listen::Client c(mixed);
  // The stream opens on the client's side; the carrier under it is closed by the server.
  if (SocksConnect(c, origin.Port())) {
    (void)c.Send("GET /ok HTTP/1.1\r\nHost: origin\r\n\r\n");
    EXPECT_EQ(c.ReadUntil("hello").find("X-Origin: yes"), std::string::npos);
  }
  EXPECT_TRUE(origin.Heads().empty());
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::servers
