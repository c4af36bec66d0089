/*
 * Takes a snapshot of the running totals when a retransmittable packet leaves and compares it with
 * the totals when that packet is acknowledged. The differences give a send rate and an ack rate.
 * The latest acknowledged packet is the reference point copied into later snapshots, so calls must
 * come in the order of events.
 */
#include "transport/quic/congestion/bbr1/bandwidth_sampler.h"

#include <algorithm>

namespace orvane::transport::quic::congestion::bbr1 {

using bbr_common::RateOf;

void BandwidthSampler::OnPacketSent(Time sent_time, PacketNumber pn, ByteCount size,
                                    ByteCount bytes_in_flight, bool is_retransmittable) {
  last_send_packet_ = pn;
  if (!is_retransmittable) return;
  total_bytes_sent_ += size;
  if (bytes_in_flight == 0) {
    // Leaving quiescence: measure from this send, not from the last ack long ago.
    last_acked_packet_ack_time_ = sent_time;
    last_acked_packet_sent_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
  }
  if (connection_stats_.count(pn)) return;
  connection_stats_.emplace(
      pn, ConnectionStateOnSentPacket{pn, sent_time, size, total_bytes_sent_at_last_acked_packet_,
                                      last_acked_packet_sent_time_, last_acked_packet_ack_time_,
                                      SendTimeState{true, is_app_limited_, total_bytes_sent_,
                                                    total_bytes_acked_, total_bytes_lost_}});
}

BandwidthSample BandwidthSampler::OnPacketAcked(Time ack_time, PacketNumber pn) {
  auto it = connection_stats_.find(pn);
  if (it == connection_stats_.end()) return {};
  // A copy, because the erase below ends the life of the map's entry.
  const ConnectionStateOnSentPacket sent = it->second;
  connection_stats_.erase(it);

  // The totals and the reference move before the early return below, so a packet that gives no
  // sample still serves as reference for later ones.
  total_bytes_acked_ += sent.size;
  total_bytes_sent_at_last_acked_packet_ = sent.send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = sent.send_time;
  last_acked_packet_ack_time_ = ack_time;
  // With the phase ending at packet 150, an ack of 101 leaves the flag set and an ack of 151
  // clears it.
  if (is_app_limited_ && pn > end_of_app_limited_phase_) is_app_limited_ = false;

  // Sent before anything was acknowledged, or acknowledged no later than its reference: no
  // span to measure over.
  if (sent.last_acked_packet_sent_time.IsZero() || ack_time <= sent.last_acked_packet_ack_time)
    return {};

  const Bandwidth send_rate = bbr_common::SendRate(
      sent.send_time_state.total_bytes_sent - sent.total_bytes_sent_at_last_acked_packet,
      sent.send_time, sent.last_acked_packet_sent_time);
  // For example, 50000 bytes acknowledged over 50 ms are 1000 bytes per millisecond, or 8 Mbit/s.
  const Bandwidth ack_rate = RateOf(total_bytes_acked_ - sent.send_time_state.total_bytes_acked,
                                    ack_time - sent.last_acked_packet_ack_time);
  return BandwidthSample{std::min(send_rate, ack_rate), ack_time - sent.send_time,
                         sent.send_time_state};
}

void BandwidthSampler::OnPacketLost(PacketNumber pn, ByteCount size) {
  connection_stats_.erase(pn);
  total_bytes_lost_ += size;
}

}  // namespace orvane::transport::quic::congestion::bbr1
