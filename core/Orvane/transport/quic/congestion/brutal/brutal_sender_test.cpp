// The Brutal sender's window and loss compensation, and its rate on a simulated lossy link.
#include "transport/quic/congestion/brutal/brutal_sender.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/quic/linksim/bulk_flow.h"

namespace orvane::transport::quic::congestion::brutal {
namespace {

using namespace std::chrono_literals;
namespace ls = quic::linksim;

struct FixedRtt : RttStats {
  Duration rtt{0};
  Duration MinRTT() const override { return rtt; }
  Duration SmoothedRTT() const override { return rtt; }
  Duration LatestRTT() const override { return rtt; }
};

void Event(BrutalSender& s, Time t, size_t acks, size_t losses) {
  std::vector<AckedPacketInfo> a(acks);
  std::vector<LostPacketInfo> l(losses);
  s.OnCongestionEventEx(0, t, a, l);
}

TEST(BrutalSender, WindowFollowsRateAndRtt) {
  BrutalSender s(1'250'000);
  EXPECT_EQ(s.GetCongestionWindow(), kWindowWithoutRtt);
  FixedRtt rtt;
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.GetCongestionWindow(), kWindowWithoutRtt) << "no sample yet";
  rtt.rtt = 100ms;
  EXPECT_EQ(s.GetCongestionWindow(), 250'000);
  EXPECT_EQ(s.PacingRate(), 1'250'000u);
  EXPECT_TRUE(s.CanSend(250'000)) << "at the window, not only below it";
  EXPECT_FALSE(s.CanSend(250'001));
  rtt.rtt = 1us;  // a tiny window never drops below one datagram
  EXPECT_EQ(s.GetCongestionWindow(), kInitialMaxDatagramSize);
}

TEST(BrutalSender, AckRateFromTheLastFiveSeconds) {
  struct Case {
    size_t acks, losses;
    double rate;
  } cases[] = {{40, 10, 0.8}, {45, 5, 0.9}, {30, 10, 1.0}, {10, 90, 0.8}};
  for (const auto& c : cases) {
    BrutalSender s(1'000'000);
    Event(s, Time::FromNanos(100'000'000'000), c.acks, c.losses);
    EXPECT_DOUBLE_EQ(s.AckRate(), c.rate) << c.acks << "/" << c.losses;
  }
  // Counts of one second add up; a slot reused five seconds later starts over.
  BrutalSender s(1'000'000);
  FixedRtt rtt;
  rtt.rtt = 100ms;
  s.SetRTTStatsProvider(&rtt);
  const int64_t sec = 1'000'000'000;
  Event(s, Time::FromNanos(10 * sec), 20, 5);
  Event(s, Time::FromNanos(10 * sec + 500'000'000), 25, 5);
  EXPECT_DOUBLE_EQ(s.AckRate(), 45.0 / 55);
  EXPECT_EQ(s.GetCongestionWindow(), static_cast<ByteCount>(1'000'000 * 0.1 * 2 / (45.0 / 55)));
  EXPECT_EQ(s.PacingRate(), static_cast<uint64_t>(1'000'000 / (45.0 / 55)));
  Event(s, Time::FromNanos(16 * sec), 60, 0);  // the old slots are too old to count
  EXPECT_DOUBLE_EQ(s.AckRate(), 1.0);
}

// Delivered rate over the link, at a fixed loss on the way out.
double DeliveredRate(uint64_t bps, double loss) {
  ls::Impairment fwd;
  fwd.rate_bps = 100'000'000;  // far above the target: only the sender limits
  fwd.delay = 25ms;
  fwd.loss = loss;
  fwd.seed = 7;
  ls::Impairment back;
  back.delay = 25ms;
  back.seed = 8;
  ls::Simulator sim;
  const Time start = sim.Now();
  ls::BulkFlow flow(sim, fwd, back, std::make_unique<BrutalSender>(bps));
  flow.Start();
  sim.RunUntil(start + 5s);  // the loss estimate settles
  const uint64_t before = flow.Forward().Stats().delivered_bytes;
  sim.RunUntil(start + 25s);
  return static_cast<double>(flow.Forward().Stats().delivered_bytes - before) / 20.0;
}

TEST(BrutalSender, HoldsItsRateOnALossyLink) {
  for (double loss : {0.0, 0.10}) {
    const uint64_t bps = 1'250'000;  // 10 Mbit/s
    const double got = DeliveredRate(bps, loss);
    EXPECT_NEAR(got, static_cast<double>(bps), 0.05 * static_cast<double>(bps)) << "loss " << loss;
  }
}

}  // namespace
}  // namespace orvane::transport::quic::congestion::brutal
