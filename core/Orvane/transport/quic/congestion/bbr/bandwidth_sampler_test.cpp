// The machinery under the BBR sender, with time as values: delivery-rate samples (send rate,
// ack rate, their minimum), application-limited marking, losses, the reference-point choice of
// overestimate avoidance, the ack-height tracker and the pacer.
#include "transport/quic/congestion/bbr/bandwidth_sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transport/quic/congestion/bbr/pacer.h"

namespace orvane::transport::quic::congestion::bbr {
namespace {

using namespace std::chrono_literals;

Time At(Duration d) { return Time::Zero() + 1s + d; }

constexpr ByteCount kSize = 1000;

// Feeds a sampler: sends carry the bytes in flight including the packet, as the QUIC library
// reports them; each ack is its own event.
struct Feed {
  BandwidthSampler& s;
  ByteCount in_flight = 0;

  void Send(Time t, PacketNumber pn, ByteCount size = kSize) {
    in_flight += size;
    s.OnPacketSent(t, pn, size, in_flight, true);
  }
  CongestionEventSample Event(Time t, std::vector<PacketNumber> acked,
                              std::vector<PacketNumber> lost = {}, Bandwidth max_bw = 0) {
    std::vector<AckedPacketInfo> a;
    std::vector<LostPacketInfo> l;
    for (auto pn : acked) a.push_back({pn, kSize, Time::Zero()});
    for (auto pn : lost) l.push_back({pn, kSize});
    in_flight -= kSize * static_cast<ByteCount>(acked.size() + lost.size());
    return s.OnCongestionEvent(t, a, l, max_bw, kInfiniteBandwidth, 1);
  }
};

// A steady flow: packet i leaves at i x spacing and is acknowledged one RTT later, each ack its
// own event (acks before sends at the same instant). Returns the bandwidth of each ack event.
std::vector<Bandwidth> SteadyFlow(BandwidthSampler& s, int count, Duration spacing, Duration rtt,
                                  Duration ack_delay_from = Duration::max(),
                                  Duration extra_ack_delay = Duration::zero()) {
  Feed f{s};
  std::vector<Bandwidth> out;
  struct Ev {
    Time at;
    int kind;  // 0 ack, 1 send
    PacketNumber pn;
  };
  std::vector<Ev> evs;
  for (int i = 0; i < count; ++i) {
    const Duration sent = spacing * i;
    Duration acked = sent + rtt;
    // From ack_delay_from on the acks are held back and all arrive at once.
    if (acked >= ack_delay_from) acked = ack_delay_from + extra_ack_delay;
    evs.push_back({At(sent), 1, i + 1});
    evs.push_back({At(acked), 0, i + 1});
  }
  std::stable_sort(evs.begin(), evs.end(), [](const Ev& a, const Ev& b) {
    return a.at != b.at ? a.at < b.at : a.kind < b.kind;
  });
  for (const auto& e : evs) {
    if (e.kind == 1) {
      f.Send(e.at, e.pn);
    } else {
      out.push_back(f.Event(e.at, {e.pn}).sample_max_bandwidth);
    }
  }
  return out;
}

TEST(BandwidthSampler, SteadyFlowsSampleTheirRate) {
  struct Case {
    Duration spacing;
    Bandwidth want;
  } cases[] = {{1ms, 8'000'000}, {2ms, 4'000'000}, {250us, 32'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spacing.count());
    BandwidthSampler s(10);
    auto got = SteadyFlow(s, 200, c.spacing, 20ms);
    const int unmeasured = static_cast<int>(20ms / c.spacing);
    // Packets of the first round trip were sent before anything was acknowledged.
    for (int i = 0; i < unmeasured; ++i) ASSERT_EQ(got[i], 0u) << i;
    for (size_t i = unmeasured; i < got.size(); ++i) ASSERT_EQ(got[i], c.want) << i;
  }
}

TEST(BandwidthSampler, HeldBackAcksDoNotReadAsMoreBandwidth) {
  // From 100 ms on the acks stall for 30 ms and then arrive at once: measured from the last ack
  // before the stall, that burst is 30 ms of acks in no time, but each sample is bounded by the
  // rate its flight was sent at.
  BandwidthSampler s(10);
  auto got = SteadyFlow(s, 150, 1ms, 20ms, 100ms, 30ms);
  Bandwidth max = 0;
  for (auto b : got) max = std::max(max, b);
  EXPECT_EQ(max, 8'000'000u);
}

TEST(BandwidthSampler, RttStateAndInFlightAtSend) {
  BandwidthSampler s(10);
  Feed f{s};
  f.Send(At(0ms), 1);
  f.Event(At(40ms), {1});
  f.Send(At(41ms), 2);
  f.Send(At(42ms), 3);
  auto out = f.Event(At(90ms), {2, 3});
  EXPECT_EQ(out.sample_rtt, 48ms);  // the smaller of 49 and 48 ms
  ASSERT_TRUE(out.last_packet_send_state.is_valid);
  EXPECT_EQ(out.last_packet_send_state.total_bytes_sent, 3 * kSize);
  EXPECT_EQ(out.last_packet_send_state.total_bytes_acked, kSize);
  // The reported figure already counts the packet, and its size is added again.
  EXPECT_EQ(out.last_packet_send_state.bytes_in_flight, 3 * kSize);
  // Acked since packet 2 was sent: 2000 bytes.
  EXPECT_EQ(out.sample_max_inflight, 2 * kSize);
}

TEST(BandwidthSampler, AnAckAtTheReferenceInstantGivesNoSample) {
  BandwidthSampler s(10);
  // Sent out of quiescence: the reference point is the send itself.
  s.OnPacketSent(At(0ms), 1, kSize, 0, true);
  s.OnPacketSent(At(0ms), 2, kSize, 0, true);
  std::vector<AckedPacketInfo> a1{{1, kSize, Time::Zero()}};
  auto same = s.OnCongestionEvent(At(0ms), a1, {}, 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(same.sample_max_bandwidth, 0u);
  EXPECT_FALSE(same.last_packet_send_state.is_valid);
  EXPECT_EQ(s.TotalBytesAcked(), kSize);
  // Ten milliseconds later: 2000 bytes acknowledged since the reference, sent at once (send
  // rate infinite), so the ack rate alone: 1.6 Mbit/s.
  std::vector<AckedPacketInfo> a2{{2, kSize, Time::Zero()}};
  auto later = s.OnCongestionEvent(At(10ms), a2, {}, 0, kInfiniteBandwidth, 1);
  EXPECT_EQ(later.sample_max_bandwidth, 1'600'000u);
  EXPECT_EQ(later.sample_rtt, 10ms);
}

TEST(BandwidthSampler, AppLimitedPhaseMarksSamplesUntilALaterPacketIsAcked) {
  BandwidthSampler s(10);
  Feed f{s};
  f.Send(At(0ms), 1);
  f.Event(At(50ms), {1});
  f.Send(At(51ms), 2);
  s.OnAppLimited();  // nothing more to send after packet 2
  EXPECT_TRUE(s.IsAppLimited());
  EXPECT_EQ(s.EndOfAppLimitedPhase(), 2);
  f.Send(At(52ms), 3);
  f.Send(At(53ms), 4);
  auto a2 = f.Event(At(101ms), {2});
  EXPECT_FALSE(a2.sample_is_app_limited);  // sent before the phase began
  EXPECT_TRUE(s.IsAppLimited());           // packet 2 does not end it
  auto a3 = f.Event(At(102ms), {3});
  EXPECT_TRUE(a3.sample_is_app_limited);
  EXPECT_TRUE(a3.last_packet_send_state.is_app_limited);
  EXPECT_FALSE(s.IsAppLimited());  // packet 3 was sent after the phase's last packet
  f.Send(At(103ms), 5);
  f.Event(At(104ms), {4});
  auto a5 = f.Event(At(153ms), {5});
  EXPECT_FALSE(a5.sample_is_app_limited);
}

TEST(BandwidthSampler, LossesCountAndTheLaterPacketGivesTheSendState) {
  struct Case {
    const char* name;
    std::vector<PacketNumber> acked, lost;
    PacketNumber want_state_of;  // 0: no valid state
  } cases[] = {
      {"lost after acked", {3}, {4}, 4},
      {"acked after lost", {4}, {3}, 4},
      {"only lost", {}, {3, 4}, 4},
      {"lost without state", {3}, {9}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BandwidthSampler s(10);
    Feed f{s};
    f.Send(At(0ms), 1);
    f.Event(At(50ms), {1});
    for (int pn = 2; pn <= 4; ++pn) f.Send(At(50ms + pn * 1ms), pn);
    auto out = f.Event(At(110ms), c.acked, c.lost);
    EXPECT_EQ(s.TotalBytesLost(), kSize * static_cast<ByteCount>(c.lost.size()));
    ASSERT_TRUE(out.last_packet_send_state.is_valid);
    // Packet n was sent as the n-th: its total sent tells which state came back.
    EXPECT_EQ(out.last_packet_send_state.total_bytes_sent, c.want_state_of * kSize);
  }
}

TEST(BandwidthSampler, ObsoleteStatesGiveNoSample) {
  BandwidthSampler s(10);
  Feed f{s};
  for (int pn = 1; pn <= 5; ++pn) f.Send(At(0ms), pn);
  s.RemoveObsoletePackets(4);
  EXPECT_EQ(s.States().FirstPacket(), 4);
  auto out = f.Event(At(50ms), {2});
  EXPECT_FALSE(out.last_packet_send_state.is_valid);
  EXPECT_EQ(s.TotalBytesAcked(), 0);  // its size is gone with its state
  // A packet number not above the last on record is not stored.
  s.OnPacketSent(At(1ms), 5, kSize, kSize, true);
  EXPECT_EQ(s.States().NumberOfPresentEntries(), 2);
}

TEST(ChooseA0Point, TakesTheLastCandidateNotAboveTheTotalAndDropsThoseBefore) {
  struct Case {
    std::vector<ByteCount> candidates;
    ByteCount total;
    ByteCount want;
    std::vector<ByteCount> left;
  } cases[] = {
      {{1000, 5000, 9000}, 6000, 5000, {5000, 9000}},
      {{1000, 5000, 9000}, 500, 1000, {1000, 5000, 9000}},  // none below: the front
      {{1000, 5000, 9000}, 9500, 9000, {9000}},             // none above: the last
      {{1000}, 0, 1000, {1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    RingBuffer<AckPoint> rb;
    rb.Init(4);
    for (auto b : c.candidates) rb.PushBack({At(std::chrono::milliseconds(b)), b});
    AckPoint a0;
    ASSERT_TRUE(ChooseA0Point(rb, c.total, &a0));
    EXPECT_EQ(a0.total_bytes_acked, c.want);
    EXPECT_EQ(a0.ack_time, At(std::chrono::milliseconds(c.want)));
    std::vector<ByteCount> left;
    for (size_t i = 0; i < rb.Len(); ++i) left.push_back(rb.Offset(i).total_bytes_acked);
    EXPECT_EQ(left, c.left);
  }
  RingBuffer<AckPoint> empty;
  AckPoint a0;
  EXPECT_FALSE(ChooseA0Point(empty, 0, &a0));
}

TEST(BandwidthSampler, OverestimateAvoidanceKeepsReferencePoints) {
  for (bool avoid : {false, true}) {
    SCOPED_TRACE(avoid);
    BandwidthSampler s(10);
    if (avoid) {
      s.EnableOverestimateAvoidance();
      s.EnableOverestimateAvoidance();  // once only
    }
    EXPECT_EQ(s.Tracker().AckAggregationBandwidthThreshold(), avoid ? 2.0 : 1.0);
    // Out of quiescence: the send itself is the first reference point.
    s.OnPacketSent(At(0ms), 1, kSize, 0, true);
    s.OnPacketSent(At(1ms), 2, kSize, kSize, true);
    EXPECT_EQ(s.NumberOfA0Candidates(), avoid ? 1u : 0u);
    // An ack event that starts a new aggregation epoch adds one.
    std::vector<AckedPacketInfo> a{{1, kSize, Time::Zero()}};
    auto out = s.OnCongestionEvent(At(50ms), a, {}, 8'000'000, kInfiniteBandwidth, 1);
    EXPECT_EQ(out.extra_acked, 0);
    EXPECT_EQ(s.NumberOfA0Candidates(), avoid ? 2u : 0u);
    // Packet 2 measures from the newest point not above what was acked when it left (0 bytes):
    // the send of packet 1: 2000 bytes in 51 ms either way.
    std::vector<AckedPacketInfo> b{{2, kSize, Time::Zero()}};
    out = s.OnCongestionEvent(At(51ms), b, {}, 8'000'000, kInfiniteBandwidth, 1);
    EXPECT_EQ(out.sample_max_bandwidth, Bandwidth{2 * kSize * 1000000000 / 51000000 * 8});
  }
}

TEST(MaxAckHeightTracker, MeasuresAcksAheadOfTheRate) {
  // 8 Mbit/s: 1000 bytes per millisecond expected.
  constexpr Bandwidth kRate = 8'000'000;
  struct Step {
    Duration at;
    ByteCount acked;
    ByteCount want_extra;
    ByteCount want_max;
  };
  struct Case {
    const char* name;
    double threshold;
    std::vector<Step> steps;
  } cases[] = {
      {"threshold 1",
       1.0,
       {{0ms, 10000, 0, 0},
        {6ms, 10000, 14000, 14000},  // 10000 > 6000 expected: 20000 - 6000 ahead
        {7ms, 5000, 18000, 18000}}},
      {"aggregation then a new epoch",
       1.0,
       {{0ms, 10000, 0, 0},          // first epoch
        {1ms, 10000, 19000, 19000},  // 20000 acked in 1 ms: 19000 ahead
        {2ms, 1000, 19000, 19000},   // 21000 in 2 ms
        {100ms, 1000, 0, 19000}}},   // behind the rate: a new epoch; the filter keeps its best
      {"threshold 2 needs twice the expected bytes",
       2.0,
       {{0ms, 10000, 0, 0},
        {6ms, 10000, 0, 0},           // 10000 > 6000 but not > 12000: a new epoch at 6 ms
        {7ms, 5000, 14000, 14000}}},  // 10000 > 2000: 15000 - 1000 ahead
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MaxAckHeightTracker t(10);
    t.SetAckAggregationBandwidthThreshold(c.threshold);
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.at.count());
      EXPECT_EQ(t.Update(kRate, false, 1, 10, 5, At(s.at), s.acked), s.want_extra);
      EXPECT_EQ(t.Get(), s.want_max);
    }
  }
}

TEST(MaxAckHeightTracker, ANewEpochAfterAFullRoundWhenAsked) {
  // The epoch starts while packet 10 is the last sent; 20000 bytes then arrive 1 ms later,
  // acknowledging packet 11: aggregation, unless the option starts a new epoch once a packet
  // sent after the epoch began is acknowledged.
  for (bool after_full_round : {false, true}) {
    SCOPED_TRACE(after_full_round);
    MaxAckHeightTracker t(10);
    t.SetStartNewAggregationEpochAfterFullRound(after_full_round);
    EXPECT_EQ(t.Update(8'000'000, false, 1, 10, 5, At(0ms), 10000), 0);
    EXPECT_EQ(t.Update(8'000'000, false, 1, 12, 10, At(1ms), 10000), 19000);  // 10 is not after
    EXPECT_EQ(t.Update(8'000'000, false, 1, 13, 11, At(2ms), 1000), after_full_round ? 0 : 19000);
    EXPECT_EQ(t.NumAckAggregationEpochs(), after_full_round ? 2u : 1u);
  }
}

TEST(MaxAckHeightTracker, HeightsExpireAfterTheWindowAndReset) {
  constexpr Bandwidth kRate = 8'000'000;
  MaxAckHeightTracker t(10);
  t.Update(kRate, false, 1, 10, 5, At(0ms), 10000);
  EXPECT_EQ(t.Update(kRate, false, 1, 10, 5, At(1ms), 10000), 19000);
  // A smaller height eleven rounds later: the 19000 of round 1 has left the window.
  t.Update(kRate, false, 12, 20, 15, At(500ms), 5000);  // behind the rate: a new epoch
  EXPECT_EQ(t.Update(kRate, false, 12, 20, 15, At(501ms), 2000), 6000);
  EXPECT_EQ(t.Get(), 6000);
  t.Reset(0, 12);
  EXPECT_EQ(t.Get(), 0);
  EXPECT_EQ(t.FilterState().Estimates()[0].time, 12u);
}

TEST(MaxAckHeightTracker, ABandwidthIncreaseReducesOrDropsHeights) {
  struct Case {
    Bandwidth new_rate;
    ByteCount want;
  } cases[] = {
      // 20000 bytes in 1 ms: at 80 Mbit/s 10000 of them were due; at 200 Mbit/s all were.
      {80'000'000, 10000},
      {200'000'000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_rate);
    MaxAckHeightTracker t(10);
    t.SetReduceExtraAckedOnBandwidthIncrease(true);
    t.Update(8'000'000, false, 1, 10, 5, At(0ms), 10000);
    ASSERT_EQ(t.Update(8'000'000, false, 1, 10, 5, At(1ms), 10000), 19000);
    // A new maximum bandwidth, acknowledged bytes in line with it: no new height.
    t.Update(c.new_rate, true, 2, 12, 11, At(1000ms), 1000);
    EXPECT_EQ(t.Get(), c.want);
  }
  // Without the option the height stays.
  MaxAckHeightTracker keep(10);
  keep.Update(8'000'000, false, 1, 10, 5, At(0ms), 10000);
  keep.Update(8'000'000, false, 1, 10, 5, At(1ms), 10000);
  keep.Update(200'000'000, true, 2, 12, 11, At(1000ms), 1000);
  EXPECT_EQ(keep.Get(), 19000);
}

TEST(Pacer, BurstsThenSpacesAtTheRate) {
  uint64_t rate = 65536;  // bytes per second
  Pacer p([&] { return rate; }, 12800, 1280);
  EXPECT_EQ(p.MaxBurstSize(), 12800);  // 4 ms of 64 KiB/s is far less than ten datagrams
  EXPECT_EQ(p.Budget(At(0ms)), 12800);
  EXPECT_EQ(p.TimeUntilSend(), Time::Zero());
  for (int i = 0; i < 9; ++i) p.SentPacket(At(0ms), 1280);
  EXPECT_EQ(p.Budget(At(0ms)), 1280);
  EXPECT_EQ(p.TimeUntilSend(), Time::Zero());
  p.SentPacket(At(0ms), 1280);
  EXPECT_EQ(p.Budget(At(0ms)), 0);
  // 1280 bytes at 65536 bytes per second: 19.53125 ms.
  EXPECT_EQ(p.TimeUntilSend(), At(0ms) + 19531250ns);
  EXPECT_EQ(p.Budget(At(10ms)), 655);
  EXPECT_EQ(p.Budget(At(10s)), 12800);  // never above the burst
  // At a high rate the wait is at least 1 ms after the send.
  rate = 1'000'000'000;
  EXPECT_EQ(p.MaxBurstSize(), 4'000'000);
  EXPECT_EQ(p.TimeUntilSend(), At(1ms));
  // An overflowing refill is capped, not wrapped.
  rate = uint64_t{1} << 62;
  EXPECT_EQ(p.Budget(At(1000s)), p.MaxBurstSize());
  EXPECT_GT(p.Budget(At(1000s)), 0);
  // Sending more than the budget leaves none, not a debt.
  rate = 65536;
  p.SentPacket(At(0ms), 100000);
  EXPECT_EQ(p.Budget(At(0ms)), 0);
  p.SetMaxDatagramSize(1400);
  EXPECT_EQ(p.MaxBurstSize(), 14000);
}

}  // namespace
}  // namespace orvane::transport::quic::congestion::bbr
