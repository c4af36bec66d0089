// The route through a relay (RouteThroughRelay): which chains of packet connections offer it,
// and what the route carries.
#include "common/net/datagram_codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/net/net_testing.h"
#include "common/net/udp.h"

namespace orvane::net {
namespace {

using nettest::RunCo;

// A layer that adds one byte in front of every datagram and flips the rest.
class FlipCodec final : public ForwardingPacketConn, public DatagramCodec {
 public:
  using ForwardingPacketConn::ForwardingPacketConn;
  size_t CodecOverhead() const override { return 1; }
  void EncodeInPlace(std::span<const std::span<uint8_t>> datagrams) const override {
    for (auto d : datagrams) {
      d[0] = 0xee;
      for (size_t i = 1; i < d.size(); ++i) d[i] ^= 0xff;
    }
  }
  void DecodeInPlace(std::span<std::span<uint8_t>> datagrams) const override {
    for (auto& d : datagrams) {
      if (d.empty() || d[0] != 0xee) {
        d = {};
        continue;
      }
      d = d.subspan(1);
      for (auto& b : d) b ^= 0xff;
    }
  }
};

// A layer a caller may read and write past, and one it may not.
class Transparent final : public ForwardingPacketConn {
 public:
  using ForwardingPacketConn::ForwardingPacketConn;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};
class Opaque final : public ForwardingPacketConn {
 public:
  using ForwardingPacketConn::ForwardingPacketConn;
};

// A relay whose route is its socket itself, to a fixed address (or none).
class Relay final : public ForwardingPacketConn, public PacketRelay {
 public:
  Relay(PacketConnPtr sock, bool offers) : ForwardingPacketConn(sock), offers_(offers) {}
  PacketRoutes::Route RelayRoute(const netip::AddrPort& to) override {
    asked = to;
    if (!offers_) return {};
    return {next_, netip::MustParseAddrPort("127.0.0.1:9"), 1};
  }
  netip::AddrPort asked;

 private:
  bool offers_;
};

TEST(RouteThroughRelay, OffersTheRelaysRouteWithTheCodecsAboveIt) {
  enum Layer { kCodec, kTransparent, kOpaque, kRelay, kSilentRelay };
  struct Case {
    const char* name;
    std::vector<Layer> layers;  // top first, over the socket
    bool routed;
    size_t codecs;  // on the route, above the socket
  };
  const Case cases[] = {
      {"relay alone", {kRelay}, true, 0},
      {"codec and a transparent layer above", {kCodec, kTransparent, kRelay}, true, 1},
      {"two codecs", {kCodec, kCodec, kRelay}, true, 2},
      {"an opaque layer above", {kCodec, kOpaque, kRelay}, false, 0},
      {"no relay", {kCodec, kTransparent}, false, 0},
      {"a relay that offers no route", {kCodec, kSilentRelay}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto sock = UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
      CO_ASSERT(sock);
      PacketConnPtr pc = *sock;
      std::shared_ptr<Relay> relay;
      std::vector<std::shared_ptr<FlipCodec>> codecs;
      for (auto l = c.layers.rbegin(); l != c.layers.rend(); ++l) {
        switch (*l) {
          case kCodec:
            codecs.push_back(std::make_shared<FlipCodec>(pc));
            pc = codecs.back();
            break;
          case kTransparent:
            pc = std::make_shared<Transparent>(pc);
            break;
          case kOpaque:
            pc = std::make_shared<Opaque>(pc);
            break;
          case kRelay:
          case kSilentRelay:
            relay = std::make_shared<Relay>(pc, *l == kRelay);
            pc = relay;
            break;
        }
      }
      const auto dest = netip::MustParseAddrPort("192.0.2.7:443");
      auto routed = RouteThroughRelay(pc, dest);
      auto* routes = dynamic_cast<PacketRoutes*>(routed.get());
      if (!c.routed) {
        EXPECT_EQ(routed, pc);
        EXPECT_EQ(routes, nullptr);
        (void)pc->Close();
        co_return;
      }
      CO_ASSERT(routes != nullptr);
      EXPECT_EQ(relay->asked, dest);
      const auto route = routes->SendRoute();
      EXPECT_EQ(route.to, netip::MustParseAddrPort("127.0.0.1:9"));
      // Down the route: one codec per codec layer above the relay, then the socket.
      std::vector<const DatagramCodec*> on_route;
      PacketConnPtr at = route.via;
      for (; at && !dynamic_cast<UDPConn*>(at.get()); at = at->Upstream()) {
        auto* codec = dynamic_cast<const DatagramCodec*>(at.get());
        CO_ASSERT(codec != nullptr);
        on_route.push_back(codec);
      }
      EXPECT_EQ(at, PacketConnPtr(*sock));
      CO_ASSERT(on_route.size() == c.codecs);
      // Each codec on the route codes as its layer does.
      for (size_t i = 0; i < on_route.size(); ++i) {
        std::vector<uint8_t> a = {0, 1, 2, 3}, b = a;
        const std::span<uint8_t> sa(a), sb(b);
        on_route[i]->EncodeInPlace({&sa, 1});
        static_cast<const DatagramCodec&>(*codecs[codecs.size() - 1 - i]).EncodeInPlace({&sb, 1});
        EXPECT_EQ(a, b) << i;
      }
      // The connection still reads and writes through pc until the reads are taken, once.
      EXPECT_EQ(routed->Upstream(), pc);
      EXPECT_TRUE(routes->TakeReads([&](PacketConnPtr p) { EXPECT_EQ(p, route.via); }));
      EXPECT_FALSE(routes->TakeReads([](PacketConnPtr) { ADD_FAILURE() << "taken twice"; }));
      (void)routed->Close();
    });
  }
}

}  // namespace
}  // namespace orvane::net
