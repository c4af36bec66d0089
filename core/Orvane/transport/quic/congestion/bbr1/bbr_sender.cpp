/*
 * Turns sends, acks and losses into a congestion window and a pacing rate. OnPacketSent feeds the
 * pacer and the sampler; OnCongestionEventEx then runs in a fixed order: losses, round count,
 * bandwidth and RTT filters, recovery state, ack aggregation, mode changes and last the windows,
 * since later steps read what earlier ones set. The rate estimate is computed from the window in
 * force, and the pacer calls back for it, so window and pacing stay linked. The bytes in flight
 * come from the latest send or send check, not from the event.
 */
#include "transport/quic/congestion/bbr1/bbr_sender.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace orvane::transport::quic::congestion::bbr1 {

namespace {
using namespace std::chrono_literals;

// Both windowed maxima take round_trip_count_ as their time, so samples age by rounds and not by
// the clock.
constexpr int64_t kBandwidthWindowRounds = 10;  // 8 + 2
constexpr Duration kMinRttExpiry = 10s;
constexpr Duration kDefaultMinRtt = 100ms;
constexpr Duration kProbeRttTime = 200ms;
constexpr double kStartupGrowthTarget = 1.25;
constexpr int kRoundsWithoutGrowthBeforeExit = 3;
constexpr double kHighCwndGain = 2.77;
constexpr double kProbeBwCwndGain = 2.0;
constexpr ByteCount kMaxWindowPackets = 10000;

// Products in the rate units this sender uses wrap as 64-bit integers do rather than being
// undefined; a double beyond the 64-bit range saturates.
int64_t WrappingProduct(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
int64_t Truncate(double v) {
  // The bounds lie just inside the 64-bit limits, because casting a double that is out of range is
  // undefined.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}
uint64_t TruncateUnsigned(double v) {
  if (v >= 1.8e19) return std::numeric_limits<uint64_t>::max();
  return v <= 0 ? 0 : static_cast<uint64_t>(v);
}
}  // namespace

// The pacer's callback captures this object's address, so the sender has to stay where it was
// built; a copy's pacer would go on asking the original.
BbrSender::BbrSender(ByteCount initial_max_datagram_size, ByteCount initial_window,
                     ByteCount initial_recovery_window)
    : max_bandwidth_(kBandwidthWindowRounds),
      max_ack_height_(kBandwidthWindowRounds),
      congestion_window_(initial_window),
      initial_congestion_window_(initial_window),
      recovery_window_(initial_recovery_window),
      pacer_([this] { return BandwidthEstimate(); }),
      max_datagram_size_(initial_max_datagram_size) {}

std::unique_ptr<BbrSender> NewBBRSender(ByteCount initial_max_datagram_size,
                                        ByteCount initial_window,
                                        ByteCount initial_recovery_window) {
  return std::make_unique<BbrSender>(initial_max_datagram_size, initial_window,
                                     initial_recovery_window);
}

// Multiplies before dividing to keep precision: a window of 40960 bytes over 50 ms gives 819200
// bytes per second, or 6553600 bits per second. Without RTT statistics or a first smoothed RTT it
// returns infinity, which also avoids a division by zero.
Bandwidth BbrSender::BandwidthEstimate() {
  if (rtt_stats_ == nullptr) return kInfiniteBandwidth;
  const int64_t srtt = rtt_stats_->SmoothedRTT().count();
  if (srtt == 0) return kInfiniteBandwidth;
  return static_cast<uint64_t>(GetCongestionWindow()) * 1'000'000'000u /
         static_cast<uint64_t>(srtt) * 8;
}

ByteCount BbrSender::GetTargetCongestionWindow(double gain) {
  const Duration min_rtt = min_rtt_.min_rtt;
  const int64_t rtt = min_rtt <= Duration::zero() ? kDefaultMinRtt.count() : min_rtt.count();
  const Bandwidth estimate = BandwidthEstimate();
  // An infinite estimate becomes -1, so the product is negative and the floor wins below: 100 ms
  // gives -100000000, whatever the positive gain.
  const int64_t rate = estimate == kInfiniteBandwidth ? -1 : static_cast<int64_t>(estimate);
  const int64_t bdp = WrappingProduct(rtt, rate);
  int64_t target = Truncate(static_cast<double>(bdp) * gain);
  if (target == 0) target = Truncate(static_cast<double>(initial_congestion_window_) * gain);
  return std::max(target, WindowFloor());
}

bool BbrSender::CanSend(ByteCount bytes_in_flight) {
  // Remembered for the drain, ProbeRTT and recovery steps, which run in a later event.
  bytes_in_flight_ = bytes_in_flight;
  return bytes_in_flight < GetCongestionWindow();
}

ByteCount BbrSender::GetCongestionWindow() {
  // ProbeRTT comes before recovery: its floor applies even when the recovery window is smaller or
  // larger.
  if (mode_ == BbrMode::kProbeRtt) return WindowFloor();
  if (InRecovery()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

Time BbrSender::TimeUntilSend(ByteCount bytes_in_flight) {
  bytes_in_flight_ = bytes_in_flight;
  return pacer_.TimeUntilSend();
}

void BbrSender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber pn,
                             ByteCount bytes, bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  last_send_packet_ = pn;
  bytes_in_flight_ = bytes_in_flight;
  // Sending resumes from idle after an application-limited phase, so an old minimum RTT may have
  // expired merely for lack of traffic; the flag holds off ProbeRTT at the next event.
  if (bytes_in_flight == 0 && sampler_.IsAppLimited()) exiting_quiescence_ = true;
  if (aggregation_epoch_start_time_.IsZero()) aggregation_epoch_start_time_ = sent_time;
  sampler_.OnPacketSent(sent_time, pn, bytes, bytes_in_flight, is_retransmittable);
}

void BbrSender::OnCongestionEventEx(ByteCount, Time event_time,
                                    std::span<const AckedPacketInfo> acked,
                                    std::span<const LostPacketInfo> lost) {
  // Later differences from this total count just the packets the sampler still tracked, so an ack
  // of an unknown packet adds nothing to the window.
  const ByteCount total_acked_before = sampler_.TotalBytesAcked();
  ByteCount bytes_lost = 0;
  for (const auto& l : lost) {
    // Losses go first, so a packet listed as both lost and acked no longer has a state when the
    // acks are handled.
    sampler_.OnPacketLost(l.packet_number, l.bytes_lost);
    bytes_lost += l.bytes_lost;
  }
  bool is_round_start = false;
  bool min_rtt_expired = false;
  if (!acked.empty()) {
    const PacketNumber last_acked = acked.back().packet_number;
    if (current_round_trip_end_ == 0 || last_acked > current_round_trip_end_) {
      ++round_trip_count_;
      current_round_trip_end_ = last_acked;
      is_round_start = true;
    }
    min_rtt_expired = UpdateBandwidthAndMinRtt(event_time, acked);
    UpdateRecoveryState(!lost.empty(), is_round_start);
    // The excess feeds the ack-height filter, which the window adds at full bandwidth.
    UpdateAckAggregationBytes(event_time, sampler_.TotalBytesAcked() - total_acked_before);
  }
  // Checked at round starts only, so that several events within a round cannot use up the allowed
  // rounds without growth.
  if (is_round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);
  const ByteCount bytes_acked = sampler_.TotalBytesAcked() - total_acked_before;
  CalculateCongestionWindow(bytes_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);
}

bool BbrSender::UpdateBandwidthAndMinRtt(Time now, std::span<const AckedPacketInfo> acked) {
  Duration sample_min_rtt = kInfiniteRtt;
  for (const auto& a : acked) {
    if (a.bytes_acked == 0) return false;
    const BandwidthSample sample = sampler_.OnPacketAcked(now, a.packet_number);
    last_sample_is_app_limited_ = sample.state_at_send.is_app_limited;
    // A missing sample carries an infinite RTT and so leaves the minimum as it is.
    if (sample.rtt > Duration::zero()) sample_min_rtt = std::min(sample_min_rtt, sample.rtt);
    // An application-limited sample tends to understate the path, so it counts only when it beats
    // the current estimate.
    if (!sample.state_at_send.is_app_limited || sample.bandwidth > BandwidthEstimate())
      max_bandwidth_.Update(sample.bandwidth, round_trip_count_);
  }
  // Without a usable RTT the old minimum stays and no expiry is reported, so this event cannot
  // start ProbeRTT.
  if (sample_min_rtt == kInfiniteRtt) return false;
  return min_rtt_.Update(now, sample_min_rtt, kMinRttExpiry);
}

void BbrSender::UpdateRecoveryState(bool has_losses, bool is_round_start) {
  // An event without losses moves the end of recovery to the last packet sent, so recovery,
  // once entered, never sees an ack beyond its end and lasts for the life of the connection.
  if (!has_losses) end_recovery_at_ = last_send_packet_;
  switch (recovery_state_) {
    case BbrRecoveryState::kNotInRecovery:
      if (has_losses) {
        recovery_state_ = BbrRecoveryState::kConservation;
        // The zero lasts until CalculateRecoveryWindow, at the end of the same event, sets a
        // window no smaller than the floor.
        recovery_window_ = 0;
        // The next round start, which turns conservation into growth, now needs an ack of a packet
        // sent after recovery began.
        current_round_trip_end_ = last_send_packet_;
      }
      break;
    case BbrRecoveryState::kConservation:
      if (is_round_start) recovery_state_ = BbrRecoveryState::kGrowth;
      [[fallthrough]];
    case BbrRecoveryState::kGrowth:
      if (!has_losses && end_recovery_at_ < last_send_packet_)
        recovery_state_ = BbrRecoveryState::kNotInRecovery;
      break;
  }
}

ByteCount BbrSender::UpdateAckAggregationBytes(Time now, ByteCount newly_acked) {
  // The bandwidth times the epoch's length, as this sender forms it (bits per second times
  // nanoseconds): far above any byte count, so nearly every event starts a new epoch.
  const int64_t expected = WrappingProduct(static_cast<int64_t>(max_bandwidth_.GetBest()),
                                           (now - aggregation_epoch_start_time_).count());
  if (aggregation_epoch_bytes_ <= expected) {
    aggregation_epoch_bytes_ = newly_acked;
    aggregation_epoch_start_time_ = now;
    return 0;
  }
  aggregation_epoch_bytes_ += newly_acked;
  const ByteCount excess = aggregation_epoch_bytes_ - expected;
  max_ack_height_.Update(excess, round_trip_count_);
  return excess;
}

void BbrSender::CheckIfFullBandwidthReached() {
  // Such a round says nothing about the path: it neither counts towards the exit nor resets the
  // count.
  if (last_sample_is_app_limited_) return;
  const Bandwidth estimate = BandwidthEstimate();
  // After a recorded 8 Mbit/s, 10 Mbit/s or more counts as growth and becomes the new mark. Three
  // round starts in a row below it set is_at_full_bandwidth_, which is never cleared afterwards.
  if (estimate >=
      TruncateUnsigned(kStartupGrowthTarget * static_cast<double>(bandwidth_at_last_round_))) {
    bandwidth_at_last_round_ = estimate;
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  if (++rounds_without_bandwidth_gain_ >= kRoundsWithoutGrowthBeforeExit)
    is_at_full_bandwidth_ = true;
}

void BbrSender::EnterProbeBandwidthMode() {
  mode_ = BbrMode::kProbeBw;
  congestion_window_gain_ = kProbeBwCwndGain;
}

void BbrSender::MaybeExitStartupOrDrain(Time) {
  if (mode_ == BbrMode::kStartup && is_at_full_bandwidth_) {
    mode_ = BbrMode::kDrain;
    congestion_window_gain_ = kHighCwndGain;
  }
  // Not an else branch: Startup can pass through Drain to ProbeBW within one call when the target
  // already covers what is in flight.
  if (mode_ == BbrMode::kDrain && GetTargetCongestionWindow(1) >= bytes_in_flight_)
    EnterProbeBandwidthMode();
}

void BbrSender::MaybeEnterOrExitProbeRtt(Time now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != BbrMode::kProbeRtt) {
    mode_ = BbrMode::kProbeRtt;
    probe_rtt_.Start();
  }
  if (mode_ == BbrMode::kProbeRtt) {
    // What is sent at the floor window measures the path's RTT, not its bandwidth.
    sampler_.OnAppLimited();
    // The datagram of slack above the floor allows for CanSend, which admits a packet whenever the
    // flight is below the window, even if that packet then exceeds it.
    if (probe_rtt_.Step(now, is_round_start, bytes_in_flight_, WindowFloor() + max_datagram_size_,
                        kProbeRttTime)) {
      // Restarts the age of the minimum at the exit; with the old timestamp the next RTT sample
      // could count as expired again.
      min_rtt_.timestamp = now;
      // ProbeRTT can interrupt Startup, which then resumes if full bandwidth was not reached.
      if (is_at_full_bandwidth_) {
        EnterProbeBandwidthMode();
      } else {
        mode_ = BbrMode::kStartup;
        congestion_window_gain_ = kHighCwndGain;
      }
    }
  }
  // The flag covers one event, whether or not it held off ProbeRTT.
  exiting_quiescence_ = false;
}

void BbrSender::CalculateCongestionWindow(ByteCount bytes_acked) {
  // The stored window is left alone during ProbeRTT, so sending resumes from it afterwards.
  if (mode_ == BbrMode::kProbeRtt) return;
  ByteCount target = GetTargetCongestionWindow(congestion_window_gain_);
  if (is_at_full_bandwidth_) {
    // The target may already be the largest 64-bit value, which a plain addition would overflow.
    target = bbr_common::SaturatingAdd(target, max_ack_height_.GetBest());
  }
  congestion_window_ =
      bbr_common::GrowWindow(congestion_window_, target, bytes_acked, is_at_full_bandwidth_,
                             sampler_.TotalBytesAcked(), initial_congestion_window_);
  // The floor first, then the cap: with the usual windows the floor lies above the cap.
  congestion_window_ =
      std::min(std::max(congestion_window_, WindowFloor()), kMaxWindowPackets * max_datagram_size_);
}

void BbrSender::CalculateRecoveryWindow(ByteCount bytes_acked, ByteCount bytes_lost) {
  if (!InRecovery()) return;
  recovery_window_ =
      bbr_common::NextRecoveryWindow(recovery_window_, recovery_state_, bytes_acked, bytes_lost,
                                     bytes_in_flight_, max_datagram_size_, WindowFloor());
}

void BbrSender::SetMaxDatagramSize(ByteCount size) {
  // Throws on a smaller size before anything is changed, so a rejected call leaves the sender as
  // it was.
  bbr_common::CheckDatagramSizeGrows(max_datagram_size_, size);
  // Compares with the old datagram size, so it must come before the assignment below. A window of
  // 1280 x 5120 becomes 1400 x 5120; a window of any other size is kept.
  if (congestion_window_ == max_datagram_size_ * initial_congestion_window_)
    congestion_window_ = size * initial_congestion_window_;
  max_datagram_size_ = size;
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace orvane::transport::quic::congestion::bbr1
