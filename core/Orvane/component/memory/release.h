// Giving memory back to the system once the load that needed it has gone. A burst of connections
// leaves its buffers in the block pool's free lists and its freed pages in the heap's arenas;
// neither shrinks by itself, so the engine's resident size would stay at the burst's peak.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/runtime/runtime.h"

namespace orvane::component::memory {

template <class T>
using Task = boost::asio::awaitable<T>;

// The live connection count at one tick: open now, and the most open at once since the last tick
// (a burst that came and went between two ticks shows only there).
struct LoadSample {
  size_t count = 0;
  size_t high = 0;
};

// When to give memory back, from the connection count sampled once a tick: when the count has
// fallen to half the highest count seen since the last release, and by at least min_drop (small
// swings are not worth the pass over the heap).
class ReleasePolicy {
 public:
  explicit ReleasePolicy(size_t min_drop = 256) : min_drop_(min_drop) {}
  // True when a release is due now; the peak then starts again from the count.
  bool Observe(size_t count) { return Observe(LoadSample{count, count}); }
  bool Observe(LoadSample s);

 private:
  size_t min_drop_;
  size_t peak_ = 0;
};

// Frees the block pool's spare blocks, then the heap's free pages. Blocking work: run it off the
// workers. Returns the bytes the pool gave back.
size_t ReleaseFreeMemory();

// The release for an engine: each worker hands its cached blocks back, then ReleaseFreeMemory
// runs on the blocking pool.
Task<void> ReleaseFrom(runtime::WorkerPool& workers, runtime::BlockingPool& blocking);

// Samples the load every period on clock until ctx ends, and awaits release() whenever the
// policy says so.
Task<void> RunRelease(clock::ClockPtr clock, context::Context ctx,
                      std::function<LoadSample()> sample,
                      std::function<Task<void>()> release, ReleasePolicy policy = ReleasePolicy(),
                      std::chrono::nanoseconds period = std::chrono::seconds(1));

}  // namespace orvane::component::memory
