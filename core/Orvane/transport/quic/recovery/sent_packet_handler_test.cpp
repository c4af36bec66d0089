// Loss detection and recovery on a manual time line: what an ACK acknowledges and declares lost,
// the calls the controller sees and their order, the loss and probe timers with backoff, and the
// gate before each send.
#include "transport/quic/recovery/sent_packet_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::transport::quic::recovery {
namespace {

using namespace std::chrono_literals;
using congestion::AckedPacketInfo;
using congestion::LostPacketInfo;

Time At(Duration d) { return Time::FromNanos(1'000'000'000) + d; }  // away from the zero time

// Records every contract call as text; its send gate is set by the test.
class Recorder : public congestion::CongestionControlEx {
 public:
  std::vector<std::string>* calls;
  const congestion::RttStats* stats = nullptr;
  bool can_send = true, pacing_budget = true;
  Time pacing_until;
  explicit Recorder(std::vector<std::string>* c) : calls(c) {}
  bool CanSend(ByteCount) override { return can_send; }
  ByteCount GetCongestionWindow() override { return 0; }
  bool HasPacingBudget(Time) override { return pacing_budget; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return true; }
  void MaybeExitSlowStart() override { calls->push_back("exit?"); }
  void OnCongestionEvent(PacketNumber pn, ByteCount lost, ByteCount prior) override {
    calls->push_back("lost " + std::to_string(pn) + " " + std::to_string(lost) + " " +
                     std::to_string(prior));
  }
  void OnPacketAcked(PacketNumber pn, ByteCount bytes, ByteCount prior, Time) override {
    calls->push_back("acked " + std::to_string(pn) + " " + std::to_string(bytes) + " " +
                     std::to_string(prior));
  }
  void OnPacketSent(Time, ByteCount in_flight, PacketNumber pn, ByteCount, bool counted) override {
    calls->push_back("sent " + std::to_string(pn) + " " + std::to_string(in_flight) +
                     (counted ? "" : " uncounted"));
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount) override {}
  void SetRTTStatsProvider(const congestion::RttStats* s) override {
    stats = s;
    calls->push_back("rtt stats");
  }
  Time TimeUntilSend(ByteCount) override { return pacing_until; }
  void OnCongestionEventEx(ByteCount prior, Time, std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override {
    calls->push_back("event " + std::to_string(prior) + " acked " + std::to_string(acked.size()) +
                     " lost " + std::to_string(lost.size()));
  }
};

wire::Ack AckOf(std::vector<std::pair<uint64_t, uint64_t>> ranges_high_to_low) {
  wire::Ack a;
  for (auto [lo, hi] : ranges_high_to_low) a.ranges.push_back({lo, hi});
  return a;
}

std::vector<PacketNumber> Pns(const std::vector<SentPacket>& ps) {
  std::vector<PacketNumber> out;
  for (const auto& p : ps) out.push_back(p.pn);
  return out;
}

class Handler : public ::testing::Test {
 protected:
  void SetUp() override { Make(/*is_client=*/false); }
  void Make(bool is_client) {
    calls.clear();
    auto cc = std::make_unique<Recorder>(&calls);
    rec = cc.get();
    h.emplace(is_client, std::move(cc), 25ms);
    calls.clear();
  }
  void Send(Space s, PacketNumber pn, Duration t, ByteCount size = 1000, bool eliciting = true) {
    h->OnPacketSent(s, {pn, At(t), size, eliciting, true, false});
  }
  std::vector<std::string> calls;
  Recorder* rec = nullptr;
  std::optional<SentPacketHandler> h;
};

TEST_F(Handler, AckDrivesTheControllerInContractOrder) {
  for (int i = 0; i < 6; ++i) Send(Space::kApplication, i, i * 1ms);
  EXPECT_EQ(calls.back(), "sent 5 6000");
  EXPECT_EQ(h->BytesInFlight(), 6000);
  calls.clear();
  // 4 and 5 arrive: 0, 1 and 2 are three or more packets behind and lost, 3 is not yet.
  auto out = h->OnAckReceived(Space::kApplication, AckOf({{4, 5}}), 0ms, At(100ms));
  ASSERT_TRUE(out);
  EXPECT_EQ(Pns(out->acked), (std::vector<PacketNumber>{4, 5}));
  EXPECT_EQ(Pns(out->lost), (std::vector<PacketNumber>{0, 1, 2}));
  EXPECT_EQ(calls, (std::vector<std::string>{"exit?", "lost 0 1000 6000", "lost 1 1000 6000",
                                             "lost 2 1000 6000", "acked 4 1000 6000",
                                             "acked 5 1000 6000", "event 6000 acked 2 lost 3"}));
  EXPECT_EQ(h->Rtt().LatestRTT(), 95ms);
  EXPECT_EQ(h->BytesInFlight(), 1000);

  // Packet 3 waits on the time threshold: 9/8 of the round trip after it left.
  const Time loss_at = At(3ms) + Duration(95ms) * 9 / 8;
  EXPECT_EQ(h->LossDetectionTimer(), loss_at);
  calls.clear();
  auto timeout = h->OnLossDetectionTimeout(loss_at);
  EXPECT_EQ(Pns(timeout.lost), (std::vector<PacketNumber>{3}));
  EXPECT_EQ(timeout.loss_space, std::optional<Space>(Space::kApplication));
  EXPECT_FALSE(timeout.probe);
  EXPECT_EQ(calls, (std::vector<std::string>{"lost 3 1000 1000", "event 1000 acked 0 lost 1"}));
  EXPECT_EQ(h->BytesInFlight(), 0);
  EXPECT_TRUE(h->LossDetectionTimer().IsZero());  // a server with nothing in flight waits
}

TEST_F(Handler, AcksThatChangeNothingOrLie) {
  for (int i = 0; i < 3; ++i) Send(Space::kApplication, i, 0ms);
  ASSERT_TRUE(h->OnAckReceived(Space::kApplication, AckOf({{0, 2}}), 0ms, At(50ms)));
  calls.clear();
  struct Case {
    const char* name;
    Space space;
    wire::Ack ack;
    bool ok;
  } cases[] = {
      {"duplicate", Space::kApplication, AckOf({{0, 2}}), true},
      {"never sent", Space::kApplication, AckOf({{0, 3}}), false},
      {"other space", Space::kHandshake, AckOf({{0, 0}}), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = h->OnAckReceived(c.space, c.ack, 0ms, At(60ms));
    ASSERT_EQ(out.has_value(), c.ok);
    if (out) {
      EXPECT_TRUE(out->acked.empty() && out->lost.empty());
    } else {
      EXPECT_TRUE(Is(out.error(), ErrAckOfUnsentPacket()));
    }
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(h->Rtt().LatestRTT(), 50ms);
}

TEST_F(Handler, RoundTripSamplesAndTheirAckDelay) {
  struct Case {
    const char* name;
    Space space;
    bool confirmed;
    Duration ack_delay;
    Duration want_latest;  // sample 100ms after a first sample of 40ms
  } cases[] = {
      {"handshake space ignores the delay", Space::kHandshake, false, 30ms, 100ms},
      {"application before confirmation takes it", Space::kApplication, false, 30ms, 70ms},
      {"confirmed caps it at max_ack_delay", Space::kApplication, true, 30ms, 75ms},
      {"a delay that would undercut the minimum is not taken", Space::kApplication, false, 95ms, 100ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make(false);
    if (c.confirmed) h->SetHandshakeConfirmed();
    Send(c.space, 0, 0ms);
    ASSERT_TRUE(h->OnAckReceived(c.space, AckOf({{0, 0}}), 0ms, At(40ms)));
    Send(c.space, 1, 100ms);
    ASSERT_TRUE(h->OnAckReceived(c.space, AckOf({{1, 1}}), c.ack_delay, At(200ms)));
    EXPECT_EQ(h->Rtt().LatestRTT(), c.want_latest);
    EXPECT_EQ(h->Rtt().MinRTT(), 40ms);
  }
  // An ACK whose largest is not newly acknowledged, or that covers only packets that elicit no
  // acknowledgement, gives no sample.
  Make(false);
  Send(Space::kApplication, 0, 0ms);
  Send(Space::kApplication, 1, 0ms, 50, /*eliciting=*/false);
  ASSERT_TRUE(h->OnAckReceived(Space::kApplication, AckOf({{1, 1}}), 0ms, At(10ms)));
  EXPECT_EQ(h->Rtt().LatestRTT(), 0ms);
  ASSERT_TRUE(h->OnAckReceived(Space::kApplication, AckOf({{0, 1}}), 0ms, At(20ms)));
  EXPECT_EQ(h->Rtt().LatestRTT(), 0ms);
  EXPECT_EQ(calls.front(), "sent 0 1000");
}

TEST_F(Handler, ProbeTimerBacksOffAndAnAckResetsIt) {
  h->SetHandshakeConfirmed();
  Send(Space::kApplication, 0, 0ms);
  // No sample yet: 333ms + 4 x 166.5ms + the peer's 25ms.
  const Duration pto = 333ms + 666ms + 25ms;
  EXPECT_EQ(h->ProbeTimeout(Space::kApplication), pto);
  EXPECT_EQ(h->LossDetectionTimer(), At(pto));
  auto t1 = h->OnLossDetectionTimeout(At(pto));
  ASSERT_TRUE(t1.probe);
  EXPECT_EQ(*t1.probe, Space::kApplication);
  EXPECT_TRUE(t1.lost.empty());
  EXPECT_EQ(h->PtoCount(), 1);
  EXPECT_EQ(h->LossDetectionTimer(), At(2 * pto));
  Send(Space::kApplication, 1, pto);  // the probe
  EXPECT_EQ(h->LossDetectionTimer(), At(pto + 2 * pto));
  auto out = h->OnAckReceived(Space::kApplication, AckOf({{1, 1}}), 0ms, At(pto + 100ms));
  ASSERT_TRUE(out);
  EXPECT_EQ(h->PtoCount(), 0);
  // Packet 0 is only one behind, but it left longer than 9/8 of a round trip ago.
  EXPECT_EQ(Pns(out->lost), (std::vector<PacketNumber>{0}));
  EXPECT_TRUE(h->LossDetectionTimer().IsZero());
}

TEST_F(Handler, ApplicationDataArmsNoProbeBeforeConfirmation) {
  Send(Space::kHandshake, 0, 0ms);
  Send(Space::kApplication, 0, 1ms);
  EXPECT_EQ(h->LossDetectionTimer(), At(333ms + 666ms));  // the handshake packet's, no 25ms
  h->DiscardSpace(Space::kHandshake);
  EXPECT_EQ(h->BytesInFlight(), 1000);
  EXPECT_TRUE(h->LossDetectionTimer().IsZero());
  h->SetHandshakeConfirmed();
  EXPECT_EQ(h->LossDetectionTimer(), At(1ms + 333ms + 666ms + 25ms));
}

TEST_F(Handler, ClientKeepsATimerUntilTheServerValidatedIt) {
  Make(/*is_client=*/true);
  Send(Space::kInitial, 0, 0ms);
  ASSERT_TRUE(h->OnAckReceived(Space::kInitial, AckOf({{0, 0}}), 0ms, At(30ms)));
  // Nothing in flight, but the server may be unable to send more until the client does.
  const Duration pto = 30ms + 4 * 15ms;
  EXPECT_EQ(h->LossDetectionTimer(), At(30ms + pto));
  auto t = h->OnLossDetectionTimeout(At(30ms + pto));
  ASSERT_TRUE(t.probe);
  EXPECT_EQ(*t.probe, Space::kInitial);
  h->DiscardSpace(Space::kInitial);
  auto t2 = h->OnLossDetectionTimeout(h->LossDetectionTimer());
  ASSERT_TRUE(t2.probe);
  EXPECT_EQ(*t2.probe, Space::kHandshake);
  // A Handshake ACK shows the address is validated: no timer with nothing in flight.
  Send(Space::kHandshake, 0, 200ms);
  ASSERT_TRUE(h->OnAckReceived(Space::kHandshake, AckOf({{0, 0}}), 0ms, At(230ms)));
  EXPECT_TRUE(h->LossDetectionTimer().IsZero());
}

TEST_F(Handler, CongestionSignalsThatAreNotLossesOfData) {
  // ECN marks count as congestion once per increase; a lost path-MTU probe goes back to the
  // caller but says nothing about congestion; a packet outside bytes in flight is not acked to
  // the controller.
  Send(Space::kApplication, 0, 0ms);
  h->OnPacketSent(Space::kApplication, {1, At(0ms), 1400, true, true, /*mtu_probe=*/true});
  for (int i = 2; i < 6; ++i) Send(Space::kApplication, i, 0ms);
  h->OnPacketSent(Space::kApplication, {6, At(0ms), 40, false, false, false});
  EXPECT_EQ(calls.back(), "sent 6 6400 uncounted");
  calls.clear();
  wire::Ack ack = AckOf({{5, 6}});
  ack.ecn = wire::EcnCounts{2, 0, 1};
  auto out = h->OnAckReceived(Space::kApplication, ack, 0ms, At(10ms));
  ASSERT_TRUE(out);
  EXPECT_EQ(Pns(out->lost), (std::vector<PacketNumber>{0, 1, 2, 3}));
  EXPECT_EQ(calls, (std::vector<std::string>{"exit?", "lost 6 0 6400", "lost 0 1000 6400",
                                             "lost 2 1000 6400", "lost 3 1000 6400",
                                             "acked 5 1000 6400", "event 6400 acked 1 lost 3"}));
  EXPECT_EQ(h->BytesInFlight(), 1000);  // packet 4
  calls.clear();
  Send(Space::kApplication, 7, 20ms);
  calls.clear();
  ack = AckOf({{7, 7}});
  ack.ecn = wire::EcnCounts{3, 0, 1};  // no new mark
  ASSERT_TRUE(h->OnAckReceived(Space::kApplication, ack, 0ms, At(30ms)));
  EXPECT_EQ(calls, (std::vector<std::string>{"exit?", "lost 4 1000 2000", "acked 7 1000 2000",
                                             "event 2000 acked 1 lost 1"}));
}

TEST_F(Handler, SendGateAndControllerReplacement) {
  EXPECT_EQ(h->NextSendTime(At(0ms)), At(0ms));
  rec->pacing_budget = false;
  rec->pacing_until = At(5ms);
  EXPECT_EQ(h->NextSendTime(At(0ms)), At(5ms));
  rec->pacing_until = Time::Zero();
  EXPECT_EQ(h->NextSendTime(At(1ms)), At(1ms));
  rec->can_send = false;
  EXPECT_FALSE(h->NextSendTime(At(0ms)));

  std::vector<std::string> other_calls;
  auto next = std::make_unique<Recorder>(&other_calls);
  Recorder* next_raw = next.get();
  h->SetCongestionController(std::move(next));
  EXPECT_EQ(other_calls, std::vector<std::string>{"rtt stats"});
  EXPECT_EQ(next_raw->stats, &h->Rtt());
  Send(Space::kApplication, 0, 0ms);
  EXPECT_EQ(other_calls.back(), "sent 0 1000");
}

}  // namespace
}  // namespace orvane::transport::quic::recovery

namespace orvane::transport::quic::recovery {
// The delay an ACK frame reports, from its field and the peer's exponent: what any field decodes to
// stays between zero and a bound, and the sample it comes with leaves a sound estimate whether or
// not the handshake is confirmed.
TEST_F(Handler, PeerAckDelaysAreBounded) {
  const uint64_t largest_varint = (uint64_t{1} << 62) - 1;
  struct Case {
    const char* name;
    uint64_t field, exponent;
    Duration want;
  } cases[] = {
      {"1000 at exponent 3", 1000, 3, 8ms},
      {"none", 0, 20, 0ms},
      {"the largest below the bound at exponent 20", 15, 20, 15 * 1048576us},
      {"one more saturates", 16, 20, kMaxPeerAckDelay},
      {"2^62-1 at exponent 20", largest_varint, 20, kMaxPeerAckDelay},
      {"a forged 0x3bffff0000000000 at exponent 20", 0x3bffff0000000000, 20, kMaxPeerAckDelay},
      {"2^62-1 at exponent 0", largest_varint, 0, kMaxPeerAckDelay},
      {"an exponent above 20 counts as 20", 1, 63, 1048576us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Duration delay = DecodeAckDelay(c.field, c.exponent);
    EXPECT_EQ(delay, c.want);
    for (bool confirmed : {false, true}) {
      SCOPED_TRACE(confirmed ? "confirmed" : "not confirmed");
      Make(false);
      if (confirmed) h->SetHandshakeConfirmed();
      // Samples of 40 ms and 100 ms, the second with the decoded delay.
      Send(Space::kApplication, 0, 0ms);
      ASSERT_TRUE(h->OnAckReceived(Space::kApplication, AckOf({{0, 0}}), 0ms, At(40ms)));
      Send(Space::kApplication, 1, 100ms);
      ASSERT_TRUE(h->OnAckReceived(Space::kApplication, AckOf({{1, 1}}), delay, At(200ms)));
      const Duration taken = confirmed ? std::min(c.want, Duration(25ms)) : c.want;
      EXPECT_EQ(h->Rtt().LatestRTT(), 100ms - taken >= 40ms ? 100ms - taken : 100ms);
      EXPECT_LE(h->Rtt().SmoothedRTT(), 100ms);
      EXPECT_GE(h->Rtt().SmoothedRTT(), 40ms);
      const Duration pto = h->ProbeTimeout(Space::kApplication);
      EXPECT_GT(pto, 0ms);
      EXPECT_LE(pto, 1s);
    }
  }
  // A delay handed in below zero counts as none.
  for (Duration d : {Duration(-5s), Duration::min()}) {
    Make(false);
    h->SetHandshakeConfirmed();
    Send(Space::kApplication, 0, 0ms);
    ASSERT_TRUE(h->OnAckReceived(Space::kApplication, AckOf({{0, 0}}), d, At(40ms)));
    EXPECT_EQ(h->Rtt().LatestRTT(), 40ms);
    EXPECT_EQ(h->Rtt().SmoothedRTT(), 40ms);
  }
}

namespace {

// The peer's max_ack_delay, once known, is what the application space's probe timeout allows for
// and what caps the ACK delay taken off a sample after confirmation.
TEST_F(Handler, ThePeersMaxAckDelayCountsOnceKnown) {
  const Duration before = h->ProbeTimeout(Space::kApplication);
  EXPECT_EQ(before - h->ProbeTimeout(Space::kHandshake), 25ms);
  h->SetMaxAckDelay(100ms);
  EXPECT_EQ(h->ProbeTimeout(Space::kApplication) - h->ProbeTimeout(Space::kHandshake), 100ms);
  h->SetHandshakeConfirmed();
  Send(Space::kApplication, 0, 0ms);
  ASSERT_TRUE(h->OnAckReceived(Space::kApplication, AckOf({{0, 0}}), 0ms, At(40ms)));
  Send(Space::kApplication, 1, 100ms);
  // 50 ms of reported delay is within the new limit and comes off whole (25 ms would have capped
  // it, for a sample of 75 ms).
  ASSERT_TRUE(h->OnAckReceived(Space::kApplication, AckOf({{1, 1}}), 50ms, At(200ms)));
  EXPECT_EQ(h->Rtt().LatestRTT(), 50ms);
}

}  // namespace
}  // namespace orvane::transport::quic::recovery
