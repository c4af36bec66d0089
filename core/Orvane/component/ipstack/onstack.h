// Runs an operation of a stack object on the stack's executor: directly when the caller is
// already there, else spawned there with the result handed back on the caller's executor.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/conn.h"

namespace orvane::component::ipstack {

inline bool OnExecutor(const net::Executor& ex) {
  if (auto* e = ex.target<boost::asio::io_context::executor_type>())
    return e->running_in_this_thread();
  return false;
}

// f makes the operation's task; it is called at once, so it may capture by reference.
template <class T, class F>
net::Task<T> OnStack(const net::Executor& ex, F f) {
  if (OnExecutor(ex)) co_return co_await f();
  co_return co_await boost::asio::co_spawn(ex, f(), boost::asio::use_awaitable);
}

}  // namespace orvane::component::ipstack
