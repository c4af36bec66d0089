// The loss-based sender behind the names "cubic" and "new_reno": slow start with a delay-based
// exit, then Cubic (or NewReno) growth, one multiplicative reduction per window of data, and
// pacing at 125 % of window / smoothed RTT.
#pragma once

#include <memory>

#include "transport/quic/congestion/controller.h"
#include "transport/quic/congestion/cubic/cubic.h"
#include "transport/quic/congestion/cubic/hybrid_slow_start.h"
#include "transport/quic/congestion/cubic/pacer.h"

namespace orvane::transport::quic::congestion::cubic {

using quic::congestion::AckedPacketInfo;
using quic::congestion::Bandwidth;
using quic::congestion::LostPacketInfo;
using quic::congestion::RttStats;

class CubicSender : public quic::congestion::CongestionControlEx {
 public:
  CubicSender(bool reno, ByteCount initial_max_datagram_size, ByteCount initial_window,
              ByteCount initial_max_window);

  // CongestionControl
  bool CanSend(ByteCount bytes_in_flight) override;
  ByteCount GetCongestionWindow() override { return congestion_window_; }
  bool HasPacingBudget(Time now) override;
  bool InRecovery() override;
  bool InSlowStart() override { return congestion_window_ < slow_start_threshold_; }
  void MaybeExitSlowStart() override;
  void OnCongestionEvent(PacketNumber pn, ByteCount lost_bytes, ByteCount prior_in_flight) override;
  void OnPacketAcked(PacketNumber pn, ByteCount acked_bytes, ByteCount prior_in_flight,
                     Time event_time) override;
  void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber pn, ByteCount bytes,
                    bool is_retransmittable) override;
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  void SetMaxDatagramSize(ByteCount size) override;
  void SetRTTStatsProvider(const RttStats* stats) override { rtt_stats_ = stats; }
  Time TimeUntilSend(ByteCount bytes_in_flight) override { return pacer_.TimeUntilSend(); }

  // CongestionControlEx: the per-packet calls already drive this sender.
  void OnCongestionEventEx(ByteCount, Time, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}

  // Window over smoothed RTT in bits per second; infinite before the first RTT sample.
  Bandwidth BandwidthEstimate() const;

  ByteCount SlowStartThreshold() const { return slow_start_threshold_; }
  ByteCount MaxDatagramSize() const { return max_datagram_size_; }
  const Cubic& CubicState() const { return cubic_; }
  const Pacer& PacerState() const { return pacer_; }

 private:
  bool IsCwndLimited(ByteCount bytes_in_flight) const;
  void MaybeIncreaseCwnd(ByteCount acked_bytes, ByteCount prior_in_flight, Time event_time);
  ByteCount MinCongestionWindow() const { return 2 * max_datagram_size_; }
  ByteCount MaxCongestionWindow() const { return 20000 * max_datagram_size_; }

  HybridSlowStart hybrid_slow_start_;
  const RttStats* rtt_stats_ = nullptr;
  Cubic cubic_;
  Pacer pacer_;
  bool reno_;
  PacketNumber largest_sent_packet_number_ = kInvalidPacketNumber;
  PacketNumber largest_acked_packet_number_ = kInvalidPacketNumber;
  PacketNumber largest_sent_at_last_cutback_ = kInvalidPacketNumber;
  bool last_cutback_exited_slowstart_ = false;
  ByteCount congestion_window_;
  ByteCount slow_start_threshold_ = (int64_t{1} << 62) - 1;
  uint64_t num_acked_packets_ = 0;
  ByteCount max_datagram_size_;
};

std::unique_ptr<CubicSender> NewCubicSender(bool reno, ByteCount initial_max_datagram_size,
                                            ByteCount initial_window, ByteCount initial_max_window);

}  // namespace orvane::transport::quic::congestion::cubic
