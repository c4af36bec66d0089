// What every congestion controller of the engine offers the QUIC sent-packet handler, in the
// units they all share, and the order in which the handler calls it. A controller takes no lock:
// the handler calls it from the connection's one task.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "transport/quic/congestion/time.h"

namespace orvane::transport::quic::congestion {

using ByteCount = int64_t;
using PacketNumber = int64_t;
inline constexpr PacketNumber kInvalidPacketNumber = -1;
// Bits per second; all ones means infinite (no estimate yet).
using Bandwidth = uint64_t;
inline constexpr Bandwidth kInfiniteBandwidth = std::numeric_limits<uint64_t>::max();

// The connection's round-trip statistics. Each is 0 until the first sample.
class RttStats {
 public:
  virtual ~RttStats() = default;
  virtual Duration MinRTT() const = 0;
  virtual Duration SmoothedRTT() const = 0;
  virtual Duration LatestRTT() const = 0;
};

// Round-trip estimation from acknowledgement samples: the smallest sample, an exponentially
// weighted average (1/8 per sample) and its mean deviation (1/4 per sample). A sample less the
// peer's acknowledgement delay is used when that keeps it at or above the minimum.
class RttEstimator : public RttStats {
 public:
  void UpdateRtt(Duration sample, Duration ack_delay);
  Duration MinRTT() const override { return min_; }
  Duration SmoothedRTT() const override { return smoothed_; }
  Duration LatestRTT() const override { return latest_; }
  Duration MeanDeviation() const { return mean_dev_; }

 private:
  Duration min_{0}, smoothed_{0}, latest_{0}, mean_dev_{0};
};

struct AckedPacketInfo {
  PacketNumber packet_number = kInvalidPacketNumber;
  ByteCount bytes_acked = 0;
  Time receive_time;  // always zero: receive times are not reported by the peer
};

struct LostPacketInfo {
  PacketNumber packet_number = kInvalidPacketNumber;
  ByteCount bytes_lost = 0;
};

class CongestionControl {
 public:
  virtual ~CongestionControl() = default;
  virtual bool CanSend(ByteCount bytes_in_flight) = 0;
  virtual ByteCount GetCongestionWindow() = 0;
  virtual bool HasPacingBudget(Time now) = 0;
  virtual bool InRecovery() = 0;
  virtual bool InSlowStart() = 0;
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnCongestionEvent(PacketNumber pn, ByteCount lost_bytes,
                                 ByteCount prior_in_flight) = 0;
  virtual void OnPacketAcked(PacketNumber pn, ByteCount acked_bytes, ByteCount prior_in_flight,
                             Time event_time) = 0;
  virtual void OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber pn,
                            ByteCount bytes, bool is_retransmittable) = 0;
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  virtual void SetMaxDatagramSize(ByteCount size) = 0;
  // The statistics stay owned by the connection and outlive the controller.
  virtual void SetRTTStatsProvider(const RttStats* stats) = 0;
  // The time the next packet may leave; the zero time means now.
  virtual Time TimeUntilSend(ByteCount bytes_in_flight) = 0;
};

// Controllers that also take whole acknowledgement events.
class CongestionControlEx : public CongestionControl {
 public:
  virtual void OnCongestionEventEx(ByteCount prior_in_flight, Time event_time,
                                   std::span<const AckedPacketInfo> acked,
                                   std::span<const LostPacketInfo> lost) = 0;
};

using CongestionControlPtr = std::unique_ptr<CongestionControl>;

// One processed ACK frame (or loss-timer expiry) as the handler reports it.
struct AckEvent {
  Time event_time;
  ByteCount prior_in_flight = 0;
  // The largest acknowledged packet was newly acknowledged and no path probe, and the RTT
  // statistics already hold its sample.
  bool rtt_updated = false;
  // The largest acknowledged packet, when ECN counts showed new congestion marks.
  std::optional<PacketNumber> ecn_congestion;
  std::vector<LostPacketInfo> lost;    // in the order loss detection declared them
  std::vector<AckedPacketInfo> acked;  // newly acknowledged packets that counted in flight
};

// Delivers one event in the order controllers rely on: slow-start exit check, ECN congestion,
// each loss, each acknowledgement, then the whole event to controllers that take it.
void DeliverAckEvent(CongestionControl& cc, const AckEvent& event);

}  // namespace orvane::transport::quic::congestion
