// A QUIC connection and its streams are used on the connection's executor only; callers of the
// client may be on other workers. RunOn awaits a step there.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "common/async/async.h"
#include "common/net/conn.h"
#include "common/runtime/runtime.h"

namespace orvane::transport::hysteria2 {

template <class T>
net::Task<void> Deliver(std::shared_ptr<async::Channel<T>> ch, net::Task<T> task) {
  T r = co_await std::move(task);
  (void)ch->TrySend(std::move(r));
}

// Awaits task on ex (in place when the caller is on ex already). The task has not started: an
// awaitable runs only once awaited, on the executor of whoever awaits it.
template <class T>
net::Task<T> RunOn(net::Executor ex, net::Task<T> task) {
  auto here = co_await boost::asio::this_coro::executor;
  if (here == ex) {
    T r = co_await std::move(task);
    co_return r;
  }
  auto ch = std::make_shared<async::Channel<T>>(1);
  runtime::Spawn(ex, Deliver<T>(ch, std::move(task)), "hysteria2 on connection");
  auto got = co_await ch->Receive();
  T out = std::move(*got);
  co_return out;
}

}  // namespace orvane::transport::hysteria2
