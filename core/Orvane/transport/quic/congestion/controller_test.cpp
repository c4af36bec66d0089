// The handler's side of the contract: the order in which one acknowledgement event reaches a
// controller, and round-trip estimation from samples.
#include "transport/quic/congestion/controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::transport::quic::congestion {
namespace {

using namespace std::chrono_literals;

// Records every call as text; extended or not, as the test asks.
class Recorder : public CongestionControlEx {
 public:
  // Filled in call order, so comparing the whole vector checks both which calls came and their
  // sequence. The overrides that append nothing leave no trace in it.
  std::vector<std::string> calls;
  bool CanSend(ByteCount) override { return true; }
  ByteCount GetCongestionWindow() override { return 0; }
  bool HasPacingBudget(Time) override { return true; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return true; }
  void MaybeExitSlowStart() override { calls.push_back("exit?"); }
  void OnCongestionEvent(PacketNumber pn, ByteCount lost, ByteCount prior) override {
    // Loss and ECN congestion arrive through this same call, so only the byte count tells them
    // apart in the text: a mark reads 0 where a loss has its size.
    calls.push_back("lost " + std::to_string(pn) + " " + std::to_string(lost) + " " +
                    std::to_string(prior));
  }
  void OnPacketAcked(PacketNumber pn, ByteCount bytes, ByteCount prior, Time t) override {
    calls.push_back("acked " + std::to_string(pn) + " " + std::to_string(bytes) + " " +
                    std::to_string(prior) + " @" + std::to_string(t.Nanos()));
  }
  void OnPacketSent(Time, ByteCount, PacketNumber, ByteCount, bool) override {}
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount) override {}
  void SetRTTStatsProvider(const RttStats*) override {}
  Time TimeUntilSend(ByteCount) override { return Time::Zero(); }
  void OnCongestionEventEx(ByteCount prior, Time t, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override {
    // Only the list sizes are kept, acknowledged before lost, so one acknowledgement without loss
    // ends in 1/0.
    calls.push_back("event " + std::to_string(prior) + " @" + std::to_string(t.Nanos()) + " " +
                    std::to_string(acked.size()) + "/" + std::to_string(lost.size()));
  }
};

// The same without the extended interface: it must not see whole events.
class PlainRecorder : public CongestionControl {
 public:
  // Held as a member, not a base: deriving from Recorder would let the dynamic_cast in
  // DeliverAckEvent succeed, and the whole event would arrive here too.
  Recorder inner;
  bool CanSend(ByteCount b) override { return inner.CanSend(b); }
  ByteCount GetCongestionWindow() override { return 0; }
  bool HasPacingBudget(Time) override { return true; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return true; }
  void MaybeExitSlowStart() override { inner.MaybeExitSlowStart(); }
  void OnCongestionEvent(PacketNumber pn, ByteCount l, ByteCount p) override {
    inner.OnCongestionEvent(pn, l, p);
  }
  void OnPacketAcked(PacketNumber pn, ByteCount b, ByteCount p, Time t) override {
    inner.OnPacketAcked(pn, b, p, t);
  }
  void OnPacketSent(Time, ByteCount, PacketNumber, ByteCount, bool) override {}
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount) override {}
  void SetRTTStatsProvider(const RttStats*) override {}
  Time TimeUntilSend(ByteCount) override { return Time::Zero(); }
};

TEST(DeliverAckEvent, CallsInTheOrderControllersRelyOn) {
  AckEvent e;
  e.event_time = Time::FromNanos(5000);
  e.prior_in_flight = 9000;
  e.rtt_updated = true;
  // Packet 12 is in the acknowledged list as well: a marked packet still arrived, so it is
  // reported once as congestion and once as acknowledged.
  e.ecn_congestion = 12;
  e.lost = {{3, 1200}, {4, 1100}};
  e.acked = {{10, 1000, {}}, {12, 900, {}}};
  // The bytes in flight stay 9000 in each entry that shows them, because DeliverAckEvent passes
  // the event's value on unchanged and does not lower it while walking the lists.
  const std::vector<std::string> want = {
      "exit?",
      "lost 12 0 9000",  // ECN congestion first, with no bytes lost
      "lost 3 1200 9000",
      "lost 4 1100 9000",
      "acked 10 1000 9000 @5000",
      "acked 12 900 9000 @5000",
      "event 9000 @5000 2/2",
  };
  Recorder ex;
  DeliverAckEvent(ex, e);
  EXPECT_EQ(ex.calls, want);
  PlainRecorder plain;
  DeliverAckEvent(plain, e);
  // The range stops one short of the end, which drops the whole-event entry and expects the rest
  // unchanged.
  EXPECT_EQ(plain.inner.calls, std::vector<std::string>(want.begin(), want.end() - 1));

  // No RTT sample (largest not newly acknowledged), nothing lost; and an event with empty
  // lists (a loss timer that found nothing) is not delivered whole.
  Recorder r;
  // The values follow AckEvent's field order, losses before acknowledgements. The false flag is
  // what keeps the slow-start check out of the result.
  AckEvent only_ack{Time::FromNanos(7), 100, false, std::nullopt, {}, {{1, 50, {}}}};
  DeliverAckEvent(r, only_ack);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"acked 1 50 100 @7", "event 100 @7 1/0"}));
  Recorder empty;
  // With the flag false and no ECN mark, the earlier calls stay silent too, so the record can be
  // expected to be entirely empty.
  DeliverAckEvent(empty, AckEvent{Time::FromNanos(8), 0, false, std::nullopt, {}, {}});
  EXPECT_TRUE(empty.calls.empty());
}

// One estimator runs through all the rows, so the expected values build on the rows before them
// and the order matters.
TEST(RttEstimator, SmoothsSamplesAndDiscountsAckDelayAboveTheMinimum) {
  // In the fourth row the average becomes (7 * 101.71875 + 80) / 8 = 99.00390625 ms. Durations are
  // whole nanoseconds and the division truncates, hence 99003906.
  struct Step {
    Duration sample, ack_delay;
    Duration min, latest, smoothed, mean_dev;
  } steps[] = {
      {100ms, 0ms, 100ms, 100ms, 100ms, 50ms},
      {120ms, 10ms, 100ms, 110ms, 101250us, 40ms},           // 120 - 10 stays above the minimum
      {105ms, 20ms, 100ms, 105ms, 101718750ns, 30937500ns},  // 105 - 20 would undercut it
      {80ms, 0ms, 80ms, 80ms, 99003906ns, 28632812ns},
      {0ms, 0ms, 80ms, 80ms, 99003906ns, 28632812ns},  // no sample: nothing changes
  };
  RttEstimator r;
  EXPECT_EQ(r.SmoothedRTT(), 0ns);
  for (const auto& s : steps) {
    // Names the row in a failure by its sample in nanoseconds, since the rows share the same
    // expectations below.
    SCOPED_TRACE(s.sample.count());
    r.UpdateRtt(s.sample, s.ack_delay);
    EXPECT_EQ(r.MinRTT(), s.min);
    EXPECT_EQ(r.LatestRTT(), s.latest);
    EXPECT_EQ(r.SmoothedRTT(), s.smoothed);
    EXPECT_EQ(r.MeanDeviation(), s.mean_dev);
  }
}

}  // namespace
}  // namespace orvane::transport::quic::congestion
