// The vless outbound's construction: the flow rule, the UDP encoding it settles on, the refusals
// with their texts, the destination encoding; the wire itself is proven against v2ray and the
// Vision server in tests/e2e/vless.
#include "adapter/outbound/vless/vless.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/protocol_testing.h"

namespace orvane::adapter::outbound {
namespace {

namespace json = boost::json;

const std::string kReality =
    R"("reality-opts":{"public-key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})";

Result<std::shared_ptr<Vless>> Make(const std::string& extra) {
  std::string text = R"({"name":"v","server":"127.0.0.1","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811")" +
                     (extra.empty() ? "" : "," + extra) + "}";
  auto o = DecodeOption<VlessOption>(json::parse(text).as_object(), {});
  if (!o) return Fail(o.error());
  return NewVless(std::move(*o), testing::TestEnvironment());
}

TEST(VlessOutbound, Refusals) {
  struct Case {
    std::string extra, want;
  };
  for (const auto& c : std::vector<Case>{
           {R"("flow":"xtls-rprx-direct")", "unsupported xtls flow type: xtls-rprx-direct"},
           {R"("flow":"xtls-rprx-splice-udp443")", "unsupported xtls flow type: xtls-rprx-splice"},
           {kReality, "REALITY requires TLS"},
           {R"("tls":true,"shadow-tls-opts":{"password":"p"},)" + kReality,
            "security modes are mutually exclusive: ShadowTLS, REALITY"},
           {R"("tls":true,"jls-opts":{"username":"","password":"p"})", "jls: username is required"},
           // The encryption setting's own error stops construction.
           {R"("encryption":"mlkem768x25519plus.plain.0rtt.AAAA")",
            "invaild vless encryption value: mlkem768x25519plus.plain.0rtt.AAAA"},
           // The XHTTP set-up and the XHTTP client's checks.
           {R"("network":"xhttp","xhttp-opts":{"mode":"stream-one","download-settings":{}})",
            "xhttp mode \"stream-one\" cannot be used with download-settings"},
           {R"("network":"xhttp","xhttp-opts":{"download-settings":{)" + kReality + "}}",
            "xhttp download-settings: REALITY requires TLS"},
           {R"("network":"xhttp","tls":true,"xhttp-opts":{"download-settings":{)" + kReality +
                R"(,"shadow-tls-opts":{"password":"p"}}})",
            "xhttp download-settings security modes are mutually exclusive: ShadowTLS, REALITY"},
           {R"("network":"xhttp","xhttp-opts":{"mode":"packet-down"})",
            "xhttp mode packet-down is not implemented yet"},
       }) {
    auto v = Make(c.extra);
    EXPECT_FALSE(v) << c.extra;
    if (!v) {
      EXPECT_EQ(v.error().Text(), c.want) << c.extra;
    }
  }
}

TEST(VlessOutbound, FlowAndUdpEncoding) {
  struct Case {
    std::string extra;
    bool vision, xudp, packet_addr;
  };
  for (const auto& c : std::vector<Case>{
           {"", false, true, false},
           {R"("flow":"xtls-rprx-vision")", true, true, false},
           {R"("flow":"xtls-rprx-vision-udp443")", true, true, false},
           {R"("flow":"xtls")", false, true, false},  // shorter than 16 bytes: no flow
           {R"("packet-addr":true)", false, false, true},
           {R"("packet-addr":true,"xudp":true)", false, true, false},
           {R"("packet-encoding":"packetaddr","xudp":true)", false, false, true},
           {R"("packet-encoding":"packet")", false, false, true},
           {R"("packet-encoding":"xudp")", false, true, false},
           {R"("encryption":"none")", false, true, false},
       }) {
    auto v = Make(c.extra);
    ASSERT_TRUE(v) << c.extra << ": " << v.error().Text();
    const auto& addons = (*v)->VlessClient().GetAddons();
    EXPECT_EQ(addons != nullptr, c.vision) << c.extra;
    if (addons) {
      EXPECT_EQ(addons->flow, "xtls-rprx-vision");
    }
    EXPECT_EQ((*v)->Option().xudp, c.xudp) << c.extra;
    EXPECT_EQ((*v)->Option().packet_addr, c.packet_addr) << c.extra;
  }
  // Any other text is the name-based UUID of that text.
  auto named = Make(R"("uuid":"my user")");
  ASSERT_TRUE(named);
  EXPECT_EQ(utils::UUID{(*named)->VlessClient().UUID()}.String(),
            utils::UUIDMap("my user").String());
  auto h2 = Make(R"("tls":true,"network":"h2")");
  ASSERT_TRUE(h2);
  EXPECT_EQ((*h2)->Option().transport.net.h2_opts.host, std::vector<std::string>{"www.example.com"});
}

// Network xhttp: the host falls back to servername, then server; an empty mode resolves by
// REALITY and the download settings; encryption builds its client instance.
TEST(VlessOutbound, XhttpAndEncryptionSetUp) {
  struct Case {
    std::string extra, mode;
  };
  for (const auto& c : std::vector<Case>{
           {R"("network":"xhttp")", "packet-up"},
           {R"("network":"xhttp","tls":true,"client-fingerprint":"chrome",)" + kReality,
            "stream-one"},
           {R"("network":"xhttp","tls":true,"client-fingerprint":"chrome",)" + kReality +
                R"(,"xhttp-opts":{"download-settings":{"server":"127.0.0.2"}})",
            "stream-up"},
           {R"("network":"xhttp","xhttp-opts":{"mode":"stream-up"})", "stream-up"},
       }) {
    auto v = Make(c.extra);
    ASSERT_TRUE(v) << c.extra << ": " << v.error().Text();
    ASSERT_TRUE((*v)->XHTTPClient()) << c.extra;
    EXPECT_EQ((*v)->XHTTPClient()->Mode(), c.mode) << c.extra;
    EXPECT_TRUE((*v)->Close());
  }
  auto plain = Make(R"("network":"tcp","encryption":"none")");
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->XHTTPClient());
  EXPECT_FALSE((*plain)->Encryption());
}

TEST(VlessOutbound, DestinationEncoding) {
  struct Case {
    std::string name, host, ip;
    bool udp, xudp;
    uint8_t type;
    std::vector<uint8_t> addr;
    bool mux;
  };
  for (const auto& c : std::vector<Case>{
           {"ipv4", "", "1.2.3.4", false, false, 1, {1, 2, 3, 4}, false},
           {"host wins over ip", "a.b", "1.2.3.4", false, false, 2, {3, 'a', '.', 'b'}, false},
           {"no host, no ip", "", "", false, false, 2, {0}, false},
           {"ipv4-mapped ipv6", "", "::ffff:1.2.3.4", false, false, 3,
            {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, false},
           {"udp with xudp is mux", "", "1.2.3.4", true, true, 1, {1, 2, 3, 4}, true},
           {"udp without xudp", "", "1.2.3.4", true, false, 1, {1, 2, 3, 4}, false},
       }) {
    constant::Metadata m;
    m.host = c.host;
    if (!c.ip.empty()) m.dst_ip = netip::MustParseAddr(c.ip);
    m.dst_port = 8080;
    if (c.udp) m.net_work = constant::NetWork::kUDP;
    auto d = ParseVlessAddr(m, c.xudp);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->addr_type, c.type) << c.name;
    EXPECT_EQ(d->addr, c.addr) << c.name;
    EXPECT_EQ(d->port, 8080) << c.name;
    EXPECT_EQ(d->udp, c.udp) << c.name;
    EXPECT_EQ(d->mux, c.mux) << c.name;
  }
  constant::Metadata longer;
  longer.host = std::string(300, 'h');
  EXPECT_FALSE(ParseVlessAddr(longer, false));
}

}  // namespace
}  // namespace orvane::adapter::outbound
