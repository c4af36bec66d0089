// Port hopping: refused settings, a connection that moves between the listed ports on fresh
// local sockets while its replies keep arriving as the one peer address, and a QUIC download over
// it that batches its socket calls on each of those sockets in turn.
#include "transport/hysteria2/hop.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "common/net/datagram_codec.h"
#include "common/net/net_testing.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "transport/quic/endpoint/endpoint_testing.h"

namespace orvane::transport::hysteria2 {
namespace {

using namespace std::chrono_literals;
using net::nettest::RunCo;

TEST(Hysteria2Hop, RefusesAnEmptyListAndIntervalsThatAreNotPositive) {
  RunCo([&]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto any = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0);
    struct Case {
      std::vector<uint16_t> ports;
      std::chrono::nanoseconds min, max;
    } cases[] = {{{}, 1s, 1s}, {{1000}, 0s, 0s}, {{1000}, -1s, 1s}, {{1000}, 2s, 1s}};
    for (const auto& c : cases) {
      auto pc = net::UDPConn::Listen(ex, any, orvane::clock::System());
      HopConfig h;
      h.server = netip::MustParseAddr("127.0.0.1");
      h.ports = c.ports;
      h.min_interval = c.min;
      h.max_interval = c.max;
      h.clock = clock::System();
      h.open = [ex, any]() -> net::Task<Result<net::PacketConnPtr>> {
        co_return net::UDPConn::Listen(ex, any, orvane::clock::System());
      };
      EXPECT_FALSE(NewHopPacketConn(h, *pc)) << c.ports.size() << " " << c.min.count();
      (void)(*pc)->Close();
    }
  });
}

TEST(Hysteria2Hop, MovesBetweenPortsAndSockets) {
  RunCo([&]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto any = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0);
    // Three echo sockets stand for the server's ports; each notes the sources it saw.
    std::vector<net::PacketConnPtr> echoes;
    std::vector<uint16_t> ports;
    auto seen_ports = std::make_shared<std::set<uint16_t>>();
    auto seen_sources = std::make_shared<std::set<std::string>>();
    for (int i = 0; i < 3; ++i) {
      auto e = *net::UDPConn::Listen(ex, any, orvane::clock::System());
      const uint16_t port = e->LocalAddr()->GetAddrPort()->port();
      ports.push_back(port);
      echoes.push_back(e);
      runtime::Spawn(ex, [e, port, seen_ports, seen_sources]() -> net::Task<void> {
        std::vector<uint8_t> b(2048);
        for (;;) {
          auto r = co_await e->ReadFrom(b);
          if (!r) break;
          seen_ports->insert(port);
          seen_sources->insert(r->addr->String());
          (void)co_await e->WriteTo(std::span(b).first(r->n), *r->addr);
        }
      }, "echo");
    }
    HopConfig h;
    h.server = netip::MustParseAddr("127.0.0.1");
    h.ports = ports;
    h.peer = netip::AddrPort(h.server, ports[0]);
    h.min_interval = 20ms;
    h.max_interval = 30ms;
    h.clock = clock::System();
    h.open = [ex, any]() -> net::Task<Result<net::PacketConnPtr>> {
      co_return net::UDPConn::Listen(ex, any, orvane::clock::System());
    };
    auto hop = NewHopPacketConn(h, *net::UDPConn::Listen(ex, any, orvane::clock::System()));
    EXPECT_TRUE(hop);
    if (!hop) co_return;
    auto timer = clock::System()->NewTimer(ex);
    int replies = 0;
    std::vector<uint8_t> b(2048);
    for (int i = 0; i < 40; ++i) {
      const std::vector<uint8_t> p = {static_cast<uint8_t>(i)};
      (void)co_await (*hop)->WriteTo(p, *netip::UDPAddrFrom(h.peer));
      auto r = co_await (*hop)->ReadFrom(b);
      if (r && r->n == 1 && b[0] == i) {
        ++replies;
        EXPECT_EQ(r->addr->String(), h.peer.String()) << "replies read as from the one peer";
      }
      co_await timer->Wait(clock::System()->Now() + 10ms);
    }
    EXPECT_EQ(replies, 40);
    EXPECT_GE(seen_ports->size(), 2u) << "it never left its first port";
    EXPECT_GE(seen_sources->size(), 5u) << "it kept one local socket";
    (void)(*hop)->Close();
    for (auto& e : echoes) (void)e->Close();
  });
}

// A socket wrapper that is a datagram codec changing nothing: counts the datagrams run through it
// in batches and the calls of its own ReadFrom and WriteTo (the path batching spares).
class CountingCodec final : public net::BasicForwardingPacketConn<net::PacketConn>,
                            public net::DatagramCodec {
 public:
  explicit CountingCodec(net::PacketConnPtr next) : BasicForwardingPacketConn(std::move(next)) {}
  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    ++plain_calls;
    return next_->ReadFrom(b);
  }
  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& a) override {
    ++plain_calls;
    return next_->WriteTo(b, a);
  }
  size_t CodecOverhead() const override { return 0; }
  void EncodeInPlace(std::span<const std::span<uint8_t>> d) const override { encoded += d.size(); }
  void DecodeInPlace(std::span<std::span<uint8_t>> d) const override { decoded += d.size(); }
  uint64_t plain_calls = 0;
  mutable uint64_t encoded = 0, decoded = 0;
};

// What a download over port hopping left: whether the bytes came whole and the connection hopped
// meanwhile, the calls of the sockets' own ReadFrom and WriteTo, and on how many sockets datagrams
// were sent and read through the batched path.
struct HopDownload {
  bool whole = false, hopped = false;
  uint64_t plain_calls = 0;
  size_t sent_on = 0, read_on = 0;
};

// Eight megabytes from a QUIC listener to a client over port hopping that moves to a fresh local
// socket every few milliseconds. read_first: the hop was read once through its own ReadFrom
// before the connection was dialed over it; then two megabytes, with a hop every 50 to 80 ms: a
// socket is closed two hops after it was left, and under a sanitizer the server's handshake
// answers took longer than that, so every answer met a closed socket and the dial failed. That
// first read takes the server's first answer, so the dial lives on the server sending its
// handshake again when the client's hello comes again (from the socket of the moment): on its
// own probe timeout instead, on a loaded machine its answers went to sockets long closed.
HopDownload DownloadOverHops(bool read_first) {
  namespace qe = transport::quic::endpoint;
  HopDownload out;
  RunCo([&]() -> net::Task<void> {
    // What was opened is closed on every way out, a failed check's included: a hop left open
    // keeps hopping and reading, and the test would never end.
    struct Closer {
      std::vector<std::function<void()>> close;
      ~Closer() {
        for (auto it = close.rbegin(); it != close.rend(); ++it) (*it)();
      }
    } closer;
    auto ex = co_await boost::asio::this_coro::executor;
    auto server_tls = qe::endpointtest::TestServerTls();
    CO_ASSERT(server_tls != nullptr);
    auto spc = qe::endpointtest::ListenLoopbackUdp(ex);
    CO_ASSERT(spc.has_value());
    closer.close.push_back([pc = *spc] { (void)pc->Close(); });
    auto params = qe::endpointtest::FlowControlParams(16 << 20, 8 << 20, 64 << 10, 8);
    params.max_idle_timeout_ms = 30000;
    auto listener = qe::Listen(*spc, [server_tls, params] {
      qe::ServerOptions o;
      o.clock = clock::System();
      o.tls = server_tls;
      o.params = params;
      o.segmentation_offload = true;
      return o;
    });
    closer.close.push_back([listener] { (void)listener->Close(); });
    std::vector<uint8_t> payload(read_first ? (2 << 20) : (8 << 20));
    std::mt19937_64 rng(5);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    runtime::Spawn(ex, [listener, &payload]() -> net::Task<void> {
      auto c = co_await listener->Accept();
      CO_ASSERT(c.has_value());
      auto s = co_await (*c)->AcceptStream();
      CO_ASSERT(s.has_value());
      std::vector<uint8_t> req(8);
      CO_ASSERT((co_await (*s)->Read(req)).has_value());
      CO_ASSERT((co_await (*s)->Write(payload)).has_value());
      CO_ASSERT((co_await (*s)->CloseWrite()).has_value());
      (void)co_await (*c)->AcceptStream();  // holds the connection until the client closes
    }, "server");

    auto any = netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0);
    auto sockets = std::make_shared<std::vector<std::shared_ptr<CountingCodec>>>();
    auto open = [ex, any, sockets]() -> net::Task<Result<net::PacketConnPtr>> {
      auto u = net::UDPConn::Listen(ex, any, orvane::clock::System());
      if (!u) co_return Fail(u.error());
      sockets->push_back(std::make_shared<CountingCodec>(*u));
      co_return net::PacketConnPtr(sockets->back());
    };
    HopConfig h;
    h.server = netip::MustParseAddr("127.0.0.1");
    h.ports = {(*spc)->LocalAddrPort().port()};
    h.peer = (*spc)->LocalAddrPort();
    h.min_interval = read_first ? 50ms : 3ms;
    h.max_interval = read_first ? 80ms : 5ms;
    h.clock = clock::System();
    h.open = open;
    auto first = co_await open();
    CO_ASSERT(first.has_value());
    auto hop = NewHopPacketConn(h, *first);
    CO_ASSERT(hop.has_value());
    closer.close.push_back([pc = *hop] { (void)pc->Close(); });
    auto* routes = dynamic_cast<net::PacketRoutes*>(hop->get());
    CO_ASSERT(routes != nullptr);
    if (read_first) {
      // (It takes the first datagram that comes; QUIC sends that one again.)
      runtime::Spawn(ex, [pc = *hop]() -> net::Task<void> {
        std::vector<uint8_t> b(2048);
        (void)co_await pc->ReadFrom(b);
      }, "first read");
      co_await net::nettest::Settle();
    }

    qe::ClientOptions o;
    o.clock = clock::System();
    o.tls = qe::endpointtest::TestClientTls();
    o.params = params;
    o.segmentation_offload = true;
    auto conn = co_await qe::Dial(*hop, netip::UDPAddrFrom(h.peer), std::move(o));
    if (!conn) {
      ADD_FAILURE() << "dial: " << conn.error().Text();
      co_return;
    }
    closer.close.push_back([c = *conn] { (void)c->CloseWithError(0, ""); });
    const uint64_t serial_before = routes->SendRoute().serial;
    auto s = co_await (*conn)->OpenStream();
    CO_ASSERT(s.has_value());
    const uint8_t get[] = {'g', 'e', 't'};
    CO_ASSERT((co_await (*s)->Write(get)).has_value());
    std::vector<uint8_t> got, buf(1 << 16);
    for (;;) {
      auto n = co_await (*s)->Read(buf);
      if (!n) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    out.whole = got == payload;
    out.hopped = routes->SendRoute().serial > serial_before;
    for (const auto& c : *sockets) {
      out.plain_calls += c->plain_calls;
      out.sent_on += c->encoded > 0;
      out.read_on += c->decoded > 0;
    }
  });
  return out;
}

// The bytes come whole, the connection hopped meanwhile, and every datagram went through the
// sockets' batched path (none through their own ReadFrom and WriteTo), on more than one socket
// each way.
TEST(Hysteria2Hop, QuicBatchesOnEachSocketOfTheHop) {
  const auto d = DownloadOverHops(false);
  EXPECT_TRUE(d.whole);
  EXPECT_TRUE(d.hopped) << "no hop during the download";
  EXPECT_EQ(d.plain_calls, 0u);
  EXPECT_GE(d.sent_on, 2u);
  EXPECT_GE(d.read_on, 2u);
}

// A hop that reads its sockets itself already keeps doing so: the connection reads through it
// and still sends batched.
TEST(Hysteria2Hop, QuicOverAHopReadAlreadyReadsThroughIt) {
  const auto d = DownloadOverHops(true);
  EXPECT_TRUE(d.whole);
  EXPECT_GT(d.plain_calls, 0u);
  EXPECT_GE(d.sent_on, 1u);
  EXPECT_EQ(d.read_on, 0u);
}

}  // namespace
}  // namespace orvane::transport::hysteria2
