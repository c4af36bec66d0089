// The sender behind the name "bbr_orvane_v1": BBR's modes (Startup, Drain, ProbeBW, ProbeRTT),
// a windowed maximum of delivery-rate samples, min-RTT expiry, recovery and ack aggregation, but
// with its window and pacing driven by a window-based rate (window over smoothed RTT), paced at
// 125 % of it by the loss-based sender's pacer. Its target windows are formed from that rate in
// units that put them above the window cap, so in practice the window sits at the cap of 10000
// datagrams once the first acknowledgement arrives, and at its floor in ProbeRTT.
#pragma once

#include <memory>
#include <span>

#include "transport/quic/congestion/bbr1/bandwidth_sampler.h"
#include "transport/quic/congestion/bbr1/windowed_filter.h"
#include "transport/quic/congestion/bbr_common/bbr_rules.h"
#include "transport/quic/congestion/controller.h"
#include "transport/quic/congestion/cubic/pacer.h"

namespace orvane::transport::quic::congestion::bbr1 {

using quic::congestion::AckedPacketInfo;
using quic::congestion::LostPacketInfo;
using quic::congestion::RttStats;

using cubic::Pacer;

using bbr_common::BbrMode;
using bbr_common::BbrRecoveryState;

class BbrSender : public bbr_common::EventDrivenSender {
 public:
  // initial_recovery_window: the recovery window until recovery first sets it.
  BbrSender(ByteCount initial_max_datagram_size, ByteCount initial_window,
            ByteCount initial_recovery_window);

  // CongestionControl
  bool CanSend(ByteCount bytes_in_flight) override;
  ByteCount GetCongestionWindow() override;
  bool HasPacingBudget(Time now) override { return pacer_.Budget(now) >= max_datagram_size_; }
  bool InRecovery() override { return recovery_state_ != BbrRecoveryState::kNotInRecovery; }
  bool InSlowStart() override { return mode_ == BbrMode::kStartup; }
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber pn, ByteCount bytes,
                    bool is_retransmittable) override;
  void SetMaxDatagramSize(ByteCount size) override;
  Time TimeUntilSend(ByteCount bytes_in_flight) override;

  // CongestionControlEx: the whole event drives this sender.
  void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                           std::span<const AckedPacketInfo> acked,
                           std::span<const LostPacketInfo> lost) override;

  // The window over the smoothed RTT in bits per second; infinite before the first RTT sample.
  Bandwidth BandwidthEstimate();
  ByteCount GetTargetCongestionWindow(double gain);

  BbrMode Mode() const { return mode_; }
  BbrRecoveryState RecoveryState() const { return recovery_state_; }
  double CongestionWindowGain() const { return congestion_window_gain_; }
  bool IsAtFullBandwidth() const { return is_at_full_bandwidth_; }
  int64_t RoundTripCount() const { return round_trip_count_; }
  Duration MinRtt() const { return min_rtt_.min_rtt; }
  Time MinRttTimestamp() const { return min_rtt_.timestamp; }
  Time ExitProbeRttAt() const { return probe_rtt_.exit_at; }
  ByteCount CongestionWindow() const { return congestion_window_; }
  ByteCount RecoveryWindow() const { return recovery_window_; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }
  Bandwidth MaxBandwidth() const { return max_bandwidth_.GetBest(); }
  ByteCount MaxAckHeight() const { return max_ack_height_.GetBest(); }
  const BandwidthSampler& Sampler() const { return sampler_; }
  const Pacer& PacerState() const { return pacer_; }

 private:
  bool UpdateBandwidthAndMinRtt(Time now, std::span<const AckedPacketInfo> acked);
  void UpdateRecoveryState(bool has_losses, bool is_round_start);
  ByteCount UpdateAckAggregationBytes(Time now, ByteCount newly_acked);
  void CheckIfFullBandwidthReached();
  void MaybeExitStartupOrDrain(Time now);
  void MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired);
  void CalculateCongestionWindow(ByteCount bytes_acked);
  void CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost);
  void EnterProbeBandwidthMode();
  ByteCount WindowFloor() const { return max_datagram_size_ * initial_congestion_window_; }

  BbrMode mode_ = BbrMode::kStartup;
  ByteCount bytes_in_flight_ = 0;
  BandwidthSampler sampler_;
  int64_t round_trip_count_ = 0;
  PacketNumber last_send_packet_ = 0;
  PacketNumber current_round_trip_end_ = 0;  // 0: no round yet
  WindowedFilter<Bandwidth> max_bandwidth_;
  WindowedFilter<ByteCount> max_ack_height_;
  Time aggregation_epoch_start_time_;
  ByteCount aggregation_epoch_bytes_ = 0;
  bbr_common::MinRttFilter min_rtt_;
  ByteCount congestion_window_;
  ByteCount initial_congestion_window_;
  double congestion_window_gain_ = 1.0;
  bool is_at_full_bandwidth_ = false;
  int rounds_without_bandwidth_gain_ = 0;
  Bandwidth bandwidth_at_last_round_ = 0;
  bool exiting_quiescence_ = false;
  bbr_common::ProbeRttTimer probe_rtt_;
  bool last_sample_is_app_limited_ = false;
  BbrRecoveryState recovery_state_ = BbrRecoveryState::kNotInRecovery;
  PacketNumber end_recovery_at_ = 0;
  ByteCount recovery_window_;
  Pacer pacer_;
  ByteCount max_datagram_size_;
};

std::unique_ptr<BbrSender> NewBBRSender(ByteCount initial_max_datagram_size,
                                        ByteCount initial_window,
                                        ByteCount initial_recovery_window);

}  // namespace orvane::transport::quic::congestion::bbr1
