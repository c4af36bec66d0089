// Awaitable primitives for coroutines on the engine's workers. None of them blocks a thread: a
// coroutine that must wait is suspended and later resumed on its own executor. All of them may be
// used from several workers at once (each keeps its state under a short internal lock that is
// never held across a suspension or while a waiter runs). A wait can be cancelled through Asio
// per-operation cancellation (so context::Run cancels it); it then fails with operation_aborted.
//
// Every primitive must outlive the waits on it; hold it by shared_ptr when its users come and go.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "common/async/wait_list.h"
#include "common/errors/error.h"

namespace orvane::async {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;

// A one-shot result shared by many waiters: the first Set wins, every Wait (before or after it)
// gets a copy of that value.
template <class T>
class SharedResult {
 public:
  // Stores v and resumes every waiter; false (and nothing changes) when a value is already set.
  bool Set(T v) {
    std::list<detail::WaiterPtr> ws;
    {
      std::lock_guard lk(mu_);
      if (value_) return false;
      value_.emplace(std::move(v));
      ws = waiters_.TakeAll();
    }
    for (auto& w : ws) w->Complete({});
    return true;
  }
  bool IsSet() const {
    std::lock_guard lk(mu_);
    return value_.has_value();
  }
  // The value, or nothing when not set yet.
  std::optional<T> TryGet() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  // Waits for the value. Fails only when the wait is cancelled.
  Task<Result<T>> Wait() {
    auto [ec] = co_await detail::AsyncWait(
        mu_, waiters_, [this] { return value_.has_value(); }, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(detail::WaitError(ec));
    // value_ never changes once set, so reading it outside the lock is safe.
    co_return *value_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
  detail::WaitList waiters_;
};

// A countdown latch: Wait completes once the count has reached zero. Latch(1) is the one-shot
// signal (CountDown releases it for good).
class Latch {
 public:
  explicit Latch(size_t count) : count_(count) {}
  // Decrements by n (not below zero); at zero every waiter resumes.
  void CountDown(size_t n = 1);
  size_t Count() const;
  bool Released() const { return Count() == 0; }
  Task<Status> Wait();
  // Blocks the calling thread until the count is zero. Only for the control thread and the
  // blocking pool (or a thread of a test), never on a worker: coroutines await Wait().
  void BlockingWait();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t count_;
  detail::WaitList waiters_;
};

// A mutex for sections that span suspensions. Waiters get the lock in arrival order; the lock is
// handed over directly on Unlock, so no waiter can be overtaken.
class Mutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(Mutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { Unlock(); }
    void Unlock() {
      if (m_) std::exchange(m_, nullptr)->Unlock();
    }

   private:
    Mutex* m_ = nullptr;
  };

  // Waits for the lock. Fails only when the wait is cancelled (then the lock is not held).
  Task<Result<Guard>> Lock();
  bool TryLock();
  // Releases the lock (to the first waiter, if any).
  void Unlock();

 private:
  std::mutex mu_;
  bool locked_ = false;
  detail::WaitList waiters_;
};

// The error of Send and Receive on a closed channel.
const Error& ErrChannelClosed();  // "channel closed"

// A bounded multi-producer multi-consumer channel. Send waits while the channel holds capacity
// values; Receive waits while it is empty. Close wakes everybody: later Sends fail, Receives
// still drain what was sent before and then fail. Values may be move-only.
template <class T>
class Channel {
 public:
  // capacity 0 is taken as 1.
  explicit Channel(size_t capacity) : cap_(capacity ? capacity : 1) {}

  Task<Status> Send(T v) {
    for (;;) {
      auto [ec] = co_await detail::AsyncWait(
          mu_, senders_, [this] { return closed_ || buf_.size() < cap_; },
          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Fail(detail::WaitError(ec));
      detail::WaiterPtr wake;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Fail(ErrChannelClosed());
        if (buf_.size() >= cap_) continue;  // another sender was faster
        buf_.push_back(std::move(v));
        wake = receivers_.PopFront();
      }
      if (wake) wake->Complete({});
      co_return Ok();
    }
  }

  // Sends without waiting: false when the channel is full or closed (v is then dropped).
  bool TrySend(T v) { return TrySendFrom(v); }

  // Waits until there is room or the channel is closed, and sends nothing (see WaitReceivable).
  Task<Status> WaitSendable() {
    auto [ec] = co_await detail::AsyncWait(
        mu_, senders_, [this] { return closed_ || buf_.size() < cap_; },
        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(detail::WaitError(ec));
    co_return Ok();
  }

  // Sends without waiting; v is moved from only when it was sent.
  bool TrySendFrom(T& v) {
    detail::WaiterPtr wake;
    {
      std::lock_guard lk(mu_);
      if (closed_ || buf_.size() >= cap_) return false;
      buf_.push_back(std::move(v));
      wake = receivers_.PopFront();
    }
    if (wake) wake->Complete({});
    return true;
  }

  Task<Result<T>> Receive() {
    for (;;) {
      auto [ec] = co_await detail::AsyncWait(
          mu_, receivers_, [this] { return closed_ || !buf_.empty(); },
          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return Fail(detail::WaitError(ec));
      if (auto v = TryReceive()) co_return std::move(*v);
      std::lock_guard lk(mu_);
      if (closed_ && buf_.empty()) co_return Fail(ErrChannelClosed());
    }
  }

  // Waits until a value is there or the channel is closed, and takes nothing: unlike Receive it
  // may lose a race (against a deadline, say) without losing a value. Fails only when cancelled.
  Task<Status> WaitReceivable() {
    auto [ec] = co_await detail::AsyncWait(
        mu_, receivers_, [this] { return closed_ || !buf_.empty(); },
        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(detail::WaitError(ec));
    co_return Ok();
  }

  // Receives without waiting: nothing when the channel is empty.
  std::optional<T> TryReceive() {
    std::optional<T> v;
    detail::WaiterPtr wake;
    {
      std::lock_guard lk(mu_);
      if (buf_.empty()) return v;
      v.emplace(std::move(buf_.front()));
      buf_.pop_front();
      wake = senders_.PopFront();
    }
    if (wake) wake->Complete({});
    return v;
  }

  void Close() {
    std::list<detail::WaiterPtr> s, r;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      s = senders_.TakeAll();
      r = receivers_.TakeAll();
    }
    for (auto& w : s) w->Complete({});
    for (auto& w : r) w->Complete({});
  }

  size_t Size() const {
    std::lock_guard lk(mu_);
    return buf_.size();
  }
  size_t Capacity() const { return cap_; }
  bool IsClosed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  const size_t cap_;
  std::deque<T> buf_;
  bool closed_ = false;
  detail::WaitList senders_;
  detail::WaitList receivers_;
};

}  // namespace orvane::async
