// Port hopping: refused settings, and a connection that moves between the listed ports on fresh
// local sockets while its replies keep arriving as the one peer address.
#include "transport/hysteria2/hop.h"

#include <gtest/gtest.h>

#include <set>

#include "common/net/net_testing.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"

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

}  // namespace
}  // namespace orvane::transport::hysteria2
