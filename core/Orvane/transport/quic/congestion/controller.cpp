/*
 * Smooths round-trip samples into the statistics controllers read, and fans one acknowledgement
 * event out into a controller's calls. DeliverAckEvent updates no statistics itself, so UpdateRtt
 * has to run before an event flagged rtt_updated is delivered.
 */
#include "transport/quic/congestion/controller.h"

namespace orvane::transport::quic::congestion {

void RttEstimator::UpdateRtt(Duration sample, Duration ack_delay) {
  if (sample <= Duration::zero()) return;
  if (min_ == Duration::zero() || sample < min_) min_ = sample;
  // The peer's delay in acknowledging is not path delay, unless removing it would undercut the
  // smallest round trip ever seen.
  if (sample - ack_delay >= min_) sample -= ack_delay;
  latest_ = sample;
  if (smoothed_ == Duration::zero()) {
    smoothed_ = sample;
    mean_dev_ = sample / 2;
    return;
  }
  Duration diff = smoothed_ > sample ? smoothed_ - sample : sample - smoothed_;
  // Measured against the average before this sample, so it must precede the next line: average 100
  // ms, deviation 50, sample 110 gives (150 + 10) / 4 = 40.
  mean_dev_ = (mean_dev_ * 3 + diff) / 4;
  smoothed_ = (smoothed_ * 7 + sample) / 8;
}

void DeliverAckEvent(CongestionControl& cc, const AckEvent& event) {
  if (event.rtt_updated) cc.MaybeExitSlowStart();
  if (event.ecn_congestion) cc.OnCongestionEvent(*event.ecn_congestion, 0, event.prior_in_flight);
  for (const auto& l : event.lost)
    cc.OnCongestionEvent(l.packet_number, l.bytes_lost, event.prior_in_flight);
  for (const auto& a : event.acked)
    cc.OnPacketAcked(a.packet_number, a.bytes_acked, event.prior_in_flight, event.event_time);
  // An event with only an ECN mark has already been reported above and ends here.
  if (event.acked.empty() && event.lost.empty()) return;
  if (auto* ex = dynamic_cast<CongestionControlEx*>(&cc))
    ex->OnCongestionEventEx(event.prior_in_flight, event.event_time, event.acked, event.lost);
}

}  // namespace orvane::transport::quic::congestion
