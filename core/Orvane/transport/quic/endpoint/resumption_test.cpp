// Resumption with 0-RTT between our client and our server on simulated time (50 ms each way): a
// first connection leaves a ticket, the next one sends its request in 0-RTT packets. Where the
// server takes the early data the answer arrives one round trip after the first flight; where it
// refuses (a replayed ticket, other limits on the server, a restarted server), the request is
// sent again under the 1-RTT keys and the answer takes the second round trip.
#include <gtest/gtest.h>

#include "common/clock/clock.h"
#include "component/ca/ca.h"
#include "transport/quic/endpoint/core.h"
#include "transport/quic/endpoint/endpoint_testing.h"
#include "transport/quic/linksim/link.h"

namespace orvane::transport::quic::endpoint {
namespace {

namespace ls = linksim;
namespace tc = component::tls::client;
using namespace std::chrono_literals;

constexpr auto kOneWay = 50ms;

wire::TransportParameters Params(uint64_t max_data = 1 << 20) {
  return endpointtest::FlowControlParams(max_data, 1 << 18, 1 << 16, 4);
}

const Bytes kRequest(3000, 'q');  // more than one packet of 0-RTT
const Bytes kAnswer(5000, 'a');

struct Outcome {
  bool handshake = false, client_resumed = false, server_resumed = false;
  bool offered = false, client_accepted = false, server_accepted = false;
  uint64_t zero_rtt_packets = 0;
  Bytes request_seen, answer_seen;
  congestion::Duration answered_after{0};  // from the first flight to the whole answer
  std::string close, server_close;
};

// One connection: the client writes the request as soon as it may (right after Start when 0-RTT
// is offered), the server answers as soon as the request's end has arrived.
Outcome Connect(std::shared_ptr<const tc::Config> client_tls,
                std::shared_ptr<const tc::QuicServerConfig> server_tls,
                wire::TransportParameters server_params = Params()) {
  Outcome out;
  ls::Simulator sim;
  ls::Impairment imp;
  imp.delay = kOneWay;
  std::optional<Core> server;
  ClientOptions co;
  co.clock = ::orvane::clock::System();
  co.tls = client_tls;
  co.params = Params();
  co.early_data = true;
  Core client(std::move(co));
  ls::Link up(sim, imp, [&](ls::Packet p) {
    if (!server) {
      auto h = wire::ParseHeader(p.payload, 8);
      if (!h || h->type != wire::PacketType::kInitial) return;
      ServerOptions so;
      so.clock = ::orvane::clock::System();
      so.tls = server_tls;
      so.params = server_params;
      server.emplace(std::move(so), h->dcid, h->scid);
      EXPECT_TRUE(server->Start(sim.Now()));
    }
    server->OnDatagram(p.payload, sim.Now());
  });
  ls::Link down(sim, imp, [&](ls::Packet p) { client.OnDatagram(p.payload, sim.Now()); });
  EXPECT_TRUE(client.Start(sim.Now()));
  const auto start = sim.Now();
  out.offered = client.EarlyDataOffered();
  std::optional<StreamId> request;
  std::optional<StreamId> served;
  bool answered = false, done = false;
  uint8_t buf[4096];
  for (int ms = 0; ms < 5000 && !done; ++ms) {
    if (!request && (client.HandshakeComplete() || client.EarlyDataOffered())) {
      auto id = client.OpenStream(true);
      EXPECT_TRUE(id);
      if (!id) break;
      request = *id;
      EXPECT_TRUE(client.Write(*request, kRequest, true));
    }
    while (auto d = client.NextDatagram(sim.Now())) up.Send(ls::Packet{d->size(), std::move(*d)});
    if (server) {
      if (!served) served = server->AcceptStream(true);
      if (served) {
        bool fin = false;
        while (size_t n = server->Read(*served, buf, &fin))
          out.request_seen.insert(out.request_seen.end(), buf, buf + n);
        if (fin && !answered) {
          EXPECT_TRUE(server->Write(*served, kAnswer, true));
          answered = true;
        }
      }
      while (auto d = server->NextDatagram(sim.Now()))
        down.Send(ls::Packet{d->size(), std::move(*d)});
    }
    if (request) {
      bool fin = false;
      while (size_t n = client.Read(*request, buf, &fin))
        out.answer_seen.insert(out.answer_seen.end(), buf, buf + n);
      if (fin) {
        out.answered_after = sim.Now() - start;
        done = true;
      }
    }
    if (client.Closed()) break;
    sim.RunUntil(sim.Now() + 1ms);
    client.OnTimeout(sim.Now());
    if (server) server->OnTimeout(sim.Now());
  }
  // Let the client's last acknowledgements and the server's ticket settle.
  for (int ms = 0; ms < 300 && server; ++ms) {
    while (auto d = client.NextDatagram(sim.Now())) up.Send(ls::Packet{d->size(), std::move(*d)});
    while (auto d = server->NextDatagram(sim.Now()))
      down.Send(ls::Packet{d->size(), std::move(*d)});
    sim.RunUntil(sim.Now() + 1ms);
    client.OnTimeout(sim.Now());
    server->OnTimeout(sim.Now());
  }
  out.handshake = client.HandshakeComplete();
  out.client_resumed = client.Resumed();
  out.client_accepted = client.EarlyDataAccepted();
  if (server) {
    out.server_resumed = server->Resumed();
    out.server_accepted = server->EarlyDataAccepted();
    out.zero_rtt_packets = server->ZeroRttPacketsReceived();
    if (server->Closed()) out.server_close = server->Closed()->reason;
  }
  if (client.Closed()) out.close = client.Closed()->reason;
  return out;
}

struct Side {
  std::shared_ptr<tc::Config> client;
  std::shared_ptr<tc::QuicServerConfig> server;
  std::shared_ptr<clock::ManualClock> server_clock;  // the server's tickets age on it
};

Side MakeSide(bool early_data) {
  Side s;
  s.server = endpointtest::TestServerTls();
  s.server_clock = std::make_shared<clock::ManualClock>();
  s.server->tickets = std::make_shared<tc::TicketKeeper>(s.server_clock, 3600);
  s.server->early_data = early_data;
  s.client = endpointtest::TestClientTls();
  s.client->sessions = tc::NewMemorySessionCache();
  return s;
}

TEST(Resumption, FirstConnectionIsFullAndLeavesATicket) {
  Side s = MakeSide(true);
  Outcome first = Connect(s.client, s.server);
  ASSERT_TRUE(first.handshake) << first.close;
  EXPECT_FALSE(first.offered);
  EXPECT_FALSE(first.client_resumed);
  EXPECT_FALSE(first.server_resumed);
  EXPECT_EQ(first.request_seen, kRequest);
  EXPECT_EQ(first.answer_seen, kAnswer);
  // Two round trips: the handshake, then the request.
  EXPECT_GE(first.answered_after, 4 * kOneWay);
  auto kept = s.client->sessions->Get("quic.test");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->max_early_data, 0xffffffffu);
  EXPECT_FALSE(kept->quic_transport_parameters.empty());
}

TEST(Resumption, EarlyDataAcceptedOrRefused) {
  enum class Twist {
    kNone,
    kReplay,
    kServerLimitsChanged,
    kServerRestarted,
    kServerTakesNoEarlyData,
    kTicketExpired,
    kTicketAgeDisagrees
  };
  struct Case {
    const char* name;
    Twist twist;
    bool resumed, accepted;
  } cases[] = {
      {"accepted", Twist::kNone, true, true},
      {"replayed ticket", Twist::kReplay, true, false},
      {"server limits changed", Twist::kServerLimitsChanged, true, false},
      {"server restarted (other ticket key)", Twist::kServerRestarted, false, false},
      {"server no longer takes early data", Twist::kServerTakesNoEarlyData, true, false},
      // Only the server's clock moves: the client still thinks its ticket new.
      {"ticket past its lifetime on the server", Twist::kTicketExpired, false, false},
      {"ticket age off by half a minute", Twist::kTicketAgeDisagrees, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side s = MakeSide(true);
    ASSERT_TRUE(Connect(s.client, s.server).handshake);
    auto ticket = s.client->sessions->Get("quic.test");
    ASSERT_TRUE(ticket);
    wire::TransportParameters server_params = Params();
    switch (c.twist) {
      case Twist::kNone:
        break;
      case Twist::kReplay: {
        // Another client holding a copy of the same ticket got there first.
        Side other = s;
        other.client = std::make_shared<tc::Config>(*s.client);
        other.client->sessions = tc::NewMemorySessionCache();
        other.client->sessions->Put("quic.test", *ticket);
        Outcome first_use = Connect(other.client, s.server);
        ASSERT_TRUE(first_use.server_accepted) << first_use.close;
        break;
      }
      case Twist::kServerLimitsChanged:
        server_params = Params(2 << 20);
        break;
      case Twist::kServerRestarted:
        s.server->tickets = std::make_shared<tc::TicketKeeper>(orvane::clock::System());
        break;
      case Twist::kServerTakesNoEarlyData:
        s.server->early_data = false;
        break;
      case Twist::kTicketExpired:
        s.server_clock->Advance(std::chrono::seconds(3601));
        break;
      case Twist::kTicketAgeDisagrees:
        s.server_clock->Advance(std::chrono::seconds(30));
        break;
    }
    Outcome o = Connect(s.client, s.server, server_params);
    ASSERT_TRUE(o.handshake) << o.close;
    EXPECT_TRUE(o.offered);
    EXPECT_EQ(o.client_resumed, c.resumed);
    EXPECT_EQ(o.server_resumed, c.resumed);
    EXPECT_EQ(o.client_accepted, c.accepted);
    EXPECT_EQ(o.server_accepted, c.accepted);
    EXPECT_EQ(o.zero_rtt_packets > 0, c.accepted);
    // Either way the request arrives whole, once, and is answered.
    EXPECT_EQ(o.request_seen, kRequest);
    EXPECT_EQ(o.answer_seen, kAnswer);
    if (c.accepted) {
      EXPECT_LT(o.answered_after, 3 * kOneWay);
    } else {
      EXPECT_GE(o.answered_after, 4 * kOneWay);
    }
  }
}

// A ticket whose key does not match (here: the client's copy altered) fails the binder check: the
// server ends the handshake instead of resuming or falling back.
TEST(Resumption, WrongBinderEndsTheHandshake) {
  Side s = MakeSide(true);
  ASSERT_TRUE(Connect(s.client, s.server).handshake);
  auto ticket = s.client->sessions->Get("quic.test");
  ASSERT_TRUE(ticket);
  ticket->psk[0] ^= 1;
  s.client->sessions->Put("quic.test", *ticket);
  Outcome o = Connect(s.client, s.server);
  EXPECT_FALSE(o.handshake);
  EXPECT_FALSE(o.server_resumed);
  EXPECT_NE(o.server_close.find("binder"), std::string::npos) << o.server_close;
  EXPECT_TRUE(o.request_seen.empty());
}

}  // namespace
}  // namespace orvane::transport::quic::endpoint
