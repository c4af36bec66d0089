// The third version of BBR, as the stack's TCP runs it under the name "bbr3". Like the first it
// paces at a gain over the bottleneck bandwidth it measures and keeps a gain's worth of the
// bandwidth-delay product in flight, but it also listens to loss: an upper bound on what is in
// flight (inflight_hi) falls when more than 2 % of what was in flight is lost while it probes,
// and short-term lower bounds on bandwidth and in flight (bw_lo, inflight_lo) back off by 30 %
// in each round with a loss while it does not probe. A loss rate below the threshold, as a
// lossy radio link shows, leaves the upper bound alone.
//
// Modes: Startup (pacing gain 2.77, until the bandwidth stops growing for three rounds or the
// loss rate passes the threshold), Drain, ProbeBW in four phases (DOWN at 0.9 until the queue is
// gone, CRUISE at 1.0 with headroom under inflight_hi for two to three seconds, REFILL for one
// round at 1.0 after the lower bounds are cleared, UP at 1.25 with inflight_hi growing each round
// until in flight reaches 1.25 BDP or the loss threshold is passed), and ProbeRTT (half a BDP
// for 200 ms, when the minimum RTT is five seconds old). The bandwidth estimate is the maximum
// of the last two ProbeBW cycles.
#pragma once

#include <cstdint>
#include <random>

#include "transport/quic/congestion/bbr/bandwidth_sampler.h"
#include "transport/quic/congestion/bbr/pacer.h"
#include "transport/quic/congestion/bbr_common/bbr_rules.h"
#include "transport/quic/congestion/controller.h"

namespace orvane::component::ipstack {

namespace qcc = transport::quic::congestion;

class Bbr3Sender final : public qcc::bbr_common::EventDrivenSender {
 public:
  enum class Phase : uint8_t { kStartup, kDrain, kDown, kCruise, kRefill, kUp, kProbeRtt };

  Bbr3Sender(qcc::ByteCount mss, qcc::ByteCount initial_window, qcc::ByteCount max_window);

  bool CanSend(qcc::ByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  qcc::ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(qcc::Time now) override { return pacer_.Budget(now) >= mss_; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return phase_ == Phase::kStartup; }
  void OnPacketSent(qcc::Time sent_time, qcc::ByteCount bytes_in_flight, qcc::PacketNumber pn,
                    qcc::ByteCount bytes, bool is_retransmittable) override;
  void SetMaxDatagramSize(qcc::ByteCount size) override;
  qcc::Time TimeUntilSend(qcc::ByteCount) override { return pacer_.TimeUntilSend(); }
  void OnCongestionEventEx(qcc::ByteCount prior_in_flight, qcc::Time event_time,
                           std::span<const qcc::AckedPacketInfo> acked,
                           std::span<const qcc::LostPacketInfo> lost) override;

  Phase CurrentPhase() const { return phase_; }
  // Bits per second: the bandwidth the model runs on (the maximum, under the lower bound).
  qcc::Bandwidth BandwidthEstimate() const;
  qcc::Bandwidth PacingRate() const { return pacing_rate_; }
  qcc::ByteCount InflightHi() const { return inflight_hi_; }
  qcc::ByteCount InflightLo() const { return inflight_lo_; }
  qcc::Duration MinRtt() const;

 private:
  qcc::ByteCount Bdp(double gain) const;
  qcc::Bandwidth MaxBandwidth() const { return std::max(max_bw_[0], max_bw_[1]); }
  bool InflightTooHigh(const qcc::bbr::SendTimeState& s) const;
  void InflightTooHighWhileProbing(const qcc::bbr::SendTimeState& s, qcc::Time now);
  void StartRound();
  void StartDown(qcc::Time now);
  void StartCruise();
  void StartRefill();
  void StartUp(qcc::Time now);
  void UpdateProbeBw(qcc::Time now, qcc::ByteCount in_flight);
  void GrowInflightHi(qcc::ByteCount acked);
  void AdaptLowerBounds();
  void UpdateProbeRtt(qcc::Time now, bool round_start);
  void SetPacingRate();
  void SetWindow(qcc::ByteCount acked, qcc::ByteCount lost);

  qcc::ByteCount mss_, initial_window_, max_window_, min_window_;
  qcc::bbr::Pacer pacer_;
  qcc::bbr::BandwidthSampler sampler_;
  Phase phase_ = Phase::kStartup;
  // Rounds: a round ends when a packet sent after its start is acknowledged.
  qcc::bbr::RoundTripCount round_ = 0;
  qcc::PacketNumber round_end_ = qcc::kInvalidPacketNumber;
  qcc::PacketNumber last_sent_ = qcc::kInvalidPacketNumber;
  bool round_start_ = false;
  // The bandwidth maxima of this ProbeBW cycle and the one before (bits per second).
  qcc::Bandwidth max_bw_[2] = {0, 0};
  // The largest delivery rate and the bytes delivered in the current and the last round.
  qcc::Bandwidth bw_latest_ = 0, bw_round_ = 0;
  qcc::ByteCount inflight_latest_ = 0, delivered_round_ = 0;
  bool loss_in_round_ = false;
  uint64_t loss_events_in_round_ = 0;
  qcc::ByteCount lost_in_round_ = 0;
  static constexpr qcc::ByteCount kUnbounded = INT64_MAX;
  static constexpr qcc::Bandwidth kUnboundedBw = UINT64_MAX;
  qcc::ByteCount inflight_hi_ = kUnbounded, inflight_lo_ = kUnbounded;
  qcc::Bandwidth bw_lo_ = kUnboundedBw;
  // Startup's end: the bandwidth of the last round that grew by a quarter, and rounds since.
  bool full_bw_reached_ = false;
  qcc::Bandwidth full_bw_ = 0;
  int full_bw_rounds_ = 0;
  // ProbeBW.
  qcc::Time cycle_start_, up_start_;
  qcc::Duration probe_wait_{0};
  qcc::bbr::RoundTripCount rounds_since_probe_ = 0;
  qcc::bbr::RoundTripCount refill_round_ = 0;
  qcc::ByteCount probe_up_cnt_ = kUnbounded, probe_up_acked_ = 0;
  int probe_up_rounds_ = 0;
  bool probe_samples_ = false;  // the upper bound may fall on what this probe sees
  // Minimum RTT and ProbeRTT.
  qcc::bbr_common::MinRttFilter min_rtt_;
  qcc::bbr_common::ProbeRttTimer probe_rtt_;
  bool probe_rtt_due_ = false;
  double pacing_gain_, cwnd_gain_;
  qcc::Bandwidth pacing_rate_ = 0;
  qcc::ByteCount cwnd_;
  qcc::ByteCount bytes_in_flight_ = 0;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace orvane::component::ipstack
