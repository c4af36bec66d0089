// A QUIC connection and its streams are used on the connection's executor only; callers may sit
// on other workers. RunOn awaits a step there.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "common/async/async.h"
#include "common/net/conn.h"
#include "common/runtime/runtime.h"

namespace orvane::transport::shadowquic {

template <class T>
net::Task<void> DeliverTo(std::shared_ptr<async::Channel<T>> ch, net::Task<T> task) {
  T r = co_await std::move(task);
  (void)ch->TrySend(std::move(r));
}

// Awaits task on ex (in place when the caller is on ex already); the task starts only there.
template <class T>
net::Task<T> RunOn(net::Executor ex, net::Task<T> task) {
  auto here = co_await boost::asio::this_coro::executor;
  if (here == ex) {
    T r = co_await std::move(task);
    co_return r;
  }
  auto ch = std::make_shared<async::Channel<T>>(1);
  runtime::Spawn(ex, DeliverTo<T>(ch, std::move(task)), "shadowquic on connection");
  auto got = co_await ch->Receive();
  T out = std::move(*got);
  co_return out;
}

}  // namespace orvane::transport::shadowquic
