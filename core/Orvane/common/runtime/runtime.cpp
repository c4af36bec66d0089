#include "common/runtime/runtime.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <sstream>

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
        ReportFault(name_, std::current_exception());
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

WorkerPool::~WorkerPool() { Stop(); }

Executor WorkerPool::Next() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  return loops_[i]->GetExecutor();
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

std::mutex g_reporter_mu;
FaultReporter g_reporter;
std::atomic<uint64_t> g_faults{0};

void StderrReporter(std::string_view task, std::string_view what, std::string_view stack) {
  std::string line = "fault in task " + std::string(task) + ": " + std::string(what) + "\n" +
                     std::string(stack);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string Describe(std::exception_ptr ex) {
  try {
    std::rethrow_exception(ex);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void SetFaultReporter(FaultReporter r) {
  std::lock_guard lk(g_reporter_mu);
  g_reporter = std::move(r);
}

void ReportFault(std::string_view task, std::exception_ptr ex) {
  g_faults.fetch_add(1, std::memory_order_relaxed);
  std::string what = ex ? Describe(ex) : "unknown exception";
  std::ostringstream st;
  st << boost::stacktrace::stacktrace();
  FaultReporter r;
  {
    std::lock_guard lk(g_reporter_mu);
    r = g_reporter;
  }
  // The reporter runs outside the lock so that it may log (and even install another reporter).
  if (r) {
    try {
      r(task, what, st.str());
      return;
    } catch (...) {
      // A broken reporter must not hide the fault: fall back to stderr.
    }
  }
  StderrReporter(task, what, st.str());
}

uint64_t FaultCount() { return g_faults.load(std::memory_order_relaxed); }

namespace detail {
Task<void> Guard(Task<void> task, std::string name) {
  try {
    co_await std::move(task);
  } catch (...) {
    ReportFault(name, std::current_exception());
  }
}
}  // namespace detail

}  // namespace orvane::runtime
