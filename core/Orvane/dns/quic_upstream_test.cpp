// The QUIC settings of the DNS over QUIC and DNS over HTTP/3 upstreams keep a connection that sits
// idle between queries alive past the idle timeout.
#include "dns/quic_upstream.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
#include "transport/quic/endpoint/connection.h"
#include "transport/quic/endpoint/endpoint_testing.h"

namespace orvane::dns {
namespace {

namespace ep = transport::quic::endpoint;

// On the manual clock a minute passes without a query against a server whose idle timeout is
// 30 s: the connection stays open and the server keeps hearing from it.
TEST(QuicUpstream, AnIdleConnectionOutlivesTheIdleTimeout) {
  net::nettest::RunCo([]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto manual = std::make_shared<clock::ManualClock>();
    QuicDialParams p;
    p.clock = manual;
    auto o = QuicUpstreamOptions(p, ep::endpointtest::TestClientTls());
    auto server_tls = ep::endpointtest::TestServerTls();
    CO_ASSERT(server_tls != nullptr);
    auto spc = ep::endpointtest::ListenLoopbackUdp(ex);
    auto cpc = ep::endpointtest::ListenLoopbackUdp(ex);
    CO_ASSERT(spc.has_value() && cpc.has_value());
    auto listener = ep::Listen(*spc, [server_tls, manual] {
      ep::ServerOptions so;
      so.clock = manual;
      so.tls = server_tls;
      so.params = ep::endpointtest::FlowControlParams(1 << 20, 256 << 10, 64 << 10, 8);
      so.params.max_idle_timeout_ms = 30000;
      return so;
    });
    transport::quic::ConnectionPtr server;
    runtime::Spawn(
        ex,
        [listener, &server]() -> net::Task<void> {
          auto c = co_await listener->Accept();
          if (c) server = *c;
        },
        "accept");
    auto conn = co_await ep::Dial(*cpc, netip::UDPAddrFrom((*spc)->LocalAddrPort()), std::move(o));
    CO_ASSERT(conn.has_value());
    auto client = *conn;
    for (int i = 0; i < 200 && !server; ++i) co_await net::nettest::Settle();
    CO_ASSERT(server != nullptr);
    for (int i = 0; i < 20; ++i) co_await net::nettest::Settle();
    const uint64_t received = server->Stats().packets_received;
    for (int s = 0; s < 60 && !client->Closed(); ++s) {
      for (int ms = 0; ms < 10; ++ms) {
        manual->Advance(std::chrono::milliseconds(100));
        co_await net::nettest::Settle();
      }
    }
    EXPECT_FALSE(client->Closed().has_value());
    EXPECT_FALSE(server->Closed().has_value());
    EXPECT_GE(server->Stats().packets_received, received + 2);
    (void)client->CloseWithError(0, "");
    (void)listener->Close();
    for (int i = 0; i < 20; ++i) co_await net::nettest::Settle();
  });
}

}  // namespace
}  // namespace orvane::dns
