// Picker: runs several attempts at the same job concurrently under one context, keeps the result
// of the first attempt that succeeds, cancels the shared context as soon as that happens so that
// the others can give up, remembers the first error, and lets the caller wait for every attempt.
//
// AsyncGo runs an awaitable attempt as a coroutine on the picker's executor. Wait blocks (control
// and blocking threads only); AsyncWait suspends without blocking a thread.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/async.h"
#include "common/context/context.h"
#include "common/errors/error.h"
#include "common/runtime/runtime.h"

namespace orvane::picker {

template <class T>
class Picker : public std::enable_shared_from_this<Picker<T>> {
 public:
  using AsyncFn = std::function<boost::asio::awaitable<Result<T>>()>;

  // Makes a picker and the context its attempts share: it ends at the parent's clock's now +
  // timeout, with the parent, or once an attempt succeeds or the picker is closed.
  static std::pair<std::shared_ptr<Picker>, context::Context> WithTimeout(
      boost::asio::any_io_executor ex, const context::Context& parent,
      std::chrono::nanoseconds timeout) {
    auto [ctx, cancel] =
        context::WithTimeout(parent, std::chrono::duration_cast<clock::Duration>(timeout));
    auto p = std::shared_ptr<Picker>(new Picker(std::move(ex), ctx, std::move(cancel)));
    return {p, ctx};
  }

  ~Picker() { Close(); }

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
    if (auto l = Pending()) l->BlockingWait();
    DoCancel();
    std::lock_guard lk(mu_);
    return result_;
  }

  boost::asio::awaitable<std::optional<T>> AsyncWait() {
    if (auto l = Pending()) (void)co_await l->Wait();
    DoCancel();
    std::lock_guard lk(mu_);
    co_return result_;
  }

  // The first error an attempt returned, nil when none failed.
  orvane::Error Error() {
    std::lock_guard lk(mu_);
    return err_;
  }

  void Close() { DoCancel(); }

 private:
  Picker(boost::asio::any_io_executor ex, context::Context ctx, context::CancelFunc cancel)
      : ex_(std::move(ex)), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  void Add() {
    std::lock_guard lk(mu_);
    ++running_;
  }

  void Done() {
    std::shared_ptr<async::Latch> l;
    {
      std::lock_guard lk(mu_);
      if (--running_ == 0) l = std::exchange(zero_, std::make_shared<async::Latch>(1));
    }
    if (l) l->CountDown();
  }

  std::shared_ptr<async::Latch> Pending() {
    std::lock_guard lk(mu_);
    return running_ == 0 ? nullptr : zero_;
  }

  void Record(Result<T> r) {
    if (!r) {
      std::lock_guard lk(mu_);
      if (!err_set_) {
        err_set_ = true;
        err_ = r.error();
      }
      return;
    }
    bool first = false;
    {
      std::lock_guard lk(mu_);
      if (!result_) {
        result_ = std::move(*r);
        first = true;
      }
    }
    if (first) DoCancel();
  }

  void DoCancel() {
    if (!cancelled_.exchange(true)) cancel_();
  }

  boost::asio::any_io_executor ex_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  int running_ = 0;
  std::shared_ptr<async::Latch> zero_ = std::make_shared<async::Latch>(1);
  std::optional<T> result_;
  bool err_set_ = false;
  orvane::Error err_;
};

}  // namespace orvane::picker
