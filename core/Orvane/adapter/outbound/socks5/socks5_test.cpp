// The socks5 outbound against scripted servers on loopback: refusals, the UDP association and its
// relay address.
#include "adapter/outbound/socks5/socks5.h"

#include "adapter/outbound/protocol_testing.h"
#include "adapter/outbound/outbound_testing.h"

namespace orvane::adapter::outbound {
namespace {

using namespace prototest;

Socks5Option SocksOpt(uint16_t port) {
  Socks5Option o;
  o.name = "s";
  o.server = "127.0.0.1";
  o.port = port;
  o.udp = true;
  return o;
}

TEST(Socks5Outbound, RefusalsCloseTheConnection) {
  struct Case {
    std::string name;
    std::string user, pass;
    std::vector<uint8_t> greeting;  // what the server must receive first
    std::vector<uint8_t> answer;    // what it then sends
    std::string err;
  };
  std::vector<Case> cases = {
      {"password without user offers no authentication",
       "",
       "secret",
       {5, 1, 0},
       {5, 2},
       "auth failed"},
      {"version 4 answer", "", "", {5, 1, 0}, {4, 0}, "SOCKS version error"},
      {"no acceptable method", "", "", {5, 1, 0}, {5, 0xff}, "SOCKS need auth"},
      {"wrong password", "u", "bad", {5, 1, 2}, {5, 2, 1, 1}, "rejected username/password"},
      {"connection refused by the server",
       "",
       "",
       {5, 1, 0},
       {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0},
       "SOCKS error: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto srv = co_await Server::Start();
      auto opt = SocksOpt(srv.port);
      opt.username = c.user;
      opt.password = c.pass;
      auto s = NewSocks5(opt, outbound::testing::TestEnvironment());
      CO_ASSERT(s);
      auto accept = srv.AcceptLater();
      auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
      net::ConnPtr server_side;
      std::vector<uint8_t> greeting;
      auto script = [&]() -> Task<void> {
        server_side = co_await std::move(accepting);
        auto g = co_await net::nettest::ReadFull(*server_side, 3);
        if (g) greeting = *g;
        co_await server_side->Write(c.answer);
      };
      auto served = Go(ex, script);
      auto conn = co_await (*s)->DialContext(context::Background(), To("example.test", 443));
      co_await Join(served);
      EXPECT_EQ(greeting, c.greeting);
      CO_ASSERT(!conn);
      EXPECT_EQ(conn.error().Text(), c.err);
      EXPECT_TRUE(co_await PeerClosed(*server_side)) << "connection left open";
    });
  }
}

// A server that grants one UDP association with the given bound address in its reply, and the
// relay socket the test reads from.
struct Association {
  net::ConnPtr control;
  std::shared_ptr<net::UDPConn> relay;
};

TEST(Socks5Outbound, UdpAssociation) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = co_await Server::Start();
    auto relay = net::UDPConn::Listen(ex, Loopback(0), orvane::clock::System());
    CO_ASSERT(relay);
    const uint16_t rport = (*relay)->LocalAddrPort().port();
    auto s = NewSocks5(SocksOpt(srv.port), outbound::testing::TestEnvironment());
    CO_ASSERT(s);
    auto accept = srv.AcceptLater();
    auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
    net::ConnPtr control;
    std::vector<uint8_t> request;
    auto script = [&]() -> Task<void> {
      control = co_await std::move(accepting);
      (void)co_await net::nettest::ReadFull(*control, 3);
      const std::vector<uint8_t> method = {5, 0};
      co_await control->Write(method);
      auto r = co_await net::nettest::ReadFull(*control, 10);
      if (r) request = *r;
      // Bound address 0.0.0.0: the relay is the server's own address at this port.
      const std::vector<uint8_t> reply = {
          5, 0, 0, 1, 0, 0, 0, 0, uint8_t(rport >> 8), uint8_t(rport)};
      co_await control->Write(reply);
    };
    auto served = Go(ex, script);
    auto pc =
        co_await (*s)->ListenPacketContext(context::Background(), ToIP("192.0.2.7", 5353, true));
    co_await Join(served);
    CO_ASSERT(pc);
    EXPECT_EQ(request, (std::vector<uint8_t>{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));

    // A 100-byte payload to an IPv4 destination is a 110-byte datagram; 100 is reported.
    std::vector<uint8_t> payload(100, 0x5a);
    auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("192.0.2.7:5353"));
    auto w = co_await (*pc)->WriteTo(payload, *to);
    CO_ASSERT(w);
    EXPECT_EQ(*w, 100u);
    std::vector<uint8_t> dgram(2048);
    auto got = co_await (*relay)->ReadFrom(dgram);
    CO_ASSERT(got);
    EXPECT_EQ(got->n, 110u);
    EXPECT_EQ(std::vector<uint8_t>(dgram.begin(), dgram.begin() + 10),
              (std::vector<uint8_t>{0, 0, 0, 1, 192, 0, 2, 7, 0x14, 0xe9}));
    auto client = got->addr;

    struct Reply {
      std::vector<uint8_t> bytes;
      std::string err;
    } replies[] = {
        {{0, 0, 0, 1, 192, 0, 2, 7, 0x14, 0xe9, 'o', 'k'}, ""},
        {{0, 0, 0, 1}, "insufficient length of packet"},
        {{0, 0, 0, 3, 1, 'a', 0, 53, 'x'}, "parse udp addr error"},
        {{0, 0, 1, 1, 192, 0, 2, 7, 0, 53, 'x'}, "discarding fragmented payload"},
    };
    for (const auto& r : replies) {
      CO_ASSERT(co_await (*relay)->WriteTo(r.bytes, *client));
      std::vector<uint8_t> b(4096);
      auto rd = co_await (*pc)->ReadFrom(b);
      if (r.err.empty()) {
        CO_ASSERT(rd);
        EXPECT_EQ(Text(std::span<const uint8_t>(b).first(rd->n)), "ok");
        EXPECT_EQ(rd->addr->String(), "192.0.2.7:5353");
      } else {
        CO_ASSERT(!rd);
        EXPECT_EQ(rd.error().Text(), r.err);
      }
    }

    // The server ending the control connection ends the association.
    (void)control->Close();
    std::vector<uint8_t> b(64);
    auto after = co_await (*pc)->ReadFrom(b);
    EXPECT_FALSE(after);
  });
}

TEST(Socks5Outbound, NameAsUdpRelayIsRefused) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = co_await Server::Start();
    auto s = NewSocks5(SocksOpt(srv.port), outbound::testing::TestEnvironment());
    CO_ASSERT(s);
    auto accept = srv.AcceptLater();
    auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
    net::ConnPtr control;
    auto script = [&]() -> Task<void> {
      control = co_await std::move(accepting);
      (void)co_await net::nettest::ReadFull(*control, 3);
      const std::vector<uint8_t> method = {5, 0};
      co_await control->Write(method);
      (void)co_await net::nettest::ReadFull(*control, 10);
      const std::vector<uint8_t> reply = {5, 0, 0, 3, 4, 'r', 'e', 'l', 'y', 0, 9};
      co_await control->Write(reply);
    };
    auto served = Go(ex, script);
    auto pc =
        co_await (*s)->ListenPacketContext(context::Background(), ToIP("192.0.2.7", 53, true));
    co_await Join(served);
    CO_ASSERT(!pc);
    EXPECT_EQ(pc.error().Text(), "invalid UDP bind address");
    EXPECT_TRUE(co_await PeerClosed(*control));
  });
}

}  // namespace
}  // namespace orvane::adapter::outbound
