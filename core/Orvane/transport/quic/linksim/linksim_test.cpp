// The link model on simulated time (rate, delay, queue, loss, reordering), and Cubic filling a
// 20 Mbit/s path with a 50 ms round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transport/quic/congestion/cubic/cubic_sender.h"
#include "transport/quic/linksim/bulk_flow.h"
#include "transport/quic/linksim/link.h"
#include "transport/quic/linksim/simulator.h"

namespace orvane::transport::quic::linksim {
namespace {

using namespace std::chrono_literals;

struct Arrival {
  Time at;
  size_t size;
  int id;  // send order
};

// Sends n packets of size bytes at once and records when each arrives.
std::vector<Arrival> Burst(Simulator& sim, const Impairment& imp, int n, size_t size,
                           LinkStats* stats = nullptr) {
  std::vector<Arrival> got;
  Link link(sim, imp, [&](Packet p) {
    got.push_back({sim.Now(), p.size, p.payload[0] << 8 | p.payload[1]});
  });
  for (int i = 0; i < n; ++i)
    link.Send(Packet{size, {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}});
  sim.RunUntil(sim.Now() + 1000s);
  if (stats) *stats = link.Stats();
  return got;
}

TEST(Simulator, RunsEventsInTimeOrderAndTiesInScheduleOrder) {
  Simulator sim;
  const Time t0 = sim.Now();
  std::vector<int> order;
  sim.After(2ms, [&] { order.push_back(3); });
  sim.After(1ms, [&] {
    order.push_back(1);
    sim.After(0ms, [&] { order.push_back(2); });  // same time, scheduled later: runs after
  });
  sim.After(5ms, [&] { order.push_back(4); });
  sim.RunUntil(t0 + 2ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(sim.Now(), t0 + 2ms);
  sim.RunUntil(t0 + 10ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(sim.Now(), t0 + 10ms);
}

TEST(Link, RateAndDelayGiveExactArrivalTimes) {
  Simulator sim;
  const Time t0 = sim.Now();
  // 1000 bytes at 8 Mbit/s take 1 ms on the wire; then 10 ms of propagation.
  auto got = Burst(sim, Impairment{.rate_bps = 8'000'000, .delay = 10ms}, 3, 1000);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].at, t0 + 11ms);
  EXPECT_EQ(got[1].at, t0 + 12ms);
  EXPECT_EQ(got[2].at, t0 + 13ms);
  // No rate: only the delay.
  Simulator sim2;
  auto fast = Burst(sim2, Impairment{.delay = 7ms}, 2, 1500);
  ASSERT_EQ(fast.size(), 2u);
  EXPECT_EQ(fast[1].at, sim2.Now() - 1000s + 7ms);
}

TEST(Link, AFullQueueDropsTheTail) {
  Simulator sim;
  LinkStats stats;
  // Room for three packets in the queue (the one on the wire included).
  auto got = Burst(sim, Impairment{.rate_bps = 8'000'000, .queue_bytes = 3000}, 10, 1000, &stats);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].id, 2);
  EXPECT_EQ(stats.queue_drops, 7u);
}

TEST(Link, LossAndReorderingFollowTheirRatesReproducibly) {
  struct Case {
    double loss, reorder;
  } cases[] = {{0.05, 0}, {0.2, 0}, {0, 0.1}, {0.05, 0.05}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.loss) + " " + std::to_string(c.reorder));
    Impairment imp{.rate_bps = 100'000'000,
                   .delay = 5ms,
                   .loss = c.loss,
                   .reorder = c.reorder,
                   .reorder_delay = 3ms,
                   .seed = 42};
    Simulator sim;
    LinkStats stats;
    const int n = 20000;
    auto got = Burst(sim, imp, n, 100, &stats);
    EXPECT_EQ(stats.delivered + stats.lost, static_cast<uint64_t>(n));
    EXPECT_NEAR(static_cast<double>(stats.lost) / n, c.loss, 0.01);
    // Held-back packets arrive after later-sent ones; nothing else is out of order.
    int overtaken = 0, highest = -1;
    for (const auto& a : got) {
      if (a.id < highest) ++overtaken;
      highest = std::max(highest, a.id);
    }
    EXPECT_NEAR(static_cast<double>(overtaken) / got.size(), c.reorder, 0.01);
    if (c.reorder == 0) {
      EXPECT_EQ(overtaken, 0);
    }
    // The same seed gives the same run.
    Simulator again;
    LinkStats stats2;
    auto got2 = Burst(again, imp, n, 100, &stats2);
    ASSERT_EQ(got2.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got2[i].id, got[i].id);
  }
}

struct RunResult {
  double utilisation;
  FlowStats flow;
  LinkStats forward;
};

// A bulk flow for `seconds` over a bottleneck with a drop-tail queue of one bandwidth-delay
// product; utilisation counts the bytes the bottleneck delivered over the whole run, slow
// start included.
RunResult BulkRun(bool reno, uint64_t rate_bps, Duration rtt, int seconds, double loss = 0,
                  double queue_bdps = 1) {
  Simulator sim;
  const Time start = sim.Now();
  const size_t bdp =
      static_cast<size_t>(static_cast<double>(rate_bps) / 8 * rtt.count() / 1e9 * queue_bdps);
  Impairment forward{
      .rate_bps = rate_bps, .delay = rtt / 2, .queue_bytes = bdp, .loss = loss, .seed = 7};
  Impairment reverse{.delay = rtt / 2};
  BulkFlow flow(sim, forward, reverse,
                congestion::cubic::NewCubicSender(reno, 1280, 32 * 1280, 20000 * 1280));
  flow.Start();
  sim.RunUntil(start + std::chrono::seconds(seconds));
  const double capacity = static_cast<double>(rate_bps) / 8 * seconds;
  return {static_cast<double>(flow.Forward().Stats().delivered_bytes) / capacity, flow.Stats(),
          flow.Forward().Stats()};
}

TEST(BulkFlow, CubicFillsA20MbitLinkWith50msDelay) {
  // 50 ms read as the round trip and as each direction's delay; a queue of a whole
  // bandwidth-delay product and of a quarter of one, where only quick regrowth after each
  // reduction keeps the link busy.
  struct Case {
    Duration rtt;
    double queue_bdps;
  } cases[] = {{50ms, 1}, {50ms, 0.25}, {100ms, 1}, {100ms, 0.25}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rtt.count()) + " " + std::to_string(c.queue_bdps));
    RunResult r = BulkRun(false, 20'000'000, c.rtt, 30, 0, c.queue_bdps);
    RecordProperty("utilisation_" + std::to_string(c.rtt.count() / 1000000) + "ms_q" +
                       std::to_string(static_cast<int>(c.queue_bdps * 100)),
                   std::to_string(r.utilisation));
    EXPECT_GE(r.utilisation, 0.85);
    EXPECT_LE(r.utilisation, 1.0);
    // It got there by probing: the queue overflowed, losses were declared, and the window
    // passed the path's bandwidth-delay product.
    EXPECT_GT(r.forward.queue_drops, 0u);
    EXPECT_GT(r.flow.packets_declared_lost, 0u);
    EXPECT_GE(r.flow.max_window, static_cast<ByteCount>(20'000'000 / 8 * c.rtt.count() / 1e9));
  }
}

}  // namespace
}  // namespace orvane::transport::quic::linksim
