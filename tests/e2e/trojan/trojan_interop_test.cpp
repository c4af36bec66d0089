// The trojan outbound, built by the proxy parser from configuration maps, against the Debian
// trojan server (a black box) on loopback: streams and datagrams over TLS whose certificate is
// checked against the test's own CA (skip-cert-verify off), by name (the server text when no sni
// is given) or by pin; a wrong pin, a wrong name and an unknown CA are refused; and the delay
// test.
#include "tests/e2e/trojan/trojan_testing.h"
#include "tests/e2e/outbound/interop_testing.h"

namespace orvane::e2e {
namespace {

using namespace interop;
using velora::e2e::kTrojanPassword;
using velora::e2e::TrojanServer;

std::string TrojanMap(int port, const std::string& extra) {
  return R"({"name":"t","type":"trojan","server":"127.0.0.1","udp":true,"password":")" +
         std::string(kTrojanPassword) + R"(","port":)" + std::to_string(port) + extra + "}";
}

TEST(TrojanOutboundInterop, StreamsAndDatagramsAgainstTrojan) {
  if (!velora::e2e::HaveProgram("trojan")) GTEST_SKIP() << "trojan is not installed";
  TrojanServer s;
  ASSERT_TRUE(s.Start());
  const std::string pin = velora::e2e::CertFingerprint(s.dir / "leaf.pem");
  struct Case {
    std::string name, map, ca;
  };
  const std::vector<Case> cases = {
      {"our CA, sni from the server text", TrojanMap(s.port, ""), s.dir / "ca.pem"},
      {"our CA, sni localhost", TrojanMap(s.port, R"(,"sni":"localhost")"), s.dir / "ca.pem"},
      {"pinned, no CA", TrojanMap(s.port, R"(,"fingerprint":")" + pin + "\""), ""},
      {"browser hello", TrojanMap(s.port, R"(,"sni":"localhost","client-fingerprint":"chrome")"),
       s.dir / "ca.pem"},
      {"alpn http/1.1", TrojanMap(s.port, R"(,"alpn":["http/1.1"])"), s.dir / "ca.pem"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.map, c.ca);
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    WithEcho([&](const Echo& e) -> Task<void> {
      auto tcp = co_await TcpRoundTrip(*p, e.tcp_port);
      EXPECT_TRUE(tcp) << c.name << ": " << Err(tcp);
      auto udp = co_await UdpRoundTrip(*p, e.udp_port);
      EXPECT_TRUE(udp) << c.name << ": " << Err(udp);
    });
  }

  const std::vector<Case> refused = {
      {"wrong pin", TrojanMap(s.port, R"(,"fingerprint":")" + std::string(64, 'c') + "\""), ""},
      {"wrong pin, our CA", TrojanMap(s.port, R"(,"fingerprint":")" + std::string(64, 'c') + "\""),
       s.dir / "ca.pem"},
      {"wrong name", TrojanMap(s.port, R"(,"sni":"other.example")"), s.dir / "ca.pem"},
      {"unknown CA", TrojanMap(s.port, ""), ""},
  };
  for (const auto& c : refused) {
    auto p = Parse(c.map, c.ca);
    ASSERT_TRUE(p) << c.name;
    WithEcho([&](const Echo& e) -> Task<void> {
      auto tcp = co_await TcpRoundTrip(*p, e.tcp_port);
      EXPECT_EQ(Err(tcp).rfind("127.0.0.1:" + std::to_string(s.port) + " connect error: ", 0), 0u)
          << c.name << ": " << Err(tcp);
    });
  }
}

TEST(TrojanOutboundInterop, DelayTest) {
  if (!velora::e2e::HaveProgram("trojan")) GTEST_SKIP() << "trojan is not installed";
  TrojanServer s;
  ASSERT_TRUE(s.Start());
  auto p = Parse(TrojanMap(s.port, R"(,"sni":"localhost")"), s.dir / "ca.pem");
  ASSERT_TRUE(p);
  WithEcho([&](const Echo&) -> Task<void> {
    auto web = co_await StartWeb();
    const std::string url = "http://127.0.0.1:" + std::to_string(web.port) + "/gen";
    auto d = co_await (*p)->URLTest(context::Background(), url, {});
    EXPECT_TRUE(d) << (d ? std::string() : d.error().Text());
    EXPECT_TRUE((*p)->AliveForTestUrl(url));
    EXPECT_GE(web.requests->load(), 1);
    web.Stop();
  });
}

}  // namespace
}  // namespace orvane::e2e
