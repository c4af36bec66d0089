#include "component/memory/release.h"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "common/bufpool/bufpool.h"

namespace orvane::component::memory {

bool ReleasePolicy::Observe(size_t count) {
  peak_ = std::max(peak_, count);
  if (peak_ - count < min_drop_ || count > peak_ / 2) return false;
  peak_ = count;
  return true;
}

size_t ReleaseFreeMemory() {
  size_t freed = bufpool::Default().Trim();
  ::malloc_trim(0);
  return freed;
}

Task<void> ReleaseFrom(runtime::WorkerPool& workers, runtime::BlockingPool& blocking) {
  for (size_t i = 0; i < workers.Size(); i++) {
    co_await boost::asio::co_spawn(
        workers.At(i).GetExecutor(),
        []() -> Task<void> {
          bufpool::FlushThreadCache();
          co_return;
        },
        boost::asio::use_awaitable);
  }
  co_await blocking.Run([] { ReleaseFreeMemory(); });
}

Task<void> RunRelease(clock::ClockPtr clock, context::Context ctx, std::function<size_t()> count,
                      std::function<Task<void>()> release, ReleasePolicy policy,
                      std::chrono::nanoseconds period) {
  auto next = clock->Now() + period;
  while (!ctx.IsDone()) {
    auto slept = co_await context::Run<bool>(ctx, [&]() -> Task<Result<bool>> {
      auto s = co_await clock->SleepUntil(next);
      if (!s) co_return Fail(s.error());
      co_return true;
    }());
    if (!slept) co_return;
    if (policy.Observe(count())) co_await release();
    next += period;
  }
}

}  // namespace orvane::component::memory
