#include "transport/quic/congestion/cubic/hybrid_slow_start.h"

#include <algorithm>

namespace orvane::transport::quic::congestion::cubic {

namespace {
constexpr ByteCount kLowWindow = 16;
constexpr uint32_t kMinSamples = 8;
constexpr int kDelayFactorShift = 3;  // an eighth of the minimum RTT
constexpr int64_t kDelayMinThresholdUs = 4000;
constexpr int64_t kDelayMaxThresholdUs = 16000;
}  // namespace

bool HybridSlowStart::ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt,
                                          ByteCount window_packets) {
  if (!started_) {
    end_packet_number_ = last_sent_packet_number_;
    current_min_rtt_ = Duration::zero();
    rtt_sample_count_ = 0;
    started_ = true;
  }
  if (hystart_found_) return true;
  ++rtt_sample_count_;
  if (rtt_sample_count_ <= kMinSamples &&
      (current_min_rtt_ == Duration::zero() || current_min_rtt_ > latest_rtt)) {
    current_min_rtt_ = latest_rtt;
  }
  if (rtt_sample_count_ == kMinSamples) {
    const int64_t min_us = std::chrono::duration_cast<std::chrono::microseconds>(min_rtt).count();
    const int64_t threshold_us =
        std::clamp(min_us >> kDelayFactorShift, kDelayMinThresholdUs, kDelayMaxThresholdUs);
    if (current_min_rtt_ > min_rtt + std::chrono::microseconds(threshold_us)) hystart_found_ = true;
  }
  return window_packets >= kLowWindow && hystart_found_;
}

}  // namespace orvane::transport::quic::congestion::cubic
