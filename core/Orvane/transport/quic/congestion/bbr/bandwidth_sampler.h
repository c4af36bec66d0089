// Delivery-rate sampling for the BBR sender: each acknowledged packet gives the smaller of the
// rate at which its flight was sent and the rate at which it was acknowledged, so that neither a
// burst on the sending side nor ack compression on the return path reads as bandwidth. Beside
// it, the ack-height tracker measures how far acknowledgements run ahead of the estimated rate
// (aggregation by the peer or the path), which the sender adds to its window to stay busy.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>

#include "transport/quic/congestion/bbr/packet_number_indexed_queue.h"
#include "transport/quic/congestion/bbr/ring_buffer.h"
#include "transport/quic/congestion/bbr/windowed_filter.h"
#include "transport/quic/congestion/bbr_common/delivery_rate.h"
#include "transport/quic/congestion/controller.h"

namespace orvane::transport::quic::congestion::bbr {

using quic::congestion::AckedPacketInfo;
using quic::congestion::Bandwidth;
using quic::congestion::ByteCount;
using quic::congestion::Duration;
using quic::congestion::kInfiniteBandwidth;
using quic::congestion::LostPacketInfo;
using quic::congestion::Time;

using RoundTripCount = uint64_t;

using bbr_common::kInfiniteRtt;

// The connection's totals when a packet left.
struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0;
  ByteCount total_bytes_acked = 0;
  ByteCount total_bytes_lost = 0;
  ByteCount bytes_in_flight = 0;  // including the packet itself
};

struct ConnectionStateOnSentPacket {
  Time sent_time;
  ByteCount size = 0;
  ByteCount total_bytes_sent_at_last_acked_packet = 0;
  Time last_acked_packet_sent_time;
  Time last_acked_packet_ack_time;
  SendTimeState send_time_state;
};

struct CongestionEventSample {
  Bandwidth sample_max_bandwidth = 0;
  bool sample_is_app_limited = false;
  Duration sample_rtt = kInfiniteRtt;
  ByteCount sample_max_inflight = 0;
  SendTimeState last_packet_send_state;
  ByteCount extra_acked = 0;
};

struct ExtraAckedEvent {
  ByteCount extra_acked = 0;
  ByteCount bytes_acked = 0;
  Duration time_delta{0};
  RoundTripCount round = 0;
};

struct AckPoint {
  Time ack_time;
  ByteCount total_bytes_acked = 0;
};

// The reference point for a packet sent when total_bytes_acked bytes had been acknowledged: the
// latest candidate at or below that total (the front one when the second already exceeds it),
// after dropping the candidates before it, which no later packet can use. False when empty.
bool ChooseA0Point(RingBuffer<AckPoint>& candidates, ByteCount total_bytes_acked, AckPoint* a0);

// Events compare by their excess alone.
struct ExtraAckedCompare {
  int operator()(const ExtraAckedEvent& a, const ExtraAckedEvent& b) const {
    return a.extra_acked > b.extra_acked ? 1 : a.extra_acked < b.extra_acked ? -1 : 0;
  }
};

class MaxAckHeightTracker {
 public:
  using Filter = WindowedFilter<ExtraAckedEvent, RoundTripCount, ExtraAckedCompare>;

  explicit MaxAckHeightTracker(RoundTripCount window) : filter_(window) {}

  // Bytes acknowledged beyond what bandwidth delivers since the current aggregation epoch began;
  // 0 when a new epoch starts here.
  ByteCount Update(Bandwidth bandwidth, bool is_new_max_bandwidth, RoundTripCount round,
                   PacketNumber last_sent, PacketNumber last_acked, Time ack_time,
                   ByteCount bytes_acked);
  void Reset(ByteCount height, RoundTripCount round);

  ByteCount Get() const { return filter_.GetBest().extra_acked; }
  const Filter& FilterState() const { return filter_; }
  uint64_t NumAckAggregationEpochs() const { return num_ack_aggregation_epochs_; }

  void SetAckAggregationBandwidthThreshold(double t) { ack_aggregation_bandwidth_threshold_ = t; }
  double AckAggregationBandwidthThreshold() const { return ack_aggregation_bandwidth_threshold_; }
  void SetStartNewAggregationEpochAfterFullRound(bool v) {
    start_new_aggregation_epoch_after_full_round_ = v;
  }
  void SetReduceExtraAckedOnBandwidthIncrease(bool v) {
    reduce_extra_acked_on_bandwidth_increase_ = v;
  }
  bool ReduceExtraAckedOnBandwidthIncrease() const {
    return reduce_extra_acked_on_bandwidth_increase_;
  }

 private:
  Filter filter_;
  Time aggregation_epoch_start_time_;
  ByteCount aggregation_epoch_bytes_ = 0;
  PacketNumber last_sent_packet_number_before_epoch_ = kInvalidPacketNumber;
  uint64_t num_ack_aggregation_epochs_ = 0;
  double ack_aggregation_bandwidth_threshold_ = 1.0;
  bool start_new_aggregation_epoch_after_full_round_ = false;
  bool reduce_extra_acked_on_bandwidth_increase_ = false;
};

class BandwidthSampler {
 public:
  explicit BandwidthSampler(RoundTripCount max_ack_height_window);

  void OnPacketSent(Time sent_time, PacketNumber pn, ByteCount size, ByteCount bytes_in_flight,
                    bool is_retransmittable);
  // One acknowledgement event. max_bandwidth is the sender's current estimate, upper_bound caps
  // the bandwidth the ack-height tracker measures against.
  CongestionEventSample OnCongestionEvent(Time ack_time, std::span<const AckedPacketInfo> acked,
                                          std::span<const LostPacketInfo> lost,
                                          Bandwidth max_bandwidth, Bandwidth upper_bound,
                                          RoundTripCount round);
  // The application, not the network, limits sending until a packet sent from now on is acked.
  void OnAppLimited();
  void RemoveObsoletePackets(PacketNumber least_unacked) { states_.RemoveUpTo(least_unacked); }
  ByteCount MaxAckHeight() const { return tracker_.Get(); }
  void ResetMaxAckHeightTracker(ByteCount height, RoundTripCount round) {
    tracker_.Reset(height, round);
  }
  // Reference points for the ack rate taken from earlier ack events rather than the acked
  // packet's own, so that a burst of acks after a quiet spell does not overstate the rate.
  void EnableOverestimateAvoidance();

  MaxAckHeightTracker& Tracker() { return tracker_; }
  const MaxAckHeightTracker& Tracker() const { return tracker_; }
  ByteCount TotalBytesSent() const { return total_bytes_sent_; }
  ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  bool IsAppLimited() const { return is_app_limited_; }
  PacketNumber EndOfAppLimitedPhase() const { return end_of_app_limited_phase_; }
  bool OverestimateAvoidance() const { return overestimate_avoidance_; }
  size_t NumberOfA0Candidates() const { return a0_candidates_.Len(); }
  const PacketNumberIndexedQueue<ConnectionStateOnSentPacket>& States() const { return states_; }

 private:
  struct PacketSample {
    Bandwidth bandwidth = 0;
    Duration rtt{0};
    Bandwidth send_rate = kInfiniteBandwidth;
    SendTimeState state;  // invalid: no sample
  };

  PacketSample OnPacketAcknowledged(Time ack_time, PacketNumber pn);
  void UpdateRecentAckPoints(Time ack_time);
  ByteCount OnAckEventEnd(Bandwidth bandwidth, bool is_new_max_bandwidth, RoundTripCount round);

  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  Time last_acked_packet_sent_time_;
  Time last_acked_packet_ack_time_;
  PacketNumber last_sent_packet_ = kInvalidPacketNumber;
  PacketNumber last_acked_packet_ = kInvalidPacketNumber;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = kInvalidPacketNumber;
  PacketNumberIndexedQueue<ConnectionStateOnSentPacket> states_{256};
  std::array<AckPoint, 2> recent_ack_points_{};  // less recent first
  RingBuffer<AckPoint> a0_candidates_;
  MaxAckHeightTracker tracker_;
  ByteCount total_bytes_acked_after_last_ack_event_ = 0;
  bool overestimate_avoidance_ = false;
};

}  // namespace orvane::transport::quic::congestion::bbr
