// The vmess outbound's construction: which option records are refused and with which text, and
// what the constructor completes (the packet encoding, the network word, the h2 host and the ALPN
// of the networks that fix it). The wire itself is proven against v2ray in tests/e2e/vmess.
#include "adapter/outbound/vmess/vmess.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace orvane::adapter::outbound {
namespace {

namespace json = boost::json;

const std::string kReality =
    R"("reality-opts":{"public-key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})";

Result<std::shared_ptr<Vmess>> Make(const std::string& extra) {
  std::string text =
      R"({"name":"v","server":"127.0.0.1","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"cipher":"auto")" +
      (extra.empty() ? "" : "," + extra) + "}";
  auto o = DecodeOption<VmessOption>(json::parse(text).as_object(), {});
  if (!o) return Fail(o.error());
  return NewVmess(std::move(*o), nullptr);
}

TEST(VmessOutbound, Refusals) {
  struct Case {
    std::string extra, want;
  };
  for (const auto& c : std::vector<Case>{
           {R"("cipher":"rc4-md5")", "vmess: unsupported security type rc4-md5"},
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
