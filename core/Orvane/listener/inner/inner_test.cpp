#include "listener/inner/inner.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "component/http/http.h"
#include "listener/listener_testing.h"

namespace orvane::listener::inner {
namespace {

using net::nettest::AsBytes;
using net::nettest::RunCo;
using net::Task;

// Answers every read with the same bytes upper-cased, so the caller sees its bytes went through
// the tunnel's end and came back.
class EchoTunnel : public testing::RecordingTunnel {
 protected:
  net::Task<void> Serve(net::ConnPtr conn, constant::MetadataPtr) override {
    std::vector<uint8_t> buf(256);
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n || *n == 0) break;
      for (size_t i = 0; i < *n; ++i) buf[i] = static_cast<uint8_t>(std::toupper(buf[i]));
      if (!co_await conn->Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    (void)conn->Close();
  }
};

Task<std::string> RoundTrip(const net::ConnPtr& c, const std::string& text) {
  auto w = co_await c->Write(AsBytes(text));
  if (!w) co_return "write: " + w.error().Text();
  std::string got;
  std::vector<uint8_t> buf(64);
  while (got.size() < text.size()) {
    auto n = co_await c->Read(buf);
    if (!n || *n == 0) co_return "read ended after " + got;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

// The stream reaches the tunnel as the engine's own connection: the caller's bytes arrive at the
// tunnel's end, its answer comes back, and the record carries Inner, the engine's process name,
// the destination and the named proxy only when one was named.
TEST(InnerTcp, StreamEntersTheTunnelAsTheEnginesOwnConnection) {
  struct Case {
    const char* address;
    const char* proxy;
    const char* host;
    const char* ip;
    uint16_t port;
  } cases[] = {
      {"provider.test:8080", "", "provider.test", "", 8080},
      {"[::1]:443", "Proxy A", "", "::1", 443},
      {"127.0.0.1:80", "G", "", "127.0.0.1", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto tunnel = std::make_shared<EchoTunnel>();
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto conn = HandleTcp(ex, tunnel, c.address, c.proxy);
      CO_ASSERT(conn.has_value());
      std::string sent = "get /";
      std::string got = co_await RoundTrip(*conn, sent);
      EXPECT_EQ(got, "GET /");
      (void)(*conn)->Close();
    });
    auto records = tunnel->Records();
    ASSERT_EQ(records.size(), 1u);
    const auto& m = *records[0];
    EXPECT_EQ(m.type, constant::Type::kInner);
    EXPECT_EQ(m.net_work, constant::NetWork::kTCP);
    EXPECT_EQ(m.dns_mode, constant::DNSMode::kNormal);
    EXPECT_EQ(m.process, "Orvane");
    EXPECT_EQ(m.special_proxy, c.proxy);
    EXPECT_EQ(m.host, c.host);
    EXPECT_EQ(m.dst_ip.IsValid() ? m.dst_ip.String() : "", c.ip);
    EXPECT_EQ(m.dst_port, c.port);
    EXPECT_FALSE(m.src_ip.IsValid()) << "no source address for the engine's own connections";
    EXPECT_EQ(m.in_name, "");
  }
}

TEST(InnerTcp, RefusedBeforeTheTunnelSeesAnything) {
  auto tunnel = std::make_shared<EchoTunnel>();
  struct Case {
    constant::TunnelPtr tunnel;
    const char* address;
    const char* error;
  } cases[] = {
      {nullptr, "h:1", "tunnel uninitialized"},
      {tunnel, "no-port", "address no-port: missing port in address"},
  };
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (const auto& c : cases) {
      auto conn = HandleTcp(ex, c.tunnel, c.address, "");
      CO_ASSERT(!conn);
      EXPECT_EQ(conn.error().Text(), c.error);
    }
  });
  EXPECT_EQ(tunnel->Count(), 0u);
}

// The HTTP client's dialer: the proxy a request names travels in the dial's context; only TCP
// enters the tunnel, so anything else is refused and the client dials directly.
TEST(InnerDialer, CarriesTheNamedProxyAndRefusesPackets) {
  auto tunnel = std::make_shared<EchoTunnel>();
  auto dialer = New(tunnel);
  RunCo([&]() -> Task<void> {
    // Arguments are named locals: g++ 12 mishandles temporaries inside co_await.
    const auto background = context::Background();
    const auto named =
        context::WithValue(background, component::http::SpecialProxyKey(), std::string("ss1"));
    const std::string tcp = "tcp", tcp4 = "tcp4", udp_net = "udp", any;
    const auto dest = netip::Destination::FromHost("geo.test", 80);
    const auto other = netip::Destination::FromHost("10.1.2.3", 81);
    const auto dns = netip::MustParseAddrPort("127.0.0.1:53");
    const std::string ping = "ping", x = "x";

    auto conn = co_await dialer->DialContext(named, tcp, dest);
    CO_ASSERT(conn.has_value());
    std::string got = co_await RoundTrip(*conn, ping);
    EXPECT_EQ(got, "PING");
    (void)(*conn)->Close();

    auto plain = co_await dialer->DialContext(background, tcp4, other);
    CO_ASSERT(plain.has_value());
    got = co_await RoundTrip(*plain, x);
    EXPECT_EQ(got, "X");
    (void)(*plain)->Close();

    auto udp = co_await dialer->DialContext(background, udp_net, dest);
    CO_ASSERT(!udp);
    EXPECT_EQ(udp.error().Text(), "unsupported network udp");
    auto packets = co_await dialer->ListenPacket(background, udp_net, any, dns);
    EXPECT_FALSE(packets.has_value());
  });
  auto records = tunnel->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->host, "geo.test");
  EXPECT_EQ(records[0]->special_proxy, "ss1");
  EXPECT_EQ(records[1]->dst_ip.String(), "10.1.2.3");
  EXPECT_EQ(records[1]->special_proxy, "");
}

}  // namespace
}  // namespace orvane::listener::inner
