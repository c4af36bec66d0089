#include "transport/quic/congestion/cubic/cubic.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::transport::quic::congestion::cubic {

namespace {
// Inside the cubic function every window is counted in 1280-byte datagrams.
constexpr ByteCount kDatagramSize = 1280;
constexpr int kCubeScale = 40;
constexpr int64_t kCubeCongestionWindowScale = 410;
constexpr int64_t kCubeFactor =
    (int64_t{1} << kCubeScale) / kCubeCongestionWindowScale / kDatagramSize;
static_assert(kCubeFactor == 2095105);
constexpr float kBeta = 0.7f;
constexpr float kBetaLastMax = 0.85f;
// Beyond this distance from the origin point (about 4.5 hours) the cubic term saturates.
constexpr int64_t kMaxCubicOffset = int64_t{1} << 24;
}  // namespace

void Cubic::Reset() {
  epoch_ = Time::Zero();
  last_max_congestion_window_ = 0;
  acked_bytes_count_ = 0;
  estimated_tcp_congestion_window_ = 0;
  origin_point_congestion_window_ = 0;
  time_to_origin_point_ = 0;
  last_target_congestion_window_ = 0;
}

float Cubic::Beta() const {
  const float n = static_cast<float>(num_connections_);
  return (n - 1 + kBeta) / n;
}

float Cubic::BetaLastMax() const {
  const float n = static_cast<float>(num_connections_);
  return (n - 1 + kBetaLastMax) / n;
}

float Cubic::Alpha() const {
  const float n = static_cast<float>(num_connections_);
  const float b = Beta();
  return 3 * n * n * (1 - b) / (1 + b);
}

ByteCount Cubic::CongestionWindowAfterPacketLoss(ByteCount current_window) {
  // A loss before the previous maximum was regained lowers the remembered maximum further, so
  // that competing flows converge.
  if (current_window + kDatagramSize < last_max_congestion_window_) {
    last_max_congestion_window_ =
        static_cast<ByteCount>(BetaLastMax() * static_cast<float>(current_window));
  } else {
    last_max_congestion_window_ = current_window;
  }
  epoch_ = Time::Zero();
  return static_cast<ByteCount>(static_cast<float>(current_window) * Beta());
}

ByteCount Cubic::CongestionWindowAfterAck(ByteCount acked_bytes, ByteCount current_window,
                                          Duration min_rtt, Time event_time) {
  acked_bytes_count_ += acked_bytes;
  if (epoch_.IsZero()) {
    epoch_ = event_time;
    acked_bytes_count_ = acked_bytes;
    estimated_tcp_congestion_window_ = current_window;
    if (last_max_congestion_window_ <= current_window) {
      time_to_origin_point_ = 0;
      origin_point_congestion_window_ = current_window;
    } else {
      time_to_origin_point_ = static_cast<uint32_t>(std::cbrt(
          static_cast<double>(kCubeFactor * (last_max_congestion_window_ - current_window))));
      origin_point_congestion_window_ = last_max_congestion_window_;
    }
  }

  // Microseconds first, then units of 1/1024 s.
  const int64_t elapsed_us = ((event_time + min_rtt) - epoch_).count() / 1000;
  const int64_t elapsed = elapsed_us * 1024 / 1000000;
  int64_t offset = static_cast<int64_t>(time_to_origin_point_) - elapsed;
  if (offset < 0) offset = -offset;
  // offset^3 x 410 x 1280 would leave 64 bits after about 25 s; 128 bits hold it, and offsets
  // beyond any real epoch saturate instead of wrapping.
  ByteCount delta;
  if (offset >= kMaxCubicOffset) {
    delta = std::numeric_limits<ByteCount>::max() / 4;
  } else {
    __int128 cube = static_cast<__int128>(offset) * offset * offset *
                    (kCubeCongestionWindowScale * kDatagramSize);
    cube >>= kCubeScale;
    delta = cube > std::numeric_limits<ByteCount>::max() / 4
                ? std::numeric_limits<ByteCount>::max() / 4
                : static_cast<ByteCount>(cube);
  }
  ByteCount target = elapsed > static_cast<int64_t>(time_to_origin_point_)
                         ? origin_point_congestion_window_ + delta
                         : origin_point_congestion_window_ - delta;
  // Never more than half the acknowledged bytes above the current window.
  target = std::min(target, current_window + acked_bytes_count_ / 2);

  estimated_tcp_congestion_window_ += static_cast<ByteCount>(
      static_cast<float>(acked_bytes_count_) * Alpha() * static_cast<float>(kDatagramSize) /
      static_cast<float>(estimated_tcp_congestion_window_));
  acked_bytes_count_ = 0;
  last_target_congestion_window_ = target;
  return std::max(target, estimated_tcp_congestion_window_);
}

}  // namespace orvane::transport::quic::congestion::cubic
