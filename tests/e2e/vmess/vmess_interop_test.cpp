// The vmess outbound, built by the proxy parser from configuration maps, against the Debian
// v2ray binary (a black box) as the VMess server on loopback: the AEAD header and the MD5 header
// of alter ids, every security v2ray offers, over TCP and over TLS with a certificate of the
// test's own CA (checked, not skipped; a browser-shaped hello as well; a wrong name refused);
// plain VMess UDP as v2ray speaks it, with its one-destination rule; and the delay test.
#include "tests/e2e/outbound/interop_testing.h"
#include "tests/e2e/vmess/v2ray_testing.h"

namespace orvane::e2e {
namespace {

using namespace interop;
using velora::e2e::kVmessUser;
using velora::e2e::V2rayServer;

std::string VmessMap(int port, const std::string& cipher, int alter, const std::string& extra) {
  return R"({"name":"v","type":"vmess","server":"127.0.0.1","udp":true,"port":)" +
         std::to_string(port) + R"(,"uuid":")" + kVmessUser + R"(","cipher":")" + cipher +
         R"(","alterId":)" + std::to_string(alter) + extra + "}";
}

TEST(VmessOutboundInterop, SecuritiesHeadersAndTLSAgainstV2ray) {
  if (!velora::e2e::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  V2rayServer v;
  ASSERT_TRUE(v.Start());
  const std::string tls = R"(,"tls":true,"servername":"localhost")";
  struct Case {
    std::string name, map;
  };
  std::vector<Case> cases;
  for (const char* cipher : {"aes-128-gcm", "chacha20-poly1305", "none", "zero", "AUTO"}) {
    for (int alter : {0, 4}) {
      const std::string n = std::string(cipher) + " alterId " + std::to_string(alter);
      cases.push_back({n + " tcp", VmessMap(alter ? v.legacy : v.aead, cipher, alter, "")});
      cases.push_back({n + " tls", VmessMap(alter ? v.legacy_tls : v.aead_tls, cipher, alter, tls)});
    }
  }
  cases.push_back({"browser hello over tls",
                   VmessMap(v.aead_tls, "aes-128-gcm", 0, tls + R"(,"client-fingerprint":"chrome")")});
  cases.push_back({"global padding",
                   VmessMap(v.aead, "chacha20-poly1305", 0, R"(,"global-padding":true)")});
  for (const auto& c : cases) {
    auto p = Parse(c.map, v.dir / "ca.pem");
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    WithEcho([&](const Echo& e) -> Task<void> {
      auto tcp = co_await TcpRoundTrip(*p, e.tcp_port);
      EXPECT_TRUE(tcp) << c.name << ": " << Err(tcp);
    });
  }

  // The certificate is checked: a name it does not hold is refused, and so is a server whose CA
  // the outbound does not trust.
  struct Refused {
    std::string name, map, ca;
  };
  for (const auto& c : std::vector<Refused>{
           {"wrong name",
            VmessMap(v.aead_tls, "aes-128-gcm", 0, R"(,"tls":true,"servername":"other.example")"),
            v.dir / "ca.pem"},
           {"unknown CA", VmessMap(v.aead_tls, "aes-128-gcm", 0, tls), ""},
       }) {
    auto p = Parse(c.map, c.ca);
    ASSERT_TRUE(p) << c.name;
    WithEcho([&](const Echo& e) -> Task<void> {
      auto tcp = co_await TcpRoundTrip(*p, e.tcp_port);
      EXPECT_EQ(Err(tcp).rfind("127.0.0.1:" + std::to_string(v.aead_tls) + " connect error: ", 0), 0u)
          << c.name << ": " << Err(tcp);
    });
  }
}

// The stream transports against v2ray's: VMess over ws, ws+TLS, h2+TLS and the HTTP/1.1 header
// disguise, and Trojan over ws+TLS (v2ray's Trojan inbound); TCP both ways through each, and UDP
// where the protocol carries it in the same stream.
TEST(VmessOutboundInterop, StreamTransportsAgainstV2ray) {
  if (!velora::e2e::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  velora::e2e::V2rayTransports v;
  ASSERT_TRUE(v.Start());
  const std::string tls = R"(,"tls":true,"servername":"localhost")";
  struct Case {
    std::string name, map;
    bool udp;
  };
  const std::string trojan =
      R"({"name":"t","type":"trojan","server":"127.0.0.1","udp":true,"sni":"localhost","port":)" +
      std::to_string(v.trojan_wss) + R"(,"password":")" + velora::e2e::kV2rayTrojanPassword +
      R"(","network":"ws","ws-opts":{"path":"/tws"}})";
  for (const auto& c : std::vector<Case>{
           {"vmess ws", VmessMap(v.ws, "aes-128-gcm", 0, R"(,"network":"ws","ws-opts":{"path":"/vws"})"),
            true},
           {"vmess ws+tls",
            VmessMap(v.wss, "chacha20-poly1305", 0,
                     tls + R"(,"network":"ws","ws-opts":{"path":"/vwss"})"),
            true},
           {"vmess h2+tls",
            VmessMap(v.h2, "aes-128-gcm", 0,
                     tls + R"(,"network":"h2","h2-opts":{"host":["localhost"],"path":"/vh2"})"),
            false},
           {"vmess http disguise",
            VmessMap(v.http, "aes-128-gcm", 0,
                     R"(,"network":"http","http-opts":{"method":"GET","path":["/vhttp"]})"),
            false},
           {"trojan ws+tls", trojan, true},
       }) {
    auto p = Parse(c.map, v.dir / "ca.pem");
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    WithEcho([&](const Echo& e) -> Task<void> {
      auto tcp = co_await TcpRoundTrip(*p, e.tcp_port);
      EXPECT_TRUE(tcp) << c.name << ": " << Err(tcp);
      if (!c.udp) co_return;
      auto udp = co_await UdpRoundTrip(*p, e.udp_port);
      EXPECT_TRUE(udp) << c.name << " udp: " << Err(udp);
    });
  }
}

// Plain VMess UDP: datagrams to the first destination go through and come back from it; one to
// another destination is refused without ending the association.
TEST(VmessOutboundInterop, UdpAgainstV2ray) {
  if (!velora::e2e::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  V2rayServer v;
  ASSERT_TRUE(v.Start());
  const std::string tls = R"(,"tls":true,"servername":"localhost")";
  struct Case {
    std::string name, map;
  };
  for (const auto& c : std::vector<Case>{
           {"aead tcp", VmessMap(v.aead, "aes-128-gcm", 0, "")},
           {"alterId tcp", VmessMap(v.legacy, "chacha20-poly1305", 4, "")},
           {"aead tls", VmessMap(v.aead_tls, "auto", 0, tls)},
       }) {
    auto p = Parse(c.map, v.dir / "ca.pem");
    ASSERT_TRUE(p) << c.name;
    WithEcho([&](const Echo& e) -> Task<void> {
      auto udp = co_await UdpRoundTrip(*p, e.udp_port);
      EXPECT_TRUE(udp) << c.name << ": " << Err(udp);

      auto pc = co_await (*p)->ListenPacketContext(context::Background(), Target(e.udp_port, true));
      EXPECT_TRUE(pc) << c.name;
      if (!pc) co_return;
      (void)(*pc)->SetDeadline(clock::System()->Now() + 10s);
      auto other = co_await (*pc)->WriteTo(Pattern(10, 1), *netip::UDPAddrFrom(Loopback(9)));
      EXPECT_EQ(other ? std::string() : other.error().Text(),
                "udp packet dropped due to mismatched remote address");
      auto first = netip::UDPAddrFrom(Loopback(e.udp_port));
      EXPECT_TRUE(co_await (*pc)->WriteTo(Pattern(100, 2), *first));
      Bytes buf(2048);
      auto r = co_await (*pc)->ReadFrom(buf);
      EXPECT_TRUE(r && r->n == 100 && r->addr->String() == first->String()) << c.name;
      (void)(*pc)->Close();
    });
  }
}

// The delay test of a vmess proxy: one HEAD request through v2ray to a local web server.
TEST(VmessOutboundInterop, DelayTest) {
  if (!velora::e2e::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  V2rayServer v;
  ASSERT_TRUE(v.Start());
  auto p = Parse(VmessMap(v.aead_tls, "aes-128-gcm", 0, R"(,"tls":true,"servername":"localhost")"),
                 v.dir / "ca.pem");
  ASSERT_TRUE(p);
  WithEcho([&](const Echo&) -> Task<void> {
    auto web = co_await StartWeb();
    auto d = co_await (*p)->URLTest(context::Background(),
                                    "http://127.0.0.1:" + std::to_string(web.port) + "/gen", {});
    EXPECT_TRUE(d) << (d ? std::string() : d.error().Text());
    EXPECT_TRUE((*p)->AliveForTestUrl("http://127.0.0.1:" + std::to_string(web.port) + "/gen"));
    EXPECT_GE(web.requests->load(), 1);
    web.Stop();
  });
}

}  // namespace
}  // namespace orvane::e2e
