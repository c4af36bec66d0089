/*
 * Holds the parts of the concurrent map that need no template: the text form of its statistics,
 * and the CPU count with the helper limit derived from it, each computed on first use and then
 * kept.
 */
#include "common/rcumap/map.h"

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <thread>

namespace orvane::rcumap {

std::string MapStats::ToString() const {
  return fmt::format(
      "MapStats{{\n"
      "RootBuckets:  {}\n"
      "TotalBuckets: {}\n"
      "EmptyBuckets: {}\n"
      "Capacity:     {}\n"
      "Size:         {}\n"
      "Counter:      {}\n"
      "CounterLen:   {}\n"
      "MinEntries:   {}\n"
      "MaxEntries:   {}\n"
      "TotalGrowths: {}\n"
      "TotalShrinks: {}\n"
      "}}\n",
      RootBuckets, TotalBuckets, EmptyBuckets, Capacity, Size, Counter, CounterLen, MinEntries,
      MaxEntries, TotalGrowths, TotalShrinks);
}

namespace detail {

uint32_t Parallelism() {
  static const uint32_t value = [] {
    uint32_t cpus = std::max(1u, std::thread::hardware_concurrency());
    uint32_t allowed = cpus;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      allowed = std::max(1, CPU_COUNT(&set));
    }
    return std::min(allowed, cpus);
  }();
  return value;
}

int32_t ResizeHelperLimit() {
  // One CPU gives 0, raised to 1; 8 give 7; 64 give 63, cut to 31, the most that the five-bit
  // helper count can hold.
  static const int32_t value = std::clamp<int32_t>(static_cast<int32_t>(Parallelism()) - 1, 1, 31);
  return value;
}

}  // namespace detail
}  // namespace orvane::rcumap
