// The Hysteria (version 1) Brutal controller at the numbers its rules give: the window with and
// without a round-trip sample, the acknowledgement rate over the five one-second slots, and the
// pacer's burst, budget and waits.
#include "transport/hysteria/congestion/brutal.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::transport::hysteria::congestion {
namespace {

using namespace std::chrono_literals;

struct FixedRtt final : RttStats {
  Duration latest{0}, smoothed{0};
  Duration MinRTT() const override { return latest; }
  Duration SmoothedRTT() const override { return smoothed; }
  Duration LatestRTT() const override { return latest; }
};

Time At(double secs) { return Time::FromNanos(static_cast<int64_t>(secs * 1e9)); }

void Event(BrutalSender& s, Time t, size_t acked, size_t lost) {
  std::vector<quic::congestion::AckedPacketInfo> a(acked);
  std::vector<quic::congestion::LostPacketInfo> l(lost);
  s.OnCongestionEventEx(0, t, a, l);
}

TEST(HysteriaBrutal, WindowFollowsRateRttAndAckRate) {
  BrutalSender s(1'250'000);
  EXPECT_EQ(s.GetCongestionWindow(), 10240);
  FixedRtt rtt;
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.GetCongestionWindow(), 10240) << "no sample yet";
  rtt.latest = 100ms;
  rtt.smoothed = 60ms;
  EXPECT_EQ(s.GetCongestionWindow(), 187500) << "the larger of latest and smoothed";
  Event(s, At(100), 40, 10);
  EXPECT_DOUBLE_EQ(s.AckRate(), 0.8);
  EXPECT_EQ(s.GetCongestionWindow(), 234375);
  // A loopback round trip gives a product of a few bytes: the window stays at its floor.
  FixedRtt short_path;
  short_path.latest = short_path.smoothed = 50us;
  BrutalSender fast(1'000'000);
  fast.SetRTTStatsProvider(&short_path);
  EXPECT_EQ(fast.GetCongestionWindow(), 10240);
  EXPECT_FALSE(s.CanSend(234375));
  EXPECT_TRUE(s.CanSend(234374));
}

TEST(HysteriaBrutal, AckRateOverFiveSeconds) {
  struct Case {
    const char* name;
    std::vector<std::tuple<double, size_t, size_t>> events;
    double want;
  } cases[] = {
      {"49 samples", {{10, 9, 40}}, 1.0},
      {"50 with 40 acked", {{10, 40, 10}}, 0.8},
      {"floor", {{10, 60, 40}}, 0.8},
      {"90 of 100", {{10, 90, 10}}, 0.9},
      {"same second adds up", {{10.1, 45, 0}, {10.9, 45, 10}}, 0.9},
      {"older than five seconds", {{10, 0, 100}, {16, 90, 10}}, 0.9},
      {"within five seconds", {{12, 0, 10}, {16, 90, 0}}, 0.9},
  };
  for (const auto& c : cases) {
    BrutalSender s(1'000'000);
    for (const auto& [t, a, l] : c.events) Event(s, At(t), a, l);
    EXPECT_DOUBLE_EQ(s.AckRate(), c.want) << c.name;
  }
}

TEST(HysteriaBrutal, PacerBurstBudgetAndWait) {
  BrutalSender s(1'250'000);
  const Pacer& p = s.GetPacer();
  EXPECT_EQ(p.Budget(At(1)), 12520) << "before the first packet: the burst allowance";
  EXPECT_TRUE(s.HasPacingBudget(At(1)));
  // A packet larger than the budget empties it; the next may leave 1001600 ns later.
  s.OnPacketSent(At(1), 0, 1, 20000, true);
  EXPECT_EQ(p.Budget(At(1)), 0);
  EXPECT_FALSE(s.HasPacingBudget(At(1)));
  EXPECT_EQ(s.TimeUntilSend(0), At(1) + Duration(1'001'600));
  // Half a millisecond earns 625 bytes; a long pause gives at most the burst allowance.
  EXPECT_EQ(p.Budget(At(1) + 500us), 625);
  EXPECT_EQ(p.Budget(At(1e6)), 12520);
  // At a high rate the burst is 2 ms of data, and the wait never drops below 1 ms.
  BrutalSender fast(1'000'000'000);
  EXPECT_EQ(fast.GetPacer().MaxBurstSize(), 2'000'000);
  fast.OnPacketSent(At(1), 0, 1, 3'000'000, true);
  EXPECT_EQ(fast.TimeUntilSend(0), At(1) + 1ms);
  // With the budget at or above one datagram the packet may leave now.
  BrutalSender idle(1'250'000);
  idle.OnPacketSent(At(1), 0, 1, 1252, true);
  EXPECT_TRUE(idle.TimeUntilSend(0).IsZero());
}

}  // namespace
}  // namespace orvane::transport::hysteria::congestion
