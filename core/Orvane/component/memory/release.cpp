/*
 * Watches the connection count for a load peak that has passed, then gives memory back in two
 * stages: each worker returns its cached blocks to the pool, and a blocking thread trims the pool
 * and the heap. RunRelease ties the two together, feeding one sample a period to the policy and
 * awaiting the release it was given.
 */
#include "component/memory/release.h"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "common/bufpool/bufpool.h"
#include "common/runtime/runtime.h"

namespace orvane::component::memory {

bool ReleasePolicy::Observe(LoadSample s) {
  const size_t count = s.count;
  peak_ = std::max({peak_, count, s.high});
  // With the default min_drop_ of 256, a peak of 1000 falling to 500 is due (a drop of 500, and
  // 500 is not above 1000 / 2), but 300 falling to 100 is not, as it drops only 200. The max above
  // keeps peak_ at or over count, so the unsigned subtraction can't wrap.
  if (peak_ - count < min_drop_ || count > peak_ / 2) return false;
  peak_ = count;
  return true;
}

size_t ReleaseFreeMemory() {
  size_t freed = bufpool::Default().Trim();
  ::malloc_trim(0);
  return freed;
}

// Gives the calling worker's cached blocks back to the pool.
static Task<void> FlushThreadCache() {
  bufpool::FlushThreadCache();
  co_return;
}

Task<void> ReleaseFrom(runtime::WorkerPool& workers, runtime::BlockingPool& blocking) {
  // The caches must be flushed before the trim below, since blocks still cached by a worker are
  // not yet in the pool for it to free. Workers are visited one after another.
  for (size_t i = 0; i < workers.Size(); i++) {
    co_await runtime::AwaitOn(workers.At(i).GetExecutor(), FlushThreadCache());
  }
  co_await blocking.Run([] { ReleaseFreeMemory(); });
}

Task<void> RunRelease(clock::ClockPtr clock, context::Context ctx,
                      std::function<LoadSample()> sample,
                      std::function<Task<void>()> release, ReleasePolicy policy,
                      std::chrono::nanoseconds period) {
  // The lambda may capture by reference because this coroutine's frame, which holds the
  // parameters, stays alive while it awaits Every.
  co_await context::Every(std::move(clock), std::move(ctx), period, [&]() -> Task<void> {
    if (policy.Observe(sample())) co_await release();
  });
}

}  // namespace orvane::component::memory
