#include "transport/quic/congestion/bbr/bbr_sender.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

namespace orvane::transport::quic::congestion::bbr {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kNanosPerSecond = 1'000'000'000;
// Bandwidth filter and ack-height windows, in rounds.
constexpr RoundTripCount kBandwidthWindowSize = 10;
constexpr Duration kMinRttExpiry = 10s;
constexpr Duration kDefaultMinRtt = 100ms;
constexpr Duration kProbeRttTime = 200ms;
// Slack over the minimum window before the ProbeRTT timer starts: one full-size datagram.
constexpr ByteCount kProbeRttEntrySlack = 1452;
constexpr double kStartupGrowthTarget = 1.25;
constexpr uint64_t kStartupLossEvents = 8;
constexpr double kStartupLossFraction = 0.02;
constexpr uint64_t kMinPacerBandwidth = 65536;  // bytes per second
constexpr ByteCount kPacerInitialBudget = 12800;
constexpr ByteCount kPacerDatagramSize = 1280;
constexpr ByteCount kMinWindowPackets = 4;
// ProbeBW: one phase probing above the estimate, one draining what it queued, six cruising.
constexpr int kGainCycleLength = 8;
constexpr std::array<double, kGainCycleLength> kPacingGain = {1.25, 0.75, 1, 1, 1, 1, 1, 1};

constexpr BbrProfileParams kStandard{2.885, 2.0,   2.0,   3,     false, false,
                                     2,     false, false, false, false};
constexpr BbrProfileParams kAggressive{3.0, 2.25, 2.5,  4,     false, false,
                                       2,   true, true, false, false};
constexpr BbrProfileParams kConservative{2.25, 1.75,  1.75,  2,    true, true,
                                         1,    false, false, true, true};

// Gains times rates or windows, truncated; a product beyond the type's range saturates instead
// of being undefined.
Bandwidth TruncateRate(double v) {
  if (!(v > 0)) return 0;
  return v >= 18446744073709549568.0 ? kInfiniteBandwidth - 1 : static_cast<Bandwidth>(v);
}
ByteCount TruncateBytes(double v) {
  if (!(v > 0)) return 0;
  return v >= 9223372036854774784.0 ? std::numeric_limits<ByteCount>::max()
                                    : static_cast<ByteCount>(v);
}

}  // namespace

BbrProfileParams BbrProfileFor(std::string_view profile) {
  if (profile == "aggressive") return kAggressive;
  if (profile == "conservative") return kConservative;
  return kStandard;
}

BbrSender::BbrSender(ByteCount initial_max_datagram_size, ByteCount initial_window,
                     ByteCount max_window, std::string profile)
    : pacer_([this] { return PacerBandwidth(); }, kPacerInitialBudget, kPacerDatagramSize),
      sampler_(kBandwidthWindowSize),
      max_bandwidth_(kBandwidthWindowSize),
      congestion_window_(initial_window),
      initial_congestion_window_(initial_window),
      max_congestion_window_(max_window),
      min_congestion_window_(kMinWindowPackets * initial_max_datagram_size),
      profile_(std::move(profile)),
      params_(BbrProfileFor(profile_)),
      high_gain_(params_.high_gain),
      high_cwnd_gain_(params_.high_cwnd_gain),
      drain_gain_(1 / params_.high_gain),
      congestion_window_gain_constant_(params_.congestion_window_gain_constant),
      num_startup_rtts_(params_.num_startup_rtts),
      recovery_window_(max_window),
      enable_ack_aggregation_during_startup_(params_.enable_ack_aggregation_during_startup),
      expire_ack_aggregation_in_startup_(params_.expire_ack_aggregation_in_startup),
      drain_to_target_(params_.drain_to_target),
      detect_overshooting_(params_.detect_overshooting),
      bytes_lost_multiplier_while_detecting_overshooting_(params_.bytes_lost_multiplier),
      cwnd_to_calculate_min_pacing_rate_(initial_window),
      max_datagram_size_(initial_max_datagram_size) {
  if (params_.enable_overestimate_avoidance) sampler_.EnableOverestimateAvoidance();
  sampler_.Tracker().SetReduceExtraAckedOnBandwidthIncrease(
      params_.reduce_extra_acked_on_bandwidth_increase);
  pacing_gain_ = high_gain_;
  congestion_window_gain_ = high_cwnd_gain_;
}

std::unique_ptr<BbrSender> NewBbrSender(ByteCount initial_max_datagram_size,
                                        ByteCount initial_window, ByteCount max_window,
                                        std::string_view profile) {
  return std::make_unique<BbrSender>(initial_max_datagram_size, initial_window, max_window,
                                     std::string(profile));
}

Duration BbrSender::GetMinRtt() const {
  if (min_rtt_.min_rtt != Duration::zero()) return min_rtt_.min_rtt;
  if (rtt_stats_ != nullptr && rtt_stats_->MinRTT() != Duration::zero())
    return rtt_stats_->MinRTT();
  return kDefaultMinRtt;
}

Bandwidth BbrSender::RateOfWindow(ByteCount window, Duration rtt) const {
  return static_cast<uint64_t>(window) * kNanosPerSecond / static_cast<uint64_t>(rtt.count()) * 8;
}

ByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  const unsigned __int128 bdp = static_cast<unsigned __int128>(GetMinRtt().count()) *
                                max_bandwidth_.GetBest() / 8 / kNanosPerSecond;
  ByteCount target = TruncateBytes(static_cast<double>(bdp) * gain);
  if (target == 0) target = TruncateBytes(static_cast<double>(initial_congestion_window_) * gain);
  return std::max(target, min_congestion_window_);
}

Bandwidth BbrSender::PacingRate() const {
  if (pacing_rate_ != 0) return pacing_rate_;
  return TruncateRate(high_gain_ *
                      static_cast<double>(RateOfWindow(initial_congestion_window_, GetMinRtt())));
}

uint64_t BbrSender::PacerBandwidth() const {
  return std::max(TruncateRate(static_cast<double>(PacingRate()) * 0.125), kMinPacerBandwidth);
}

bool BbrSender::CanSend(ByteCount bytes_in_flight) {
  return bytes_in_flight < GetCongestionWindow();
}

ByteCount BbrSender::GetCongestionWindow() {
  if (mode_ == BbrMode::kProbeRtt) return min_congestion_window_;
  if (InRecovery()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

bool BbrSender::HasPacingBudget(Time now) { return pacer_.Budget(now) >= max_datagram_size_; }

void BbrSender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber pn,
                             ByteCount bytes, bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  last_sent_packet_ = pn;
  bytes_in_flight_ = bytes_in_flight;
  if (bytes_in_flight == 0) exiting_quiescence_ = true;
  sampler_.OnPacketSent(sent_time, pn, bytes, bytes_in_flight, is_retransmittable);
}

void BbrSender::OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                    std::span<const AckedPacketInfo> acked,
                                    std::span<const LostPacketInfo> lost) {
  const ByteCount total_acked_before = sampler_.TotalBytesAcked();
  const ByteCount total_lost_before = sampler_.TotalBytesLost();
  // Less in flight than one BDP: the application, not the path, sets the pace, and what this
  // event measures says nothing about the bottleneck.
  if (prior_in_flight < GetTargetCongestionWindow(1)) sampler_.OnAppLimited();

  bytes_in_flight_ = prior_in_flight;
  for (const auto& a : acked) bytes_in_flight_ -= a.bytes_acked;
  for (const auto& l : lost) bytes_in_flight_ -= l.bytes_lost;

  bool is_round_start = false;
  const bool has_losses = !lost.empty();
  if (!acked.empty()) {
    const PacketNumber last_acked = acked.back().packet_number;
    is_round_start = UpdateRoundTripCounter(last_acked);
    if (is_at_full_bandwidth_) UpdateRecoveryState(last_acked, has_losses, is_round_start);
  }

  const CongestionEventSample sample = sampler_.OnCongestionEvent(
      event_time, acked, lost, max_bandwidth_.GetBest(), kInfiniteBandwidth, round_trip_count_);
  if (sample.last_packet_send_state.is_valid) {
    last_sample_is_app_limited_ = sample.last_packet_send_state.is_app_limited;
    if (!last_sample_is_app_limited_) has_no_app_limited_sample_ = true;
  }
  if (sampler_.TotalBytesAcked() != total_acked_before) {
    // An application-limited sample only counts when it shows more than the estimate already
    // does: the path can deliver at least that.
    if (!sample.sample_is_app_limited || sample.sample_max_bandwidth > max_bandwidth_.GetBest())
      max_bandwidth_.Update(sample.sample_max_bandwidth, round_trip_count_);
  }
  bool min_rtt_expired = false;
  if (sample.sample_rtt != kInfiniteRtt)
    min_rtt_expired = MaybeUpdateMinRtt(event_time, sample.sample_rtt);

  const ByteCount bytes_lost = sampler_.TotalBytesLost() - total_lost_before;
  const ByteCount bytes_acked = sampler_.TotalBytesAcked() - total_acked_before;
  if (has_losses) {
    ++num_loss_events_in_round_;
    bytes_lost_in_round_ += bytes_lost;
  }

  if (mode_ == BbrMode::kProbeBw) UpdateGainCyclePhase(event_time, prior_in_flight, has_losses);
  if (is_round_start && !is_at_full_bandwidth_)
    CheckIfFullBandwidthReached(sample.last_packet_send_state);
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);

  CalculatePacingRate(bytes_lost);
  CalculateCongestionWindow(bytes_acked, sample.extra_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);

  // States of packets well below what this event settled are of no further use.
  if (!acked.empty()) {
    sampler_.RemoveObsoletePackets(acked.back().packet_number - 2);
  } else if (!lost.empty()) {
    sampler_.RemoveObsoletePackets(lost.back().packet_number + 1);
  }
  if (is_round_start) {
    num_loss_events_in_round_ = 0;
    bytes_lost_in_round_ = 0;
  }
}

bool BbrSender::UpdateRoundTripCounter(PacketNumber last_acked) {
  if (current_round_trip_end_ != kInvalidPacketNumber && last_acked <= current_round_trip_end_)
    return false;
  ++round_trip_count_;
  current_round_trip_end_ = last_sent_packet_;
  return true;
}

void BbrSender::UpdateRecoveryState(PacketNumber last_acked, bool has_losses, bool is_round_start) {
  // Recovery lasts until a packet sent after the last loss is acknowledged without new losses.
  if (has_losses) end_recovery_at_ = last_sent_packet_;
  switch (recovery_state_) {
    case BbrRecoveryState::kNotInRecovery:
      if (has_losses) {
        recovery_state_ = BbrRecoveryState::kConservation;
        recovery_window_ = 0;  // set from bytes in flight at the end of this event
        // The first round of recovery is counted from now.
        current_round_trip_end_ = last_sent_packet_;
      }
      break;
    case BbrRecoveryState::kConservation:
      if (is_round_start) recovery_state_ = BbrRecoveryState::kGrowth;
      [[fallthrough]];
    case BbrRecoveryState::kGrowth:
      if (!has_losses && last_acked > end_recovery_at_)
        recovery_state_ = BbrRecoveryState::kNotInRecovery;
      break;
  }
}

bool BbrSender::MaybeUpdateMinRtt(Time now, Duration sample) {
  return min_rtt_.Update(now, sample, kMinRttExpiry);
}

void BbrSender::UpdateGainCyclePhase(Time now, ByteCount prior_in_flight, bool has_losses) {
  bool should_advance = now > last_cycle_start_ + GetMinRtt();
  // Probing lasts until the extra data is actually in flight, unless losses show it will not
  // fit.
  if (pacing_gain_ > 1 && !has_losses &&
      prior_in_flight < GetTargetCongestionWindow(pacing_gain_)) {
    should_advance = false;
  }
  // Draining ends as soon as the queue is gone.
  if (pacing_gain_ < 1 && bytes_in_flight_ <= GetTargetCongestionWindow(1)) should_advance = true;
  if (!should_advance) return;
  cycle_current_offset_ = (cycle_current_offset_ + 1) % kGainCycleLength;
  last_cycle_start_ = now;
  if (drain_to_target_ && pacing_gain_ < 1 && kPacingGain[cycle_current_offset_] == 1 &&
      bytes_in_flight_ > GetTargetCongestionWindow(1)) {
    return;  // keep draining into the cruising phases until in flight fits one BDP
  }
  pacing_gain_ = kPacingGain[cycle_current_offset_];
}

void BbrSender::EnterProbeBandwidthMode(Time now) {
  mode_ = BbrMode::kProbeBw;
  congestion_window_gain_ = congestion_window_gain_constant_;
  // A random phase, so that flows sharing a bottleneck do not probe in step; never the drain
  // phase, which would follow Drain with more draining.
  int offset = static_cast<int>(rng_() % 10000) % (kGainCycleLength - 1);
  if (offset != 0) ++offset;
  cycle_current_offset_ = offset;
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGain[cycle_current_offset_];
}

void BbrSender::EnterStartupMode() {
  mode_ = BbrMode::kStartup;
  pacing_gain_ = high_gain_;
  congestion_window_gain_ = high_cwnd_gain_;
}

void BbrSender::CheckIfFullBandwidthReached(const SendTimeState& last_packet_send_state) {
  if (last_sample_is_app_limited_) return;
  const auto target =
      TruncateRate(static_cast<double>(bandwidth_at_last_round_) * kStartupGrowthTarget);
  if (max_bandwidth_.GetBest() >= target) {
    bandwidth_at_last_round_ = max_bandwidth_.GetBest();
    rounds_without_bandwidth_gain_ = 0;
    if (expire_ack_aggregation_in_startup_) sampler_.ResetMaxAckHeightTracker(0, round_trip_count_);
    return;
  }
  ++rounds_without_bandwidth_gain_;
  if (rounds_without_bandwidth_gain_ >= num_startup_rtts_ ||
      ShouldExitStartupDueToLoss(last_packet_send_state)) {
    is_at_full_bandwidth_ = true;
  }
}

bool BbrSender::ShouldExitStartupDueToLoss(const SendTimeState& s) const {
  if (num_loss_events_in_round_ < kStartupLossEvents || !s.is_valid) return false;
  const ByteCount in_flight_at_send = s.bytes_in_flight;
  return in_flight_at_send > 0 && bytes_lost_in_round_ > 0 &&
         bytes_lost_in_round_ >
             TruncateBytes(static_cast<double>(in_flight_at_send) * kStartupLossFraction);
}

void BbrSender::MaybeExitStartupOrDrain(Time now) {
  if (mode_ == BbrMode::kStartup && is_at_full_bandwidth_) {
    mode_ = BbrMode::kDrain;
    pacing_gain_ = drain_gain_;
    congestion_window_gain_ = high_cwnd_gain_;
  }
  if (mode_ == BbrMode::kDrain && GetTargetCongestionWindow(1) >= bytes_in_flight_)
    EnterProbeBandwidthMode(now);
}

void BbrSender::MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != BbrMode::kProbeRtt) {
    mode_ = BbrMode::kProbeRtt;
    pacing_gain_ = 1;
    probe_rtt_.Start();
  }
  if (mode_ == BbrMode::kProbeRtt) {
    // What is sent at the minimal window measures the path's RTT, not its bandwidth.
    sampler_.OnAppLimited();
    if (probe_rtt_.Step(now, is_round_start, bytes_in_flight_,
                        min_congestion_window_ + kProbeRttEntrySlack, kProbeRttTime)) {
      min_rtt_.timestamp = now;
      if (is_at_full_bandwidth_) {
        EnterProbeBandwidthMode(now);
      } else {
        EnterStartupMode();
      }
    }
  }
  exiting_quiescence_ = false;
}

void BbrSender::CalculatePacingRate(ByteCount bytes_lost) {
  const Bandwidth best = max_bandwidth_.GetBest();
  if (best == 0) return;
  const Bandwidth target_rate = TruncateRate(pacing_gain_ * static_cast<double>(best));
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target_rate;
    return;
  }
  const Duration stats_min_rtt = rtt_stats_ ? rtt_stats_->MinRTT() : Duration::zero();
  // The first estimate: the initial window per RTT, so that pacing does not fall to a sample
  // taken before the window opened.
  if (pacing_rate_ == 0 && stats_min_rtt != Duration::zero()) {
    pacing_rate_ = RateOfWindow(initial_congestion_window_, stats_min_rtt);
    return;
  }
  if (detect_overshooting_) {
    bytes_lost_while_detecting_overshooting_ += bytes_lost;
    // Startup losses while pacing above the estimate: fall back to the estimate rather than
    // keep overshooting.
    if (pacing_rate_ > target_rate && bytes_lost_while_detecting_overshooting_ > 0 &&
        (has_no_app_limited_sample_ || bytes_lost_while_detecting_overshooting_ *
                                               bytes_lost_multiplier_while_detecting_overshooting_ >
                                           initial_congestion_window_)) {
      const Duration rtt = stats_min_rtt != Duration::zero() ? stats_min_rtt : GetMinRtt();
      pacing_rate_ = std::max(target_rate, RateOfWindow(cwnd_to_calculate_min_pacing_rate_, rtt));
      bytes_lost_while_detecting_overshooting_ = 0;
      detect_overshooting_ = false;
    }
  }
  pacing_rate_ = std::max(pacing_rate_, target_rate);
}

void BbrSender::CalculateCongestionWindow(ByteCount bytes_acked, ByteCount excess_acked) {
  if (mode_ == BbrMode::kProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) {
    target = bbr_common::SaturatingAdd(target, sampler_.MaxAckHeight());
  } else if (enable_ack_aggregation_during_startup_) {
    target = bbr_common::SaturatingAdd(target, excess_acked);
  }
  congestion_window_ =
      Clamp(bbr_common::GrowWindow(congestion_window_, target, bytes_acked, is_at_full_bandwidth_,
                                   sampler_.TotalBytesAcked(), initial_congestion_window_));
}

void BbrSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  if (!InRecovery()) return;
  recovery_window_ =
      bbr_common::NextRecoveryWindow(recovery_window_, recovery_state_, bytes_acked, bytes_lost,
                                     bytes_in_flight_, max_datagram_size_, min_congestion_window_);
}

ByteCount BbrSender::Clamp(ByteCount window) const {
  return std::clamp(window, min_congestion_window_,
                    std::max(min_congestion_window_, max_congestion_window_));
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  bbr_common::CheckDatagramSizeGrows(max_datagram_size_, size);
  const ByteCount old_size = max_datagram_size_;
  const ByteCount old_min = min_congestion_window_;
  const ByteCount old_initial = initial_congestion_window_;
  if (size != old_size) {
    initial_congestion_window_ = size * initial_congestion_window_ / old_size;
    max_congestion_window_ = size * max_congestion_window_ / old_size;
    cwnd_to_calculate_min_pacing_rate_ = size * cwnd_to_calculate_min_pacing_rate_ / old_size;
  }
  min_congestion_window_ = kMinWindowPackets * size;
  max_datagram_size_ = size;
  if (congestion_window_ == old_min) {
    congestion_window_ = min_congestion_window_;
  } else if (congestion_window_ == old_initial) {
    congestion_window_ = initial_congestion_window_;
  } else {
    congestion_window_ = Clamp(congestion_window_);
  }
  recovery_window_ = Clamp(recovery_window_);
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace orvane::transport::quic::congestion::bbr
