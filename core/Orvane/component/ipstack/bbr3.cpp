/*
 * Decides how much a flow may keep in flight and how fast it sends, from the bandwidth, round-trip
 * time and loss it observes. OnPacketSent records what left; OnCongestionEventEx then takes each
 * batch of acknowledgements and losses, counts rounds, updates the model, moves the phase, and
 * last derives the pacing rate and window from the phase's gains. The Start functions carry out
 * phase changes and share the gains, round marks and bounds. Bandwidth is in bits per second and
 * sizes are in bytes, while the pacer is given bytes per second.
 */
#include "component/ipstack/bbr3.h"

#include <algorithm>
#include <chrono>

namespace orvane::component::ipstack {

namespace {

using namespace std::chrono_literals;
using qcc::Bandwidth;
using qcc::ByteCount;
using qcc::Duration;
using qcc::Time;

constexpr double kStartupPacingGain = 2.77;
constexpr double kStartupCwndGain = 2.0;
constexpr double kDrainPacingGain = 0.35;
constexpr double kCwndGain = 2.0;
constexpr double kDownPacingGain = 0.9;
constexpr double kUpPacingGain = 1.25;
// Paced a little under the estimate, so that the queue the estimate itself builds drains.
constexpr double kPacingMargin = 0.99;
// More than this fraction of what was in flight lost: in flight was too high.
constexpr double kLossThreshold = 0.02;
// The factor of every reduction of a bound.
constexpr double kBeta = 0.7;
// CRUISE leaves this much of inflight_hi free for other flows.
constexpr double kHeadroom = 0.15;
constexpr double kProbeRttCwndGain = 0.5;
constexpr Duration kProbeRttInterval = 5s;
constexpr Duration kProbeRttDuration = 200ms;
constexpr Duration kDefaultRtt = 100ms;
constexpr double kFullBwGrowth = 1.25;
constexpr int kFullBwRounds = 3;
// Counts congestion events that report a loss within one round, not lost packets.
constexpr uint64_t kStartupLossEvents = 6;
constexpr ByteCount kMinWindowSegments = 4;
constexpr uint64_t kMinPacerRate = 65536;  // bytes per second
// Rounds after which a flow probes whatever the clock says: how long a Reno flow with the same
// window would take to grow by it, at most this many.
constexpr uint64_t kMaxRoundsBetweenProbes = 63;
constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// Multiplies without leaving the range of the type. The negated test also turns NaN into 0, and
// 1.8e19 lies just under 2^64, beyond which the cast would be undefined. A capped result stays one
// below the infinite value.
Bandwidth Scale(Bandwidth b, double g) {
  const double v = static_cast<double>(b) * g;
  if (!(v > 0)) return 0;
  return v >= 1.8e19 ? qcc::kInfiniteBandwidth - 1 : static_cast<Bandwidth>(v);
}

}  // namespace

Bbr3Sender::Bbr3Sender(ByteCount mss, ByteCount initial_window, ByteCount max_window)
    : mss_(mss),
      initial_window_(initial_window),
      max_window_(max_window),
      min_window_(kMinWindowSegments * mss),
      pacer_(
          [this] {
            // The callback reads the rate through this, so the sender must stay at one address.
            // Until a bandwidth is measured the rate is 0 and a guess stands in: 12,000 bytes of
            // initial window over the default 100 ms is 960 kbit/s, times 2.77 about 2.66 Mbit/s.
            Bandwidth rate = pacing_rate_;
            if (rate == 0) {
              rate = Scale(static_cast<Bandwidth>(initial_window_) * 8 * kNanosPerSecond /
                               static_cast<uint64_t>(MinRtt().count()),
                           kStartupPacingGain);
            }
            return std::max<uint64_t>(rate / 8, kMinPacerRate);
          },
          10 * mss, mss),
      sampler_(10),
      pacing_gain_(kStartupPacingGain),
      cwnd_gain_(kStartupCwndGain),
      cwnd_(initial_window) {}

// Zero means no measurement yet, so the sources are tried in turn: the sender's own filter, the
// connection's statistics, the default. The result is nonzero, which the division in the pacer
// callback relies on.
Duration Bbr3Sender::MinRtt() const {
  if (min_rtt_.min_rtt != Duration::zero()) return min_rtt_.min_rtt;
  if (rtt_stats_ != nullptr && rtt_stats_->MinRTT() != Duration::zero()) return rtt_stats_->MinRTT();
  return kDefaultRtt;
}

// An unset bw_lo_ holds the largest value and so has no effect here.
Bandwidth Bbr3Sender::BandwidthEstimate() const { return std::min(MaxBandwidth(), bw_lo_); }

// 100 Mbit/s over 50 ms gives 625,000 bytes at gain 1. Before the first bandwidth sample the
// initial window takes the place of the product.
ByteCount Bbr3Sender::Bdp(double gain) const {
  const qcc::Bandwidth bw = BandwidthEstimate();
  if (bw == 0) return static_cast<ByteCount>(static_cast<double>(initial_window_) * gain);
  // Bits per second times nanoseconds can pass 64 bits: 10 Gbit/s times 2 s is 2e19.
  const unsigned __int128 bytes =
      static_cast<unsigned __int128>(bw) * static_cast<uint64_t>(MinRtt().count()) / 8 / kNanosPerSecond;
  const double v = static_cast<double>(bytes) * gain;
  return v >= 9.0e18 ? kUnbounded : static_cast<ByteCount>(v);
}

ByteCount Bbr3Sender::GetCongestionWindow() {
  // The cap applies on reading and leaves cwnd_ alone, so no saved window has to be restored when
  // ProbeRTT ends.
  if (phase_ == Phase::kProbeRtt) return std::min(cwnd_, std::max(Bdp(kProbeRttCwndGain), min_window_));
  return cwnd_;
}

void Bbr3Sender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, qcc::PacketNumber pn,
                              ByteCount bytes, bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  last_sent_ = pn;
  bytes_in_flight_ = bytes_in_flight;
  sampler_.OnPacketSent(sent_time, pn, bytes, bytes_in_flight, is_retransmittable);
}

void Bbr3Sender::SetMaxDatagramSize(ByteCount size) {
  qcc::bbr_common::CheckDatagramSizeGrows(mss_, size);
  mss_ = size;
  min_window_ = kMinWindowSegments * size;
  // Keeps the window at or above the new floor without waiting for the next SetWindow.
  cwnd_ = std::max(cwnd_, min_window_);
  pacer_.SetMaxDatagramSize(size);
}

// s holds the totals from when the packet was sent, so the difference is what has been lost since.
// With 100,000 bytes in flight then, 2,000 lost is tolerated and 2,001 is too much.
bool Bbr3Sender::InflightTooHigh(const qcc::bbr::SendTimeState& s) const {
  const ByteCount lost = sampler_.TotalBytesLost() - s.total_bytes_lost;
  return lost > 0 && static_cast<double>(lost) > kLossThreshold * static_cast<double>(s.bytes_in_flight);
}

void Bbr3Sender::InflightTooHighWhileProbing(const qcc::bbr::SendTimeState& s, Time now) {
  // One probe lowers the bound at most once; StartRefill arms it again. The flag outlives UP, so
  // losses reported in DOWN can still be charged to the probe.
  probe_samples_ = false;
  // An application-limited flight didn't test the path, so it leaves the bound as it was.
  // Otherwise the bound doesn't fall below 0.7 BDP.
  if (!s.is_app_limited) inflight_hi_ = std::max<ByteCount>(s.bytes_in_flight, Bdp(kBeta));
  if (phase_ == Phase::kUp) StartDown(now);
}

// If packet 120 was the last one sent, the round ends when 121 or a later one is acknowledged.
void Bbr3Sender::StartRound() { round_end_ = last_sent_; }

void Bbr3Sender::StartDown(Time now) {
  phase_ = Phase::kDown;
  pacing_gain_ = kDownPacingGain;
  cwnd_gain_ = kCwndGain;
  cycle_start_ = now;
  // Two to three seconds, drawn anew each cycle, which keeps flows on one bottleneck from probing
  // in step.
  probe_wait_ = 2s + Duration(static_cast<int64_t>(rng_() % 1'000'000'000));
  rounds_since_probe_ = 0;
  probe_up_cnt_ = kUnbounded;
  // A new cycle: the maximum of the one before stays, that of the one before it goes.
  max_bw_[1] = max_bw_[0];
  max_bw_[0] = 0;
  StartRound();
}

// Leaves cycle_start_ and probe_wait_ alone: the wait for the next probe runs from the start of
// DOWN, not from here.
void Bbr3Sender::StartCruise() {
  phase_ = Phase::kCruise;
  pacing_gain_ = 1.0;
}

// Clears the short-term bounds first, so that the round at gain 1.0 fills the pipe to the
// long-term estimate before UP pushes beyond it.
void Bbr3Sender::StartRefill() {
  bw_lo_ = kUnboundedBw;
  inflight_lo_ = kUnbounded;
  probe_up_cnt_ = kUnbounded;
  probe_up_rounds_ = 0;
  probe_up_acked_ = 0;
  probe_samples_ = true;
  phase_ = Phase::kRefill;
  pacing_gain_ = 1.0;
  StartRound();
  // UP must wait until round_ passes this value, that is for one full round from the mark just
  // set.
  refill_round_ = round_;
}

void Bbr3Sender::StartUp(Time now) {
  phase_ = Phase::kUp;
  pacing_gain_ = kUpPacingGain;
  up_start_ = now;
  probe_up_rounds_ = 0;
  // Counted in segments: a window of 100 segments starts with one segment of growth per 100
  // acknowledged.
  probe_up_cnt_ = std::max<ByteCount>(cwnd_ / mss_, 1);
  StartRound();
}

// While probing up, inflight_hi grows by one segment per probe_up_cnt_ bytes acknowledged, the
// growth doubling every round: the probe finds a larger path within a few rounds.
void Bbr3Sender::GrowInflightHi(ByteCount acked) {
  // Called only in UP, where StartUp has set a real probe_up_cnt_; the unbounded marker would
  // overflow when multiplied by mss_.
  if (inflight_hi_ == kUnbounded) return;
  if (bytes_in_flight_ + acked < inflight_hi_) return;  // not held back by the bound
  probe_up_acked_ += acked;
  // With a count of 100 and 1,000-byte segments, 250,000 bytes acknowledged raise the bound by two
  // segments and carry 50,000 over.
  if (probe_up_acked_ >= probe_up_cnt_ * mss_) {
    const ByteCount delta = probe_up_acked_ / (probe_up_cnt_ * mss_);
    probe_up_acked_ -= delta * probe_up_cnt_ * mss_;
    inflight_hi_ = std::min(inflight_hi_ + delta * mss_, max_window_);
  }
  if (round_start_) {
    // The cap keeps the shift in range. For a window of 100 segments the count goes 50, 25, 12 and
    // so on, with a floor of 1 so that the divisor above is never zero.
    probe_up_rounds_ = std::min(probe_up_rounds_ + 1, 30);
    const ByteCount growth = ByteCount{1} << probe_up_rounds_;
    probe_up_cnt_ = std::max<ByteCount>(cwnd_ / mss_ / growth, 1);
  }
}

void Bbr3Sender::UpdateProbeBw(Time now, ByteCount in_flight) {
  // Due by the clock or by rounds, whichever comes first. A BDP of 40 segments probes after 40
  // rounds at the latest, one of 500 after 63.
  const auto time_to_probe = [&] {
    const ByteCount bdp_segments = Bdp(1.0) / std::max<ByteCount>(mss_, 1);
    const uint64_t reno_rounds = std::min<uint64_t>(static_cast<uint64_t>(std::max<ByteCount>(bdp_segments, 1)),
                                                    kMaxRoundsBetweenProbes);
    return now - cycle_start_ > probe_wait_ || rounds_since_probe_ >= reno_rounds;
  };
  switch (phase_) {
    case Phase::kDown: {
      if (time_to_probe()) {
        StartRefill();
        break;
      }
      // DOWN lasts until in flight fits both the BDP and the upper bound less its headroom: a
      // bound of 100,000 bytes allows 85,000. If the probe falls due first, CRUISE is skipped.
      ByteCount low = Bdp(1.0);
      if (inflight_hi_ != kUnbounded) {
        const ByteCount headroom = std::max<ByteCount>(mss_, static_cast<ByteCount>(kHeadroom * static_cast<double>(inflight_hi_)));
        low = std::min(low, std::max(inflight_hi_ - headroom, min_window_));
      }
      if (in_flight <= low) StartCruise();
      break;
    }
    case Phase::kCruise:
      if (time_to_probe()) StartRefill();
      break;
    case Phase::kRefill:
      if (round_start_ && round_ > refill_round_) StartUp(now);
      break;
    case Phase::kUp:
      // The flow stays in UP for more than one minimum RTT, so that the higher rate can show its
      // effect. Heavy loss ends UP earlier, through InflightTooHighWhileProbing.
      if (now - up_start_ > MinRtt() && in_flight >= Bdp(kUpPacingGain)) StartDown(now);
      break;
    default:
      break;
  }
}

// At the end of a round with loss, outside a probe: the short-term bounds back off to what the
// round delivered, by at most the reduction factor.
void Bbr3Sender::AdaptLowerBounds() {
  // In these phases loss doesn't touch the short-term bounds; OnCongestionEventEx checks it
  // against the threshold instead.
  if (phase_ == Phase::kStartup || phase_ == Phase::kRefill || phase_ == Phase::kUp) return;
  if (!loss_in_round_) return;
  if (bw_lo_ == kUnboundedBw) bw_lo_ = MaxBandwidth();
  if (inflight_lo_ == kUnbounded) inflight_lo_ = cwnd_;
  // From a bound of 100 Mbit/s, a round that delivered 60 gives 70, and one that delivered 80
  // gives 80.
  bw_lo_ = std::max(bw_latest_, Scale(bw_lo_, kBeta));
  inflight_lo_ = std::max(inflight_latest_, static_cast<ByteCount>(kBeta * static_cast<double>(inflight_lo_)));
}

void Bbr3Sender::UpdateProbeRtt(Time now, bool round_start) {
  if (probe_rtt_due_ && phase_ != Phase::kProbeRtt) {
    probe_rtt_due_ = false;
    phase_ = Phase::kProbeRtt;
    pacing_gain_ = 1.0;
    probe_rtt_.Start();
  }
  if (phase_ != Phase::kProbeRtt) return;
  // What is sent at the small window measures the path's RTT, not its bandwidth.
  sampler_.OnAppLimited();
  const ByteCount window = std::max(Bdp(kProbeRttCwndGain), min_window_);
  if (!probe_rtt_.Step(now, round_start, bytes_in_flight_, window + mss_, kProbeRttDuration)) return;
  // Restarts the five-second interval even if the probe found no lower RTT; otherwise the old
  // minimum would soon count as expired again.
  min_rtt_.timestamp = now;
  bw_lo_ = kUnboundedBw;
  inflight_lo_ = kUnbounded;
  if (full_bw_reached_) {
    // Starts a new cycle with its timer, wait and bandwidth maxima; StartCruise then replaces the
    // phase and pacing gain, as ProbeRTT has already drained the queue.
    StartDown(now);
    StartCruise();
  } else {
    phase_ = Phase::kStartup;
    pacing_gain_ = kStartupPacingGain;
    cwnd_gain_ = kStartupCwndGain;
  }
}

void Bbr3Sender::SetPacingRate() {
  const qcc::Bandwidth bw = BandwidthEstimate();
  // Leaves the rate at 0 before the first sample, which keeps the pacer on its initial guess.
  if (bw == 0) return;
  // At 100 Mbit/s this paces at 123.75 in UP and 89.1 in DOWN.
  const qcc::Bandwidth rate = Scale(bw, pacing_gain_ * kPacingMargin);
  // Before the pipe is full the rate only rises: an early sample says little.
  if (full_bw_reached_ || rate > pacing_rate_) pacing_rate_ = rate;
}

void Bbr3Sender::SetWindow(ByteCount acked, ByteCount lost) {
  // Loss takes its bytes off the window at once.
  if (lost > 0) cwnd_ = std::max(cwnd_ - lost, mss_);
  ByteCount target = Bdp(cwnd_gain_);
  // Acknowledgements that arrive in bunches need extra data in flight to keep the sender busy
  // between them.
  if (full_bw_reached_) target = qcc::bbr_common::SaturatingAdd(target, sampler_.MaxAckHeight());
  if (full_bw_reached_) {
    // Once the pipe is full the window grows by what was acknowledged and drops to the target at
    // once when above it. Before that, the target only stops growth and doesn't cut.
    cwnd_ = std::min(cwnd_ + acked, target);
  } else if (cwnd_ < target || sampler_.TotalBytesAcked() < initial_window_) {
    cwnd_ += acked;
  }
  ByteCount cap = kUnbounded;
  // CRUISE and ProbeRTT stay under the bound by the headroom, the other ProbeBW phases may use all
  // of it, and Startup and Drain are held by inflight_lo_ alone.
  if (phase_ == Phase::kCruise || phase_ == Phase::kProbeRtt) {
    if (inflight_hi_ != kUnbounded) {
      const ByteCount headroom = std::max<ByteCount>(mss_, static_cast<ByteCount>(kHeadroom * static_cast<double>(inflight_hi_)));
      cap = std::max(inflight_hi_ - headroom, min_window_);
    }
  } else if (phase_ == Phase::kDown || phase_ == Phase::kRefill || phase_ == Phase::kUp) {
    cap = inflight_hi_;
  }
  cap = std::min(cap, inflight_lo_);
  // std::clamp needs its lower limit at or below the upper one, hence the inner max for a
  // max_window_ smaller than four segments.
  cwnd_ = std::clamp(std::min(cwnd_, cap), min_window_, std::max(min_window_, max_window_));
}

void Bbr3Sender::OnCongestionEventEx(ByteCount prior_in_flight, Time now,
                                     std::span<const qcc::AckedPacketInfo> acked,
                                     std::span<const qcc::LostPacketInfo> lost) {
  // Less in flight than one BDP: the application, not the path, sets the pace.
  if (prior_in_flight < Bdp(1.0)) sampler_.OnAppLimited();
  // prior_in_flight still includes the bytes this event acknowledges or loses. The phase checks
  // below need the amount left afterwards.
  bytes_in_flight_ = prior_in_flight;
  for (const auto& a : acked) bytes_in_flight_ -= a.bytes_acked;
  for (const auto& l : lost) bytes_in_flight_ -= l.bytes_lost;
  bytes_in_flight_ = std::max<ByteCount>(bytes_in_flight_, 0);

  round_start_ = false;
  if (!acked.empty()) {
    // Takes the last entry as the highest number, so acked must be in ascending order.
    const qcc::PacketNumber last = acked.back().packet_number;
    if (round_end_ == qcc::kInvalidPacketNumber || last > round_end_) {
      round_start_ = true;
      ++round_;
      round_end_ = last_sent_;
    }
  }

  const ByteCount acked_before = sampler_.TotalBytesAcked();
  const ByteCount lost_before = sampler_.TotalBytesLost();
  const auto sample = sampler_.OnCongestionEvent(now, acked, lost, MaxBandwidth(),
                                                 qcc::kInfiniteBandwidth, round_);
  const ByteCount bytes_acked = sampler_.TotalBytesAcked() - acked_before;
  const ByteCount bytes_lost = sampler_.TotalBytesLost() - lost_before;
  if (!lost.empty()) {
    loss_in_round_ = true;
    ++loss_events_in_round_;
    lost_in_round_ += bytes_lost;
  }
  if (bytes_acked > 0) {
    bw_round_ = std::max(bw_round_, sample.sample_max_bandwidth);
    delivered_round_ += bytes_acked;
    // An application-limited sample may understate the path, so it counts only if it reaches the
    // current maximum.
    if (!sample.sample_is_app_limited || sample.sample_max_bandwidth >= MaxBandwidth())
      max_bw_[0] = std::max(max_bw_[0], sample.sample_max_bandwidth);
  }
  if (sample.sample_rtt != qcc::bbr_common::kInfiniteRtt &&
      min_rtt_.Update(now, sample.sample_rtt, kProbeRttInterval))
    probe_rtt_due_ = true;

  // Loss beyond the threshold for what was in flight when the newest acknowledged packet left.
  const auto& st = sample.last_packet_send_state;
  if (st.is_valid && InflightTooHigh(st)) {
    if (phase_ == Phase::kStartup) {
      // In Startup a loss rate over the threshold isn't enough: the round must also hold six loss
      // events, so one burst doesn't end it.
      if (loss_events_in_round_ >= kStartupLossEvents && !full_bw_reached_) {
        full_bw_reached_ = true;
        inflight_hi_ = std::max(Bdp(1.0), std::max(inflight_latest_, st.bytes_in_flight));
      }
    } else if (probe_samples_) {
      InflightTooHighWhileProbing(st, now);
    }
  }

  if (round_start_) {
    // The finished round's figures must be copied before AdaptLowerBounds reads them, and its
    // counters cleared only after.
    bw_latest_ = bw_round_;
    inflight_latest_ = delivered_round_;
    if (phase_ == Phase::kStartup && !full_bw_reached_ && !sample.sample_is_app_limited) {
      // Measured against the last recorded level, not the previous round: from 80 Mbit/s, rounds
      // at 90, 95 and 99 all miss 100 and end Startup.
      if (MaxBandwidth() >= Scale(full_bw_, kFullBwGrowth)) {
        full_bw_ = MaxBandwidth();
        full_bw_rounds_ = 0;
      } else if (++full_bw_rounds_ >= kFullBwRounds) {
        full_bw_reached_ = true;
      }
    }
    AdaptLowerBounds();
    bw_round_ = 0;
    delivered_round_ = 0;
    loss_in_round_ = false;
    loss_events_in_round_ = 0;
    lost_in_round_ = 0;
    ++rounds_since_probe_;
  }

  // One event can pass through Drain straight into DOWN when in flight is already within the BDP.
  if (phase_ == Phase::kStartup && full_bw_reached_) {
    phase_ = Phase::kDrain;
    pacing_gain_ = kDrainPacingGain;
    cwnd_gain_ = kStartupCwndGain;
  }
  if (phase_ == Phase::kDrain && bytes_in_flight_ <= Bdp(1.0)) StartDown(now);
  if (phase_ == Phase::kUp) GrowInflightHi(bytes_acked);
  UpdateProbeBw(now, bytes_in_flight_);
  UpdateProbeRtt(now, round_start_);
  // Runs after the phase updates, since the rate and the window both use the gains those may just
  // have changed.
  SetPacingRate();
  SetWindow(bytes_acked, bytes_lost);

  if (!acked.empty()) {
    // With 50 as the newest acknowledged packet the mark is 48; for an event with losses alone,
    // the last being 50, it is 51.
    sampler_.RemoveObsoletePackets(acked.back().packet_number - 2);
  } else if (!lost.empty()) {
    sampler_.RemoveObsoletePackets(lost.back().packet_number + 1);
  }
}

}  // namespace orvane::component::ipstack
