// The cubic window function in bytes (TCP Cubic with a Reno-friendly estimate), for one emulated
// connection, with time in units of 1/1024 second.
#pragma once

#include <cstdint>

#include "transport/quic/congestion/controller.h"

namespace orvane::transport::quic::congestion::cubic {

using quic::congestion::ByteCount;
using quic::congestion::Duration;
using quic::congestion::Time;

class Cubic {
 public:
  Cubic() { Reset(); }

  // Every field but the connection count back to zero.
  void Reset();
  // The sender was not limited by its window: the next increase starts a new epoch.
  void OnApplicationLimited() { epoch_ = Time::Zero(); }
  ByteCount CongestionWindowAfterPacketLoss(ByteCount current_window);
  ByteCount CongestionWindowAfterAck(ByteCount acked_bytes, ByteCount current_window,
                                     Duration min_rtt, Time event_time);

  Time Epoch() const { return epoch_; }
  ByteCount LastMaxCongestionWindow() const { return last_max_congestion_window_; }
  ByteCount LastTargetCongestionWindow() const { return last_target_congestion_window_; }

 private:
  float Alpha() const;
  float Beta() const;
  float BetaLastMax() const;

  int num_connections_ = 1;
  Time epoch_;
  ByteCount last_max_congestion_window_ = 0;
  ByteCount acked_bytes_count_ = 0;
  ByteCount estimated_tcp_congestion_window_ = 0;
  ByteCount origin_point_congestion_window_ = 0;
  uint32_t time_to_origin_point_ = 0;
  ByteCount last_target_congestion_window_ = 0;
};

}  // namespace orvane::transport::quic::congestion::cubic
