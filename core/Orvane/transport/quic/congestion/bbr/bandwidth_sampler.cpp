/*
 * Turns send, ack and loss events into bandwidth samples and a measure of ack aggregation. Each
 * retransmittable send records the running totals under its packet number; the ack of that packet
 * takes the send rate from the record and the ack rate from how far the totals have moved since a
 * reference point. OnCongestionEvent counts losses, then acks, and last passes the newly acked
 * bytes to the tracker, whose 0 marks a new epoch and can add a reference point. A send must be
 * reported before its ack, since a packet without a record adds nothing to the acked total.
 */
#include "transport/quic/congestion/bbr/bandwidth_sampler.h"

#include <algorithm>

namespace orvane::transport::quic::congestion::bbr {

using bbr_common::RateOf;

namespace {
constexpr uint64_t kNanosPerSecond = 1'000'000'000;

// Bytes that bandwidth (bits per second) delivers in span, saturated.
ByteCount BytesAt(Bandwidth bandwidth, Duration span) {
  // A negative count would turn into a huge value in the unsigned cast below.
  if (span <= Duration::zero()) return 0;
  // The product of bits per second and nanoseconds can exceed 64 bits, hence the wide type. At 8
  // Mbit/s over 1 ms: 8e6 * 1e6 / 8 / 1e9 = 1000 bytes.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(bandwidth) *
                                  static_cast<uint64_t>(span.count()) / 8 / kNanosPerSecond;
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<ByteCount>::max());
  return bytes > kMax ? std::numeric_limits<ByteCount>::max() : static_cast<ByteCount>(bytes);
}
}  // namespace

ByteCount MaxAckHeightTracker::Update(Bandwidth bandwidth, bool is_new_max_bandwidth,
                                      RoundTripCount round, PacketNumber last_sent,
                                      PacketNumber last_acked, Time ack_time,
                                      ByteCount bytes_acked) {
  if (reduce_extra_acked_on_bandwidth_increase_ && is_new_max_bandwidth) {
    // What looked like aggregation at the old rate may be plain delivery at the new one.
    const auto old = filter_.Estimates();
    filter_.Clear();
    for (const auto& e : old) {
      // Each kept event is judged again over its own span. 20000 bytes in 1 ms at 80 Mbit/s were
      // 10000 expected, so 10000 stay as excess; at 200 Mbit/s 25000 were expected and the event
      // is dropped.
      const ByteCount expected = BytesAt(bandwidth, e.sample.time_delta);
      if (expected < e.sample.bytes_acked) {
        ExtraAckedEvent reduced = e.sample;
        reduced.extra_acked = e.sample.bytes_acked - expected;
        filter_.Update(reduced, reduced.round);
      }
    }
  }

  // With the option on, an epoch ends once a packet sent after it began is acked. If 10 was the
  // last sent at its start, an ack of 10 keeps the epoch and an ack of 11 ends it.
  const bool force_new_epoch = start_new_aggregation_epoch_after_full_round_ &&
                               last_sent_packet_number_before_epoch_ != kInvalidPacketNumber &&
                               last_acked != kInvalidPacketNumber &&
                               last_acked > last_sent_packet_number_before_epoch_;
  // A zero start time means no epoch exists yet, so the first call falls through and opens one.
  if (!aggregation_epoch_start_time_.IsZero() && !force_new_epoch) {
    const Duration delta = ack_time - aggregation_epoch_start_time_;
    const ByteCount expected = BytesAt(bandwidth, delta);
    // The test uses the bytes gathered before this event. With 10000 bytes held and 6000 expected,
    // threshold 1 continues the epoch, and 10000 more give an excess of 14000; threshold 2 needs
    // more than 12000, so a new epoch starts.
    if (aggregation_epoch_bytes_ > static_cast<ByteCount>(static_cast<double>(expected) *
                                                          ack_aggregation_bandwidth_threshold_)) {
      aggregation_epoch_bytes_ += bytes_acked;
      ExtraAckedEvent event{aggregation_epoch_bytes_ - expected, aggregation_epoch_bytes_, delta,
                            0};
      filter_.Update(event, round);
      return event.extra_acked;
    }
  }
  // Acknowledgements at or below the expected rate: a new epoch measures from here.
  aggregation_epoch_bytes_ = bytes_acked;
  aggregation_epoch_start_time_ = ack_time;
  last_sent_packet_number_before_epoch_ = last_sent;
  ++num_ack_aggregation_epochs_;
  return 0;
}

void MaxAckHeightTracker::Reset(ByteCount height, RoundTripCount round) {
  // Only the filter is replaced; the running epoch and the epoch count carry on.
  filter_.Reset(ExtraAckedEvent{height, 0, Duration::zero(), round}, round);
}

BandwidthSampler::BandwidthSampler(RoundTripCount max_ack_height_window)
    : tracker_(max_ack_height_window) {
  a0_candidates_.Init(256);
}

void BandwidthSampler::EnableOverestimateAvoidance() {
  // A repeated call must not overwrite a threshold set through Tracker() in the meantime.
  if (overestimate_avoidance_) return;
  overestimate_avoidance_ = true;
  // The higher threshold ends epochs sooner, and each epoch start adds a candidate reference
  // point.
  tracker_.SetAckAggregationBandwidthThreshold(2.0);
}

void BandwidthSampler::OnAppLimited() {
  is_app_limited_ = true;
  // Packets sent after this one carry the mark, and the ack of one of them ends the phase. A
  // repeated call moves the end forward to the newest packet.
  end_of_app_limited_phase_ = last_sent_packet_;
}

void BandwidthSampler::OnPacketSent(Time sent_time, PacketNumber pn, ByteCount size,
                                    ByteCount bytes_in_flight, bool is_retransmittable) {
  // Recorded even for packets that get no state, because the app-limited phase and the tracker's
  // epochs compare against the last number sent.
  last_sent_packet_ = pn;
  if (!is_retransmittable) return;
  total_bytes_sent_ += size;
  if (bytes_in_flight == 0) {
    // Leaving quiescence: the next rate is measured from this send, not from the last ack long
    // ago.
    last_acked_packet_ack_time_ = sent_time;
    if (overestimate_avoidance_) {
      recent_ack_points_ = {};
      // Slot 0 stays at a total of 0, which OnAckEventEnd takes as a cue to use slot 1.
      recent_ack_points_[1] = AckPoint{sent_time, total_bytes_acked_};
      a0_candidates_.Clear();
      a0_candidates_.PushBack(recent_ack_points_[1]);
    }
    // This packet's own bytes are already in the total, so later packets count only what left
    // after it. With 1000-byte packets at 0 and 1 ms, the second one's send rate is 1000 bytes
    // over 1 ms, 8 Mbit/s.
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
    last_acked_packet_sent_time_ = sent_time;
  }
  ConnectionStateOnSentPacket state{
      sent_time,
      size,
      total_bytes_sent_at_last_acked_packet_,
      last_acked_packet_sent_time_,
      last_acked_packet_ack_time_,
      SendTimeState{true, is_app_limited_, total_bytes_sent_, total_bytes_acked_, total_bytes_lost_,
                    bytes_in_flight + size}};
  // A packet number at or below the last one on record is refused: only its sample is lost.
  states_.Emplace(pn, state);
}

CongestionEventSample BandwidthSampler::OnCongestionEvent(
    Time ack_time, std::span<const AckedPacketInfo> acked, std::span<const LostPacketInfo> lost,
    Bandwidth max_bandwidth, Bandwidth upper_bound, RoundTripCount round) {
  CongestionEventSample out;
  SendTimeState last_lost_state;
  SendTimeState last_acked_state;
  for (const auto& l : lost) {
    total_bytes_lost_ += l.bytes_lost;
    // A loss without a record still counts its bytes but leaves the state of an earlier one in
    // place.
    if (const auto* s = states_.GetEntry(l.packet_number)) last_lost_state = s->send_time_state;
  }
  for (const auto& a : acked) {
    const PacketSample sample = OnPacketAcknowledged(ack_time, a.packet_number);
    if (!sample.state.is_valid) continue;
    last_acked_state = sample.state;
    if (sample.rtt != Duration::zero() && sample.rtt < out.sample_rtt) out.sample_rtt = sample.rtt;
    // The comparison is strict, so among equal samples the first one decides the app-limited flag.
    if (sample.bandwidth > out.sample_max_bandwidth) {
      out.sample_max_bandwidth = sample.bandwidth;
      out.sample_is_app_limited = sample.state.is_app_limited;
    }
    // Bytes acked between this packet's send and now, itself included: 1000 at its send and 3000
    // now give 2000.
    out.sample_max_inflight =
        std::max(out.sample_max_inflight, total_bytes_acked_ - sample.state.total_bytes_acked);
  }

  if (!last_lost_state.is_valid) {
    out.last_packet_send_state = acked.empty() ? last_lost_state : last_acked_state;
  } else if (!last_acked_state.is_valid) {
    out.last_packet_send_state = last_lost_state;
  } else {
    // Only the last entries are compared, so each span should end with its highest packet number.
    out.last_packet_send_state =
        lost.back().packet_number > acked.back().packet_number ? last_lost_state : last_acked_state;
  }

  // An event with losses alone leaves the tracker and its epoch untouched.
  if (acked.empty()) return out;
  const Bandwidth bandwidth = std::max(max_bandwidth, out.sample_max_bandwidth);
  // The cap applies to the rate measured against, while the new-maximum flag looks at the uncapped
  // sample.
  out.extra_acked = OnAckEventEnd(std::min(upper_bound, bandwidth),
                                  out.sample_max_bandwidth > max_bandwidth, round);
  return out;
}

ByteCount BandwidthSampler::OnAckEventEnd(Bandwidth bandwidth, bool is_new_max_bandwidth,
                                          RoundTripCount round) {
  const ByteCount newly_acked = total_bytes_acked_ - total_bytes_acked_after_last_ack_event_;
  // Zero when no acked packet had a record; the tracker then sees no event at all.
  if (newly_acked == 0) return 0;
  total_bytes_acked_after_last_ack_event_ = total_bytes_acked_;
  const ByteCount extra =
      tracker_.Update(bandwidth, is_new_max_bandwidth, round, last_sent_packet_, last_acked_packet_,
                      last_acked_packet_ack_time_, newly_acked);
  // An event that started a new aggregation epoch is a fair reference point for later samples.
  if (overestimate_avoidance_ && extra == 0) {
    // The older point is preferred, as it precedes the latest ack instant. After a first send at 0
    // ms and its ack at 50 ms, slot 0 still has a total of 0, so the 50 ms point is added instead.
    a0_candidates_.PushBack(recent_ack_points_[0].total_bytes_acked == 0 ? recent_ack_points_[1]
                                                                         : recent_ack_points_[0]);
  }
  return extra;
}

void BandwidthSampler::UpdateRecentAckPoints(Time ack_time) {
  AckPoint& most_recent = recent_ack_points_[1];
  // An ack time that runs backwards moves the current point back rather than opening a new one.
  if (ack_time < most_recent.ack_time) {
    most_recent.ack_time = ack_time;
  } else if (ack_time > most_recent.ack_time) {
    // Only a later instant shifts the slots, so packets acked together merge into one point that
    // carries their final total.
    recent_ack_points_[0] = most_recent;
    most_recent.ack_time = ack_time;
  }
  most_recent.total_bytes_acked = total_bytes_acked_;
}

bool ChooseA0Point(RingBuffer<AckPoint>& candidates, ByteCount total_bytes_acked, AckPoint* a0) {
  if (candidates.Empty()) return false;
  if (candidates.Len() == 1) {
    *a0 = candidates.Front();
    return true;
  }
  // Finds the first candidate above the total; the answer is the one before it. This relies on
  // candidates being stored in order of rising totals.
  for (size_t i = 1; i < candidates.Len(); ++i) {
    if (candidates.Offset(i).total_bytes_acked > total_bytes_acked) {
      // Drops i - 1 entries so that the answer becomes the front. For totals 1000, 5000, 9000 and
      // a packet at 6000, i is 2, one entry goes and 5000 is chosen.
      for (size_t k = 0; k + 1 < i; ++k) candidates.PopFront();
      *a0 = candidates.Front();
      return true;
    }
  }
  while (candidates.Len() > 1) candidates.PopFront();
  *a0 = candidates.Front();
  return true;
}

BandwidthSampler::PacketSample BandwidthSampler::OnPacketAcknowledged(Time ack_time,
                                                                      PacketNumber pn) {
  last_acked_packet_ = pn;
  const ConnectionStateOnSentPacket* sent = states_.GetEntry(pn);
  if (sent == nullptr) return {};

  // The totals and last-acked fields change before the early returns below, so a packet that
  // yields no sample still counts and still serves as reference for later sends.
  total_bytes_acked_ += sent->size;
  total_bytes_sent_at_last_acked_packet_ = sent->send_time_state.total_bytes_sent;
  last_acked_packet_sent_time_ = sent->sent_time;
  last_acked_packet_ack_time_ = ack_time;
  // Must follow the addition above, because the point stores the new acked total.
  if (overestimate_avoidance_) UpdateRecentAckPoints(ack_time);

  // Clearing the flag does not alter this packet's sample, whose mark was fixed when it was sent.
  if (is_app_limited_ &&
      (end_of_app_limited_phase_ == kInvalidPacketNumber || pn > end_of_app_limited_phase_)) {
    is_app_limited_ = false;
  }
  // Sent before anything was ever acknowledged: no earlier point to measure from.
  if (sent->last_acked_packet_sent_time.IsZero()) return {};

  // The rate at which the flight ending with this packet left; infinite when it left at once.
  const Bandwidth send_rate = bbr_common::SendRate(
      sent->send_time_state.total_bytes_sent - sent->total_bytes_sent_at_last_acked_packet,
      sent->sent_time, sent->last_acked_packet_sent_time);

  // By default the span starts at the last ack known when this packet left; a candidate replaces
  // it under overestimate avoidance.
  AckPoint a0{sent->last_acked_packet_ack_time, sent->send_time_state.total_bytes_acked};
  if (overestimate_avoidance_) {
    AckPoint chosen;
    if (ChooseA0Point(a0_candidates_, sent->send_time_state.total_bytes_acked, &chosen))
      a0 = chosen;
  }
  // Acknowledged at the same instant as the reference point: no span to divide by.
  if (ack_time - a0.ack_time <= Duration::zero()) return {};

  PacketSample out;
  // 2000 bytes acked over 10 ms give 1.6 Mbit/s, and that is the sample if the send rate is
  // infinite.
  const Bandwidth ack_rate =
      RateOf(total_bytes_acked_ - a0.total_bytes_acked, ack_time - a0.ack_time);
  out.bandwidth = std::min(ack_rate, send_rate);
  out.rtt = ack_time - sent->sent_time;
  out.send_rate = send_rate;
  out.state = sent->send_time_state;
  out.state.is_valid = true;
  return out;
}

}  // namespace orvane::transport::quic::congestion::bbr
