#include "ntp/ntp.h"

#include <atomic>

namespace orvane::ntp {

namespace {
std::atomic<int64_t> g_offset_ns{0};
}

void SetOffset(std::chrono::nanoseconds offset) { g_offset_ns.store(offset.count()); }

std::chrono::nanoseconds GetOffset() { return std::chrono::nanoseconds(g_offset_ns.load()); }

clock::WallTime Now(const clock::ClockPtr& clock) {
  auto off = GetOffset();
  auto now = clock->WallNow();
  if (off.count() == 0) return now;
  return now + std::chrono::duration_cast<clock::WallTime::duration>(off);
}

}  // namespace orvane::ntp
