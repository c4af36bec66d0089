// Delay-based exit from slow start: within one receive round, when the smallest of its first
// eight RTT samples exceeds the connection's minimum RTT by an eighth of it (4 to 16 ms), slow
// start ends, though never below a window of 16 packets.
#pragma once

#include <cstdint>

#include "transport/quic/congestion/controller.h"

namespace orvane::transport::quic::congestion::cubic {

using quic::congestion::ByteCount;
using quic::congestion::Duration;
using quic::congestion::kInvalidPacketNumber;
using quic::congestion::PacketNumber;

class HybridSlowStart {
 public:
  void OnPacketSent(PacketNumber pn) { last_sent_packet_number_ = pn; }
  // An acknowledgement past the round's last packet ends the round.
  void OnPacketAcked(PacketNumber acked) {
    if (started_ && acked > end_packet_number_) started_ = false;
  }
  void Restart() {
    started_ = false;
    hystart_found_ = false;
  }
  bool ShouldExitSlowStart(Duration latest_rtt, Duration min_rtt, ByteCount window_packets);

  bool Started() const { return started_; }
  bool HystartFound() const { return hystart_found_; }
  PacketNumber EndPacketNumber() const { return end_packet_number_; }

 private:
  PacketNumber end_packet_number_ = kInvalidPacketNumber;
  PacketNumber last_sent_packet_number_ = kInvalidPacketNumber;
  bool started_ = false;
  Duration current_min_rtt_{0};
  uint32_t rtt_sample_count_ = 0;
  bool hystart_found_ = false;
};

}  // namespace orvane::transport::quic::congestion::cubic
