// The BBR sender's rules with time as values: profiles, initial windows and pacing, Startup exit
// by rounds and by loss, recovery, min-RTT expiry with ProbeRTT, window updates and datagram-size
// changes; then the whole mode cycle on a simulated bottleneck.
#include "transport/quic/congestion/bbr/bbr_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "transport/quic/congestion/bbr_path_testing.h"
#include "transport/quic/linksim/bulk_flow.h"
#include "transport/quic/linksim/simulator.h"

namespace orvane::transport::quic::congestion::bbr {
namespace {

using namespace std::chrono_literals;

constexpr ByteCount kP = 1280;
using bbrtest::At;

std::unique_ptr<BbrSender> Make(std::string_view profile = "", ByteCount cwnd_packets = 32) {
  auto s = NewBbrSender(kP, cwnd_packets * kP, 20000 * kP, profile);
  s->SeedGainCycle(1);
  return s;
}

using Path = bbrtest::TickPath<BbrSender>;

TEST(BbrSender, ProfilesSetGainsAndOptions) {
  struct Case {
    const char* name;
    double high_gain, high_cwnd_gain, cwnd_gain_constant;
    int startup_rtts;
    bool overestimate_avoidance, reduce_extra_acked, detect_overshooting;
  } cases[] = {
      {"standard", 2.885, 2.0, 2.0, 3, false, false, false},
      {"aggressive", 3.0, 2.25, 2.5, 4, false, false, false},
      {"conservative", 2.25, 1.75, 1.75, 2, true, true, true},
      // Anything else is the standard profile, the same words capitalised included.
      {"", 2.885, 2.0, 2.0, 3, false, false, false},
      {"Aggressive", 2.885, 2.0, 2.0, 3, false, false, false},
      {"CONSERVATIVE", 2.885, 2.0, 2.0, 3, false, false, false},
      {"fast", 2.885, 2.0, 2.0, 3, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make(c.name);
    EXPECT_EQ(s->Profile(), c.name);
    EXPECT_EQ(s->Params().high_gain, c.high_gain);
    EXPECT_EQ(s->Params().congestion_window_gain_constant, c.cwnd_gain_constant);
    EXPECT_EQ(s->Params().num_startup_rtts, c.startup_rtts);
    EXPECT_EQ(s->Mode(), BbrMode::kStartup);
    EXPECT_TRUE(s->InSlowStart());
    EXPECT_EQ(s->PacingGain(), c.high_gain);
    EXPECT_EQ(s->CongestionWindowGain(), c.high_cwnd_gain);
    EXPECT_EQ(s->Sampler().OverestimateAvoidance(), c.overestimate_avoidance);
    EXPECT_EQ(s->Sampler().Tracker().AckAggregationBandwidthThreshold(),
              c.overestimate_avoidance ? 2.0 : 1.0);
    EXPECT_EQ(s->Sampler().Tracker().ReduceExtraAckedOnBandwidthIncrease(), c.reduce_extra_acked);
    EXPECT_EQ(s->DetectOvershooting(), c.detect_overshooting);
    // Windows: 32 datagrams, 4 at least, 20000 at most.
    EXPECT_EQ(s->GetCongestionWindow(), 40960);
    EXPECT_EQ(s->MinCongestionWindow(), 5120);
    EXPECT_EQ(s->MaxCongestionWindow(), 20000 * kP);
    // Before any sample: the Startup gain over 32 datagrams per 100 ms.
    EXPECT_EQ(s->PacingRate(), static_cast<Bandwidth>(c.high_gain * 3276800));
    EXPECT_EQ(s->PacerState().Budget(At(0ms)), 12800);
    EXPECT_TRUE(s->HasPacingBudget(At(0ms)));
    EXPECT_EQ(s->TimeUntilSend(0), Time::Zero());
  }
}

TEST(BbrSender, PacerNeverBelowSixtyFourKibPerSecond) {
  // One datagram of initial window per 100 ms is 102400 bits/s; x 2.885 / 8 is below the floor.
  auto s = NewBbrSender(kP, kP, 20000 * kP, "");
  EXPECT_EQ(s->PacerBandwidth(), 65536u);
  auto big = Make();
  EXPECT_EQ(big->PacerBandwidth(), static_cast<uint64_t>(2.885 * 3276800) / 8);
}

TEST(BbrSender, StartupEndsAfterTheProfilesRoundsWithoutGrowth) {
  // A flow at a constant 8 Mbit/s: round 1 has no samples, round 2 measures the rate, and every
  // later round fails to grow it by a quarter. Full bandwidth after that many rounds; Drain
  // ends at once because the flow already holds only one bandwidth-delay product.
  struct Case {
    const char* profile;
    RoundTripCount want_round;
  } cases[] = {{"standard", 5}, {"aggressive", 6}, {"conservative", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto s = Make(c.profile);
    Path p(*s);
    ASSERT_TRUE(p.Run([&] { return s->IsAtFullBandwidth(); }));
    EXPECT_EQ(s->RoundTrips(), c.want_round);
    EXPECT_EQ(s->BandwidthEstimate(), 8'000'000u);
    EXPECT_EQ(s->Mode(), BbrMode::kProbeBw);
    EXPECT_FALSE(s->InSlowStart());
    EXPECT_EQ(s->CongestionWindowGain(), s->Params().congestion_window_gain_constant);
    EXPECT_NE(s->CycleOffset(), 1);  // never starts in the draining phase
    // At full bandwidth the pacing rate is the phase's gain over the estimate.
    EXPECT_EQ(s->PacingRate(), static_cast<Bandwidth>(s->PacingGain() * 8'000'000));
    EXPECT_EQ(s->MinRtt(), 50ms);
    EXPECT_EQ(s->GetTargetCongestionWindow(1), 50000);
  }
}

TEST(BbrSender, ManyLossesInARoundEndStartupEarly) {
  // Standard profile: without losses full bandwidth comes at round 5. Eight loss events in
  // round 3 (8000 bytes, more than 2 % of what was in flight) end Startup at the start of round
  // 4; seven do not.
  struct Case {
    int losses;
    RoundTripCount want_round;
  } cases[] = {{8, 4}, {7, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.losses);
    auto s = Make();
    Path p(*s);
    // Round 3 acknowledges packets 101 to 150.
    for (int i = 0; i < c.losses; ++i) p.lose.insert(105 + 5 * i);
    ASSERT_TRUE(p.Run([&] { return s->IsAtFullBandwidth(); }));
    EXPECT_EQ(s->RoundTrips(), c.want_round);
    // Losses before full bandwidth never enter recovery.
    EXPECT_FALSE(s->InRecovery());
  }
}

TEST(BbrSender, RecoveryOnlyAtFullBandwidthAndUntilALaterPacketIsAcked) {
  auto s = Make();
  Path p(*s);
  ASSERT_TRUE(p.Run([&] { return s->IsAtFullBandwidth(); }));
  EXPECT_FALSE(s->InRecovery());
  // Two losses 30 packets apart.
  const PacketNumber first = p.next + 10;
  p.lose = {first, first + 30};
  // The loss is reported with the next packet's ack: conservation, the window held to what is
  // in flight after the event plus what it acknowledged (one packet has left since: p.in_flight).
  ASSERT_TRUE(p.Run([&] { return s->InRecovery(); }));
  EXPECT_EQ(s->RecoveryState(), BbrRecoveryState::kConservation);
  EXPECT_EQ(s->RecoveryWindow(), p.in_flight);
  EXPECT_EQ(s->GetCongestionWindow(), std::min(s->CongestionWindow(), s->RecoveryWindow()));
  // The second loss moves the end of recovery to what was sent by then.
  ASSERT_TRUE(p.Run([&] { return s->Sampler().TotalBytesLost() == 2 * Path::kSize; }, 1s));
  const Time second_reported = p.now - 1ms;
  // A round after the first loss: growth, not yet the end.
  ASSERT_TRUE(p.Run([&] { return s->RecoveryState() != BbrRecoveryState::kConservation; }, 1s));
  EXPECT_EQ(s->RecoveryState(), BbrRecoveryState::kGrowth);
  // It ends with the first ack, without losses, of a packet sent after the second loss was
  // reported: one round trip later.
  ASSERT_TRUE(p.Run([&] { return !s->InRecovery(); }, 1s));
  EXPECT_EQ(p.now - 1ms, second_reported + 50ms);
  EXPECT_EQ(s->GetCongestionWindow(), s->CongestionWindow());
}

TEST(BbrSender, TheMinimumRttExpiresIntoProbeRttAndBack) {
  auto s = Make();
  Path p(*s);
  p.respect_window = true;
  ASSERT_TRUE(p.Run([&] { return s->Mode() == BbrMode::kProbeBw; }));
  const Time measured = s->MinRttTimestamp();
  EXPECT_EQ(s->MinRtt(), 50ms);
  // The path's RTT grows: the old minimum holds until it is 10 s old, then the first sample
  // after that replaces it and ProbeRTT starts.
  p.rtt = 60ms;
  ASSERT_TRUE(p.Run([&] { return s->Mode() == BbrMode::kProbeRtt; }, 12s));
  EXPECT_GT(p.now - 1ms, measured + 10s);
  EXPECT_LE(p.now - 1ms, measured + 10s + 2ms);
  EXPECT_EQ(s->MinRtt(), 60ms);
  EXPECT_EQ(s->PacingGain(), 1.0);
  // The window shrinks to four datagrams, which CanSend enforces.
  EXPECT_EQ(s->GetCongestionWindow(), 5120);
  EXPECT_FALSE(s->CanSend(5120));
  EXPECT_TRUE(s->CanSend(5119));
  // Once in flight fits, the exit is due 200 ms later and after a round.
  ASSERT_TRUE(p.Run([&] { return !s->ExitProbeRttAt().IsZero(); }, 1s));
  const Time exit_at = s->ExitProbeRttAt();
  EXPECT_LT(s->BytesInFlight(), 5120 + 1452);
  ASSERT_TRUE(p.Run([&] { return s->Mode() != BbrMode::kProbeRtt; }, 1s));
  EXPECT_GE(p.now - 1ms, exit_at);
  EXPECT_EQ(s->Mode(), BbrMode::kProbeBw);  // full bandwidth was reached before
  EXPECT_EQ(s->MinRttTimestamp(), p.now - 1ms);
  EXPECT_EQ(s->GetCongestionWindow(), s->CongestionWindow());
}

TEST(BbrSender, ProbeRttBeforeFullBandwidthReturnsToStartup) {
  // Rounds of 3 s: the aggressive profile needs six of them to find full bandwidth, but the
  // minimum RTT (first measured in round 2) expires 10 s later, inside Startup.
  auto s = Make("aggressive");
  Path p(*s);
  p.respect_window = true;
  p.rtt = 3s;
  ASSERT_TRUE(p.Run([&] { return s->Mode() == BbrMode::kProbeRtt; }, 30s));
  ASSERT_FALSE(s->IsAtFullBandwidth());
  ASSERT_TRUE(p.Run([&] { return s->Mode() != BbrMode::kProbeRtt; }, 30s));
  EXPECT_EQ(s->Mode(), BbrMode::kStartup);
  EXPECT_EQ(s->PacingGain(), 3.0);
  EXPECT_EQ(s->CongestionWindowGain(), 2.25);
}

TEST(BbrSender, ConservativeStartupStopsDetectingOvershootAtTheFirstLoss) {
  // A slow path (1.6 Mbit/s): Startup paces at the initial window per RTT (6.5536 Mbit/s), far
  // above 2.25 times the estimate. The first loss while a sample not limited by the application
  // exists ends the detection, pacing at no less than that initial rate.
  for (bool loss : {false, true}) {
    SCOPED_TRACE(loss);
    auto s = Make("conservative");
    Path p(*s);
    p.spacing = 5ms;
    if (loss) p.lose.insert(40);
    ASSERT_TRUE(p.Run([&] { return s->IsAtFullBandwidth() || s->Sampler().TotalBytesLost() > 0; }));
    EXPECT_EQ(s->IsAtFullBandwidth(), !loss);
    EXPECT_EQ(s->DetectOvershooting(), !loss);
    if (loss) {
      EXPECT_EQ(s->PacingRate(), 6'553'600u);
    }
  }
}

TEST(BbrSender, GainCycleAndDrainToTarget) {
  // In ProbeBW with a queue on the path (the RTT up from 50 to 80 ms, so 80000 bytes in flight
  // against a target of 50000): the probing phase ends after a minimum RTT, the draining phase
  // too. The standard profile then cruises at gain 1; the conservative profile keeps draining
  // through the next phases while in flight exceeds one bandwidth-delay product.
  struct Case {
    const char* profile;
    double gain_after_drain;
  } cases[] = {{"standard", 1.0}, {"conservative", 0.75}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto s = Make(c.profile);
    Path p(*s);
    ASSERT_TRUE(p.Run([&] { return s->Mode() == BbrMode::kProbeBw; }));
    p.rtt = 80ms;
    ASSERT_TRUE(p.Run([&] { return s->CycleOffset() == 0; }, 2s));
    EXPECT_EQ(s->PacingGain(), 1.25);
    ASSERT_TRUE(p.Run([&] { return s->CycleOffset() == 1; }, 2s));
    EXPECT_EQ(s->PacingGain(), 0.75);
    EXPECT_EQ(s->PacingRate(), 6'000'000u);
    const Time drain_start = p.now;
    ASSERT_TRUE(p.Run([&] { return s->CycleOffset() == 2; }, 2s));
    EXPECT_GE(p.now - drain_start, 50ms);  // one minimum RTT
    EXPECT_GT(s->BytesInFlight(), s->GetTargetCongestionWindow(1));
    EXPECT_EQ(s->PacingGain(), c.gain_after_drain);
    ASSERT_TRUE(p.Run([&] { return s->CycleOffset() == 3; }, 2s));
    EXPECT_EQ(s->PacingGain(), c.gain_after_drain);
  }
}

TEST(BbrSender, WindowFollowsTheTargetWithinItsBounds) {
  // At full bandwidth the window is the target at the ProbeBW gain plus the ack height, reached
  // in steps of what is acknowledged. On the steady 8 Mbit/s, 50 ms flow the only ack height is
  // that of the first round, measured against no estimate at all (its 50000 bytes count as
  // aggregation) and never displaced, since a steady flow aggregates nothing. The aggressive
  // profile clears it when Startup sees the bandwidth grow.
  struct Case {
    const char* profile;
    ByteCount height, window;
  } cases[] = {{"standard", 50000, 2 * 50000 + 50000}, {"aggressive", 0, 125000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto s = Make(c.profile);
    Path p(*s);
    // Before full bandwidth the window grows by what is acknowledged while below its target.
    p.RunFor(52ms);  // the first two acks
    EXPECT_EQ(s->CongestionWindow(), 40960 + 2 * Path::kSize);
    ASSERT_TRUE(p.Run([&] { return s->IsAtFullBandwidth(); }));
    p.RunFor(1s);
    EXPECT_EQ(s->Sampler().MaxAckHeight(), c.height);
    EXPECT_EQ(s->CongestionWindow(), c.window);
    EXPECT_EQ(s->CongestionWindow(),
              s->GetTargetCongestionWindow(s->Params().congestion_window_gain_constant) + c.height);
  }
}

TEST(BbrSender, MaxDatagramSizeOnlyGrowsAndScalesTheWindows) {
  struct Case {
    ByteCount new_size;
    ByteCount initial, min, max;
  } cases[] = {
      {1280, 40960, 5120, 20000 * 1280},
      {1400, 44800, 5600, 20000 * 1400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_size);
    auto s = Make();
    s->SetMaxDatagramSize(c.new_size);
    EXPECT_EQ(s->InitialCongestionWindow(), c.initial);
    EXPECT_EQ(s->GetCongestionWindow(), c.initial);  // it was the initial window
    EXPECT_EQ(s->MinCongestionWindow(), c.min);
    EXPECT_EQ(s->MaxCongestionWindow(), c.max);
    EXPECT_EQ(s->MaxDatagramSize(), c.new_size);
    EXPECT_EQ(s->PacerState().MaxDatagramSize(), c.new_size);
  }
  auto s = Make();
  try {
    s->SetMaxDatagramSize(1200);
    FAIL() << "a smaller datagram size was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "congestion BUG: decreased max datagram size from 1280 to 1200");
  }
}

TEST(BbrSender, PerPacketCallsChangeNothing) {
  auto s = Make();
  s->OnPacketSent(At(0ms), 1280, 1, 1280, true);
  s->MaybeExitSlowStart();
  s->OnCongestionEvent(1, 1280, 1280);
  s->OnPacketAcked(1, 1280, 1280, At(50ms));
  s->OnRetransmissionTimeout(true);
  EXPECT_EQ(s->GetCongestionWindow(), 40960);
  EXPECT_FALSE(s->InRecovery());
  EXPECT_EQ(s->Sampler().TotalBytesAcked(), 0);
  EXPECT_EQ(s->Sampler().TotalBytesLost(), 0);
}

// The whole cycle on a 20 Mbit/s bottleneck with a 50 ms round trip and a queue of one
// bandwidth-delay product, watched every millisecond of simulated time.
TEST(BbrSender, ModesOnASimulatedBottleneck) {
  namespace ls = quic::linksim;
  for (const char* profile : {"standard", "aggressive", "conservative"}) {
    SCOPED_TRACE(profile);
    ls::Simulator sim;
    const Time start = sim.Now();
    ls::Impairment forward{.rate_bps = 20'000'000, .delay = 25ms, .queue_bytes = 125000, .seed = 3};
    ls::Impairment reverse{.delay = 25ms};
    auto owned = Make(profile);
    BbrSender* s = owned.get();
    ls::BulkFlow flow(sim, forward, reverse, std::move(owned));
    flow.Start();
    std::vector<std::pair<Time, BbrMode>> modes{{start, s->Mode()}};
    std::set<double> gains;
    std::function<void()> watch = [&] {
      if (s->Mode() != modes.back().second) modes.emplace_back(sim.Now(), s->Mode());
      if (s->Mode() == BbrMode::kProbeBw) gains.insert(s->PacingGain());
      sim.After(1ms, watch);
    };
    sim.After(1ms, watch);
    sim.RunUntil(start + 25s);

    std::vector<BbrMode> order;
    for (const auto& m : modes) order.push_back(m.second);
    // Startup, Drain, ProbeBW; ProbeRTT about every 10 s, back to ProbeBW each time.
    ASSERT_GE(order.size(), 5u);
    EXPECT_EQ(order[0], BbrMode::kStartup);
    EXPECT_EQ(order[1], BbrMode::kDrain);
    EXPECT_EQ(order[2], BbrMode::kProbeBw);
    EXPECT_EQ(order[3], BbrMode::kProbeRtt);
    EXPECT_EQ(order[4], BbrMode::kProbeBw);
    // Startup lasts a handful of round trips.
    EXPECT_LT(modes[1].first - start, 1s);
    // The first ProbeRTT comes 10 s after the minimum was last lowered, and lasts 200 ms to
    // a few round trips.
    EXPECT_GT(modes[3].first - start, 10s);
    EXPECT_LT(modes[3].first - start, 12s);
    EXPECT_GE(modes[4].first - modes[3].first, 200ms);
    EXPECT_LT(modes[4].first - modes[3].first, 400ms);
    // ProbeBW went through its probing, draining and cruising gains.
    EXPECT_TRUE(gains.count(1.25));
    EXPECT_TRUE(gains.count(0.75));
    EXPECT_TRUE(gains.count(1.0));
    // The estimate is the bottleneck's rate.
    EXPECT_GE(s->BandwidthEstimate(), 19'000'000u);
    EXPECT_LE(s->BandwidthEstimate(), 20'500'000u);
    EXPECT_GE(s->MinRtt(), 50ms);
    EXPECT_LT(s->MinRtt(), 52ms);
  }
}

}  // namespace
}  // namespace orvane::transport::quic::congestion::bbr
