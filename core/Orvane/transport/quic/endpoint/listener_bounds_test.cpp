// What a listener keeps for strangers: a first flight that never completes its handshake is let
// go at the handshake deadline, no more than the bound of handshakes wait at once (the oldest
// pushed out first, so a flood cannot keep a genuine client out), a first Initial that opens no
// packet leaves nothing behind, and a connection that ended leaves the tables at once (without
// another datagram to wake the listener).
#include <gtest/gtest.h>

#include <random>

#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
#include "transport/quic/endpoint/connection.h"
#include "transport/quic/endpoint/endpoint_testing.h"

namespace orvane::transport::quic::endpoint {
namespace {

namespace asio = boost::asio;
using net::nettest::RunCo;
using net::nettest::Settle;
using namespace endpointtest;

wire::TransportParameters Params() {
  wire::TransportParameters tp = FlowControlParams(1 << 20, 256 << 10, 64 << 10, 8);
  tp.max_idle_timeout_ms = 30000;
  return tp;
}

// A listener on loopback with a raw socket to talk to it by hand.
struct Rig {
  std::shared_ptr<net::UDPConn> server_pc, raw;
  std::shared_ptr<Listener> listener;
  net::NetAddrPtr remote;
};

net::Task<std::optional<Rig>> MakeRig(clock::ClockPtr clk, size_t max_half_open = 0) {
  auto ex = co_await asio::this_coro::executor;
  auto server_tls = TestServerTls();
  auto spc = ListenLoopbackUdp(ex);
  auto raw = ListenLoopbackUdp(ex);
  if (!server_tls || !spc || !raw) co_return std::nullopt;
  Rig rig;
  rig.server_pc = *spc;
  rig.raw = *raw;
  rig.listener = Listen(*spc, [server_tls, clk, max_half_open] {
    ServerOptions o;
    o.clock = clk;
    o.tls = server_tls;
    o.params = Params();
    o.max_half_open = max_half_open;
    return o;
  });
  rig.remote = netip::UDPAddrFrom((*spc)->LocalAddrPort());
  // A guard against an answer that never comes, not a bound on its time.
  (void)rig.raw->SetReadDeadline(net::TimePoint::clock::now() + std::chrono::seconds(30));
  co_return rig;
}

net::Task<void> Stop(Rig& rig) {
  (void)rig.listener->Close();
  for (int i = 0; i < 20; ++i) co_await Settle();
  (void)rig.raw->Close();
  (void)rig.server_pc->Close();
}

// A new client driven by hand (its first datagram a full-size Initial under an ID of its own).
std::unique_ptr<Core> NewClient() {
  ClientOptions o;
  o.tls = TestClientTls();
  o.params = Params();
  auto client = std::make_unique<Core>(std::move(o));
  EXPECT_TRUE(client->Start(Time::FromNanos(1)).has_value());
  return client;
}

Bytes GenuineFirstFlight() {
  auto client = NewClient();
  auto first = client->NextDatagram(Time::FromNanos(1));
  EXPECT_TRUE(first.has_value());
  return first ? *first : Bytes{};
}

// Until the listener holds `want` connections (a bounded poll).
net::Task<size_t> Connections(Listener& l, size_t want) {
  for (int i = 0; i < 400 && l.Stats().connections != want; ++i) co_await Settle();
  co_return l.Stats().connections;
}

// The answer to a client's first flight.
struct Answer {
  Bytes server_id;  // the connection ID of the server's own flight (empty: none came)
  bool retried = false;
};

// Sends the client's first flight and reads until the server answers it with its own flight (the
// answers go to the ID the client chose; those to other clients are skipped). With follow_retry,
// a Retry is answered as a client would (its Initial again, with the token); without, it is the
// answer.
net::Task<Answer> SendFirst(net::UDPConn& sock, const net::NetAddr& remote, Core& client,
                            bool follow_retry = false) {
  Answer out;
  auto first = client.NextDatagram(Time::FromNanos(1));
  if (!first || !(co_await sock.WriteTo(*first, remote))) co_return out;
  const Bytes client_id = client.SourceConnectionId();
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = co_await sock.ReadFrom(buf);
    if (!r) co_return out;
    auto h = wire::ParseHeader(std::span(buf).first(r->n), 8);
    if (!h || !std::equal(h->dcid.begin(), h->dcid.end(), client_id.begin(), client_id.end()))
      continue;
    if (h->type == wire::PacketType::kRetry) {
      out.retried = true;
      if (!follow_retry) co_return out;
      client.OnDatagram(std::span(buf).first(r->n), Time::FromNanos(2));
      auto again = client.NextDatagram(Time::FromNanos(2));
      if (!again || !(co_await sock.WriteTo(*again, remote))) co_return out;
      continue;
    }
    out.server_id.assign(h->scid.begin(), h->scid.end());
    co_return out;
  }
}

// A genuine client dials the rig's listener and gets a stream echoed.
net::Task<bool> DialAndEcho(Rig& rig) {
  auto ex = co_await asio::this_coro::executor;
  runtime::Spawn(
      ex, [l = rig.listener]() -> net::Task<void> { co_await EchoFirstStream(*l); }, "server");
  auto cpc = ListenLoopbackUdp(ex);
  if (!cpc) co_return false;
  ClientOptions o;
  o.clock = ::orvane::clock::System();
  o.tls = TestClientTls();
  o.params = Params();
  auto conn = co_await Dial(*cpc, rig.remote, std::move(o));
  bool echoed = false;
  if (conn) {
    auto s = co_await (*conn)->OpenStream();
    const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
    if (s && (co_await (*s)->Write(ping))) echoed = co_await ReadToEnd(**s) == ping;
    (void)(*conn)->CloseWithError(0, "");
  }
  for (int i = 0; i < 20; ++i) co_await Settle();
  (void)(*cpc)->Close();
  co_return echoed;
}

// Whether the listener still knows the connection ID: a short-header packet to it (30 bytes, whose
// reset would be 29) is followed by one to an ID nobody has (60 bytes, reset 41), and the answers
// read up to the second's reset. A known ID's packet cannot be opened and is dropped; an unknown
// one's gets a stateless reset first.
net::Task<bool> Knows(net::UDPConn& sock, const net::NetAddr& remote, const Bytes& id) {
  std::mt19937 rng(static_cast<unsigned>(id.empty() ? 0 : id[0]));
  auto probe = [&](const Bytes& to, size_t n) {
    Bytes p(n);
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    p[0] = 0x43;
    std::copy(to.begin(), to.end(), p.begin() + 1);
    return p;
  };
  Bytes stranger(8);
  for (auto& b : stranger) b = static_cast<uint8_t>(rng());
  (void)co_await sock.WriteTo(probe(id, 30), remote);
  (void)co_await sock.WriteTo(probe(stranger, 60), remote);
  std::vector<uint8_t> buf(2048);
  bool reset = false;
  for (;;) {
    auto r = co_await sock.ReadFrom(buf);
    if (!r) co_return true;  // (the guard's deadline: no answer at all)
    if (buf[0] & 0x80) continue;  // a server's own flight again
    if (r->n == 29) reset = true;
    if (r->n == 41) co_return !reset;
  }
}

// The handshake deadline on a manual clock: a first flight that goes no further is kept until ten
// seconds after it came, then dropped without a word, well before the idle timeout (30 s).
TEST(QuicListenerBounds, AHandshakeThatNeverCompletesEndsAtTheDeadline) {
  RunCo([]() -> net::Task<void> {
    auto manual = std::make_shared<clock::ManualClock>();
    auto rig = co_await MakeRig(manual);
    CO_ASSERT(rig.has_value());
    auto client = NewClient();
    const Bytes id = (co_await SendFirst(*rig->raw, *rig->remote, *client)).server_id;
    CO_ASSERT(!id.empty());
    EXPECT_EQ(rig->listener->Stats().half_open, 1u);
    // Its resent flights are drained as the clock moves; the connection holds until the deadline.
    std::vector<uint8_t> buf(2048);
    auto drain = [&]() -> net::Task<void> {
      for (;;) {
        (void)rig->raw->SetReadDeadline(net::TimePoint::clock::now() + std::chrono::milliseconds(1));
        if (!(co_await rig->raw->ReadFrom(buf))) break;
      }
      (void)rig->raw->SetReadDeadline(net::TimePoint::clock::now() + std::chrono::seconds(30));
    };
    for (int i = 0; i < 99; ++i) {
      manual->Advance(std::chrono::milliseconds(100));
      co_await Settle();
    }
    co_await drain();
    EXPECT_EQ(rig->listener->Stats().connections, 1u) << "let go before the deadline";
    manual->Advance(std::chrono::milliseconds(200));
    EXPECT_EQ(co_await Connections(*rig->listener, 0), 0u) << "still held past the deadline";
    EXPECT_EQ(rig->listener->Stats().half_open, 0u);
    co_await drain();
    EXPECT_FALSE(co_await Knows(*rig->raw, *rig->remote, id));
    co_await Stop(*rig);
  });
}

// Under load: once half the bound (eight) wait for their handshake, first flights get a Retry
// instead of a connection, and a genuine client, which follows the Retry, still gets through.
TEST(QuicListenerBounds, UnderLoadFirstFlightsGetARetry) {
  RunCo([]() -> net::Task<void> {
    auto rig = co_await MakeRig(::orvane::clock::System(), 8);
    CO_ASSERT(rig.has_value());
    for (int i = 0; i < 10; ++i) {
      auto client = NewClient();
      const Answer a = co_await SendFirst(*rig->raw, *rig->remote, *client);
      EXPECT_EQ(a.retried, i >= 4) << "flight " << i;
      EXPECT_EQ(a.server_id.empty(), i >= 4) << "flight " << i;
    }
    EXPECT_EQ(rig->listener->Stats().half_open, 4u);
    EXPECT_TRUE(co_await DialAndEcho(*rig));
    EXPECT_EQ(rig->listener->Stats().half_open, 4u);
    co_await Stop(*rig);
  });
}

// The bound itself, against clients that answer the Retry from their addresses: twelve of them
// against a bound of four leave the four youngest (the eight oldest pushed out, their IDs unknown
// now), and a genuine client dialling after them still gets through.
TEST(QuicListenerBounds, AFloodOfHandshakesPushesOutTheOldestAndLocksNoClientOut) {
  RunCo([]() -> net::Task<void> {
    auto rig = co_await MakeRig(::orvane::clock::System(), 4);
    CO_ASSERT(rig.has_value());
    std::vector<Bytes> ids;
    for (int i = 0; i < 12; ++i) {
      auto client = NewClient();
      ids.push_back((co_await SendFirst(*rig->raw, *rig->remote, *client, true)).server_id);
      CO_ASSERT(!ids.back().empty());
      EXPECT_LE(rig->listener->Stats().half_open, 4u);
    }
    EXPECT_EQ(rig->listener->Stats().connections, 4u);
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(co_await Knows(*rig->raw, *rig->remote, ids[i]), i >= 8) << "flight " << i;
    }
    EXPECT_TRUE(co_await DialAndEcho(*rig));
    EXPECT_LE(rig->listener->Stats().half_open, 4u);
    co_await Stop(*rig);
  });
}

// A full-size datagram with a version 1 Initial header and noise behind it opens no packet: the
// listener keeps nothing for it (before, a connection that never ended, with no idle deadline).
TEST(QuicListenerBounds, AnInitialThatOpensNoPacketLeavesNothing) {
  RunCo([]() -> net::Task<void> {
    auto rig = co_await MakeRig(::orvane::clock::System());
    CO_ASSERT(rig.has_value());
    std::mt19937 rng(3);
    Bytes noise = GenuineFirstFlight();
    CO_ASSERT(noise.size() >= 1200);
    Bytes dcid(noise[5]);
    for (auto& b : dcid) b = static_cast<uint8_t>(rng());
    std::copy(dcid.begin(), dcid.end(), noise.begin() + 6);  // the header stays, its keys change
    CO_ASSERT((co_await rig->raw->WriteTo(noise, *rig->remote)).has_value());
    // (The probe's answer comes after the noise was read.)
    EXPECT_FALSE(co_await Knows(*rig->raw, *rig->remote, dcid));
    EXPECT_EQ(rig->listener->Stats().connections, 0u);
    co_await Stop(*rig);
  });
}

// A connection that ended leaves the listener's tables with no datagram after its close: the
// server closes an accepted connection, the client falls silent, and the count drops to zero.
TEST(QuicListenerBounds, AnEndedConnectionLeavesTheTablesWithoutAnotherDatagram) {
  RunCo([]() -> net::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto rig = co_await MakeRig(::orvane::clock::System());
    CO_ASSERT(rig.has_value());
    transport::quic::ConnectionPtr server;
    runtime::Spawn(
        ex,
        [&server, l = rig->listener]() -> net::Task<void> {
          auto c = co_await l->Accept();
          if (c) server = *c;
        },
        "accept");
    // The client drops its socket once the handshake is done: nothing reaches the server after.
    auto cpc = ListenLoopbackUdp(ex);
    CO_ASSERT(cpc.has_value());
    ClientOptions o;
    o.clock = ::orvane::clock::System();
    o.tls = TestClientTls();
    o.params = Params();
    auto conn = co_await Dial(*cpc, rig->remote, std::move(o));
    CO_ASSERT(conn.has_value());
    for (int i = 0; i < 400 && !server; ++i) co_await Settle();
    CO_ASSERT(server != nullptr);
    for (int i = 0; i < 20; ++i) co_await Settle();
    (void)(*cpc)->Close();
    EXPECT_EQ(rig->listener->Stats().connections, 1u);
    EXPECT_EQ(rig->listener->Stats().half_open, 0u);
    (void)server->CloseWithError(7, "bye");
    EXPECT_EQ(co_await Connections(*rig->listener, 0), 0u);
    co_await Stop(*rig);
  });
}

}  // namespace
}  // namespace orvane::transport::quic::endpoint
