// The delivery-rate arithmetic both BBR senders' samplers share, in bits per second.
#pragma once

#include <cstdint>
#include <limits>

#include "transport/quic/congestion/controller.h"

namespace orvane::transport::quic::congestion::bbr_common {

using quic::congestion::Bandwidth;
using quic::congestion::ByteCount;
using quic::congestion::Duration;
using quic::congestion::kInfiniteBandwidth;
using quic::congestion::Time;

// "No RTT sample" in results: the largest duration.
inline constexpr Duration kInfiniteRtt = Duration(std::numeric_limits<int64_t>::max());

// bytes over span as bits per second, saturated below the infinite value.
inline Bandwidth RateOf(ByteCount bytes, Duration span) {
  if (bytes <= 0) return 0;
  const unsigned __int128 bps = static_cast<unsigned __int128>(bytes) * 1'000'000'000u /
                                static_cast<uint64_t>(span.count()) * 8;
  if (bps >= kInfiniteBandwidth) return kInfiniteBandwidth - 1;
  return static_cast<Bandwidth>(bps);
}

// The rate at which the flight ending with a packet left: the bytes sent since the reference
// packet over the time since it was sent; infinite when the flight left at once.
inline Bandwidth SendRate(ByteCount bytes_sent_since_reference, Time sent_time,
                          Time reference_sent_time) {
  if (sent_time > reference_sent_time)
    return RateOf(bytes_sent_since_reference, sent_time - reference_sent_time);
  return kInfiniteBandwidth;
}

}  // namespace orvane::transport::quic::congestion::bbr_common
