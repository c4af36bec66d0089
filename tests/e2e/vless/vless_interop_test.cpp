// The vless outbound, built by the proxy parser from configuration maps, against the Debian v2ray
// binary (a black box) as the VLESS server on loopback: streams over TCP, TLS (certificate of the
// test's own CA, checked), websocket and websocket with TLS, a domain destination, UDP the way
// v2ray 4.34 speaks it (XUDP: Mux frames, every datagram with its address; and the plain
// length-prefixed datagram stream of the transport), a wrong user refused,
// and a host name too long for the wire refused before anything is sent.
#include "tests/e2e/outbound/interop_testing.h"
#include "tests/e2e/vless/v2ray_vless_testing.h"
#include "common/utils/uuid.h"
#include "transport/vless/vless.h"

namespace orvane::e2e {
namespace {

using namespace interop;
using velora::e2e::kVlessUser;
using velora::e2e::V2rayVless;

std::string VlessMap(int port, const std::string& extra, const std::string& user = kVlessUser) {
  return R"({"name":"v","type":"vless","server":"127.0.0.1","udp":true,"port":)" +
         std::to_string(port) + R"(,"uuid":")" + user + R"(")" + extra + "}";
}

TEST(VlessOutboundInterop, StreamsAndDatagramsAgainstV2ray) {
  if (!velora::e2e::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  V2rayVless v;
  ASSERT_TRUE(v.Start());
  const std::string tls = R"(,"tls":true,"servername":"localhost")";
  struct Case {
    std::string name, map;
  };
  for (const auto& c : std::vector<Case>{
           {"tcp", VlessMap(v.tcp, "")},
           {"tls", VlessMap(v.tls, tls)},
           {"tls browser hello", VlessMap(v.tls, tls + R"(,"client-fingerprint":"chrome")")},
           {"ws", VlessMap(v.ws, R"(,"network":"ws","ws-opts":{"path":"/vl"})")},
           {"ws+tls", VlessMap(v.wss, tls + R"(,"network":"ws","ws-opts":{"path":"/vls"})")},
           {"xudp explicit", VlessMap(v.tcp, R"(,"xudp":true)")},
       }) {
    auto p = Parse(c.map, v.dir / "ca.pem");
    ASSERT_TRUE(p) << c.name << ": " << p.error().Text();
    WithEcho([&](const Echo& e) -> Task<void> {
      auto tcp = co_await TcpRoundTrip(*p, e.tcp_port);
      EXPECT_TRUE(tcp) << c.name << ": " << Err(tcp);
      auto udp = co_await UdpRoundTrip(*p, e.udp_port);
      EXPECT_TRUE(udp) << c.name << " udp: " << Err(udp);
    });
  }
}

// A destination named by host: v2ray resolves "localhost" itself and reaches the echo server.
TEST(VlessOutboundInterop, DomainDestination) {
  if (!velora::e2e::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  V2rayVless v;
  ASSERT_TRUE(v.Start());
  auto p = Parse(VlessMap(v.tcp, ""));
  ASSERT_TRUE(p);
  WithEcho([&](const Echo& e) -> Task<void> {
    constant::Metadata m;
    m.host = "localhost";
    m.dst_port = e.tcp_port;
    auto c = co_await (*p)->DialContext(context::Background(), m);
    EXPECT_TRUE(c);
    if (!c) co_return;
    (void)(*c)->SetDeadline(clock::System()->Now() + 10s);
    const Bytes data = Pattern(3000, 3);
    EXPECT_TRUE(co_await (*c)->Write(data));
    Bytes got(data.size());
    size_t n = 0;
    while (n < got.size()) {
      auto r = co_await (*c)->Read(std::span<uint8_t>(got).subspan(n));
      if (!r) break;
      n += *r;
    }
    EXPECT_EQ(got, data);
    (void)(*c)->Close();
  });
}

// The server drops a stream whose user it does not know: the first read fails and nothing is
// echoed; a host name over 255 bytes is refused by the outbound with its own text.
TEST(VlessOutboundInterop, RefusedUserAndOverlongHost) {
  if (!velora::e2e::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  V2rayVless v;
  ASSERT_TRUE(v.Start());
  auto stranger = Parse(VlessMap(v.tcp, "", "00000000-0000-0000-0000-000000000001"));
  auto p = Parse(VlessMap(v.tcp, ""));
  ASSERT_TRUE(stranger && p);
  WithEcho([&](const Echo& e) -> Task<void> {
    auto tcp = co_await TcpRoundTrip(*stranger, e.tcp_port, 10s);
    EXPECT_FALSE(tcp);

    constant::Metadata m;
    m.host = std::string(256, 'a') + ".example";
    m.dst_port = 80;
    auto c = co_await (*p)->DialContext(context::Background(), m);
    EXPECT_EQ(c ? std::string() : c.error().Text(),
              "127.0.0.1:" + std::to_string(v.tcp) +
                  " connect error: vless: host name of 264 bytes is longer than 255 bytes");
  });
}

// The plain datagram form (command 2, a 2-byte length before each datagram), which the outbound's
// UDP encodings do not choose by themselves but v2ray speaks as well: the transport's PacketConn
// over a TCP connection to v2ray reaches the UDP echo server and back.
TEST(VlessOutboundInterop, PlainUdpStreamAgainstV2ray) {
  if (!velora::e2e::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  V2rayVless v;
  ASSERT_TRUE(v.Start());
  WithEcho([&](const Echo& e) -> Task<void> {
    auto c = co_await net::DialTCP(context::Background(), Loopback(uint16_t(v.tcp)));
    EXPECT_TRUE(c);
    if (!c) co_return;
    (void)(*c)->SetDeadline(clock::System()->Now() + 10s);
    transport::vless::Client client(utils::UUIDMap(kVlessUser).bytes, nullptr);
    transport::vless::DstAddr dst{.udp = true,
                                  .addr_type = transport::vless::kAtypIPv4,
                                  .addr = {127, 0, 0, 1},
                                  .port = e.udp_port};
    auto s = client.StreamConn(*c, dst);
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto to = netip::UDPAddrFrom(Loopback(e.udp_port));
    transport::vless::PacketConn pc(*s, to);
    for (size_t size : {1u, 512u, 1400u}) {  // v2ray relays datagrams of at most 2 KiB
      const Bytes data = Pattern(size, uint8_t(size));
      EXPECT_TRUE(co_await pc.WriteTo(data, *to)) << size;
      Bytes buf(65536);
      auto r = co_await pc.ReadFrom(buf);
      EXPECT_TRUE(r && Bytes(buf.begin(), buf.begin() + long(r->n)) == data) << size;
    }
    (void)pc.Close();
  });
}

}  // namespace
}  // namespace orvane::e2e
