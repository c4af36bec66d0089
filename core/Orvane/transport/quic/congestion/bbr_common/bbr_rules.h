// The pieces of BBR's machinery that both BBR senders run the same way: the mode and recovery
// states, the minimum-RTT filter with expiry, the ProbeRTT exit timer, the recovery window's
// step, the window's growth towards its target, and the senders' no-op per-packet hooks. Each
// sender keeps its own rules around them (thresholds, gains, what happens on leaving ProbeRTT).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "transport/quic/congestion/controller.h"

namespace orvane::transport::quic::congestion::bbr_common {

using quic::congestion::ByteCount;
using quic::congestion::Duration;
using quic::congestion::PacketNumber;
using quic::congestion::RttStats;
using quic::congestion::Time;

enum class BbrMode : uint8_t { kStartup = 0, kDrain = 1, kProbeBw = 2, kProbeRtt = 3 };
enum class BbrRecoveryState : uint8_t { kNotInRecovery = 0, kConservation = 1, kGrowth = 2 };

// A sender driven by whole congestion events: the per-packet calls change nothing, and the
// connection's RTT statistics are kept for the sender to read.
class EventDrivenSender : public quic::congestion::CongestionControlEx {
 public:
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnRetransmissionTimeout(bool) override {}
  void SetRTTStatsProvider(const RttStats* stats) override { rtt_stats_ = stats; }

 protected:
  const RttStats* rtt_stats_ = nullptr;
};

inline ByteCount SaturatingAdd(ByteCount a, ByteCount b) {
  return a > std::numeric_limits<ByteCount>::max() - b ? std::numeric_limits<ByteCount>::max()
                                                       : a + b;
}

// A datagram size only grows over a connection; a smaller one is a fault of the caller.
inline void CheckDatagramSizeGrows(ByteCount current, ByteCount size) {
  if (size < current) {
    throw std::logic_error(
        fmt::format("congestion BUG: decreased max datagram size from {} to {}", current, size));
  }
}

// The minimum RTT and when it was taken (0: none yet). A sample replaces it when lower, when
// there is none, or when the one held is older than the expiry; Update says whether it had
// expired, which sends the sender to ProbeRTT.
struct MinRttFilter {
  Duration min_rtt{0};
  Time timestamp;

  bool Update(Time now, Duration sample, Duration expiry) {
    const bool expired = min_rtt != Duration::zero() && now > timestamp + expiry;
    if (expired || sample < min_rtt || min_rtt == Duration::zero()) {
      min_rtt = sample;
      timestamp = now;
    }
    return expired;
  }
};

// ProbeRTT's exit: once in flight has fallen below the threshold the exit is due `duration`
// later, and not before a round has started since.
struct ProbeRttTimer {
  Time exit_at;  // 0: in flight has not yet fallen far enough
  bool round_passed = false;

  void Start() { exit_at = Time::Zero(); }

  // True when ProbeRTT should end now.
  bool Step(Time now, bool is_round_start, ByteCount bytes_in_flight, ByteCount threshold,
            Duration duration) {
    if (exit_at.IsZero()) {
      if (bytes_in_flight < threshold) {
        exit_at = now + duration;
        round_passed = false;
      }
      return false;
    }
    if (is_round_start) round_passed = true;
    return now >= exit_at && round_passed;
  }
};

// The recovery window after an event: 0 (just entered) starts it at what is in flight plus what
// was acknowledged; later it loses what was lost (down to one datagram), grows by what was
// acknowledged in growth, and never falls below in flight plus acknowledged, nor below `floor`.
inline ByteCount NextRecoveryWindow(ByteCount window, BbrRecoveryState state, ByteCount bytes_acked,
                                    ByteCount bytes_lost, ByteCount bytes_in_flight,
                                    ByteCount max_datagram_size, ByteCount floor) {
  if (window == 0) return std::max(bytes_in_flight + bytes_acked, floor);
  window = bytes_lost > window ? max_datagram_size : window - bytes_lost;
  if (state == BbrRecoveryState::kGrowth) window += bytes_acked;
  return std::max({window, bytes_acked + bytes_in_flight, floor});
}

// The window's step towards its target: at full bandwidth it grows by what was acknowledged up
// to the target; before, it grows by what was acknowledged while below the target or while less
// than the initial window has been acknowledged in all.
inline ByteCount GrowWindow(ByteCount window, ByteCount target, ByteCount bytes_acked,
                            bool is_at_full_bandwidth, ByteCount total_bytes_acked,
                            ByteCount initial_window) {
  if (is_at_full_bandwidth) return std::min(target, window + bytes_acked);
  if (window < target || total_bytes_acked < initial_window) return window + bytes_acked;
  return window;
}

}  // namespace orvane::transport::quic::congestion::bbr_common
