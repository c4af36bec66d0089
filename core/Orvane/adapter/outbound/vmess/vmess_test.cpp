// The vmess outbound's construction: which option records are refused and with which text, and
// what the constructor completes (the packet encoding, the network word, the h2 host and the ALPN
// of the networks that fix it). The wire itself is proven against v2ray in tests/e2e/vmess.
#include "adapter/outbound/vmess/vmess.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/protocol_testing.h"
#include "common/netip/socks_addr.h"

namespace orvane::adapter::outbound {
namespace {

namespace json = boost::json;

const std::string kReality =
    R"("reality-opts":{"public-key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})";

Result<std::shared_ptr<Vmess>> Make(const std::string& extra) {
  std::string text =
      R"({"name":"v","server":"127.0.0.1","uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"cipher":"auto")" +
      (extra.find("\"port\"") == std::string::npos ? std::string(R"(,"port":443)") : std::string()) +
      (extra.empty() ? "" : "," + extra) + "}";
  auto o = DecodeOption<VmessOption>(json::parse(text).as_object(), {});
  if (!o) return Fail(o.error());
  return NewVmess(std::move(*o), testing::TestEnvironment());
}

TEST(VmessOutbound, Refusals) {
  struct Case {
    std::string extra, want;
  };
  for (const auto& c : std::vector<Case>{
           {R"("cipher":"rc4-md5")", "vmess: unsupported security type rc4-md5"},
           {R"("alterId":65536)", "vmess: alter id 65536 is above 65535"},
           {kReality, "REALITY requires TLS"},
           {R"("shadow-tls-opts":{"password":"p"})", "ShadowTLS requires TLS"},
           {R"("tlsmirror-opts":{"primary-key":"k"})", "TLSMirror requires TLS"},
           {R"("tls":true,"network":"mkcp","shadow-tls-opts":{"password":"p"})",
            "ShadowTLS only supports TCP transports"},
           {R"("tls":true,"network":"kcp","jls-opts":{"username":"u","password":"p"})",
            "JLS only supports TCP transports"},
           {R"("tls":true,"jls-opts":{"username":"u","password":""})", "jls: password is required"},
           {R"("tls":true,"shadow-tls-opts":{"password":"p"},)" + kReality,
            "security modes are mutually exclusive: ShadowTLS, REALITY"},
       }) {
    auto v = Make(c.extra);
    EXPECT_FALSE(v) << c.extra;
    if (!v) {
      EXPECT_EQ(v.error().Text(), c.want) << c.extra;
    }
  }
}

TEST(VmessOutbound, WhatTheConstructorCompletes) {
  // REALITY over mKCP is accepted; the cipher is read in any case.
  auto kcp = Make(R"("tls":true,"network":"mkcp","cipher":"AUTO",)" + kReality);
  ASSERT_TRUE(kcp) << kcp.error().Text();
  EXPECT_EQ((*kcp)->Option().cipher, "auto");
  EXPECT_EQ((*kcp)->TransportStack().Security(), "reality");

  struct Encoding {
    std::string extra;
    bool xudp, packet_addr;
  };
  for (const auto& e : std::vector<Encoding>{
           {R"("packet-encoding":"xudp","packet-addr":true)", true, false},
           {R"("packet-addr":true,"xudp":true)", true, false},
           {R"("packet-encoding":"packetaddr")", false, true},
           {R"("packet-encoding":"packet")", false, true},
           {R"("packet-encoding":"other")", false, false},
       }) {
    auto v = Make(e.extra);
    ASSERT_TRUE(v) << e.extra;
    EXPECT_EQ((*v)->Option().xudp, e.xudp) << e.extra;
    EXPECT_EQ((*v)->Option().packet_addr, e.packet_addr) << e.extra;
    EXPECT_EQ((*v)->ProxyInfo().xudp, e.xudp) << e.extra;
  }

  // Unknown network words are TCP; h2 gets its placeholder authority and offers only h2; mekya
  // without alpn offers h2 and http/1.1.
  auto odd = Make(R"("network":"quic-ish")");
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)->TransportStack().Network(), "tcp");
  auto h2 = Make(R"("tls":true,"network":"h2","alpn":["http/1.1"])");
  ASSERT_TRUE(h2);
  EXPECT_EQ((*h2)->TransportStack().Net().h2_opts.host,
            std::vector<std::string>{std::string(kVmessH2DefaultHost)});
  EXPECT_EQ((*h2)->TransportStack().Settings().alpn, std::vector<std::string>{"h2"});
  EXPECT_EQ((*h2)->TransportStack().TLSConfig()->next_protos, std::vector<std::string>{"h2"});
  auto mekya = Make(R"("tls":true,"network":"mekya")");
  ASSERT_TRUE(mekya);
  EXPECT_EQ((*mekya)->TransportStack().Settings().alpn,
            (std::vector<std::string>{"h2", "http/1.1"}));
  // Its polling URL defaults to the server; a URL the transport refuses fails construction.
  EXPECT_EQ((*mekya)->Option().transport.net.mekya_opts.url.rfind("https://127.0.0.1:", 0), 0u);
  auto http = Make(R"("tls":true,"network":"mekya","mekya-opts":{"url":"http://m.test/"})");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().Text(), R"(mekya: unsupported url scheme "http")");
  // The TLS server name: servername, else the server.
  auto named = Make(R"("tls":true,"servername":"front.test")");
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->TransportStack().TLSConfig()->server_name, "front.test");
  auto plain = Make(R"("tls":true)");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->TransportStack().TLSConfig()->server_name, "127.0.0.1");
}

}  // namespace
}  // namespace orvane::adapter::outbound

namespace orvane::adapter::outbound {
namespace {

using namespace prototest;

// The datagram encodings on the wire side that needs no server answer: XUDP and packet-addr take
// datagrams to any IP destination (each goes out on the one stream), plain VMess UDP only to the
// first; packet-addr refuses a datagram addressed by name.
TEST(VmessOutbound, DatagramEncodingsAcceptTheirDestinations) {
  struct Case {
    std::string encoding;
    bool second_destination_ok;
  };
  for (const auto& c : std::vector<Case>{{"xudp", true}, {"packetaddr", true}, {"", false}}) {
    size_t received = 0;
    Status second = Ok(), named = Ok();
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto srv = co_await Server::Start();
      auto v = Make(R"("udp":true,"packet-encoding":")" + c.encoding + R"(","port":)" +
                    std::to_string(srv.port));
      EXPECT_TRUE(v) << c.encoding;
      if (!v) co_return;
      auto script = Go(ex, [&, srv]() mutable -> Task<void> {
        auto conn = co_await srv.AcceptLater()();
        if (!conn) co_return;
        uint8_t b[4096];
        for (;;) {
          auto r = co_await conn->Read(b);
          if (!r) break;
          received += *r;
        }
      });
      Metadata m = ToIP("192.0.2.1", 53, true);
      m.src_ip = netip::MustParseAddr("10.0.0.2");
      m.src_port = 4444;
      auto pc = co_await (*v)->ListenPacketContext(context::Background(), m);
      EXPECT_TRUE(pc) << c.encoding << (pc ? std::string() : pc.error().Text());
      if (pc) {
        auto first = co_await (*pc)->WriteTo(AsBytes("one"), *netip::UDPAddrFrom(netip::MustParseAddrPort("192.0.2.1:53")));
        EXPECT_TRUE(first) << c.encoding;
        auto w = co_await (*pc)->WriteTo(AsBytes("two"), *netip::UDPAddrFrom(netip::MustParseAddrPort("198.51.100.7:123")));
        second = w ? Ok() : Status(Fail(w.error()));
        if (c.encoding == "packetaddr") {
          auto n = co_await (*pc)->WriteTo(AsBytes("three"), *netip::HostNetAddr("name.test", 53));
          named = n ? Ok() : Status(Fail(n.error()));
        }
        (void)(*pc)->Close();
      }
      co_await Join(script);
      srv.l->Close();
    });
    EXPECT_GT(received, 0u) << c.encoding;
    EXPECT_EQ(bool(second), c.second_destination_ok) << c.encoding;
    if (!c.second_destination_ok && !second) {
      EXPECT_EQ(second.error().Text(), "udp packet dropped due to mismatched remote address");
    }
    if (c.encoding == "packetaddr") {
      EXPECT_FALSE(named);
    }
  }
}

}  // namespace
}  // namespace orvane::adapter::outbound
