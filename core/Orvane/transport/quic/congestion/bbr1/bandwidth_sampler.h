// Delivery-rate sampling for the first BBR sender: each acknowledged packet gives the smaller of
// the rate its flight was sent at and the rate it was acknowledged at, from the connection's
// totals recorded when it left (kept per packet in a hash map until it is acknowledged or lost).
#pragma once

#include <cstdint>
#include <limits>
#include <unordered_map>

#include "transport/quic/congestion/bbr_common/delivery_rate.h"
#include "transport/quic/congestion/controller.h"

namespace orvane::transport::quic::congestion::bbr1 {

using quic::congestion::Bandwidth;
using quic::congestion::ByteCount;
using quic::congestion::Duration;
using quic::congestion::kInfiniteBandwidth;
using quic::congestion::kInvalidPacketNumber;
using quic::congestion::PacketNumber;
using quic::congestion::Time;

using bbr_common::kInfiniteRtt;

struct SendTimeState {
  bool is_valid = false;
  bool is_app_limited = false;
  ByteCount total_bytes_sent = 0;
  ByteCount total_bytes_acked = 0;
  ByteCount total_bytes_lost = 0;
};

struct ConnectionStateOnSentPacket {
  PacketNumber packet_number = kInvalidPacketNumber;
  Time send_time;
  ByteCount size = 0;
  ByteCount total_bytes_sent_at_last_acked_packet = 0;
  Time last_acked_packet_sent_time;
  Time last_acked_packet_ack_time;
  SendTimeState send_time_state;
};

// A missing sample: no bandwidth, infinite RTT, invalid state.
struct BandwidthSample {
  Bandwidth bandwidth = 0;
  Duration rtt = kInfiniteRtt;
  SendTimeState state_at_send;
};

class BandwidthSampler {
 public:
  void OnPacketSent(Time sent_time, PacketNumber pn, ByteCount size, ByteCount bytes_in_flight,
                    bool is_retransmittable);
  BandwidthSample OnPacketAcked(Time ack_time, PacketNumber pn);
  void OnPacketLost(PacketNumber pn, ByteCount size);
  // The application, not the network, limits sending until a packet sent from now on is acked.
  void OnAppLimited() {
    is_app_limited_ = true;
    end_of_app_limited_phase_ = last_send_packet_;
  }

  ByteCount TotalBytesSent() const { return total_bytes_sent_; }
  ByteCount TotalBytesAcked() const { return total_bytes_acked_; }
  ByteCount TotalBytesLost() const { return total_bytes_lost_; }
  bool IsAppLimited() const { return is_app_limited_; }
  PacketNumber EndOfAppLimitedPhase() const { return end_of_app_limited_phase_; }
  size_t TrackedPackets() const { return connection_stats_.size(); }

 private:
  ByteCount total_bytes_sent_ = 0;
  ByteCount total_bytes_acked_ = 0;
  ByteCount total_bytes_lost_ = 0;
  ByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  Time last_acked_packet_sent_time_;
  Time last_acked_packet_ack_time_;
  PacketNumber last_send_packet_ = kInvalidPacketNumber;
  bool is_app_limited_ = false;
  PacketNumber end_of_app_limited_phase_ = kInvalidPacketNumber;
  std::unordered_map<PacketNumber, ConnectionStateOnSentPacket> connection_stats_;
};

}  // namespace orvane::transport::quic::congestion::bbr1
