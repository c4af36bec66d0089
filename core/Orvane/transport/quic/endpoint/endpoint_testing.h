// What the tests of our QUIC endpoints share (header only, not linked into the engine): a server
// TLS configuration on a freshly generated certificate, a client that accepts it, flow-control
// limits, a server connection made from a client's first Initial, loopback UDP sockets, a
// server side that echoes one stream per connection, and the idle check of a client's keep-alive.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/net/net_testing.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "transport/quic/endpoint/connection.h"
#include "transport/quic/endpoint/core.h"
#include "transport/quic/wire/packet.h"

namespace orvane::transport::quic::endpoint::endpointtest {

// A server speaking ALPN "test" with a new P-256 certificate; null (after a failed expectation)
// when the certificate cannot be made.
inline std::shared_ptr<component::tls::client::QuicServerConfig> TestServerTls() {
  auto gen = component::ca::NewRandomTLSKeyPair("p256");
  EXPECT_TRUE(gen.has_value());
  if (!gen) return nullptr;
  auto kp = component::ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
  EXPECT_TRUE(kp.has_value());
  if (!kp) return nullptr;
  auto server_tls = std::make_shared<component::tls::client::QuicServerConfig>();
  server_tls->certificate = *kp;
  server_tls->alpn = {"test"};
  return server_tls;
}

// A client for "quic.test" offering `alpn`; it skips verification because the generated
// certificate names no host.
inline std::shared_ptr<component::tls::client::Config> TestClientTls(
    const std::string& alpn = "test") {
  auto tls = std::make_shared<component::ca::ClientConfig>();
  tls->clock = orvane::clock::System();
  tls->server_name = "quic.test";
  tls->insecure_skip_verify = true;
  tls->next_protos = {alpn};
  auto cfg = std::make_shared<component::tls::client::Config>();
  cfg->tls = tls;
  return cfg;
}

// Flow-control limits: max_data for the connection, stream_data for each bidirectional stream
// (opened by either side), uni_stream_data for each unidirectional one, and streams of each kind.
inline wire::TransportParameters FlowControlParams(uint64_t max_data, uint64_t stream_data,
                                                   uint64_t uni_stream_data, uint64_t streams) {
  wire::TransportParameters tp;
  tp.initial_max_data = max_data;
  tp.initial_max_stream_data_bidi_local = stream_data;
  tp.initial_max_stream_data_bidi_remote = stream_data;
  tp.initial_max_stream_data_uni = uni_stream_data;
  tp.initial_max_streams_bidi = streams;
  tp.initial_max_streams_uni = streams;
  return tp;
}

// Makes and starts the server connection, with the options make_options() returns, from the
// first datagram of a client when it carries an Initial packet, as a listener would; false, and
// the datagram is to be dropped, while there is still no server.
template <class MakeOptions>
bool ServerFromInitial(std::optional<Core>& server, std::span<const uint8_t> datagram,
                       congestion::Time now, MakeOptions make_options) {
  if (server) return true;
  auto h = wire::ParseHeader(datagram, 8);
  if (!h || h->type != wire::PacketType::kInitial) return false;
  server.emplace(make_options(), h->dcid, h->scid);
  EXPECT_TRUE(server->Start(now));
  return true;
}

// A UDP socket on 127.0.0.1 at a port the system picks.
inline Result<std::shared_ptr<net::UDPConn>> ListenLoopbackUdp(const net::Executor& ex) {
  return net::UDPConn::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), orvane::clock::System());
}

// Reads `s` to its end (or first error) and returns what came.
// A listener on pc whose connections run on `clock` with the test certificate and Params().
inline std::shared_ptr<Listener> ListenOnClock(net::PacketConnPtr pc, clock::ClockPtr clock,
                                               wire::TransportParameters params) {
  return Listen(std::move(pc), [server_tls = TestServerTls(), clock, params] {
    ServerOptions o;
    o.clock = clock;
    o.tls = server_tls;
    o.params = params;
    return o;
  });
}

// Accepts the listener's first connection into `server` (left empty when the accept fails).
inline void AcceptFirstInto(const net::Executor& ex, std::shared_ptr<Listener> listener,
                            ConnectionPtr& server) {
  runtime::Spawn(
      ex,
      [listener = std::move(listener), &server]() -> net::Task<void> {
        auto c = co_await listener->Accept();
        if (c) server = *c;
      },
      "accept");
}

inline net::Task<std::vector<uint8_t>> ReadToEnd(Stream& s) {
  std::vector<uint8_t> got, buf(64);
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return got;
}

// The server side of `connections` connections: each one's first stream gets back what its
// first read brought, then the end of the stream.
inline net::Task<void> EchoFirstStream(Listener& listener, int connections = 1) {
  for (int i = 0; i < connections; ++i) {
    auto conn = co_await listener.Accept();
    CO_ASSERT(conn.has_value());
    auto s = co_await (*conn)->AcceptStream();
    CO_ASSERT(s.has_value());
    std::vector<uint8_t> b(64);
    auto n = co_await (*s)->Read(b);
    CO_ASSERT(n.has_value());
    CO_ASSERT((co_await (*s)->Write(std::span(b).first(*n))).has_value());
    CO_ASSERT((co_await (*s)->CloseWrite()).has_value());
  }
}

// What a minute of silence on a manual clock left of a connection dialed with the client options
// `o` to a loopback server whose idle timeout is `server_idle_ms` and keep-alive period
// `server_keep_alive`: why the client closed (nothing while open), whether the server closed, and
// how many packets the server heard meanwhile.
struct IdleMinute {
  std::optional<std::string> client_closed;
  bool server_closed = false;
  uint64_t heard = 0;
};

inline IdleMinute AfterAnIdleMinute(ClientOptions o, uint64_t server_idle_ms = 30000,
                                    std::chrono::nanoseconds server_keep_alive = {}) {
  IdleMinute out;
  net::nettest::RunCo([&o, &out, server_idle_ms, server_keep_alive]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto manual = std::make_shared<clock::ManualClock>();
    auto server_tls = TestServerTls();
    CO_ASSERT(server_tls != nullptr);
    auto spc = ListenLoopbackUdp(ex);
    auto cpc = ListenLoopbackUdp(ex);
    CO_ASSERT(spc.has_value() && cpc.has_value());
    auto listener = Listen(*spc, [server_tls, manual, server_idle_ms, server_keep_alive] {
      ServerOptions so;
      so.clock = manual;
      so.keep_alive = server_keep_alive;
      so.tls = server_tls;
      so.params = FlowControlParams(1 << 20, 256 << 10, 64 << 10, 8);
      so.params.max_idle_timeout_ms = server_idle_ms;
      return so;
    });
    transport::quic::ConnectionPtr server;
    AcceptFirstInto(ex, listener, server);
    o.clock = manual;
    o.tls = TestClientTls();
    auto conn = co_await Dial(*cpc, netip::UDPAddrFrom((*spc)->LocalAddrPort()), std::move(o));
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
    if (auto closed = client->Closed()) out.client_closed = closed->reason;
    out.server_closed = server->Closed().has_value();
    out.heard = server->Stats().packets_received - received;
    (void)client->CloseWithError(0, "");
    (void)listener->Close();
    for (int i = 0; i < 20; ++i) co_await net::nettest::Settle();
  });
  return out;
}

// A client whose keep-alive works stays open through the idle minute, and so does the server,
// which hears at least `min_heard` packets from it meanwhile.
inline void ExpectIdleConnectionOutlivesTheIdleTimeout(ClientOptions o, uint64_t min_heard = 5) {
  const IdleMinute m = AfterAnIdleMinute(std::move(o));
  EXPECT_FALSE(m.client_closed.has_value()) << *m.client_closed;
  EXPECT_FALSE(m.server_closed);
  EXPECT_GE(m.heard, min_heard);
}

}  // namespace orvane::transport::quic::endpoint::endpointtest
