#include "transport/quic/congestion/cubic/cubic_sender.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace orvane::transport::quic::congestion::cubic {

namespace {
constexpr double kRenoBeta = 0.7;
// A window within three datagrams of being full still counts as limiting growth.
constexpr ByteCount kMaxBurstPackets = 3;
}  // namespace

CubicSender::CubicSender(bool reno, ByteCount initial_max_datagram_size, ByteCount initial_window,
                         [[maybe_unused]] ByteCount initial_max_window)
    : pacer_([this] { return BandwidthEstimate(); }),
      reno_(reno),
      congestion_window_(initial_window),
      max_datagram_size_(initial_max_datagram_size) {}

std::unique_ptr<CubicSender> NewCubicSender(bool reno, ByteCount initial_max_datagram_size,
                                            ByteCount initial_window,
                                            ByteCount initial_max_window) {
  return std::make_unique<CubicSender>(reno, initial_max_datagram_size, initial_window,
                                       initial_max_window);
}

bool CubicSender::CanSend(ByteCount bytes_in_flight) {
  return bytes_in_flight < congestion_window_;
}

bool CubicSender::HasPacingBudget(Time now) { return pacer_.Budget(now) >= max_datagram_size_; }

bool CubicSender::InRecovery() {
  return largest_acked_packet_number_ != kInvalidPacketNumber &&
         largest_acked_packet_number_ <= largest_sent_at_last_cutback_;
}

Bandwidth CubicSender::BandwidthEstimate() const {
  if (rtt_stats_ == nullptr) return quic::congestion::kInfiniteBandwidth;
  const int64_t srtt = rtt_stats_->SmoothedRTT().count();
  if (srtt == 0) return quic::congestion::kInfiniteBandwidth;
  return static_cast<uint64_t>(congestion_window_) * 1'000'000'000u / static_cast<uint64_t>(srtt) *
         8;
}

void CubicSender::MaybeExitSlowStart() {
  if (!InSlowStart()) return;
  Duration latest = rtt_stats_ ? rtt_stats_->LatestRTT() : Duration::zero();
  Duration min = rtt_stats_ ? rtt_stats_->MinRTT() : Duration::zero();
  if (hybrid_slow_start_.ShouldExitSlowStart(latest, min,
                                             congestion_window_ / max_datagram_size_)) {
    slow_start_threshold_ = congestion_window_;
  }
}

void CubicSender::OnPacketSent(Time sent_time, ByteCount bytes_in_flight, PacketNumber pn,
                               ByteCount bytes, bool is_retransmittable) {
  pacer_.SentPacket(sent_time, bytes);
  if (!is_retransmittable) return;
  largest_sent_packet_number_ = pn;
  hybrid_slow_start_.OnPacketSent(pn);
}

void CubicSender::OnPacketAcked(PacketNumber pn, ByteCount acked_bytes, ByteCount prior_in_flight,
                                Time event_time) {
  largest_acked_packet_number_ = std::max(largest_acked_packet_number_, pn);
  if (InRecovery()) return;
  MaybeIncreaseCwnd(acked_bytes, prior_in_flight, event_time);
  if (InSlowStart()) hybrid_slow_start_.OnPacketAcked(pn);
}

bool CubicSender::IsCwndLimited(ByteCount bytes_in_flight) const {
  if (bytes_in_flight >= congestion_window_) return true;
  const ByteCount available = congestion_window_ - bytes_in_flight;
  const bool slow_start_limited =
      congestion_window_ < slow_start_threshold_ && bytes_in_flight > congestion_window_ / 2;
  return slow_start_limited || available <= kMaxBurstPackets * max_datagram_size_;
}

void CubicSender::MaybeIncreaseCwnd(ByteCount acked_bytes, ByteCount prior_in_flight,
                                    Time event_time) {
  // Growth is earned only while the window is what holds the sender back.
  if (!IsCwndLimited(prior_in_flight)) {
    cubic_.OnApplicationLimited();
    return;
  }
  if (congestion_window_ >= MaxCongestionWindow()) return;
  if (InSlowStart()) {
    congestion_window_ += max_datagram_size_;
    return;
  }
  if (reno_) {
    ++num_acked_packets_;
    if (num_acked_packets_ >= static_cast<uint64_t>(congestion_window_ / max_datagram_size_)) {
      congestion_window_ += max_datagram_size_;
      num_acked_packets_ = 0;
    }
    return;
  }
  Duration min_rtt = rtt_stats_ ? rtt_stats_->MinRTT() : Duration::zero();
  congestion_window_ = std::min(
      MaxCongestionWindow(),
      cubic_.CongestionWindowAfterAck(acked_bytes, congestion_window_, min_rtt, event_time));
}

void CubicSender::OnCongestionEvent(PacketNumber pn, ByteCount lost_bytes,
                                    ByteCount prior_in_flight) {
  // One reduction per window of data: losses of packets sent before it do not count again.
  if (pn <= largest_sent_at_last_cutback_) return;
  last_cutback_exited_slowstart_ = InSlowStart();
  if (reno_) {
    congestion_window_ =
        static_cast<ByteCount>(static_cast<double>(congestion_window_) * kRenoBeta);
  } else {
    congestion_window_ = cubic_.CongestionWindowAfterPacketLoss(congestion_window_);
  }
  congestion_window_ = std::max(congestion_window_, MinCongestionWindow());
  slow_start_threshold_ = congestion_window_;
  largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  num_acked_packets_ = 0;
}

void CubicSender::OnRetransmissionTimeout(bool packets_retransmitted) {
  largest_sent_at_last_cutback_ = kInvalidPacketNumber;
  if (!packets_retransmitted) return;
  hybrid_slow_start_.Restart();
  cubic_.Reset();
  slow_start_threshold_ = congestion_window_ / 2;
  congestion_window_ = MinCongestionWindow();
}

void CubicSender::SetMaxDatagramSize(ByteCount size) {
  if (size < max_datagram_size_) {
    throw std::logic_error(fmt::format("congestion BUG: decreased max datagram size from {} to {}",
                                       max_datagram_size_, size));
  }
  const bool at_minimum = congestion_window_ == MinCongestionWindow();
  max_datagram_size_ = size;
  if (at_minimum) congestion_window_ = MinCongestionWindow();
  pacer_.SetMaxDatagramSize(size);
}

}  // namespace orvane::transport::quic::congestion::cubic
