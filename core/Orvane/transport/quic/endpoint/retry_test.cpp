// Address validation by Retry: the tokens a server's Retry carries, and our client following our
// server's Retry into a connection whose transport parameters name both connection IDs.
#include "transport/quic/endpoint/retry.h"

#include <gtest/gtest.h>

#include "component/ca/ca.h"
#include "transport/quic/endpoint/core.h"
#include "transport/quic/endpoint/endpoint_testing.h"
#include "transport/quic/linksim/link.h"
#include "transport/quic/protect/keys.h"

namespace orvane::transport::quic::endpoint {
namespace {

using namespace std::chrono_literals;
namespace tc = component::tls::client;

// A client's first Initial header: only the fields the validator reads.
struct FirstInitial {
  Bytes dcid{1, 2, 3, 4, 5, 6, 7, 8}, scid{9, 9, 9, 9};
  Bytes token;
  wire::Header Header() const {
    wire::Header h;
    h.type = wire::PacketType::kInitial;
    h.version = wire::kVersion1;
    h.dcid = dcid;
    h.scid = scid;
    h.token = token;
    return h;
  }
};

TEST(RetryValidator, TokenComesBackOnlyFromTheSameClientInTime) {
  enum class Twist {
    kNone,
    kOtherAddress,
    kOtherDcid,
    kTampered,
    kExpired,
    kOtherServer,
    kNoToken
  };
  struct Case {
    const char* name;
    Twist twist;
    bool valid;
  } cases[] = {
      {"returned as given", Twist::kNone, true},
      {"from another address", Twist::kOtherAddress, false},
      {"to another connection ID", Twist::kOtherDcid, false},
      {"a byte changed", Twist::kTampered, false},
      {"older than its validity", Twist::kExpired, false},
      {"sealed by another server", Twist::kOtherServer, false},
      {"no token", Twist::kNoToken, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<clock::ManualClock>();
    RetryValidator v(clock, 10s);
    FirstInitial first;
    auto packet = v.MakeRetry(first.Header(), "127.0.0.1:4000");
    ASSERT_TRUE(packet);
    // A Retry the client accepts: to its own ID, tagged over the ID it first chose.
    auto h = wire::ParseHeader(*packet, 8);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->type, wire::PacketType::kRetry);
    EXPECT_EQ(Bytes(h->dcid.begin(), h->dcid.end()), first.scid);
    EXPECT_TRUE(protect::VerifyRetry(wire::kVersion1, first.dcid, *packet));
    EXPECT_FALSE(protect::VerifyRetry(wire::kVersion1, first.scid, *packet));
    const Bytes retry_scid(h->scid.begin(), h->scid.end());
    EXPECT_NE(retry_scid, first.dcid);

    // g++ 12 sees the constant array behind the member's initializer list as read before it is set
    // (a false positive: it is a static constant)
#ifndef __clang__  // g++ only
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    FirstInitial second;
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
    second.dcid = retry_scid;
    second.token.assign(h->token.begin(), h->token.end());
    std::string from = "127.0.0.1:4000";
    RetryValidator other(clock, 10s);
    RetryValidator* checker = &v;
    switch (c.twist) {
      case Twist::kNone:
        break;
      case Twist::kOtherAddress:
        from = "127.0.0.1:4001";
        break;
      case Twist::kOtherDcid:
        second.dcid[0] ^= 1;
        break;
      case Twist::kTampered:
        second.token[second.token.size() / 2] ^= 0x40;
        break;
      case Twist::kExpired:
        clock->Advance(11s);
        break;
      case Twist::kOtherServer:
        checker = &other;
        break;
      case Twist::kNoToken:
        second.token.clear();
        break;
    }
    auto proven = checker->Check(second.Header(), from);
    ASSERT_EQ(proven.has_value(), c.valid);
    if (proven) {
      EXPECT_EQ(proven->original_dcid, first.dcid);
      EXPECT_EQ(proven->retry_scid, retry_scid);
    }
  }
}

// Our client and our server on simulated time, the server answering the first Initial with a
// Retry: the client comes back with the token, the server starts from it, and the handshake
// (which checks the original and Retry connection IDs in the server's parameters) completes; a
// stream then crosses both ways.
TEST(RetryValidator, ClientFollowsTheServersRetryIntoAConnection) {
  auto server_tls = endpointtest::TestServerTls();
  ASSERT_NE(server_tls, nullptr);
  auto client_tls = endpointtest::TestClientTls();
  wire::TransportParameters tp;
  tp.initial_max_data = 1 << 20;
  tp.initial_max_stream_data_bidi_local = 1 << 18;
  tp.initial_max_stream_data_bidi_remote = 1 << 18;
  tp.initial_max_streams_bidi = 4;

  linksim::Simulator sim;
  linksim::Impairment imp;
  imp.delay = 10ms;
  RetryValidator validator(std::make_shared<clock::ManualClock>());
  ClientOptions co;
  co.clock = ::orvane::clock::System();
  co.tls = client_tls;
  co.params = tp;
  Core client(std::move(co));
  std::optional<Core> server;
  int retries_sent = 0;
  std::optional<linksim::Link> down;
  linksim::Link up(sim, imp, [&](linksim::Packet p) {
    if (!server) {
      auto h = wire::ParseHeader(p.payload, 8);
      if (!h || h->type != wire::PacketType::kInitial) return;
      auto proven = validator.Check(*h, "client");
      if (!proven) {
        auto retry = validator.MakeRetry(*h, "client");
        ASSERT_TRUE(retry);
        ++retries_sent;
        down->Send(linksim::Packet{retry->size(), std::move(*retry)});
        return;
      }
      ServerOptions so;
      so.clock = ::orvane::clock::System();
      so.tls = server_tls;
      so.params = tp;
      so.retry_source_connection_id = proven->retry_scid;
      server.emplace(std::move(so), proven->original_dcid, h->scid);
      ASSERT_TRUE(server->Start(sim.Now()));
    }
    server->OnDatagram(p.payload, sim.Now());
  });
  down.emplace(sim, imp, [&](linksim::Packet p) { client.OnDatagram(p.payload, sim.Now()); });
  ASSERT_TRUE(client.Start(sim.Now()));
  std::optional<StreamId> id;
  Bytes echoed;
  const Bytes hello(2000, 'h');
  uint8_t buf[4096];
  for (int ms = 0; ms < 3000 && echoed.size() < hello.size(); ++ms) {
    if (!id && client.HandshakeComplete()) {
      auto s = client.OpenStream(true);
      ASSERT_TRUE(s);
      id = *s;
      ASSERT_TRUE(client.Write(*id, hello, true));
    }
    while (auto d = client.NextDatagram(sim.Now()))
      up.Send(linksim::Packet{d->size(), std::move(*d)});
    if (server) {
      while (auto s = server->AcceptStream(true)) (void)s;
      bool fin = false;
      while (size_t n = server->Read(0, buf, &fin))
        ASSERT_TRUE(server->Write(0, std::span(buf, n), false));
      if (fin) (void)server->Write(0, {}, true);
      while (auto d = server->NextDatagram(sim.Now()))
        down->Send(linksim::Packet{d->size(), std::move(*d)});
    }
    if (id) {
      bool fin = false;
      while (size_t n = client.Read(*id, buf, &fin)) echoed.insert(echoed.end(), buf, buf + n);
    }
    ASSERT_FALSE(client.Closed()) << client.Closed()->reason;
    sim.RunUntil(sim.Now() + 1ms);
    client.OnTimeout(sim.Now());
    if (server) server->OnTimeout(sim.Now());
  }
  EXPECT_EQ(retries_sent, 1);
  EXPECT_TRUE(client.Retried());
  ASSERT_TRUE(client.HandshakeComplete());
  ASSERT_TRUE(server && server->HandshakeComplete());
  EXPECT_TRUE(client.PeerParameters().retry_source_connection_id.has_value());
  EXPECT_EQ(echoed, hello);
}

}  // namespace
}  // namespace orvane::transport::quic::endpoint
