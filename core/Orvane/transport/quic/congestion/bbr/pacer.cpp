#include "transport/quic/congestion/bbr/pacer.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace orvane::transport::quic::congestion::bbr {

namespace {
constexpr Duration kMinPacingDelay = std::chrono::milliseconds(1);
constexpr int64_t kBurstSpanNanos = 4'000'000;
constexpr ByteCount kBurstPackets = 10;
// What an overflowing refill counts as: more than any burst, far from wrapping.
constexpr ByteCount kHugeBudget = (int64_t{1} << 62) - 1;
constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();

// rate (bytes per second) x span, saturated.
unsigned __int128 BytesIn(uint64_t rate, int64_t span_ns) {
  if (span_ns <= 0) return 0;
  return static_cast<unsigned __int128>(rate) * static_cast<uint64_t>(span_ns) / 1'000'000'000u;
}
}  // namespace

Pacer::Pacer(std::function<uint64_t()> bandwidth, ByteCount initial_budget,
             ByteCount max_datagram_size)
    : bandwidth_(std::move(bandwidth)),
      budget_at_last_sent_(initial_budget),
      max_datagram_size_(max_datagram_size) {}

ByteCount Pacer::MaxBurstSize() const {
  const unsigned __int128 span = BytesIn(bandwidth_(), kBurstSpanNanos);
  const ByteCount burst = span > static_cast<unsigned __int128>(kHugeBudget)
                              ? kHugeBudget
                              : static_cast<ByteCount>(span);
  return std::max(burst, kBurstPackets * max_datagram_size_);
}

ByteCount Pacer::Budget(Time now) const {
  if (last_sent_time_.IsZero()) return MaxBurstSize();
  const unsigned __int128 sum =
      static_cast<unsigned __int128>(std::max<ByteCount>(budget_at_last_sent_, 0)) +
      BytesIn(bandwidth_(), (now - last_sent_time_).count());
  const ByteCount budget =
      sum > static_cast<unsigned __int128>(kHugeBudget) ? kHugeBudget : static_cast<ByteCount>(sum);
  return std::min(budget, MaxBurstSize());
}

void Pacer::SentPacket(Time sent_time, ByteCount size) {
  budget_at_last_sent_ = std::max<ByteCount>(Budget(sent_time) - size, 0);
  last_sent_time_ = sent_time;
}

Time Pacer::TimeUntilSend() const {
  if (budget_at_last_sent_ >= max_datagram_size_) return Time::Zero();
  const uint64_t rate = bandwidth_();
  // A rate of zero never refills: the answer is the farthest time there is.
  if (rate == 0) return Time::FromNanos(kMaxNanos);
  const unsigned __int128 missing =
      static_cast<unsigned __int128>(max_datagram_size_ - budget_at_last_sent_) * 1'000'000'000u;
  const unsigned __int128 wait = (missing + rate - 1) / rate;
  const auto room = static_cast<unsigned __int128>(kMaxNanos - last_sent_time_.Nanos());
  if (wait >= room) return Time::FromNanos(kMaxNanos);
  return last_sent_time_ + std::max(Duration(static_cast<int64_t>(wait)), kMinPacingDelay);
}

}  // namespace orvane::transport::quic::congestion::bbr
