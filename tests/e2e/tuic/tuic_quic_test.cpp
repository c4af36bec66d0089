// TUIC over our real QUIC on loopback. The pool of both versions against our server, TCP and UDP
// in both relay modes, and the authentication failure's close code, through the lossy relay at
// 5 % loss each way; and the tuic outbound itself (both versions) against the server, version 5
// authenticating with the token both ends export from the connection's TLS handshake.
#include <gtest/gtest.h>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/tuic/tuic.h"
#include "common/net/net_testing.h"
#include "tests/e2e/kcp/lossy_relay.h"
#include "tests/e2e/tuic/tuic_server_testing.h"
#include "transport/quic/endpoint/endpoint_testing.h"

namespace velora::e2e {
namespace {

using net::Task;
using net::nettest::RunCo;

// A TCP echo target on loopback, on the calling coroutine's executor.
struct EchoTarget {
  std::shared_ptr<net::TCPListener> l;  // shared with the accept loop, which outlives the test's use
  netip::AddrPort addr;
};

// Listens on port 0, so the kernel picks a free port and parallel runs don't collide; the address
// is read back from the listener before it is moved into the result. The caller ends the accept
// loop by closing `l`, which makes the pending Accept fail.
Task<EchoTarget> StartEcho() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto l = net::TCPListener::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), orvane::clock::System());
  EchoTarget t;
  t.addr = *(*l)->Addr()->GetAddrPort();
  t.l = std::move(*l);
  orvane::runtime::Spawn(ex, [ln = t.l, ex]() -> Task<void> {
    for (;;) {
      auto c = co_await ln->Accept(ex);
      if (!c) break;
      // Each connection echoes in a coroutine of its own, so the loop can accept the next one
      // while this one still copies. The captured pointer keeps the connection alive after `c` in
      // the loop goes out of scope.
      orvane::runtime::Spawn(ex, [c = *c]() -> Task<void> {
        std::vector<uint8_t> b(65536);
        for (;;) {
          // End of stream and a real error both come back as a failed Read, and either one ends
          // the echo and closes the connection.
          auto n = co_await c->Read(b);
          if (!n) break;
          if (!co_await c->Write(std::span(b).first(*n))) break;
        }
        (void)c->Close();
      }, "echo");
    }
  }, "echo accept");
  co_return t;
}

// Returns the dial step for a pool instead of dialing at once: each call opens a fresh UDP socket
// and a new QUIC connection to loopback `port`, which is the lossy relay's in these tests. The
// context is ignored, so cancelling it does not stop a dial under way.
tuic::DialFunc DialThrough(int port) {
  return [port](const orvane::context::Context&) -> Task<Result<tuic::Dialed>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = net::UDPConn::Listen(ex, netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0), orvane::clock::System());
    if (!pc) co_return orvane::Fail(pc.error());
    quic::endpoint::ClientOptions o;
    o.tls = quic::endpoint::endpointtest::TestClientTls("h3");
    o.params = TuicParams();
    o.clock = orvane::clock::System();
    auto remote = netip::UDPAddrFrom(
        netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(port)));
    auto c = co_await quic::endpoint::Dial(*pc, remote, std::move(o));
    // No Dialed result carries the socket to the pool when the handshake fails, so it is closed
    // here.
    if (!c) {
      (void)(*pc)->Close();
      co_return orvane::Fail(c.error());
    }
    co_return tuic::Dialed{*c, *pc};
  };
}

// Leaves `net_work` at its default; a caller that wants UDP from the outbound sets it afterwards.
orvane::constant::Metadata To(const netip::AddrPort& ap) {
  orvane::constant::Metadata m;
  m.dst_ip = ap.addr();
  m.dst_port = ap.port();
  return m;
}

// Sends one datagram until its echo comes back (datagrams may be lost on the way).
Task<bool> EchoDatagram(net::PacketConn& pc, const std::vector<uint8_t>& payload) {
  // Nothing in these tests listens at this address, so the echo has to come from the TUIC server's
  // side.
  auto dst = netip::UDPAddrFrom(netip::MustParseAddrPort("10.1.2.3:53"));
  // Larger than any UDP payload, so a reply is never cut short and mistaken for a wrong one.
  std::vector<uint8_t> got(70000);
  // Up to 40 attempts of 300 ms each, about 12 seconds of waiting before giving up.
  for (int attempt = 0; attempt < 40; ++attempt) {
    // A lost datagram is not reported to the sender, so a failed write means something worse than
    // loss and more attempts would not help.
    if (!co_await pc.WriteTo(payload, *dst)) co_return false;
    (void)pc.SetReadDeadline(orvane::clock::System()->Now() + std::chrono::milliseconds(300));
    // A timeout and a mismatch both lead to the next attempt. Each attempt sends the same payload,
    // so a late echo of an earlier one counts too.
    auto r = co_await pc.ReadFrom(got);
    if (r && r->n == payload.size() &&
        std::equal(payload.begin(), payload.end(), got.begin())) {
      (void)pc.SetReadDeadline({});
      co_return true;
    }
  }
  co_return false;
}

TEST(TuicRealQuic, BothVersionsAtFivePercentLoss) {
  TuicTestServer server;
  LossyRelay::Impairment imp;
  imp.loss = 0.05;
  imp.delay = std::chrono::milliseconds(2);
  imp.seed = 11;
  // A different seed for the way back keeps the two directions from losing packets in the same
  // pattern.
  LossyRelay::Impairment down = imp;
  down.seed = 12;
  LossyRelay relay(server.Port(), imp, down);

  struct Case {
    const char* name;
    bool v4;
    tuic::UdpRelayMode mode;
  } cases[] = {
      {"v5 native", false, tuic::UdpRelayMode::kNative},
      {"v5 quic", false, tuic::UdpRelayMode::kQuic},
      {"v4 native", true, tuic::UdpRelayMode::kNative},
      {"v4 quic", true, tuic::UdpRelayMode::kQuic},
  };
  // The cases share one server and one relay, so the loss count checked at the end covers all
  // four; the pool and the echo target are new for each.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto target = co_await StartEcho();
      tuic::PoolClientOptions po;
      po.clock = orvane::clock::System();
      // Exactly one of `po.v4` and `po.v5` is filled, and that decides which protocol version the
      // pool speaks.
      if (c.v4) {
        tuic::v4::ClientOption o;
        o.clock = orvane::clock::System();
        o.token = tuic::v4::GenTKN("token");
        o.udp_relay_mode = c.mode;
        o.release_delay = std::chrono::milliseconds(50);
        po.v4 = o;
      } else {
        tuic::v5::ClientOption o;
        o.clock = orvane::clock::System();
        // Gives 00000000-0000-0000-0000-000000000001, the user the outbound test below writes as
        // text.
        o.uuid.bytes[15] = 1;
        o.password = "password";
        o.udp_relay_mode = c.mode;
        o.release_delay = std::chrono::milliseconds(50);
        po.v5 = o;
      }
      po.dial = DialThrough(relay.Port());
      auto pool = std::make_shared<tuic::PoolClient>(po);
      auto ctx = orvane::context::Background();

      auto conn = co_await pool->DialContext(ctx, To(target.addr));
      CO_ASSERT(conn);
      auto payload = net::nettest::Pattern(300000);
      // Written whole before reading: the echo's way back has room for all of it. A stall fails
      // at the deadline instead of holding the run.
      const auto limit = orvane::clock::System()->Now() + std::chrono::seconds(60);
      (void)(*conn)->SetDeadline(limit);
      CO_ASSERT(co_await (*conn)->Write(payload));
      auto back = co_await net::nettest::ReadFull(**conn, payload.size());
      CO_ASSERT(back);
      EXPECT_TRUE(*back == payload);
      (void)(*conn)->Close();

      auto pc = co_await pool->ListenPacket(ctx, To(target.addr));
      CO_ASSERT(pc);
      // Version 5 in native mode sends 3000 bytes as three fragments.
      const size_t size = (!c.v4 && c.mode == tuic::UdpRelayMode::kNative) ? 3000 : 1000;
      // In native mode a lost fragment loses the whole datagram. With three fragments each way at
      // 5 % loss, an attempt succeeds with about 0.95^6 = 0.74, so retries are expected here.
      EXPECT_TRUE(co_await EchoDatagram(**pc, net::nettest::Pattern(size, 5)));
      (void)(*pc)->Close();
      pool->Close();
      (void)target.l->Close();
    });
  }
  // Without this check the test could pass on a relay that dropped nothing.
  EXPECT_GT(relay.Lost(), 0u);
}

// The authentication close codes over real QUIC at 5 % loss: a wrong credential ends the
// connection with 0xFFFFFFF1 for either version.
TEST(TuicRealQuic, WrongCredentialsCloseCodeAtFivePercentLoss) {
  TuicTestServer server;
  LossyRelay::Impairment imp;
  imp.loss = 0.05;
  imp.seed = 21;
  LossyRelay relay(server.Port(), imp, imp);
  for (bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "v4" : "v5");
    RunCo([&]() -> Task<void> {
      // Filled by the dial wrapper below, so that the close code can be read from the QUIC
      // connection itself. It is captured by reference and has to outlive the pool's dials.
      quic::ConnectionPtr dialed;
      auto inner = DialThrough(relay.Port());
      tuic::PoolClientOptions po;
      po.clock = orvane::clock::System();
      if (v4) {
        tuic::v4::ClientOption o;
        o.clock = orvane::clock::System();
        o.token = tuic::v4::GenTKN("not the token");
        // The dial must succeed for the test to go on, so the refusal has to show on the first
        // Read and not in DialContext.
        o.fast_open = true;
        o.release_delay = std::chrono::milliseconds(50);
        po.v4 = o;
      } else {
        tuic::v5::ClientOption o;
        o.clock = orvane::clock::System();
        o.uuid.bytes[15] = 1;
        o.password = "not the password";
        o.release_delay = std::chrono::milliseconds(50);
        po.v5 = o;
      }
      po.dial = [&](const orvane::context::Context& ctx) -> Task<Result<tuic::Dialed>> {
        auto d = co_await inner(ctx);
        // Keeps a second reference to the connection; a later dial would replace it.
        if (d) dialed = d->conn;
        co_return d;
      };
      auto pool = std::make_shared<tuic::PoolClient>(po);
      auto c = co_await pool->DialContext(orvane::context::Background(),
                                          To(netip::MustParseAddrPort("127.0.0.1:9")));
      CO_ASSERT(c);
      (void)(*c)->SetDeadline(orvane::clock::System()->Now() + std::chrono::seconds(30));
      std::vector<uint8_t> b(8);
      // Waits for the server's close to arrive. An expired deadline would fail this Read as well,
      // so the checks on `closed` are what prove the refusal.
      auto r = co_await (*c)->Read(b);
      EXPECT_FALSE(r.has_value());
      CO_ASSERT(dialed);
      auto closed = dialed->Closed();
      CO_ASSERT(closed.has_value());
      // Application and transport close codes are separate number spaces in QUIC, so the code
      // means the TUIC one only when this is set.
      EXPECT_TRUE(closed->application);
      EXPECT_EQ(closed->code, tuic::kErrorCodeAuthenticationFailed);
      EXPECT_EQ(closed->reason, "AuthenticationFailed");
      (void)(*c)->Close();
      pool->Close();
    });
  }
}

namespace ob = orvane::adapter::outbound;

// `creds` is a run of JSON members without braces or outer commas, pasted after the port: port
// 4433 with "token":"token" ends as "port":4433,"token":"token"}. Malformed text makes the parser
// throw, while a rejected option comes back as the Result's error.
Result<std::shared_ptr<ob::Tuic>> MakeOutbound(int port, const std::string& creds,
                                              bool skip_verify = true) {
  std::string text = std::string(R"({"name":"t","server":"127.0.0.1","skip-cert-verify":)") +
                     (skip_verify ? "true" : "false") + R"(,"port":)" +
                     std::to_string(port) + "," + creds + "}";
  auto o = ob::DecodeOption<ob::TuicOption>(boost::json::parse(text).as_object(), {});
  if (!o) return orvane::Fail(o.error());
  return ob::NewTuic(std::move(*o), ob::testing::TestEnvironment());
}

// The outbound of both versions, in both relay modes, through the lossy relay at 5 % loss.
TEST(TuicRealQuic, OutboundBothVersionsTcpAndUdpAtFivePercentLoss) {
  TuicTestServer server;
  LossyRelay::Impairment imp;
  imp.loss = 0.05;
  imp.seed = 31;
  LossyRelay::Impairment down = imp;
  down.seed = 32;
  LossyRelay relay(server.Port(), imp, down);
  const std::string v4 = R"("token":"token")";
  const std::string v5 = R"("uuid":"00000000-0000-0000-0000-000000000001","password":"password")";
  for (const std::string& creds : {v4, v5}) {
    for (const char* mode : {"native", "quic"}) {
      SCOPED_TRACE(creds + " " + mode);
      RunCo([&]() -> Task<void> {
        auto target = co_await StartEcho();
        auto out = MakeOutbound(relay.Port(),
                                creds + R"(,"udp-relay-mode":")" + mode + "\"");
        CO_ASSERT(out);
        auto ctx = orvane::context::Background();
        auto c = co_await (*out)->DialContext(ctx, To(target.addr));
        CO_ASSERT(c);
        const std::string hello = "hello through tuic";
        CO_ASSERT(co_await (*c)->Write(net::nettest::AsBytes(hello)));
        auto back = co_await net::nettest::ReadFull(**c, hello.size());
        CO_ASSERT(back);
        EXPECT_EQ(std::string(back->begin(), back->end()), hello);
        (void)(*c)->Close();
        auto m = To(netip::MustParseAddrPort("10.1.2.3:53"));
        // The helper sets only address and port, so the packet path is marked as UDP here.
        m.net_work = orvane::constant::NetWork::kUDP;
        auto pc = co_await (*out)->ListenPacketContext(ctx, m);
        CO_ASSERT(pc);
        EXPECT_TRUE(co_await EchoDatagram(**pc, net::nettest::Pattern(500, 9)));
        (void)(*pc)->Close();
        (void)(*out)->Close();
        (void)target.l->Close();
      });
    }
  }
  EXPECT_GT(relay.Lost(), 0u);
}

// Dials the server directly, without the relay, so a failed dial cannot be blamed on packet loss.
TEST(TuicRealQuic, DisableSniStillChecksTheCertificate) {
  TuicTestServer server;
  RunCo([&]() -> Task<void> {
    auto out = MakeOutbound(server.Port(), R"("token":"token","disable-sni":true)", false);
    CO_ASSERT(out);
    auto c = co_await (*out)->DialContext(orvane::context::Background(),
                                          To(netip::MustParseAddrPort("127.0.0.1:9")));
    EXPECT_FALSE(c.has_value());  // the generated certificate names no host
    // This outbound is built but not dialed: it shows that `disable-sni` is also accepted when
    // verification is skipped.
    auto skip = MakeOutbound(server.Port(), R"("token":"token","disable-sni":true)", true);
    CO_ASSERT(skip);
    (void)(*out)->Close();
    (void)(*skip)->Close();
  });
}

}  // namespace
}  // namespace velora::e2e
