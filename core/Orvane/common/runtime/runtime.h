// The engine's threads and its one way of starting background tasks.
//
// Workers: N threads, each running its own io_context. A connection is created on one worker's
// executor and stays there for its whole life, so everything on one connection runs on one thread
// and needs no strand. Control: one thread that may block (configuration parsing and applying).
// Blocking pool: file I/O and large parses, awaited from a worker without blocking it.
//
// Spawn starts every background task. An exception that escapes a task marks a programming fault:
// it is caught at the task boundary and reported (with the task's name, the exception text and a
// stack trace) through the fault reporter, never swallowed silently.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::runtime {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;

// Receives faults of escaped exceptions: the task's name, the exception's text and a stack trace
// (taken where the exception was caught). Without a reporter, faults go to stderr.
using FaultReporter =
    std::function<void(std::string_view task, std::string_view what, std::string_view stack)>;

// The fault reporter of one execution context (a loop or a pool). The runtime that owns the
// context installs it; tasks find it through the executor they run on, so no reporter is shared
// by the whole process.
class FaultService : public asio::execution_context::service {
 public:
  using key_type = FaultService;
  static inline asio::execution_context::id id;
  explicit FaultService(asio::execution_context& ctx) : service(ctx) {}
  void Set(FaultReporter r);
  FaultReporter Get() const;

 private:
  void shutdown() override {}
  mutable std::mutex mu_;
  FaultReporter reporter_;
};

// Reports a fault through the reporter of `ctx` (stderr when none is installed). Called by Spawn;
// usable by other task boundaries (threads, callbacks) that catch exceptions themselves.
void ReportFault(asio::execution_context& ctx, std::string_view task, std::exception_ptr ex);
void ReportFault(const Executor& ex, std::string_view task, std::exception_ptr e);
// How many faults were reported since start.
uint64_t FaultCount();
// The text of a caught exception ("unknown exception" when it is not a std::exception).
std::string DescribeFault(std::exception_ptr ex);
// The calling thread's stack, cut at `limit` bytes.
std::string StackText(size_t limit = 4096);

// One thread running one io_context until Stop. The thread starts in the constructor.
class EventLoop {
 public:
  explicit EventLoop(std::string name = "loop");
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Executor GetExecutor() { return ctx_.get_executor(); }
  asio::io_context& Context() { return ctx_; }
  // Whether the calling thread is this loop's thread.
  bool InLoop() const { return std::this_thread::get_id() == thread_.get_id(); }
  const std::string& Name() const { return name_; }
  void SetFaultReporter(FaultReporter r) { asio::use_service<FaultService>(ctx_).Set(std::move(r)); }
  // Stops the loop (pending handlers are dropped) and joins the thread. Idempotent.
  void Stop();

 private:
  std::string name_;
  asio::io_context ctx_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// N worker loops. Next() hands out workers round-robin for new connections.
class WorkerPool {
 public:
  explicit WorkerPool(size_t n);
  ~WorkerPool();

  size_t Size() const { return loops_.size(); }
  EventLoop& At(size_t i) { return *loops_[i]; }
  Executor Next();
  void SetFaultReporter(const FaultReporter& r);
  void Stop();

 private:
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::atomic<size_t> next_{0};
};

// Awaits task run on ex, which may be another loop's. A cancellation of the awaiting coroutine
// reaches the task through a signal both sides own. (Asio's own hand-over to another executor
// keeps a bare pointer to a signal that lives with the awaiting side; when the task finishes
// while that hand-over is still queued, the late cancellation writes into freed memory.)
template <class T>
Task<T> AwaitOn(Executor ex, Task<T> task) {
  auto state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  if (!slot.is_connected()) co_return co_await asio::co_spawn(ex, std::move(task), asio::use_awaitable);
  auto signal = std::make_shared<asio::cancellation_signal>();
  slot.assign([signal, ex](asio::cancellation_type type) {
    asio::dispatch(ex, [signal, type] { signal->emit(type); });
  });
  struct Unhook {
    asio::cancellation_slot slot;
    ~Unhook() { slot.clear(); }
  } unhook{slot};
  co_return co_await asio::co_spawn(ex, std::move(task),
                                    asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

// Threads for work that blocks (files, large parses).
class BlockingPool {
 public:
  explicit BlockingPool(size_t threads) : pool_(threads) {}
  ~BlockingPool() { Stop(); }

  Executor GetExecutor() { return pool_.get_executor(); }
  void SetFaultReporter(FaultReporter r) { asio::use_service<FaultService>(pool_).Set(std::move(r)); }
  void Stop() {
    pool_.stop();
    pool_.join();
  }

  // Runs fn on the pool and resumes the caller on its own executor with fn's result. An exception
  // thrown by fn is rethrown in the caller.
  template <class F>
  Task<std::invoke_result_t<F>> Run(F fn) {
    return AwaitOn(pool_.get_executor(), Call(std::move(fn)));
  }

 private:
  template <class F>
  static Task<std::invoke_result_t<F>> Call(F f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      f();
      co_return;
    } else {
      co_return f();
    }
  }

  asio::thread_pool pool_;
};

// The engine's threads together.
class Runtime {
 public:
  struct Options {
    size_t workers = 0;   // 0: one per hardware thread
    size_t blocking = 4;  // threads of the blocking pool
  };
  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options opts);

  WorkerPool& Workers() { return workers_; }
  EventLoop& Control() { return control_; }
  BlockingPool& Blocking() { return blocking_; }
  // Installs the reporter of faults in every loop and pool of this runtime.
  void SetFaultReporter(const FaultReporter& r);
  void Stop();

 private:
  WorkerPool workers_;
  EventLoop control_;
  BlockingPool blocking_;
};

namespace detail {
Task<void> Guard(Task<void> task, std::string name);
}

// Starts a background task on ex. The task runs until it returns; an escaped exception is reported
// as a fault and ends only this task.
inline void Spawn(const Executor& ex, Task<void> task, std::string name = "task") {
  asio::co_spawn(ex, detail::Guard(std::move(task), std::move(name)), asio::detached);
}

// Same, for a callable that returns the task (it is invoked on ex, so captured state lives in the
// callable, which stays alive until the task ends).
template <class F>
  requires std::is_invocable_r_v<Task<void>, F>
void Spawn(const Executor& ex, F fn, std::string name = "task") {
  asio::co_spawn(
      ex,
      [f = std::move(fn), n = std::move(name)]() mutable -> Task<void> {
        Task<void> t;
        auto ex = co_await asio::this_coro::executor;
        try {
          t = f();
        } catch (...) {
          ReportFault(ex, n, std::current_exception());
          co_return;
        }
        co_await detail::Guard(std::move(t), std::move(n));
      },
      asio::detached);
}

}  // namespace orvane::runtime
