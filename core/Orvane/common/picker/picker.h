// Picker: runs several attempts at the same job concurrently under one deadline, keeps the result
// of the first attempt that succeeds, cancels the shared context as soon as that happens so that
// the others can give up, remembers the first error, and lets the caller wait for every attempt.
//
// Go runs a blocking attempt on a thread of its own; AsyncGo runs an awaitable attempt as a
// coroutine on the picker's executor. Wait blocks; AsyncWait suspends without blocking a thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/runtime/runtime.h"
#include "common/xsync/latch.h"

namespace orvane::picker {

// The errors a cancelled context reports.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

// Context: cancellation and deadline shared by the attempts of one picker.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // Done reports whether the context has been cancelled (or its deadline passed).
  bool Done() const;
  // Err: nil while live, then ErrCanceled() or ErrDeadlineExceeded().
  Error Err() const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const { return deadline_; }
  // Blocking and awaitable waits for the end of the context.
  void Wait() { done_.Wait(); }
  auto AsyncWait() { return done_.AsyncWait(); }

  // Cancel ends the context and every context derived from it.
  void Cancel(Error why = ErrCanceled());

  // WithTimeout derives a context that ends at now + timeout, when the parent ends, or when it
  // is cancelled. The deadline timer runs on the executor.
  static std::shared_ptr<Context> WithTimeout(boost::asio::any_io_executor ex,
                                              std::shared_ptr<Context> parent,
                                              std::chrono::nanoseconds timeout);
  static std::shared_ptr<Context> Background();

  ~Context();

 private:
  void StopTimer();
  mutable std::mutex mu_;
  Error err_;
  xsync::Latch done_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::vector<std::weak_ptr<Context>> children_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
 public:
  using Fn = std::function<std::pair<T, orvane::Error>()>;
  using AsyncFn = std::function<boost::asio::awaitable<std::pair<T, orvane::Error>>()>;

  // WithTimeout makes a picker and its derived context, whose deadline is now + timeout.
  static std::pair<std::shared_ptr<Picker>, std::shared_ptr<Context>> WithTimeout(
      boost::asio::any_io_executor ex, std::shared_ptr<Context> parent,
      std::chrono::nanoseconds timeout) {
    auto ctx = Context::WithTimeout(ex, std::move(parent), timeout);
    auto p = std::shared_ptr<Picker>(new Picker(ex, ctx));
    return {p, ctx};
  }

  ~Picker() { Close(); }

  void Go(Fn attempt) {
    Add();
    std::thread([self = this->shared_from_this(), this, attempt = std::move(attempt)] {
      std::pair<T, orvane::Error> r;
      try {
        r = attempt();
      } catch (...) {
        Done();
        throw;
      }
      Record(std::move(r));
      Done();
    }).detach();
  }

  void AsyncGo(AsyncFn attempt) {
    Add();
    runtime::Spawn(
        ex_,
        [self = this->shared_from_this(), this,
         attempt = std::move(attempt)]() -> boost::asio::awaitable<void> {
          struct Leave {
            Picker* p;
            ~Leave() { p->Done(); }
          } leave{this};
          Record(co_await attempt());
        },
        "picker");
  }

  std::optional<T> Wait() {
    if (auto l = Pending()) l->Wait();
    DoCancel();
    std::lock_guard lk(mu_);
    return result_;
  }

  boost::asio::awaitable<std::optional<T>> AsyncWait() {
    if (auto l = Pending()) co_await l->AsyncWait();
    DoCancel();
    std::lock_guard lk(mu_);
    co_return result_;
  }

  // The first error an attempt returned, nil when none failed.
  orvane::Error Error() {
    std::lock_guard lk(mu_);
    return err_;
  }

  orvane::Error Close() {
    DoCancel();
    return orvane::Error();
  }

 private:
  Picker(boost::asio::any_io_executor ex, std::shared_ptr<Context> ctx)
      : ex_(std::move(ex)), ctx_(std::move(ctx)) {}

  void Add() {
    std::lock_guard lk(mu_);
    ++running_;
  }

  void Done() {
    std::shared_ptr<xsync::Latch> l;
    {
      std::lock_guard lk(mu_);
      if (--running_ == 0) l = std::exchange(zero_, std::make_shared<xsync::Latch>());
    }
    if (l) l->Release();
  }

  std::shared_ptr<xsync::Latch> Pending() {
    std::lock_guard lk(mu_);
    return running_ == 0 ? nullptr : zero_;
  }

  void Record(std::pair<T, orvane::Error> r) {
    if (r.second) {
      std::lock_guard lk(mu_);
      if (!err_set_) {
        err_set_ = true;
        err_ = r.second;
      }
      return;
    }
    bool first = false;
    {
      std::lock_guard lk(mu_);
      if (!result_) {
        result_ = std::move(r.first);
        first = true;
      }
    }
    if (first) DoCancel();
  }

  void DoCancel() {
    if (!cancelled_.exchange(true)) ctx_->Cancel();
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Context> ctx_;
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  int running_ = 0;
  std::shared_ptr<xsync::Latch> zero_ = std::make_shared<xsync::Latch>();
  std::optional<T> result_;
  bool err_set_ = false;
  orvane::Error err_;
};

}  // namespace orvane::picker
