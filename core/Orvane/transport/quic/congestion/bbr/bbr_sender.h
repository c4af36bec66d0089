// The engine's main QUIC congestion controller: a model-based sender that estimates the path's
// bottleneck bandwidth (windowed maximum of delivery-rate samples over ten rounds) and its
// minimum round trip, paces at a gain over that bandwidth and keeps about a gain's worth of
// bandwidth-delay product in flight. Random loss alone does not shrink its rate, which is why it
// is the choice for lossy long paths. Modes: Startup (doubling per round until the bandwidth
// stops growing), Drain (emptying the queue Startup built), ProbeBW (an eight-phase cycle that
// probes for more bandwidth and then drains), ProbeRTT (a short spell at a minimal window every
// 10 s to refresh the minimum RTT). Three named profiles set its gains and options.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "transport/quic/congestion/bbr/bandwidth_sampler.h"
#include "transport/quic/congestion/bbr/pacer.h"
#include "transport/quic/congestion/bbr/windowed_filter.h"
#include "transport/quic/congestion/bbr_common/bbr_rules.h"
#include "transport/quic/congestion/controller.h"

namespace orvane::transport::quic::congestion::bbr {

using quic::congestion::RttStats;

using bbr_common::BbrMode;
using bbr_common::BbrRecoveryState;

// The gains and options a profile sets. "aggressive" and "conservative" select those rows; any
// other name, the empty one included, is the standard profile.
struct BbrProfileParams {
  double high_gain;
  double high_cwnd_gain;
  double congestion_window_gain_constant;
  int num_startup_rtts;
  bool drain_to_target;
  bool detect_overshooting;
  uint8_t bytes_lost_multiplier;
  bool enable_ack_aggregation_during_startup;
  bool expire_ack_aggregation_in_startup;
  bool enable_overestimate_avoidance;
  bool reduce_extra_acked_on_bandwidth_increase;
};
BbrProfileParams BbrProfileFor(std::string_view profile);

class BbrSender : public bbr_common::EventDrivenSender {
 public:
  BbrSender(ByteCount initial_max_datagram_size, ByteCount initial_window, ByteCount max_window,
            std::string profile);

  // CongestionControl
  bool CanSend(ByteCount bytes_in_flight) override;
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(Time now) override;
  bool InRecovery() override { return recovery_state_ != BbrRecoveryState::kNotInRecovery; }
  bool InSlowStart() override { return mode_ == BbrMode::kStartup; }
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber pn, ByteCount bytes,
                    bool is_retransmittable) override;
  void SetMaxDatagramSize(ByteCount size) override;
  Time TimeUntilSend(ByteCount) override { return pacer_.TimeUntilSend(); }

  // CongestionControlEx: the whole event drives this sender.
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                           std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;

  // Bits per second: the rate set from the estimate, or before one exists the Startup gain over
  // the initial window per minimum RTT.
  Bandwidth PacingRate() const;
  // What the pacer spends: an eighth of PacingRate (bytes per second), at least 64 KiB/s.
  uint64_t PacerBandwidth() const;
  Bandwidth BandwidthEstimate() const { return max_bandwidth_.GetBest(); }
  // The minimum RTT the computations use: ours, else the connection's, else 100 ms.
  Duration GetMinRtt() const;
  ByteCount GetTargetCongestionWindow(double gain) const;

  // Draws the ProbeBW start phase from a sequence of this seed (runs on simulated time repeat).
  void SeedGainCycle(uint64_t seed) { rng_.seed(seed); }

  BbrMode Mode() const { return mode_; }
  BbrRecoveryState RecoveryState() const { return recovery_state_; }
  const std::string& Profile() const { return profile_; }
  const BbrProfileParams& Params() const { return params_; }
  double PacingGain() const { return pacing_gain_; }
  double CongestionWindowGain() const { return congestion_window_gain_; }
  int CycleOffset() const { return cycle_current_offset_; }
  bool IsAtFullBandwidth() const { return is_at_full_bandwidth_; }
  RoundTripCount RoundTrips() const { return round_trip_count_; }
  Duration MinRtt() const { return min_rtt_.min_rtt; }
  Time MinRttTimestamp() const { return min_rtt_.timestamp; }
  Time ExitProbeRttAt() const { return probe_rtt_.exit_at; }
  ByteCount CongestionWindow() const { return congestion_window_; }
  ByteCount RecoveryWindow() const { return recovery_window_; }
  ByteCount InitialCongestionWindow() const { return initial_congestion_window_; }
  ByteCount MinCongestionWindow() const { return min_congestion_window_; }
  ByteCount MaxCongestionWindow() const { return max_congestion_window_; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }
  ByteCount BytesInFlight() const { return bytes_in_flight_; }
  bool DetectOvershooting() const { return detect_overshooting_; }
  const BandwidthSampler& Sampler() const { return sampler_; }
  const Pacer& PacerState() const { return pacer_; }

 private:
  bool UpdateRoundTripCounter(PacketNumber last_acked);
  void UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start);
  bool MaybeUpdateMinRtt(Time now, Duration sample);
  void UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses);
  void EnterProbeBandwidthMode(Time now);
  void EnterStartupMode();
  void CheckIfFullBandwidthReached(const SendTimeState& last_packet_send_state);
  bool ShouldExitStartupDueToLoss(const SendTimeState& last_packet_send_state) const;
  void MaybeExitStartupOrDrain(Time now);
  void MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired);
  void CalculatePacingRate(ByteCount bytes_lost);
  void CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);
  // window per rtt in bits per second.
  Bandwidth RateOfWindow(ByteCount window, Duration rtt) const;
  ByteCount Clamp(ByteCount window) const;

  Pacer pacer_;
  BbrMode mode_ = BbrMode::kStartup;
  BandwidthSampler sampler_;
  RoundTripCount round_trip_count_ = 0;
  PacketNumber last_sent_packet_ = kInvalidPacketNumber;
  PacketNumber current_round_trip_end_ = kInvalidPacketNumber;
  uint64_t num_loss_events_in_round_ = 0;
  ByteCount bytes_lost_in_round_ = 0;
  MaxFilter<Bandwidth, RoundTripCount> max_bandwidth_;
  bbr_common::MinRttFilter min_rtt_;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  ByteCount max_congestion_window_;
  ByteCount min_congestion_window_;
  std::string profile_;
  BbrProfileParams params_;
  double high_gain_;
  double high_cwnd_gain_;
  double drain_gain_;
  Bandwidth pacing_rate_ = 0;
  double pacing_gain_;
  double congestion_window_gain_;
  double congestion_window_gain_constant_;
  int num_startup_rtts_;
  int cycle_current_offset_ = 0;
  Time last_cycle_start_;
  bool is_at_full_bandwidth_ = false;
  int rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  bbr_common::ProbeRttTimer probe_rtt_;
  bool last_sample_is_app_limited_ = false;
  bool has_no_app_limited_sample_ = false;
  BbrRecoveryState recovery_state_ = BbrRecoveryState::kNotInRecovery;
  PacketNumber end_recovery_at_ = kInvalidPacketNumber;
  ByteCount recovery_window_;
  bool enable_ack_aggregation_during_startup_;
  bool expire_ack_aggregation_in_startup_;
  bool drain_to_target_;
  bool detect_overshooting_;
  ByteCount bytes_lost_while_detecting_overshooting_ = 0;
  uint8_t bytes_lost_multiplier_while_detecting_overshooting_;
  ByteCount cwnd_to_calculate_min_pacing_rate_;
  ByteCount max_datagram_size_;
  ByteCount bytes_in_flight_ = 0;
  std::mt19937_64 rng_{std::random_device{}()};
};

std::unique_ptr<BbrSender> NewBbrSender(ByteCount initial_max_datagram_size,
                                        ByteCount initial_window, ByteCount max_window,
                                        std::string_view profile);

}  // namespace orvane::transport::quic::congestion::bbr
