// The first BBR sender with time as values: its windows (cap, floor, ProbeRTT), modes, min-RTT
// expiry, lasting recovery, its own sampler and windowed maximum, and the datagram-size rule.
#include "transport/quic/congestion/bbr1/bbr_sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/quic/congestion/bbr_path_testing.h"

namespace orvane::transport::quic::congestion::bbr1 {
namespace {

using namespace std::chrono_literals;

constexpr ByteCount kP = 1280;
using bbrtest::At;

// cwnd in packets of 1280 bytes, recovery window as the selector gives it.
std::unique_ptr<BbrSender> Make(ByteCount cwnd_packets = 32) {
  return NewBBRSender(kP, cwnd_packets * 1280, 12800000);
}

// The tick-driven path, always within the sender's window.
struct Path : bbrtest::TickPath<BbrSender> {
  explicit Path(BbrSender& sender) : TickPath(sender) { respect_window = true; }
};

TEST(BbrSenderV1, WindowsSitBetweenTheFloorAndTheCap) {
  struct Case {
    ByteCount cwnd_packets;
    ByteCount initial, after_first_event, probe_rtt;
  } cases[] = {
      // The floor (1280 x 40960) lies above the cap (10000 datagrams): the cap wins.
      {32, 40960, 12800000, 52428800},
      // The floor (1280 x 5120) lies below it: the window jumps to the floor, then grows.
      {4, 5120, 6553600, 6553600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwnd_packets);
    auto s = Make(c.cwnd_packets);
    EXPECT_EQ(s->GetCongestionWindow(), c.initial);
    EXPECT_TRUE(s->InSlowStart());
    // Before the first smoothed RTT: an infinite estimate, the target at its floor and a pacer
    // that lets everything through.
    EXPECT_EQ(s->BandwidthEstimate(), quic::congestion::kInfiniteBandwidth);
    EXPECT_EQ(s->GetTargetCongestionWindow(2.0), kP * c.initial);
    EXPECT_GT(s->PacerState().Budget(At(0ms)), ByteCount{1} << 40);
    Path p(*s);
    p.Run([&] { return s->Sampler().TotalBytesAcked() > 0; });
    EXPECT_EQ(s->GetCongestionWindow(), c.after_first_event);
    // A later event adds what it acknowledges, up to the cap.
    p.Run([&] { return s->Sampler().TotalBytesAcked() > 2 * Path::kSize; });
    EXPECT_EQ(s->GetCongestionWindow(),
              std::min<ByteCount>(c.after_first_event + 2 * Path::kSize, 12800000));
  }
}

TEST(BbrSenderV1, ModesStartupDrainProbeBwThenProbeRttEvery10s) {
  auto s = Make();
  Path p(*s);
  // The window-based estimate stops growing once the window is at its cap: three round starts
  // later Startup ends, and Drain ends at once since the target window dwarfs what is in flight.
  // Every ack of a newer packet starts a round here (the round ends at the acked packet): the
  // estimate grows at events 1 and 2 (the window jumps to its cap), not at 3, 4 and 5.
  ASSERT_TRUE(p.Run([&] { return s->IsAtFullBandwidth(); }));
  EXPECT_EQ(s->RoundTripCount(), 5);
  EXPECT_EQ(s->Mode(), BbrMode::kProbeBw);
  EXPECT_EQ(s->CongestionWindowGain(), 2.0);
  // The first minimum RTT comes with the first valid sample, of a packet sent after an ack.
  EXPECT_EQ(s->MinRtt(), Duration::zero());
  ASSERT_TRUE(p.Run([&] { return s->MinRtt() != Duration::zero(); }, 1s));
  EXPECT_EQ(s->MinRtt(), 50ms);
  p.Run([] { return false; }, 1s);
  // The delivery-rate samples still feed the maximum filter: 1000 bytes per millisecond.
  EXPECT_EQ(s->MaxBandwidth(), 8'000'000u);
  const Time measured = s->MinRttTimestamp();
  // A longer path RTT replaces the minimum only when it is 10 s old; ProbeRTT starts then.
  p.rtt = 60ms;
  ASSERT_TRUE(p.Run([&] { return s->Mode() == BbrMode::kProbeRtt; }, 12s));
  EXPECT_GT(p.now - 1ms, measured + 10s);
  EXPECT_LE(p.now - 1ms, measured + 10s + 1ms);
  EXPECT_EQ(s->MinRtt(), 60ms);
  EXPECT_EQ(s->GetCongestionWindow(), kP * 40960);
  EXPECT_TRUE(s->Sampler().IsAppLimited());
  // Little is in flight, so the exit is scheduled at once, 200 ms ahead, and waits for a round.
  const Time exit_at = s->ExitProbeRttAt();
  EXPECT_EQ(exit_at, p.now - 1ms + 200ms);
  ASSERT_TRUE(p.Run([&] { return s->Mode() != BbrMode::kProbeRtt; }, 1s));
  EXPECT_GE(p.now - 1ms, exit_at);
  EXPECT_EQ(s->Mode(), BbrMode::kProbeBw);
  EXPECT_EQ(s->MinRttTimestamp(), p.now - 1ms);
}

TEST(BbrSenderV1, LossesWithAcksStartRecoveryForGood) {
  auto s = Make(4);
  Path p(*s);
  ASSERT_TRUE(p.Run([&] { return s->Sampler().TotalBytesAcked() >= 10 * Path::kSize; }));
  // An event with losses and no acknowledgements only drops the lost packets' states.
  const size_t tracked = s->Sampler().TrackedPackets();
  const ByteCount window = s->GetCongestionWindow();
  std::vector<LostPacketInfo> lost{{p.pending.front().second, Path::kSize}};
  p.lose.insert(p.pending.front().second);
  s->OnCongestionEventEx(p.in_flight, p.now, {}, lost);
  EXPECT_EQ(s->Sampler().TrackedPackets(), tracked - 1);
  EXPECT_EQ(s->Sampler().TotalBytesLost(), Path::kSize);
  EXPECT_FALSE(s->InRecovery());
  EXPECT_EQ(s->GetCongestionWindow(), window);
  // (The driver reports it again with the next ack, as a loss the sampler no longer tracks.)
  ASSERT_TRUE(p.Run([&] { return s->InRecovery(); }, 1s));
  EXPECT_EQ(s->RecoveryState(), BbrRecoveryState::kConservation);
  // The recovery window starts at what is in flight plus what was acked, but never below the
  // floor of 1280 x 5120 bytes.
  EXPECT_EQ(s->RecoveryWindow(), 6553600);
  ASSERT_TRUE(p.Run([&] { return s->RecoveryState() == BbrRecoveryState::kGrowth; }, 1s));
  p.Run([] { return false; }, 30s);
  EXPECT_TRUE(s->InRecovery());
  EXPECT_GE(s->RecoveryWindow(), 6553600);
  EXPECT_EQ(s->GetCongestionWindow(), std::min(s->CongestionWindow(), s->RecoveryWindow()));
}

TEST(BbrSenderV1, MaxDatagramSizeOnlyGrows) {
  auto s = Make(4);
  Path p(*s);
  p.Run([&] { return s->Sampler().TotalBytesAcked() > 0; });
  ASSERT_EQ(s->CongestionWindow(), 1280 * 5120);
  // A window at the floor moves with the datagram size.
  s->SetMaxDatagramSize(1400);
  EXPECT_EQ(s->CongestionWindow(), 1400 * 5120);
  EXPECT_EQ(s->MaxDatagramSize(), 1400);
  try {
    s->SetMaxDatagramSize(1300);
    FAIL() << "a smaller datagram size was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "congestion BUG: decreased max datagram size from 1400 to 1300");
  }
  auto other = Make();
  other->SetMaxDatagramSize(1400);  // 40960 is not 1280 x 40960: unchanged
  EXPECT_EQ(other->GetCongestionWindow(), 40960);
}

TEST(BandwidthSamplerV1, SamplesStatesAndAppLimitedPhases) {
  BandwidthSampler s;
  ByteCount in_flight = 0;
  auto send = [&](Duration t, PacketNumber pn) {
    in_flight += 1000;
    s.OnPacketSent(At(t), pn, 1000, in_flight, true);
  };
  auto ack = [&](Duration t, PacketNumber pn) {
    in_flight -= 1000;
    return s.OnPacketAcked(At(t), pn);
  };
  // A steady flow: packet n leaves at n ms and is acked 50 ms later (before the send of that
  // millisecond). The first 50 left before anything was acked: no reference point. From packet
  // 51 on: 1000 bytes per millisecond both ways, 8 Mbit/s.
  for (int t = 1; t <= 150; ++t) {
    if (t > 50) {
      const PacketNumber pn = t - 50;
      auto b = ack(1ms * t, pn);
      ASSERT_EQ(b.bandwidth, pn < 51 ? 0u : 8'000'000u) << pn;
      ASSERT_EQ(b.rtt, pn < 51 ? kInfiniteRtt : 50ms) << pn;
      ASSERT_EQ(b.state_at_send.is_valid, pn >= 51) << pn;
    }
    send(1ms * t, t);
  }
  EXPECT_EQ(s.TotalBytesAcked(), 100 * 1000);
  EXPECT_EQ(s.TrackedPackets(), 50u);
  // Unknown and already acknowledged packets give missing samples and change no totals.
  EXPECT_EQ(s.OnPacketAcked(At(151ms), 55).bandwidth, 0u);
  EXPECT_EQ(s.OnPacketAcked(At(151ms), 5000).rtt, kInfiniteRtt);
  EXPECT_EQ(s.TotalBytesAcked(), 100 * 1000);
  // Application-limited after packet 150: a packet sent before says nothing of it, one sent
  // after is marked and ends the phase when acked.
  s.OnAppLimited();
  EXPECT_EQ(s.EndOfAppLimitedPhase(), 150);
  send(151ms, 151);
  EXPECT_FALSE(ack(152ms, 101).state_at_send.is_app_limited);
  EXPECT_TRUE(s.IsAppLimited());
  EXPECT_TRUE(ack(201ms, 151).state_at_send.is_app_limited);
  EXPECT_FALSE(s.IsAppLimited());
  // A loss drops the state and counts the bytes.
  send(202ms, 152);
  s.OnPacketLost(152, 1000);
  EXPECT_EQ(s.TotalBytesLost(), 1000);
  EXPECT_FALSE(s.OnPacketAcked(At(260ms), 152).state_at_send.is_valid);
}

TEST(WindowedFilterV1, KeepsTheBestOfTheWindow) {
  WindowedFilter<uint64_t> f(10);
  EXPECT_TRUE(f.Empty());
  f.Update(5, 1);
  f.Update(3, 5);  // a quarter of the window after the best: second and third
  EXPECT_EQ(f.GetSecondBest(), 3u);
  f.Update(2, 9);  // no change
  EXPECT_EQ(f.GetThirdBest(), 3u);
  f.Update(1, 12);  // the 5 of time 1 expires
  EXPECT_EQ(f.GetBest(), 3u);
  EXPECT_EQ(f.GetSecondBest(), 3u);
  EXPECT_EQ(f.GetThirdBest(), 1u);
  f.Update(4, 13);  // better than the best: all three
  EXPECT_EQ(f.GetThirdBest(), 4u);
  // Time 0 reads as empty: the next sample replaces it whatever its size.
  WindowedFilter<uint64_t> g(10);
  g.Update(7, 0);
  EXPECT_TRUE(g.Empty());
  g.Update(1, 1);
  EXPECT_EQ(g.GetBest(), 1u);
}

}  // namespace
}  // namespace orvane::transport::quic::congestion::bbr1
