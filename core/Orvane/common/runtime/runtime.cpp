#include "common/runtime/runtime.h"
#include "common/runtime/socket_states.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <sstream>

#include <boost/asio/detail/reactor.hpp>
#include <boost/stacktrace.hpp>

namespace orvane::runtime {

EventLoop::EventLoop(std::string name)
    : name_(std::move(name)), work_(asio::make_work_guard(ctx_)) {
  thread_ = std::thread([this] {
    for (;;) {
      try {
        ctx_.run();
        return;
      } catch (...) {
        // A handler outside Spawn threw: report it and keep the loop serving its other work.
        ReportFault(ctx_, name_, std::current_exception());
      }
    }
  });
}

EventLoop::~EventLoop() { Stop(); }

void EventLoop::Stop() {
  work_.reset();
  ctx_.stop();
  if (thread_.joinable()) {
    if (InLoop()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

WorkerPool::WorkerPool(size_t n) {
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  loops_.reserve(n);
  for (size_t i = 0; i < n; i++) {
    loops_.push_back(std::make_unique<EventLoop>("worker-" + std::to_string(i)));
  }
}

namespace {

// The shutdown of an io_context: its pending handlers destroyed, its services kept (the
// io_context runs it itself only when it is destroyed, and destroys its services right after).
struct ContextShutdown : asio::io_context {
  static void Run(asio::io_context& c) {
    void (asio::execution_context::*shutdown_of)() = &ContextShutdown::shutdown;
    asio::execution_context& context = c;
    (context.*shutdown_of)();
  }
};

}  // namespace

// A handler pending on one loop may hold the last reference to an object whose timer or socket
// is another loop's: every loop drops its pending handlers before any loop, with the services
// those timers and sockets belong to, is destroyed.
WorkerPool::~WorkerPool() {
  bool from_a_loop = false;
  for (auto& l : loops_) from_a_loop = from_a_loop || l->InLoop();
  Stop();
  if (from_a_loop) return;  // that loop's thread goes on (Stop left it running)
  for (auto& l : loops_) ContextShutdown::Run(l->Context());
}

void ReserveSocketStates(WorkerPool& workers, size_t per_worker) {
  // The loop's reactor hands out a state per registered descriptor and pools it when the
  // descriptor is cleaned up. Registering an invalid descriptor makes the state and then fails
  // (the descriptor never reaches the poller); cleaning up pools it.
  using Reactor = asio::detail::reactor;
  std::vector<Reactor::per_descriptor_data> states(per_worker);
  for (size_t i = 0; i < workers.Size(); i++) {
    auto& reactor = asio::use_service<Reactor>(workers.At(i).Context());
    for (auto& s : states) (void)reactor.register_descriptor(-1, s);
    for (auto& s : states) reactor.cleanup_descriptor_data(s);
  }
}

Executor WorkerPool::Next() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->GetExecutor();
}

void WorkerPool::SetFaultReporter(const FaultReporter& r) {
  for (auto& l : loops_) l->SetFaultReporter(r);
}

void Runtime::SetFaultReporter(const FaultReporter& r) {
  workers_.SetFaultReporter(r);
  control_.SetFaultReporter(r);
  blocking_.SetFaultReporter(r);
}

void WorkerPool::Stop() {
  for (auto& l : loops_) l->Stop();
}

Runtime::Runtime(Options opts)
    : workers_(opts.workers), control_("control"), blocking_(opts.blocking ? opts.blocking : 1) {}

void Runtime::Stop() {
  control_.Stop();
  workers_.Stop();
  blocking_.Stop();
}

namespace {

std::atomic<uint64_t> g_faults{0};

void StderrReporter(std::string_view task, std::string_view what, std::string_view stack) {
  std::string line = "fault in task " + std::string(task) + ": " + std::string(what) + "\n" +
                     std::string(stack);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string DescribeFault(std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string StackText(size_t limit) {
  std::ostringstream os;
  os << boost::stacktrace::stacktrace();
  std::string s = os.str();
  if (s.size() > limit) s.resize(limit);
  return s;
}

void FaultService::Set(FaultReporter r) {
  std::lock_guard lk(mu_);
  reporter_ = std::move(r);
}

FaultReporter FaultService::Get() const {
  std::lock_guard lk(mu_);
  return reporter_;
}

void ReportFault(asio::execution_context& ctx, std::string_view task, std::exception_ptr ex) {
  g_faults.fetch_add(1, std::memory_order_relaxed);
  std::string what = ex ? DescribeFault(ex) : "unknown exception";
  std::string stack = StackText(std::string::npos);
  // The reporter runs outside any lock so that it may log (and even install another reporter).
  if (FaultReporter r = asio::use_service<FaultService>(ctx).Get()) {
    try {
      r(task, what, stack);
      return;
    } catch (...) {
      // A broken reporter must not hide the fault: fall back to stderr.
    }
  }
  StderrReporter(task, what, stack);
}

void ReportFault(const Executor& ex, std::string_view task, std::exception_ptr e) {
  ReportFault(asio::query(ex, asio::execution::context), task, std::move(e));
}

uint64_t FaultCount() { return g_faults.load(std::memory_order_relaxed); }

namespace detail {
Task<void> Guard(Task<void> task, std::string name) {
  std::exception_ptr fault;
  try {
    co_await std::move(task);
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) ReportFault(co_await asio::this_coro::executor, name, fault);
}
}  // namespace detail

}  // namespace orvane::runtime
