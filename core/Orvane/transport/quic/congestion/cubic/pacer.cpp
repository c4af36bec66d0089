#include "transport/quic/congestion/cubic/pacer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvane::transport::quic::congestion::cubic {

namespace {
constexpr Duration kMinPacingDelay = std::chrono::milliseconds(1);
constexpr Duration kBurstSpan = std::chrono::milliseconds(2);
constexpr ByteCount kBurstPackets = 10;
constexpr ByteCount kMaxByteCount = std::numeric_limits<ByteCount>::max();
}  // namespace

Pacer::Pacer(std::function<Bandwidth()> bandwidth) : bandwidth_(std::move(bandwidth)) {
  budget_at_last_sent_ = MaxBurstSize();
}

uint64_t Pacer::AdjustedBandwidth() const { return bandwidth_() / 8 * 5 / 4; }

ByteCount Pacer::BytesIn(Duration span) const {
  if (span <= Duration::zero()) return 0;
  unsigned __int128 bytes = static_cast<unsigned __int128>(AdjustedBandwidth()) *
                            static_cast<uint64_t>(span.count()) / 1'000'000'000u;
  if (bytes > static_cast<unsigned __int128>(kMaxByteCount)) return kMaxByteCount;
  return static_cast<ByteCount>(bytes);
}

ByteCount Pacer::MaxBurstSize() const {
  return std::max(BytesIn(kBurstSpan), kBurstPackets * max_datagram_size_);
}

ByteCount Pacer::Budget(Time now) const {
  if (last_sent_time_.IsZero()) return MaxBurstSize();
  ByteCount refill = BytesIn(now - last_sent_time_);
  ByteCount budget =
      refill > kMaxByteCount - budget_at_last_sent_ ? kMaxByteCount : budget_at_last_sent_ + refill;
  return std::min(MaxBurstSize(), budget);
}

void Pacer::SentPacket(Time sent_time, ByteCount size) {
  ByteCount budget = Budget(sent_time);
  budget_at_last_sent_ = size > budget ? 0 : budget - size;
  last_sent_time_ = sent_time;
}

Time Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return Time::Zero();
  // A rate of zero never refills: the answer is the farthest time there is.
  double ns = std::ceil(static_cast<double>(max_datagram_size_ - budget_at_last_sent_) * 1e9 /
                        static_cast<double>(AdjustedBandwidth()));
  const double room = static_cast<double>(kMaxByteCount - last_sent_time_.Nanos());
  if (!(ns < room)) return Time::FromNanos(kMaxByteCount);
  return last_sent_time_ + std::max(Duration(static_cast<int64_t>(ns)), kMinPacingDelay);
}

}  // namespace orvane::transport::quic::congestion::cubic
