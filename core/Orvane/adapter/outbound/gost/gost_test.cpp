// The gost-relay outbound against a scripted relay server of ours on loopback: construction
// checks, the request of stream dials (with and without forward mode and the smux session), UDP
// associations bound to their first peer, and the error texts around relay failures.
#include "adapter/outbound/gost/gost.h"

#include "adapter/outbound/protocol_testing.h"
#include "transport/mux/session.h"
#include "adapter/outbound/outbound_testing.h"

namespace orvane::adapter::outbound {
namespace {

using namespace prototest;
using Bytes = std::vector<uint8_t>;
using net::nettest::ReadFull;

GostRelayOption Opt(uint16_t port) {
  GostRelayOption o;
  o.name = "g";
  o.server = "127.0.0.1";
  o.port = port;
  return o;
}

// Reads one relay request: head and features.
Task<Bytes> ReadRequest(net::Conn& c) {
  auto head = co_await ReadFull(c, 4);
  if (!head) co_return Bytes{};
  auto rest = co_await ReadFull(c, static_cast<size_t>((*head)[2] << 8 | (*head)[3]));
  if (!rest) co_return Bytes{};
  Bytes all = *head;
  all.insert(all.end(), rest->begin(), rest->end());
  co_return all;
}

// One relay connection: the request is recorded, answered with status, then everything read is
// echoed back behind "echo:".
Task<void> Relay(net::ConnPtr c, Bytes* request, uint8_t status) {
  *request = co_await ReadRequest(*c);
  const Bytes answer = {1, status, 0, 0};
  if (!co_await c->Write(answer)) co_return;
  if (status != 0) co_return;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) co_return;
    Bytes out = {'e', 'c', 'h', 'o', ':'};
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    if (!co_await c->Write(out)) co_return;
  }
}

TEST(GostRelayOutbound, Construction) {
  for (auto [server, port] : std::vector<std::pair<std::string, int64_t>>{
           {"127.0.0.1", 0}, {"127.0.0.1", 65536}, {"", 80}}) {
    GostRelayOption o = Opt(0);
    o.server = server;
    o.port = port;
    auto g = NewGostRelay(o, testing::TestEnvironment());
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().Text(), "gost-relay g requires a valid server and port");
  }
  GostRelayOption o = Opt(1);
  o.server = "::1";
  o.mux = true;
  auto g = NewGostRelay(o, testing::TestEnvironment());
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->Addr(), "[::1]:1");
  EXPECT_EQ(constant::String((*g)->Type()), "GostRelay");
  EXPECT_TRUE((*g)->ProxyInfo().smux);
  EXPECT_FALSE((*g)->SupportUOT());
}

TEST(GostRelayOutbound, StreamDial) {
  struct Case {
    const char* name;
    bool forward, mux;
    Bytes want;
  } cases[] = {
      {"target sent", false, false,
       Bytes{1, 1, 0, 0x19, 1, 0, 4, 1, 'u', 1, 'p', 2, 0, 0x0a, 3, 6, 'a', '.', 't', 'e', 's',
             't', 0, 80, 4, 0, 2, 0, 0}},
      {"forward mode sends no target", true, false,
       Bytes{1, 1, 0, 0x0c, 1, 0, 4, 1, 'u', 1, 'p', 4, 0, 2, 0, 0}},
      {"inside a one-stream session", false, true,
       Bytes{1, 1, 0, 0x19, 1, 0, 4, 1, 'u', 1, 'p', 2, 0, 0x0a, 3, 6, 'a', '.', 't', 'e', 's',
             't', 0, 80, 4, 0, 2, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto srv = co_await Server::Start();
      Bytes request;
      transport::mux::SessionPtr session;
      auto script = Go(ex, [&, accept = srv.AcceptLater()]() -> Task<void> {
        auto raw = co_await accept();
        if (!raw) co_return;
        if (!c.mux) co_return co_await Relay(raw, &request, 0);
        session = transport::mux::Session::New(raw, transport::mux::Wire::kSmux1, false,
                                               transport::gost::RelayMuxConfig(orvane::clock::System()));
        auto st = co_await session->Accept();
        if (st) co_await Relay(*st, &request, 0);
      });
      GostRelayOption o = Opt(srv.port);
      o.forward = c.forward;
      o.mux = c.mux;
      o.username = "u";
      o.password = "p";
      auto g = NewGostRelay(o, testing::TestEnvironment());
      CO_ASSERT(g.has_value());
      auto conn = co_await (*g)->DialContext(context::Background(), To("a.test", 80));
      CO_ASSERT(conn.has_value());
      const Bytes hi = {'h', 'i'};
      CO_ASSERT((co_await (*conn)->Write(hi)).has_value());
      auto got = co_await ReadFull(**conn, 7);
      CO_ASSERT(got.has_value());
      EXPECT_EQ(Text(*got), "echo:hi");
      EXPECT_EQ(request, c.want);
      EXPECT_EQ((*conn)->Chains().Last(), "g");
      (void)(*conn)->Close();
      co_await Join(script);
    });
  }
}

TEST(GostRelayOutbound, FailuresNameTheServer) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = co_await Server::Start();
    Bytes request;
    auto script = Go(ex, [&, accept = srv.AcceptLater()]() -> Task<void> {
      auto raw = co_await accept();
      if (raw) co_await Relay(raw, &request, 2);
    });
    auto g = NewGostRelay(Opt(srv.port), testing::TestEnvironment());
    CO_ASSERT(g.has_value());
    auto conn = co_await (*g)->DialContext(context::Background(), To("a.test", 80));
    CO_ASSERT(!conn.has_value());
    EXPECT_EQ(conn.error().Text(), "127.0.0.1:" + std::to_string(srv.port) +
                                       " connect error: gost relay connect failed with status "
                                       "0x02 (unauthorized)");
    co_await Join(script);

  });
}

TEST(GostRelayOutbound, PacketSession) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = co_await Server::Start();
    Bytes request;
    net::ConnPtr server_conn;
    auto script = Go(ex, [&, accept = srv.AcceptLater()]() -> Task<void> {
      server_conn = co_await accept();
      if (!server_conn) co_return;
      request = co_await ReadRequest(*server_conn);
      const Bytes ok = {1, 0, 0, 0};
      (void)co_await server_conn->Write(ok);
    });
    GostRelayOption o = Opt(srv.port);
    o.udp = true;
    auto g = NewGostRelay(o, testing::TestEnvironment());
    CO_ASSERT(g.has_value());
    EXPECT_TRUE((*g)->SupportUDP());
    // An IPv4-mapped destination is asked for as IPv4.
    auto pc = co_await (*g)->ListenPacketContext(context::Background(),
                                                 ToIP("::ffff:192.0.2.1", 53, true));
    CO_ASSERT(pc.has_value());
    co_await Join(script);
    EXPECT_EQ(request, (Bytes{1, 0x81, 0, 0x0f, 2, 0, 7, 1, 0xc0, 0, 2, 1, 0, 0x35, 4, 0, 2, 0, 1}));
    auto peer = netip::UDPAddrFrom(netip::MustParseAddrPort("192.0.2.1:53"));
    const Bytes q = {'q'};
    CO_ASSERT((co_await (*pc)->WriteTo(q, *peer)).has_value());
    auto framed = co_await ReadFull(*server_conn, 3);
    CO_ASSERT(framed.has_value());
    EXPECT_EQ(*framed, (Bytes{0, 1, 'q'}));
    auto other = netip::UDPAddrFrom(netip::MustParseAddrPort("192.0.2.2:53"));
    auto w = co_await (*pc)->WriteTo(q, *other);
    CO_ASSERT(!w.has_value());
    EXPECT_EQ(w.error().Text(),
              "gost relay udp association is bound to 192.0.2.1:53, got 192.0.2.2:53");
    (void)(*pc)->Close();

    // Nothing listens any more: the relay dial fails inside the udp text.
    srv.l->Close();
    auto failed = co_await (*g)->ListenPacketContext(context::Background(),
                                                     ToIP("192.0.2.1", 53, true));
    CO_ASSERT(!failed.has_value());
    EXPECT_EQ(failed.error().Text().rfind("127.0.0.1:" + std::to_string(srv.port) +
                                              " udp connect error: ",
                                          0),
              0u)
        << failed.error().Text();
  });
}

}  // namespace
}  // namespace orvane::adapter::outbound
