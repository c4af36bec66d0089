// TUIC over FakeQuic: the command bytes of both versions, the token hash, fragmentation and
// reassembly on the manual clock, the outbound's pool against our server (both versions on one
// server, TCP and UDP in both relay modes), authentication close codes and the pool's choice and
// sweep.
#include "transport/tuic/pool.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "transport/quic/fake/fake_quic.h"
#include "transport/tuic/tuic_testing.h"
#include "common/crypto/blake3/blake3.h"
#include "transport/tuic/v4/packet_conn.h"
#include "transport/tuic/v5/packet_conn.h"

namespace orvane::transport::tuic {
namespace {

using net::nettest::RunCo;
using net::nettest::Settle;

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Bytes Seq(uint8_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

Address Ip4(std::array<uint8_t, 4> ip, uint16_t port) {
  return Address::FromAddrPort(netip::AddrPortFrom(netip::AddrFrom4(ip), port));
}

Address Domain(const std::string& name, uint16_t port) {
  constant::Metadata m;
  m.host = name;
  m.dst_port = port;
  return *Address::FromMetadata(m, false);
}

TEST(TuicWire, V5GoldenBytes) {
  struct Case {
    const char* name;
    Bytes got;
    std::string want;
  };
  std::vector<Case> cases;
  {
    v5::Authenticate a;
    auto u = Seq(0, 16), t = Seq(0x20, 32);
    std::copy(u.begin(), u.end(), a.uuid.begin());
    std::copy(t.begin(), t.end(), a.token.begin());
    Bytes b;
    v5::WriteAuthenticate(b, a);
    cases.push_back({"authenticate", b, "0500" + Hex(u) + Hex(t)});
  }
  {
    Bytes b;
    v5::WriteConnect(b, Domain("example.com", 443));
    cases.push_back({"connect domain", b, "0501000b6578616d706c652e636f6d01bb"});
  }
  {
    Bytes b;
    v5::WriteConnect(b, Ip4({1, 2, 3, 4}, 80));
    cases.push_back({"connect ipv4", b, "050101010203040050"});
  }
  {
    v5::Packet p;
    p.assoc_id = 7;
    p.pkt_id = 9;
    p.frag_total = 2;
    p.frag_id = 1;
    p.size = 1;
    p.addr.type = Address::kNone;
    p.data = {0xaa};
    Bytes b;
    v5::WritePacket(b, p);
    cases.push_back({"packet fragment without address", b, "0502000700090201" "0001" "ff" "aa"});
  }
  {
    Bytes b;
    v5::WriteDissociate(b, 7);
    cases.push_back({"dissociate", b, "05030007"});
  }
  {
    Bytes b;
    v5::WriteHeartbeat(b);
    cases.push_back({"heartbeat", b, "0504"});
  }
  for (auto& c : cases) EXPECT_EQ(Hex(c.got), c.want) << c.name;

  EXPECT_EQ(v5::kPacketOverhead, 29u);
  EXPECT_EQ(v5::kMaxFragmentSize, 1168u);
  EXPECT_EQ(v5::CommandTypeString(7), "UnknowCommand: 0x7");
  Bytes packet_head = {5, 2};
  Reader r(packet_head);
  auto h = v5::ReadCommandHead(r);
  ASSERT_TRUE(h);
  auto bad = v5::ReadConnectWithHead(*h, r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "error command type: Packet");

  // A 255-byte domain and an empty one read back as written; a short packet fails.
  for (size_t len : {size_t{255}, size_t{0}}) {
    Bytes b;
    v5::WriteConnect(b, Domain(std::string(len, 'a'), 1));
    Reader rd(b);
    auto hd = v5::ReadCommandHead(rd);
    auto a = v5::ReadConnectWithHead(*hd, rd);
    ASSERT_TRUE(a) << len;
    EXPECT_EQ(a->addr.size(), len + 1);
    EXPECT_EQ(a->port, 1);
  }
  Bytes short_packet = {5, 2, 0, 1, 0, 1, 1, 0, 0, 5, 0xff, 1, 2};
  Reader rs(short_packet);
  auto sp = v5::ReadPacket(rs);
  ASSERT_FALSE(sp);
  EXPECT_EQ(sp.error().Text(), "unexpected EOF");
}

TEST(TuicWire, V4GoldenBytes) {
  struct Case {
    const char* name;
    Bytes got;
    std::string want;
  };
  std::vector<Case> cases;
  {
    std::array<uint8_t, 32> t{};
    auto s = Seq(0x40, 32);
    std::copy(s.begin(), s.end(), t.begin());
    Bytes b;
    v4::WriteAuthenticate(b, t);
    cases.push_back({"authenticate", b, "0400" + Hex(s)});
  }
  {
    Bytes b;
    v4::WriteConnect(b, Ip4({1, 2, 3, 4}, 80));
    cases.push_back({"connect", b, "040101010203040050"});
  }
  {
    v4::Packet p;
    p.assoc_id = 0x01020304;
    p.len = 1;
    p.addr = Ip4({9, 9, 9, 9}, 53);
    p.data = {0xaa};
    Bytes b;
    v4::WritePacket(b, p);
    cases.push_back({"packet", b, "0402010203040001010909090900" "35aa"});
  }
  {
    Bytes b;
    v4::WriteDissociate(b, 0x01020304);
    cases.push_back({"dissociate", b, "040301020304"});
  }
  {
    Bytes b;
    v4::WriteResponse(b, v4::kResponseFailed);
    cases.push_back({"response", b, "04ffff"});
  }
  for (auto& c : cases) EXPECT_EQ(Hex(c.got), c.want) << c.name;

  EXPECT_EQ(v4::kPacketOverhead, 27u);
  v4::Packet p;
  p.addr = Ip4({1, 1, 1, 1}, 1);
  p.data.resize(100);
  EXPECT_EQ(p.BytesLen(), 115u);

  // Another address type carries no address bytes but a port.
  Bytes none = {4, 1, 0xff, 0x01, 0xbb};
  Reader rn(none);
  auto a = v4::ReadConnect(rn);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->port, 443);
  EXPECT_EQ(a->SocksAddr().Bytes()[0], 0);

  struct Bad {
    Bytes b;
    std::string want;
  } bads[] = {{{4, 2}, "error command type: Packet"},
              {{4, 9}, "error command type: UnknowCommand: 0x9"}};
  for (auto& c : bads) {
    Reader r(c.b);
    auto got = v4::ReadConnect(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(TuicWire, TokenIsTheBlake3OfItsText) {
  EXPECT_EQ(Hex(v4::GenTKN("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  const std::string text = "a token";
  EXPECT_EQ(Hex(v4::GenTKN(text)),
            Hex(crypto::blake3::Hash({reinterpret_cast<const uint8_t*>(text.data()), text.size()})));
}

// Datagrams one side of a fake pair received, parsed.
Task<std::vector<v5::Packet>> Drain(quic::Connection& c, size_t n) {
  std::vector<v5::Packet> out;
  for (size_t i = 0; i < n; ++i) {
    auto d = co_await c.ReceiveDatagram();
    if (!d) break;
    Reader r(*d);
    auto p = v5::ReadPacket(r);
    if (p) out.push_back(std::move(*p));
  }
  co_return out;
}

TEST(TuicUdp, V5FragmentsAbove1168) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    quic::FakeQuicOptions fo;
    fo.max_datagram_payload = 1400;
    auto [client, server] = quic::NewFakeQuicPair(ex, fo, orvane::clock::System());
    v5::PacketConnOptions po;
    po.clock = orvane::clock::System();
    po.assoc_id = 3;
    po.conn = client;
    po.max_packet_size = 1168;
    v5::PacketConn pc(po);
    auto dst = netip::UDPAddrFrom(netip::MustParseAddrPort("10.0.0.1:53"));

    CO_ASSERT(co_await pc.WriteTo(Bytes(1168, 1), *dst));
    auto one = co_await Drain(*server, 1);
    CO_ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].frag_total, 1);
    EXPECT_EQ(one[0].data.size(), 1168u);

    CO_ASSERT(co_await pc.WriteTo(Bytes(1169, 2), *dst));
    auto two = co_await Drain(*server, 2);
    CO_ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].frag_total, 2);
    EXPECT_EQ(two[1].frag_total, 2);
    EXPECT_EQ(two[0].frag_id, 0);
    EXPECT_EQ(two[1].frag_id, 1);
    EXPECT_EQ(two[0].pkt_id, two[1].pkt_id);
    EXPECT_EQ(two[0].data.size(), 1168u);
    EXPECT_EQ(two[1].data.size(), 1u);
    EXPECT_EQ(two[0].addr.type, Address::kIPv4);
    EXPECT_EQ(two[1].addr.type, Address::kNone);

    auto too_big = co_await pc.WriteTo(Bytes(65536, 0), *dst);
    CO_ASSERT(!too_big);
    EXPECT_TRUE(Is(too_big.error(), quic::ErrDatagramTooLarge()));

    // Fragment sizes that would need more than 255 fragments are refused, not truncated.
    v5::Packet big;
    big.data.resize(3000);
    auto s = v5::PacketConn::SendFragmented(*client, big, 10);
    EXPECT_FALSE(s);
    EXPECT_FALSE(v5::PacketConn::SendFragmented(*client, big, 0));
    (void)client->CloseWithError(0, "");
  });
}

TEST(TuicUdp, V5ReassemblyOrderDuplicatesAndExpiry) {
  auto clock = std::make_shared<clock::ManualClock>();
  v5::Defragger d(clock);
  auto frag = [](uint16_t id, uint8_t total, uint8_t idx, Bytes data) {
    v5::Packet p;
    p.pkt_id = id;
    p.frag_total = total;
    p.frag_id = idx;
    p.data = std::move(data);
    p.size = static_cast<uint16_t>(p.data.size());
    return p;
  };
  // 1 then 0: joined in fragment order; a repeated fragment is ignored.
  EXPECT_FALSE(d.Feed(frag(1, 2, 1, {0xbb})));
  EXPECT_FALSE(d.Feed(frag(1, 2, 1, {0xcc})));
  auto whole = d.Feed(frag(1, 2, 0, {0xaa}));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->data, (Bytes{0xaa, 0xbb}));
  EXPECT_EQ(whole->frag_total, 1);
  EXPECT_EQ(d.Pending(), 0u);
  // Another total for the same packet restarts the bag with that fragment.
  EXPECT_FALSE(d.Feed(frag(2, 3, 0, {1})));
  EXPECT_FALSE(d.Feed(frag(2, 2, 1, {2})));
  auto restarted = d.Feed(frag(2, 2, 0, {3}));
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->data, (Bytes{3, 2}));
  // An index outside the total is dropped.
  EXPECT_FALSE(d.Feed(frag(4, 2, 2, {9})));
  EXPECT_EQ(d.Pending(), 0u);
  // 11 seconds after the previous fragment the bag has expired: a new one starts.
  EXPECT_FALSE(d.Feed(frag(3, 2, 0, {1})));
  clock->Advance(std::chrono::seconds(11));
  EXPECT_FALSE(d.Feed(frag(3, 2, 1, {2})));
  auto late = d.Feed(frag(3, 2, 0, {5}));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->data, (Bytes{5, 2}));
  // Within 10 seconds it still completes.
  EXPECT_FALSE(d.Feed(frag(5, 2, 0, {1})));
  clock->Advance(std::chrono::seconds(9));
  EXPECT_TRUE(d.Feed(frag(5, 2, 1, {2})));
}

TEST(TuicUdp, V4NativeRefusesOversizedPayload) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [client, server] = quic::NewFakeQuicPair(ex, {}, orvane::clock::System());
    v4::PacketConnOptions po;
    po.clock = orvane::clock::System();
    po.conn = client;
    po.max_packet_size = 100;
    v4::PacketConn pc(po);
    auto dst = netip::UDPAddrFrom(netip::MustParseAddrPort("10.0.0.1:53"));
    CO_ASSERT(co_await pc.WriteTo(Bytes(100, 1), *dst));
    auto over = co_await pc.WriteTo(Bytes(101, 1), *dst);
    CO_ASSERT(!over);
    EXPECT_TRUE(Is(over.error(), quic::ErrDatagramTooLarge()));
    (void)client->CloseWithError(0, "");
  });
}

// Closing a client association: a read waiting on it ends with the closed-pipe error, later
// reads and writes with the closed-connection error; the Dissociate reaches the server before the
// association is released, with its send result passed on first. A Dissociate that cannot go out
// is reported by Close and the association is still released: at once on a connection that has
// ended, and by every later Close when the connection ends while the Dissociate is on its way.
TEST(TuicUdp, V4CloseDissociatesThenReleases) {
  enum class Conn { kAlive, kEndedBefore, kEndsDuring };
  const struct Row {
    const char* name;
    Conn conn;
  } rows[] = {{"connection alive", Conn::kAlive},
              {"connection ended", Conn::kEndedBefore},
              {"connection ends while the Dissociate goes out", Conn::kEndsDuring}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Conn mode = row.conn;
    RunCo([mode]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      // Without stream credit the Dissociate waits, so that the end comes while it is on its way.
      quic::FakeQuicOptions fo;
      if (mode == Conn::kEndsDuring) fo.max_uni_streams = 0;
      auto [client, server] = quic::NewFakeQuicPair(ex, fo, orvane::clock::System());
      std::vector<std::string> steps;
      v4::PacketConnOptions po;
      po.clock = orvane::clock::System();
      po.conn = client;
      po.assoc_id = 0x01020304;
      po.input = std::make_shared<PacketQueue>(kPacketQueueSize);
      po.mode = UdpRelayMode::kQuic;
      po.defer_conn = [&steps](const quic::ConnectionPtr&, const Error& e) {
        steps.push_back(e ? "sent: error" : "sent");
      };
      po.close_defer = [&steps] { steps.push_back("released"); };
      auto pc = std::make_shared<v4::PacketConn>(po);
      std::optional<Result<net::ReadFromResult>> waiting;
      runtime::Spawn(ex, [pc, &waiting]() -> Task<void> {
        std::vector<uint8_t> b(64);
        waiting = co_await pc->ReadFrom(b);
      }, "reader");
      co_await net::nettest::Settle();
      if (mode == Conn::kEndedBefore) (void)client->CloseWithError(0, "");
      auto closed = pc->Close();
      EXPECT_EQ(closed.has_value(), mode != Conn::kEndedBefore);
      if (mode == Conn::kEndsDuring) (void)client->CloseWithError(0, "");
      for (int i = 0; i < 50 && (!waiting || steps.size() < 2); ++i) co_await net::nettest::Settle();
      const bool sent = mode == Conn::kAlive;
      auto again = pc->Close();
      EXPECT_EQ(again.has_value(), sent);
      if (!sent && !again) {
        EXPECT_TRUE(Is(again.error(), quic::ErrApplicationClosed()) ||
                    Is(again.error(), quic::ErrConnectionLost()) || Is(again.error(), net::ErrClosed()))
            << again.error().Text();
      }
      CO_ASSERT(waiting.has_value());
      CO_ASSERT(!waiting->has_value());
      EXPECT_TRUE(Is(waiting->error(), net::ErrClosedPipe())) << waiting->error().Text();
      std::vector<uint8_t> b(64);
      auto later = co_await pc->ReadFrom(b);
      CO_ASSERT(!later);
      EXPECT_TRUE(Is(later.error(), net::ErrClosed())) << later.error().Text();
      auto dst = netip::UDPAddrFrom(netip::MustParseAddrPort("10.0.0.1:53"));
      auto write = co_await pc->WriteTo(Bytes(4, 1), *dst);
      CO_ASSERT(!write);
      EXPECT_TRUE(Is(write.error(), net::ErrClosed()));
      EXPECT_EQ(steps, (std::vector<std::string>{sent ? "sent" : "sent: error", "released"}));
      if (sent) {
        auto uni = co_await server->AcceptUniStream();
        CO_ASSERT(uni);
        Bytes got;
        std::vector<uint8_t> piece(16);
        for (;;) {
          auto n = co_await (*uni)->Read(piece);
          if (!n) break;
          got.insert(got.end(), piece.begin(), piece.begin() + *n);
        }
        EXPECT_EQ(got, (Bytes{0x04, 0x03, 0x01, 0x02, 0x03, 0x04}));
      }
      (void)client->CloseWithError(0, "");
    });
  }
}

// The pool of one outbound against our server over a fake QUIC pair per dial.
struct Rig {
  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>();
  std::shared_ptr<tuictest::QueueAcceptor> acceptor = std::make_shared<tuictest::QueueAcceptor>();
  std::shared_ptr<tuictest::Seen> seen = std::make_shared<tuictest::Seen>();
  std::shared_ptr<Server> server;
  std::vector<quic::ConnectionPtr> client_conns;
  int dials = 0;

  Rig(const net::Executor& ex, bool v4, bool v5, quic::FakeQuicOptions fo = {}) {
    auto o = std::make_shared<ServerOption>();
    if (v4) o->tokens = {v4::GenTKN("token")};
    std::array<uint8_t, 16> uuid{};
    uuid[15] = 1;
    if (v5) o->users[uuid] = "password";
    o->clock = clock;
    tuictest::EchoCallbacks(*o, seen, ex);
    server = std::make_shared<Server>(o, acceptor);
    runtime::Spawn(ex, [s = server]() -> Task<void> { (void)co_await s->Serve(); }, "serve");
    fo_ = fo;
  }
  DialFunc Dial(net::Executor ex) {
    return [this, ex](const context::Context&) -> Task<Result<Dialed>> {
      ++dials;
      auto p = quic::NewFakeQuicPair(ex, fo_, clock);
      acceptor->Push(p.second);
      client_conns.push_back(p.first);
      co_return Dialed{p.first, nullptr};
    };
  }
  void Close() {
    for (auto& c : client_conns) (void)c->CloseWithError(0, "");
    server->Close();
    clock->Advance(std::chrono::hours(1));
  }
  quic::FakeQuicOptions fo_;
};

v5::ClientOption V5Option(std::string password = "password") {
  v5::ClientOption o;
  o.clock = orvane::clock::System();
  o.uuid.bytes[15] = 1;
  o.password = std::move(password);
  return o;
}

v4::ClientOption V4Option(std::string token = "token") {
  v4::ClientOption o;
  o.clock = orvane::clock::System();
  o.token = v4::GenTKN(token);
  return o;
}

constant::Metadata Target(const std::string& host, uint16_t port) {
  constant::Metadata m;
  m.host = host;
  m.dst_port = port;
  return m;
}

TEST(TuicRelay, BothVersionsTcpAndUdpOnOneServer) {
  struct Case {
    const char* name;
    bool v4;
    UdpRelayMode mode;
  } cases[] = {
      {"v5 native", false, UdpRelayMode::kNative},
      {"v5 quic", false, UdpRelayMode::kQuic},
      {"v4 native", true, UdpRelayMode::kNative},
      {"v4 quic", true, UdpRelayMode::kQuic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      Rig rig(ex, true, true);
      PoolClientOptions po;
      if (c.v4) {
        po.v4 = V4Option();
        po.v4->udp_relay_mode = c.mode;
        po.v4->clock = rig.clock;
      } else {
        po.v5 = V5Option();
        po.v5->udp_relay_mode = c.mode;
        po.v5->clock = rig.clock;
      }
      po.dial = rig.Dial(ex);
      po.clock = rig.clock;
      auto pool = std::make_shared<PoolClient>(po);
      context::Context ctx = context::Background();

      auto conn = co_await pool->DialContext(ctx, Target("example.com", 443));
      CO_ASSERT(conn);
      auto payload = net::nettest::Pattern(100000);
      CO_ASSERT(co_await (*conn)->Write(payload));
      auto back = co_await net::nettest::ReadFull(**conn, payload.size());
      CO_ASSERT(back);
      EXPECT_EQ(*back, payload);
      CO_ASSERT_EQ(rig.seen->tcp_targets.size(), 1u);
      EXPECT_EQ(rig.seen->tcp_targets[0], "example.com:443");
      EXPECT_EQ(rig.seen->users[0], c.v4 ? "" : "00000000-0000-0000-0000-000000000001");

      auto pc = co_await pool->ListenPacket(ctx, Target("", 0));
      CO_ASSERT(pc);
      auto dst = netip::UDPAddrFrom(netip::MustParseAddrPort("10.0.0.2:53"));
      // v5 in native mode fragments; v4 native stays within its relay size.
      const size_t size = (!c.v4 && c.mode == UdpRelayMode::kNative) ? 3000 : 1000;
      auto dgram = net::nettest::Pattern(size, 3);
      CO_ASSERT(co_await (*pc)->WriteTo(dgram, *dst));
      Bytes got(4096);
      auto r = co_await (*pc)->ReadFrom(got);
      CO_ASSERT(r);
      EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(r->n)), dgram);
      EXPECT_EQ(r->addr->String(), "10.0.0.2:53");
      EXPECT_EQ(rig.seen->udp_targets.size(), 1u);
      EXPECT_EQ(rig.dials, 2);  // the TCP list and the UDP list have a client each
      (void)(*pc)->Close();
      (void)(*conn)->Close();
      pool->Close();
      rig.Close();
    });
  }
}

TEST(TuicAuth, FailureAndTimeoutCloseCodes) {
  struct Case {
    const char* name;
    bool v4;
    bool wrong;
    bool server_v4, server_v5;
    quic::ApplicationErrorCode code;
    const char* reason;
  } cases[] = {
      {"v5 wrong password", false, true, true, true, kErrorCodeAuthenticationFailed,
       "AuthenticationFailed"},
      {"v4 wrong token", true, true, true, true, kErrorCodeAuthenticationFailed,
       "AuthenticationFailed"},
      {"v5 to a v4-only server", false, false, true, false, kErrorCodeAuthenticationTimeout,
       "AuthenticationTimeout"},
      {"v4 to a server without credentials", true, false, false, false,
       kErrorCodeAuthenticationTimeout, "AuthenticationTimeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      Rig rig(ex, c.server_v4, c.server_v5);
      PoolClientOptions po;
      if (c.v4) {
        po.v4 = V4Option(c.wrong ? "other" : "token");
        po.v4->fast_open = true;  // the dial returns before the server's answer
        po.v4->clock = rig.clock;
      } else {
        po.v5 = V5Option(c.wrong ? "other" : "password");
        po.v5->clock = rig.clock;
      }
      po.dial = rig.Dial(ex);
      po.clock = rig.clock;
      auto pool = std::make_shared<PoolClient>(po);
      auto conn = co_await pool->DialContext(context::Background(), Target("example.com", 80));
      CO_ASSERT(conn);
      const Bytes hello = {1, 2, 3};
      (void)co_await (*conn)->Write(hello);
      co_await Settle();
      // The relay is held, not handed to the inbound.
      EXPECT_TRUE(rig.seen->tcp_targets.empty());
      if (!c.wrong) {
        EXPECT_FALSE(rig.client_conns[0]->Closed());
        rig.clock->Advance(std::chrono::seconds(3));
        co_await Settle();
      }
      auto closed = rig.client_conns[0]->Closed();
      CO_ASSERT(closed.has_value());
      EXPECT_TRUE(closed->application);
      EXPECT_EQ(closed->code, c.code);
      EXPECT_EQ(closed->reason, c.reason);
      Bytes b(16);
      auto rd = co_await (*conn)->Read(b);
      EXPECT_FALSE(rd);
      EXPECT_TRUE(rig.seen->tcp_targets.empty());
      (void)(*conn)->Close();
      pool->Close();
      rig.Close();
    });
  }
}

TEST(TuicPool, ChoiceReplacementAndIdleSweep) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Rig rig(ex, false, true);
    PoolClientOptions po;
    po.v5 = V5Option();
    po.v5->max_open_streams = 3;  // two relays per client
    po.v5->clock = rig.clock;
    po.dial = rig.Dial(ex);
    po.clock = rig.clock;
    auto pool = std::make_shared<PoolClient>(po);
    auto ctx = context::Background();
    std::vector<net::ConnPtr> conns;
    for (int i = 0; i < 3; ++i) {
      auto c = co_await pool->DialContext(ctx, Target("a.test", 1));
      CO_ASSERT(c);
      conns.push_back(*c);
    }
    // The first client was full at the third relay: a new client went to the front.
    auto clients = pool->Clients(false);
    CO_ASSERT_EQ(clients.size(), 2u);
    EXPECT_EQ(clients[0]->OpenStreams(), 1);
    EXPECT_EQ(clients[1]->OpenStreams(), 2);
    // The least loaded (the newest) is chosen.
    auto c4 = co_await pool->DialContext(ctx, Target("a.test", 1));
    CO_ASSERT(c4);
    conns.push_back(*c4);
    EXPECT_EQ(clients[0]->OpenStreams(), 2);
    // Equal counts: the one nearest the front wins; a full one answers "too many" and the pool
    // makes a third.
    for (auto& c : conns) (void)c->Close();
    conns.clear();
    // Releases come 5 s after the close.
    EXPECT_EQ(clients[0]->OpenStreams(), 2);
    rig.clock->Advance(std::chrono::seconds(5));
    co_await Settle();
    EXPECT_EQ(clients[0]->OpenStreams(), 0);
    EXPECT_EQ(clients[1]->OpenStreams(), 0);
    // Handed out 31 minutes ago and idle: swept by the next request unless it is the choice.
    rig.clock->Advance(std::chrono::minutes(29));
    auto keep = co_await pool->DialContext(ctx, Target("a.test", 1));
    CO_ASSERT(keep);
    EXPECT_EQ(pool->Clients(false).size(), 2u);  // 29 minutes: both stay
    (void)(*keep)->Close();
    rig.clock->Advance(std::chrono::minutes(31) + std::chrono::seconds(5));
    co_await Settle();
    auto again = co_await pool->DialContext(ctx, Target("a.test", 1));
    CO_ASSERT(again);
    EXPECT_EQ(pool->Clients(false).size(), 1u);
    (void)(*again)->Close();
    pool->Close();
    rig.Close();
  });
}

// A raw client end against the server: commands written by hand, in the order a test needs.
struct RawPeer {
  Rig rig;
  quic::ConnectionPtr client;
  explicit RawPeer(const net::Executor& ex) : rig(ex, true, true) {
    auto p = quic::NewFakeQuicPair(ex, {}, rig.clock);
    rig.acceptor->Push(p.second);
    client = p.first;
    rig.client_conns.push_back(client);
  }
  Bytes V5Auth(const std::string& password) {
    v5::Authenticate a;
    a.uuid[15] = 1;
    utils::UUID u{a.uuid};
    a.token = *v5::GenToken(*client, u, password);
    Bytes b;
    v5::WriteAuthenticate(b, a);
    return b;
  }
  Bytes V5Packet(uint16_t assoc, Bytes data) {
    v5::Packet p;
    p.assoc_id = assoc;
    p.pkt_id = 1;
    p.addr = Ip4({10, 0, 0, 1}, 53);
    p.size = static_cast<uint16_t>(data.size());
    p.data = std::move(data);
    Bytes b;
    v5::WritePacket(b, p);
    return b;
  }
};

TEST(TuicServer, V5PacketBeforeAuthenticateAndDissociate) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    RawPeer peer(ex);
    // A datagram before the Authenticate waits for it, then reaches the inbound and is echoed.
    CO_ASSERT(peer.client->SendDatagram(peer.V5Packet(7, {1, 2, 3})));
    co_await Settle();
    EXPECT_TRUE(peer.rig.seen->udp_targets.empty());
    CO_ASSERT(co_await SendOnUniStream(*peer.client, peer.V5Auth("password")));
    // A second, wrong Authenticate changes nothing.
    CO_ASSERT(co_await SendOnUniStream(*peer.client, peer.V5Auth("wrong")));
    auto echo = co_await peer.client->ReceiveDatagram();
    CO_ASSERT(echo);
    Reader r(*echo);
    auto p = v5::ReadPacket(r);
    CO_ASSERT(p);
    EXPECT_EQ(p->assoc_id, 7);
    EXPECT_EQ(p->data, (Bytes{1, 2, 3}));
    EXPECT_FALSE(peer.client->Closed());
    // After a Dissociate the association starts afresh with the next packet.
    Bytes d;
    v5::WriteDissociate(d, 7);
    CO_ASSERT(co_await SendOnUniStream(*peer.client, d));
    co_await Settle();
    CO_ASSERT(peer.client->SendDatagram(peer.V5Packet(7, {4})));
    auto again = co_await peer.client->ReceiveDatagram();
    CO_ASSERT(again);
    EXPECT_EQ(peer.rig.seen->udp_targets.size(), 2u);
    peer.rig.Close();
  });
}

// On a server of both versions, a v4 datagram waiting for a v4 authentication that does not
// come holds up none of the v5 datagrams after it.
TEST(TuicServer, ADatagramWaitingForAuthenticationHoldsUpNoLaterOne) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    RawPeer peer(ex);
    CO_ASSERT(co_await SendOnUniStream(*peer.client, peer.V5Auth("password")));
    co_await Settle();
    v4::Packet p4;
    p4.assoc_id = 9;
    p4.addr = Ip4({10, 0, 0, 2}, 53);
    p4.data = {9, 9};
    p4.len = 2;
    Bytes b4;
    v4::WritePacket(b4, p4);
    CO_ASSERT(peer.client->SendDatagram(b4));
    co_await Settle();
    CO_ASSERT(peer.client->SendDatagram(peer.V5Packet(7, {1, 2, 3})));
    co_await Settle();
    CO_ASSERT_EQ(peer.rig.seen->udp_targets.size(), 1u);
    auto echo = co_await peer.client->ReceiveDatagram();
    CO_ASSERT(echo);
    Reader r(*echo);
    auto p = v5::ReadPacket(r);
    CO_ASSERT(p);
    EXPECT_EQ(p->data, (Bytes{1, 2, 3}));
    peer.rig.Close();
  });
}

TEST(TuicServer, V4ResponseCodes) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Rig rig(ex, true, false);
    // The inbound refuses port 9.
    auto inner = rig.server;
    auto o = std::make_shared<ServerOption>();
    o->tokens = {v4::GenTKN("token")};
    o->clock = rig.clock;
    tuictest::EchoCallbacks(*o, rig.seen, ex);
    auto echo = o->handle_tcp;
    o->handle_tcp = [echo](net::ConnPtr c, netip::SocksAddr a,
                           adapter::inbound::Additions adds) -> Status {
      if (a.UDPAddr() && a.UDPAddr()->port() == 9) return Fail("refused");
      return echo(c, a, adds);
    };
    auto acceptor = std::make_shared<tuictest::QueueAcceptor>();
    auto server = std::make_shared<Server>(o, acceptor);
    runtime::Spawn(ex, [server]() -> Task<void> { (void)co_await server->Serve(); }, "serve");
    auto p = quic::NewFakeQuicPair(ex, {}, rig.clock);
    acceptor->Push(p.second);
    PoolClientOptions po;
    po.v4 = V4Option();
    po.v4->clock = rig.clock;
    po.v4->fast_open = true;
    auto conn = p.first;
    po.dial = [conn](const context::Context&) -> Task<Result<Dialed>> { co_return Dialed{conn, nullptr}; };
    po.clock = rig.clock;
    auto pool = std::make_shared<PoolClient>(po);
    constant::Metadata refused;
    refused.dst_ip = netip::MustParseAddr("10.0.0.1");
    refused.dst_port = 9;
    // With fast open the dial succeeds and the first read reports the refusal.
    auto c = co_await pool->DialContext(context::Background(), refused);
    CO_ASSERT(c);
    Bytes b(8);
    auto rd = co_await (*c)->Read(b);
    CO_ASSERT(!rd);
    EXPECT_TRUE(Is(rd.error(), v4::ErrConnectFailed()));
    (void)(*c)->Close();
    // An accepted target: the echo comes after the Response.
    constant::Metadata ok = refused;
    ok.dst_port = 80;
    auto c2 = co_await pool->DialContext(context::Background(), ok);
    CO_ASSERT(c2);
    const Bytes hello = {7, 7};
    CO_ASSERT(co_await (*c2)->Write(hello));
    auto back = co_await net::nettest::ReadFull(**c2, 2);
    CO_ASSERT(back);
    EXPECT_EQ(*back, hello);
    (void)(*c2)->Close();
    pool->Close();
    (void)conn->CloseWithError(0, "");
    server->Close();
    rig.Close();
  });
}

TEST(TuicClient, OpenStreamLimitOfOne) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Rig rig(ex, false, true);
    auto o = V5Option();
    o.max_open_streams = 1;
    o.clock = rig.clock;
    auto client = v5::NewClient(o, false, rig.Dial(ex));
    auto c = co_await client->DialContext(context::Background(), Target("a.test", 1));
    CO_ASSERT(!c);
    EXPECT_TRUE(Is(c.error(), ErrTooManyOpenStreams()));
    auto pc = co_await client->ListenPacket(context::Background(), Target("", 0));
    CO_ASSERT(!pc);
    EXPECT_TRUE(Is(pc.error(), ErrTooManyOpenStreams()));
    client->Close();
    rig.Close();
  });
}

}  // namespace
}  // namespace orvane::transport::tuic
