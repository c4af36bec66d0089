// Runs an operation of a stack object on the stack's executor: directly when the caller is
// already there, else spawned there with the result handed back on the caller's executor.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/conn.h"
#include "common/runtime/runtime.h"

namespace orvane::component::ipstack {

inline bool OnExecutor(const net::Executor& ex) {
  if (auto* e = ex.target<boost::asio::io_context::executor_type>())
    return e->running_in_this_thread();
  return false;
}

// The task itself when the caller is on ex, else the task run on ex (not a coroutine itself, so
// that nothing but the task's own frame holds its state).
template <class T>
net::Task<T> OnStack(const net::Executor& ex, net::Task<T> task) {
  if (OnExecutor(ex)) return task;
  return runtime::AwaitOn(ex, std::move(task));
}

}  // namespace orvane::component::ipstack
