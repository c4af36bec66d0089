// The loss-based sender: slow start, reductions, recovery, Cubic and NewReno growth, the
// delay-based slow-start exit and the pacer, with time as values.
#include "transport/quic/congestion/cubic/cubic_sender.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::transport::quic::congestion::cubic {
namespace {

using namespace std::chrono_literals;

struct FakeRtt : RttStats {
  Duration min{0}, smoothed{0}, latest{0};
  Duration MinRTT() const override { return min; }
  Duration SmoothedRTT() const override { return smoothed; }
  Duration LatestRTT() const override { return latest; }
};

constexpr ByteCount kP = 1280;
Time At(Duration d) { return Time::Zero() + 1s + d; }

// Drives one sender packet by packet with the window full, as a bulk transfer does.
struct Flow {
  CubicSender& s;
  PacketNumber next = 1;
  Time now = At(0s);

  PacketNumber Send() {
    s.OnPacketSent(now, s.GetCongestionWindow(), next, kP, true);
    return next++;
  }
  // Acknowledges pn while the window is full (prior in flight = window).
  void Ack(PacketNumber pn) { s.OnPacketAcked(pn, kP, s.GetCongestionWindow(), now); }
};

TEST(CubicSender, SlowStartAddsOneDatagramPerAckUpToTheCap) {
  for (bool reno : {false, true}) {
    SCOPED_TRACE(reno ? "new_reno" : "cubic");
    CubicSender s(reno, kP, 32 * kP, 20000 * kP);
    EXPECT_EQ(s.GetCongestionWindow(), 40960);
    EXPECT_TRUE(s.InSlowStart());
    EXPECT_FALSE(s.InRecovery());
    Flow f{s};
    ByteCount want = 40960;
    while (want < 20000 * kP) {
      f.Ack(f.Send());
      want += kP;
      ASSERT_EQ(s.GetCongestionWindow(), want);
    }
    f.Ack(f.Send());
    EXPECT_EQ(s.GetCongestionWindow(), 20000 * kP);
    EXPECT_TRUE(s.CanSend(20000 * kP - 1));
    EXPECT_FALSE(s.CanSend(20000 * kP));
  }
}

TEST(CubicSender, OneReductionPerWindowOfData) {
  struct Case {
    bool reno;
    ByteCount window, after_first, after_second;
  } cases[] = {
      // Cubic: 0.7 in single precision, and the remembered maximum lowered by 0.85 when a
      // loss comes before it was regained.
      {false, 100000, 70000, 49000},
      {true, 100000, 70000, 49000},
      // Never below two datagrams.
      {false, 3000, 2 * kP, 2 * kP},
      {true, 3000, 2 * kP, 2 * kP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reno) + " " + std::to_string(c.window));
    CubicSender s(c.reno, kP, c.window, 20000 * kP);
    Flow f{s};
    for (int i = 0; i < 10; ++i) f.Send();  // packets 1..10
    s.OnCongestionEvent(3, kP, c.window);
    EXPECT_EQ(s.GetCongestionWindow(), c.after_first);
    EXPECT_EQ(s.SlowStartThreshold(), c.after_first);
    EXPECT_FALSE(s.InSlowStart());
    if (!c.reno && c.window == 100000) {
      EXPECT_EQ(s.CubicState().LastMaxCongestionWindow(), 100000);
    }
    // Packets sent before the reduction are lost in the same event: no second cut.
    s.OnCongestionEvent(4, kP, c.window);
    s.OnCongestionEvent(10, kP, c.window);
    EXPECT_EQ(s.GetCongestionWindow(), c.after_first);
    // Recovery lasts until a packet sent after the reduction is acknowledged.
    s.OnPacketAcked(5, kP, c.after_first, f.now);
    EXPECT_TRUE(s.InRecovery());
    EXPECT_EQ(s.GetCongestionWindow(), c.after_first);
    // (Acknowledged with nothing else in flight, so that a large window does not grow; a
    // window within three datagrams of empty still counts as limited and grows.)
    PacketNumber later = f.Send();
    s.OnPacketAcked(later, kP, 0, f.now);
    EXPECT_FALSE(s.InRecovery());
    if (c.window == 100000) {
      EXPECT_EQ(s.GetCongestionWindow(), c.after_first);
    }
    // A loss of a later packet is a new event.
    PacketNumber lost = f.Send();
    s.OnCongestionEvent(lost, kP, s.GetCongestionWindow());
    EXPECT_EQ(s.GetCongestionWindow(), c.after_second);
    if (!c.reno && c.window == 100000) {
      EXPECT_EQ(s.CubicState().LastMaxCongestionWindow(), 59500);
    }
  }
}

TEST(CubicSender, NewRenoAddsOneDatagramPerWindowOfAcks) {
  CubicSender s(true, kP, 100000, 20000 * kP);
  Flow f{s};
  s.OnCongestionEvent(f.Send(), kP, 100000);  // window 70000: 54 datagrams
  ASSERT_EQ(s.GetCongestionWindow(), 70000);
  for (int i = 0; i < 53; ++i) f.Ack(f.Send());
  EXPECT_EQ(s.GetCongestionWindow(), 70000);
  f.Ack(f.Send());
  EXPECT_EQ(s.GetCongestionWindow(), 70000 + kP);
}

TEST(Cubic, WindowFollowsTheCubicCurveAfterALoss) {
  // After a loss at 100000 bytes the window restarts at 70000 and is pulled back to 100000
  // (the origin, about 3.9 s later), then beyond it; each step is also capped at half the
  // acknowledged bytes above the current window. Values from an independent computation of the
  // same integer and single-precision steps.
  struct Step {
    int64_t at_ms;
    ByteCount window, next, target, reno_estimate;
  } steps[] = {
      {1000, 70000, 71161, 71161, 70193},     // concave: far below the origin
      {2000, 71161, 81161, 81161, 70386},     // capped by half the acknowledged bytes
      {3000, 81161, 91161, 91161, 70578},     // capped
      {4900, 91161, 100000, 100000, 70770},   // at the origin
      {6000, 100000, 100816, 100816, 70961},  // convex: probing beyond it
      {8000, 100816, 110816, 110816, 71151},  // capped
  };
  Cubic c;
  ASSERT_EQ(c.CongestionWindowAfterPacketLoss(100000), 70000);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at_ms);
    ByteCount next =
        c.CongestionWindowAfterAck(20000, s.window, 50ms, Time::FromNanos(s.at_ms * 1000000));
    EXPECT_EQ(next, s.next);
    EXPECT_EQ(c.LastTargetCongestionWindow(), s.target);
    EXPECT_EQ(c.Epoch(), Time::FromNanos(1000 * 1000000));
  }
  // An epoch hours long saturates the cubic term rather than wrapping it.
  ByteCount far =
      c.CongestionWindowAfterAck(20000, 110816, 50ms, Time::FromNanos(int64_t{1} << 62));
  EXPECT_EQ(far, 110816 + 10000);
}

TEST(CubicSender, ApplicationLimitedSendersDoNotGrowAndRestartTheEpoch) {
  CubicSender s(false, kP, 100000, 20000 * kP);
  FakeRtt rtt;
  rtt.min = rtt.smoothed = rtt.latest = 50ms;
  s.SetRTTStatsProvider(&rtt);
  Flow f{s};
  s.OnCongestionEvent(f.Send(), kP, 100000);
  PacketNumber pn = f.Send();
  f.now = At(100ms);
  f.Ack(pn);  // window-limited: the epoch starts here
  ByteCount grown = s.GetCongestionWindow();
  EXPECT_GT(grown, 70000);
  EXPECT_EQ(s.CubicState().Epoch(), At(100ms));

  // Far below the window (more than three datagrams free, not in slow start): no growth and
  // no epoch.
  for (ByteCount prior : {ByteCount{0}, grown / 2, grown - 4 * kP}) {
    f.now = f.now + 10ms;
    s.OnPacketAcked(f.Send(), kP, prior, f.now);
    EXPECT_EQ(s.GetCongestionWindow(), grown);
    EXPECT_TRUE(s.CubicState().Epoch().IsZero());
  }
  // Within three datagrams of the window counts as limited: a new epoch starts.
  f.now = At(1s);
  s.OnPacketAcked(f.Send(), kP, grown - 3 * kP, f.now);
  EXPECT_EQ(s.CubicState().Epoch(), At(1s));
}

TEST(HybridSlowStart, DecidesOnTheEighthSampleAndNeverBelowSixteenPackets) {
  struct Case {
    const char* name;
    Duration min_rtt, sample;
    ByteCount window_packets;
    bool found;  // expected after the eighth sample
    bool exit;   // what the eighth call returns
  } cases[] = {
      {"delay beyond an eighth of 100 ms", 100ms, 113ms, 20, true, true},
      {"delay within an eighth of 100 ms", 100ms, 112ms, 20, false, false},
      {"small RTT: at least 4 ms", 10ms, 14ms, 20, false, false},
      {"small RTT: beyond 4 ms", 10ms, 15ms, 20, true, true},
      {"large RTT: at most 16 ms", 400ms, 417ms, 20, true, true},
      {"below sixteen packets", 100ms, 150ms, 15, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HybridSlowStart h;
    h.OnPacketSent(10);
    for (int i = 1; i < 8; ++i) {
      EXPECT_FALSE(h.ShouldExitSlowStart(c.sample, c.min_rtt, c.window_packets)) << i;
      EXPECT_FALSE(h.HystartFound());
    }
    EXPECT_EQ(h.ShouldExitSlowStart(c.sample, c.min_rtt, c.window_packets), c.exit);
    EXPECT_EQ(h.HystartFound(), c.found);
    EXPECT_EQ(h.EndPacketNumber(), 10);
    // Once found, it stays found, and the window decides.
    if (c.found) {
      EXPECT_TRUE(h.ShouldExitSlowStart(c.sample, c.min_rtt, 16));
    }
  }
  // The minimum of the round counts: one early small sample keeps slow start going.
  HybridSlowStart h;
  h.OnPacketSent(5);
  h.ShouldExitSlowStart(100ms, 100ms, 20);
  for (int i = 1; i < 8; ++i) h.ShouldExitSlowStart(200ms, 100ms, 20);
  EXPECT_FALSE(h.HystartFound());
  // An acknowledgement past the round's last packet ends the round; the next sample starts a
  // new one at the last packet sent.
  h.OnPacketAcked(6);
  EXPECT_FALSE(h.Started());
  h.OnPacketSent(40);
  h.ShouldExitSlowStart(200ms, 100ms, 20);
  EXPECT_TRUE(h.Started());
  EXPECT_EQ(h.EndPacketNumber(), 40);
}

TEST(CubicSender, SlowStartEndsWhenTheDelayRises) {
  CubicSender s(false, kP, 32 * kP, 20000 * kP);
  FakeRtt rtt;
  rtt.min = rtt.smoothed = 50ms;
  rtt.latest = 60ms;  // beyond the 6.25 ms threshold
  s.SetRTTStatsProvider(&rtt);
  Flow f{s};
  for (int i = 0; i < 7; ++i) {
    f.Send();
    s.MaybeExitSlowStart();
    EXPECT_TRUE(s.InSlowStart());
  }
  s.MaybeExitSlowStart();
  EXPECT_FALSE(s.InSlowStart());
  EXPECT_EQ(s.SlowStartThreshold(), 32 * kP);
}

TEST(Pacer, BurstsThenSpacesAtTheRate) {
  // 6.5536 Mbit/s: 125 % of it is 1024000 bytes per second; 2 ms of that is less than ten
  // datagrams, so the burst is ten datagrams.
  Pacer p([] { return Bandwidth{6553600}; });
  EXPECT_EQ(p.AdjustedBandwidth(), 1024000u);
  EXPECT_EQ(p.MaxBurstSize(), 10 * 1252);
  EXPECT_EQ(p.Budget(At(0s)), 10 * 1252);
  EXPECT_TRUE(p.TimeUntilSend().IsZero());
  for (int i = 0; i < 10; ++i) p.SentPacket(At(0s), 1252);
  EXPECT_EQ(p.Budget(At(0s)), 0);
  // ceil(1252 bytes at 1024000 B/s) = 1222657 ns.
  EXPECT_EQ(p.TimeUntilSend(), At(1222657ns));
  EXPECT_EQ(p.Budget(At(1ms)), 1024);
  EXPECT_EQ(p.Budget(At(1s)), 10 * 1252);  // refill stops at the burst

  // At 1 Gbit/s the gap would be microseconds; it is never under 1 ms.
  Pacer fast([] { return Bandwidth{1000000000}; });
  EXPECT_EQ(fast.MaxBurstSize(), 312500);
  fast.SentPacket(At(0s), 312500 - 100);
  EXPECT_EQ(fast.TimeUntilSend(), At(1ms));

  // Until an RTT exists the rate is infinite: the budget never limits, and nothing overflows.
  Pacer inf([] { return quic::congestion::kInfiniteBandwidth; });
  EXPECT_GE(inf.Budget(At(0s)), 10 * 1252);
  inf.SentPacket(At(0s), 1 << 30);
  EXPECT_GT(inf.Budget(At(1ms)), ByteCount{1} << 40);
  EXPECT_TRUE(inf.TimeUntilSend().IsZero());

  // A rate that rounds to zero bytes never refills: the answer is the farthest time.
  Pacer zero([] { return Bandwidth{7}; });
  zero.SentPacket(At(0s), 20000);
  EXPECT_GT(zero.TimeUntilSend(), At(24h));
}

TEST(CubicSender, PacesAtTheWindowOverTheSmoothedRtt) {
  CubicSender s(false, kP, 40960, 20000 * kP);
  EXPECT_EQ(s.BandwidthEstimate(), quic::congestion::kInfiniteBandwidth);
  FakeRtt rtt;
  s.SetRTTStatsProvider(&rtt);
  EXPECT_EQ(s.BandwidthEstimate(), quic::congestion::kInfiniteBandwidth);
  rtt.smoothed = 50ms;
  EXPECT_EQ(s.BandwidthEstimate(), 6553600u);
  EXPECT_TRUE(s.HasPacingBudget(At(0s)));
  for (int i = 0; i < 10; ++i) s.OnPacketSent(At(0s), 0, i + 1, 1252, true);
  EXPECT_FALSE(s.HasPacingBudget(At(0s)));
  EXPECT_EQ(s.TimeUntilSend(0), At(1222657ns));
  EXPECT_TRUE(s.HasPacingBudget(At(2ms)));
}

TEST(CubicSender, MaxDatagramSizeOnlyGrows) {
  struct Case {
    ByteCount window, new_size, want_window;
  } cases[] = {
      {2 * kP, kP, 2 * kP},      // same size: nothing changes
      {2 * kP, 1400, 2 * 1400},  // at the minimum: the minimum follows
      {40960, 1400, 40960},      // above it: unchanged
  };
  for (const auto& c : cases) {
    CubicSender s(false, kP, c.window, 20000 * kP);
    s.SetMaxDatagramSize(c.new_size);
    EXPECT_EQ(s.GetCongestionWindow(), c.want_window);
    EXPECT_EQ(s.MaxDatagramSize(), c.new_size);
  }
  CubicSender s(false, kP, 40960, 20000 * kP);
  try {
    s.SetMaxDatagramSize(1200);
    ADD_FAILURE() << "a smaller datagram size was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "congestion BUG: decreased max datagram size from 1280 to 1200");
  }
}

TEST(CubicSender, RetransmissionTimeoutCollapsesTheWindowOnlyWhenPacketsWereResent) {
  CubicSender s(false, kP, 100000, 20000 * kP);
  Flow f{s};
  for (int i = 0; i < 5; ++i) f.Send();
  s.OnCongestionEvent(2, kP, 100000);
  ASSERT_EQ(s.GetCongestionWindow(), 70000);
  // Without retransmissions only the cutback mark is forgotten: packet 3 may cut again.
  s.OnRetransmissionTimeout(false);
  EXPECT_EQ(s.GetCongestionWindow(), 70000);
  s.OnCongestionEvent(3, kP, 70000);
  EXPECT_EQ(s.GetCongestionWindow(), 49000);
  s.OnRetransmissionTimeout(true);
  EXPECT_EQ(s.GetCongestionWindow(), 2 * kP);
  EXPECT_EQ(s.SlowStartThreshold(), 24500);
  EXPECT_EQ(s.CubicState().LastMaxCongestionWindow(), 0);
  EXPECT_TRUE(s.InSlowStart());
}

}  // namespace
}  // namespace orvane::transport::quic::congestion::cubic
