#include "transport/hysteria/congestion/brutal.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::transport::hysteria::congestion {

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// a * b / d in integers, with a product beyond the signed 64-bit range counted as its largest
// value.
int64_t MulDiv(int64_t a, int64_t b, int64_t d) {
  if (a <= 0 || b <= 0) return 0;
  if (a > kMax / b) return kMax;
  return a * b / d;
}
}  // namespace

ByteCount Pacer::MaxBurstSize() const {
  const auto rate = static_cast<int64_t>(std::min<uint64_t>(rate_(), static_cast<uint64_t>(kMax)));
  return std::max<ByteCount>(MulDiv(rate, 2'000'000, 1'000'000'000), 10 * max_datagram_size_);
}

ByteCount Pacer::Budget(Time now) const {
  const ByteCount burst = MaxBurstSize();
  if (last_sent_time_.IsZero()) return burst;
  const auto rate = static_cast<int64_t>(std::min<uint64_t>(rate_(), static_cast<uint64_t>(kMax)));
  const int64_t gained = MulDiv(rate, (now - last_sent_time_).count(), 1'000'000'000);
  const int64_t budget =
      gained > kMax - budget_at_last_sent_ ? kMax : budget_at_last_sent_ + gained;
  return std::min(budget, burst);
}

void Pacer::SentPacket(Time sent_time, ByteCount bytes) {
  const ByteCount b = Budget(sent_time);
  budget_at_last_sent_ = bytes > b ? 0 : b - bytes;
  last_sent_time_ = sent_time;
}

Time Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return Time::Zero();
  const double rate = static_cast<double>(rate_());
  const auto wait = rate <= 0 ? kMax
                              : static_cast<int64_t>(std::ceil(
                                    static_cast<double>(max_datagram_size_ - budget_at_last_sent_) *
                                    1e9 / rate));
  return last_sent_time_ + Duration(std::max<int64_t>(wait, 1'000'000));
}

BrutalSender::BrutalSender(uint64_t bps)
    : bps_(bps), pacer_([this] { return PacingRate(); }, kInitialBudget, kInitialMaxDatagramSize) {}

ByteCount BrutalSender::GetCongestionWindow() {
  if (!rtt_) return kWindowWithoutRtt;
  const Duration rtt = std::max(rtt_->LatestRTT(), rtt_->SmoothedRTT());
  if (rtt.count() <= 0) return kWindowWithoutRtt;
  const double secs = static_cast<double>(rtt.count() / 1'000'000'000) +
                      static_cast<double>(rtt.count() % 1'000'000'000) / 1e9;
  const auto w = static_cast<ByteCount>(static_cast<double>(bps_) * secs * kWindowFactor / ack_rate_);
  // The round-trip statistics leave the peer's acknowledgement delay out of every sample, so on
  // a short path the product can fall below one datagram; the sender would then wait out a
  // delayed acknowledgement per packet. The window keeps what it starts with as its floor.
  return std::max(w, kWindowWithoutRtt);
}

void BrutalSender::OnCongestionEventEx(ByteCount, Time event_time,
                                       std::span<const AckedPacketInfo> acked,
                                       std::span<const LostPacketInfo> lost) {
  const int64_t ts = event_time.Nanos() / 1'000'000'000;
  auto& slot = slots_[static_cast<size_t>(ts % kSlots)];
  if (slot.timestamp == ts) {
    slot.acks += acked.size();
    slot.losses += lost.size();
  } else {
    slot = {ts, acked.size(), lost.size()};
  }
  uint64_t acks = 0, losses = 0;
  for (const auto& s : slots_) {
    if (s.timestamp >= ts - kSlots) {
      acks += s.acks;
      losses += s.losses;
    }
  }
  if (acks + losses < kMinSamples) {
    ack_rate_ = 1.0;
  } else {
    ack_rate_ = std::max(static_cast<double>(acks) / static_cast<double>(acks + losses), kMinAckRate);
  }
}

}  // namespace orvane::transport::hysteria::congestion
