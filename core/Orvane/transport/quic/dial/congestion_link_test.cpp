// Controllers chosen by name, installed on our QUIC client and run against our server over the
// link simulator on simulated time: a bulk upload on a 20 Mbit/s bottleneck with 50 ms of delay
// each way, clean and with random loss. Simulated time makes every run the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transport/quic/congestion/bbr/bbr_sender.h"
#include "transport/quic/dial/congestion_selector.h"
#include "transport/quic/endpoint/core.h"
#include "transport/quic/endpoint/endpoint_testing.h"
#include "transport/quic/linksim/link.h"

namespace orvane::transport::quic::dial {
namespace {

namespace ls = quic::linksim;
namespace ep = quic::endpoint;
using namespace std::chrono_literals;

constexpr uint64_t kRate = 20'000'000;

// Flow control far above what the path holds (250 KB), so only the controller limits.
quic::wire::TransportParameters Params() {
  return ep::endpointtest::FlowControlParams(16 << 20, 8 << 20, 64 << 10, 4);
}

struct LinkRun {
  double utilisation = 0;  // goodput over the link rate, after the handshake
  uint64_t link_losses = 0;
  uint64_t queue_drops = 0;
  uint64_t sent = 0;
};

// Uploads from our client to our server for `seconds` of simulated time with the controller the
// name selects (the server keeps its default), and measures what the server read.
LinkRun Upload(const std::string& name, double loss, int seconds) {
  ls::Impairment imp;
  imp.rate_bps = kRate;
  imp.delay = 50ms;
  imp.queue_bytes = 250'000;
  imp.loss = loss;
  imp.seed = 17;
  ls::Impairment back = imp;
  back.seed = 117;
  back.loss = 0;  // acknowledgements get through: the forward loss is what is measured

  ls::Simulator sim;
  std::optional<ep::Core> client, server;
  auto server_tls = ep::endpointtest::TestServerTls();
  ls::Link down(sim, back, [&](ls::Packet p) { client->OnDatagram(p.payload, sim.Now()); });
  auto server_options = [&] {
    ep::ServerOptions o;
    o.clock = ::orvane::clock::System();
    o.tls = server_tls;
    o.params = Params();
    return o;
  };
  ls::Link up(sim, imp, [&](ls::Packet p) {
    if (!ep::endpointtest::ServerFromInitial(server, p.payload, sim.Now(), server_options)) return;
    server->OnDatagram(p.payload, sim.Now());
  });

  ep::ClientOptions o;

  o.clock = ::orvane::clock::System();
  o.tls = ep::endpointtest::TestClientTls();
  o.params = Params();
  auto choice = SelectCongestionController(name, 0, 0, "");
  EXPECT_TRUE(choice.has_value()) << name;
  o.controller = NewCongestionController(*choice);
  EXPECT_NE(o.controller, nullptr) << name;
  if (auto* bbr = dynamic_cast<congestion::bbr::BbrSender*>(o.controller.get()))
    bbr->SeedGainCycle(1);
  client.emplace(std::move(o));
  EXPECT_TRUE(client->Start(sim.Now()));

  std::optional<ep::StreamId> sid;
  uint64_t got = 0;
  std::vector<uint8_t> chunk(64 << 10, 5);
  auto step = [&] {
    while (auto d = client->NextDatagram(sim.Now())) {
      const size_t n = d->size();
      up.Send(ls::Packet{n, std::move(*d)});
    }
    if (server) {
      while (auto d = server->NextDatagram(sim.Now())) {
        const size_t n = d->size();
        down.Send(ls::Packet{n, std::move(*d)});
      }
    }
    sim.RunUntil(sim.Now() + 1ms);
    client->OnTimeout(sim.Now());
    if (server) server->OnTimeout(sim.Now());
  };

  const quic::congestion::Time handshake_limit = sim.Now() + 10s;
  while (!(client->HandshakeConfirmed() && server) && sim.Now() < handshake_limit) step();
  EXPECT_TRUE(client->HandshakeConfirmed());
  if (!client->HandshakeConfirmed()) return {};
  auto id = client->OpenStream(true);
  EXPECT_TRUE(id.has_value());
  if (!id) return {};

  const quic::congestion::Time start = sim.Now();
  const quic::congestion::Time end = start + std::chrono::seconds(seconds);
  uint8_t buf[65536];
  while (sim.Now() < end) {
    // Keep the stream's send buffer topped up: the application always has data.
    if (size_t n = std::min(client->Sendable(*id), chunk.size()); n > 0) {
      EXPECT_TRUE(client->Write(*id, std::span<const uint8_t>(chunk).first(n), false).has_value());
    }
    if (!sid) sid = server->AcceptStream(true);
    bool fin = false;
    while (sid) {
      const size_t n = server->Read(*sid, buf, &fin);
      if (n == 0) break;
      got += n;
    }
    step();
  }
  const double capacity = static_cast<double>(kRate) / 8 * seconds;
  return {static_cast<double>(got) / capacity, up.Stats().lost, up.Stats().queue_drops,
          up.Stats().sent};
}

TEST(CongestionOnALink, BbrFillsA20MbitLinkWith50msDelay) {
  // Measured over 20 s, Startup and the ProbeRTT spells included: 0.94 of the link rate for the
  // BBR sender with profiles (standard profile). The first BBR sender reaches 0.85: its window
  // sits at its cap of 10000 datagrams and its pacing at 125 % of that window per RTT, so it
  // overruns the bottleneck queue (44 % of what it sends is dropped there, measured; 0.05 %
  // for the other) and loses goodput to retransmissions.
  struct Case {
    const char* name;
    double min_utilisation;
  } cases[] = {{"bbr", 0.9}, {"bbr_orvane_v2", 0.9}, {"bbr_orvane_v1", 0.8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkRun r = Upload(c.name, 0, 20);
    RecordProperty(std::string("utilisation_") + c.name, std::to_string(r.utilisation));
    RecordProperty(std::string("queue_drops_") + c.name,
                   std::to_string(r.queue_drops) + "/" + std::to_string(r.sent));
    EXPECT_GE(r.utilisation, c.min_utilisation);
    EXPECT_LE(r.utilisation, 1.0);
  }
}

TEST(CongestionOnALink, BbrKeepsMostOfTheRateUnderRandomLossWhereCubicDoesNot) {
  // Measured at 1 % / 2 % loss: the BBR sender with profiles 0.93 / 0.92 of the link rate, the
  // first BBR sender 0.78 / 0.77, Cubic 0.07 / 0.05.
  for (double loss : {0.01, 0.02}) {
    SCOPED_TRACE(loss);
    LinkRun bbr = Upload("bbr", loss, 20);
    LinkRun v1 = Upload("bbr_orvane_v1", loss, 20);
    LinkRun cubic = Upload("cubic", loss, 20);
    RecordProperty("bbr_" + std::to_string(loss), std::to_string(bbr.utilisation));
    RecordProperty("bbr_orvane_v1_" + std::to_string(loss), std::to_string(v1.utilisation));
    RecordProperty("cubic_" + std::to_string(loss), std::to_string(cubic.utilisation));
    EXPECT_GT(bbr.link_losses, 0u);
    EXPECT_GT(cubic.link_losses, 0u);
    EXPECT_GE(bbr.utilisation, 0.85);
    EXPECT_GE(v1.utilisation, 0.7);
    EXPECT_LT(cubic.utilisation, 0.5);
    EXPECT_GT(bbr.utilisation, 2 * cubic.utilisation);
    EXPECT_GT(v1.utilisation, 2 * cubic.utilisation);
  }
}

}  // namespace
}  // namespace orvane::transport::quic::dial
