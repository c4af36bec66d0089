/*
 * Wraps a base clock so that its wall time carries a shared offset, while monotonic time and
 * timers pass through and never jump when the offset changes.
 */
#include "ntp/ntp.h"

namespace orvane::ntp {

namespace {

class CorrectedClock final : public clock::Clock {
 public:
  CorrectedClock(clock::ClockPtr base, OffsetPtr offset)
      : base_(std::move(base)), offset_(std::move(offset)) {}
  clock::TimePoint Now() const override { return base_->Now(); }
  clock::WallTime WallNow() const override {
    auto now = base_->WallNow();
    // Read afresh on each call, so a newly stored offset shows in the next reading without
    // rebuilding the clock.
    auto off = offset_->Get();
    if (off.count() == 0) return now;
    return now + std::chrono::duration_cast<clock::WallTime::duration>(off);
  }
  clock::TimerPtr NewTimer(const boost::asio::any_io_executor& ex) override {
    return base_->NewTimer(ex);
  }

 private:
  clock::ClockPtr base_;
  OffsetPtr offset_;
};

}  // namespace

clock::ClockPtr Corrected(clock::ClockPtr base, OffsetPtr offset) {
  return std::make_shared<CorrectedClock>(std::move(base), std::move(offset));
}

}  // namespace orvane::ntp
