// Awaiting a step on another executor: objects that live on one executor (a QUIC connection and
// its streams) are used there only, while their callers may sit on other workers.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "common/async/async.h"
#include "common/runtime/runtime.h"

namespace orvane::runtime {

template <class T>
Task<void> DeliverTo(std::shared_ptr<async::Channel<T>> ch, Task<T> task) {
  T r = co_await std::move(task);
  (void)ch->TrySend(std::move(r));
}

// Awaits task on ex (in place when the caller is on ex already). The task has not started: an
// awaitable runs only once awaited, on the executor of whoever awaits it.
template <class T>
Task<T> RunOn(Executor ex, Task<T> task) {
  auto here = co_await boost::asio::this_coro::executor;
  if (here == ex) {
    T r = co_await std::move(task);
    co_return r;
  }
  auto ch = std::make_shared<async::Channel<T>>(1);
  Spawn(ex, DeliverTo<T>(ch, std::move(task)), "run on executor");
  auto got = co_await ch->Receive();
  T out = std::move(*got);
  co_return out;
}

}  // namespace orvane::runtime
