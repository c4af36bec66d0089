// The run-once guard and helpers around it.
//
// Once runs a function at most once: a done flag read atomically on the fast path, a lock and a
// latch for the first run; callers that arrive during the first run wait for it (blocking in Do,
// suspended in AsyncDo) and run nothing. The flag is
// set whether the function returned or threw. Reset re-arms a guard (waiting for a first run in
// progress); Done tells whether it has run. OnceFunc and OnceValue wrap a function so that it runs
// at most once and its outcome, a thrown exception included, is replayed to every caller.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/async/async.h"

namespace orvane::once {

class Once {
 public:
  // Do runs f unless the guard has run; a caller that meets a first run in progress blocks until
  // it ends.
  template <class F>
  void Do(F&& f) {
    for (;;) {
      if (done_.load(std::memory_order_acquire) == 1) return;
      std::shared_ptr<async::Latch> running;
      {
        std::lock_guard lk(m_);
        if (done_.load(std::memory_order_relaxed) != 0) return;
        if (running_) {
          running = running_;
        } else {
          running_ = std::make_shared<async::Latch>(1);
        }
      }
      if (running) {
        running->BlockingWait();
        continue;
      }
      Finish finish{*this};
      f();
      return;
    }
  }

  // AsyncDo is Do for coroutines: f is awaitable, and a caller that meets a first run in progress
  // is suspended, not blocked.
  template <class F>
  boost::asio::awaitable<void> AsyncDo(F f) {
    for (;;) {
      if (done_.load(std::memory_order_acquire) == 1) co_return;
      std::shared_ptr<async::Latch> running;
      {
        std::lock_guard lk(m_);
        if (done_.load(std::memory_order_relaxed) != 0) co_return;
        if (running_) {
          running = running_;
        } else {
          running_ = std::make_shared<async::Latch>(1);
        }
      }
      if (running) {
        if (!co_await running->Wait())
          throw boost::system::system_error(boost::asio::error::operation_aborted);
        continue;
      }
      Finish finish{*this};
      co_await f();
      co_return;
    }
  }

 private:
  // Marks the guard done and wakes the waiters, whether the function returned or threw.
  struct Finish {
    Once& o;
    ~Finish() {
      std::shared_ptr<async::Latch> l;
      {
        std::lock_guard lk(o.m_);
        o.done_.store(1, std::memory_order_release);
        l = std::move(o.running_);
      }
      l->CountDown();
    }
  };

  friend void Reset(Once& o);
  friend bool Done(const Once& o);
  std::atomic<uint32_t> done_{0};
  std::mutex m_;
  std::shared_ptr<async::Latch> running_;  // set while a first run is in progress
};

// Reset re-arms the guard so that its next use runs the guarded function again. A first run in
// progress is waited for first.
inline void Reset(Once& o) {
  for (;;) {
    std::shared_ptr<async::Latch> running;
    {
      std::lock_guard lk(o.m_);
      if (!o.running_) {
        o.done_.store(0, std::memory_order_release);
        return;
      }
      running = o.running_;
    }
    running->BlockingWait();
  }
}

inline bool Done(const Once& o) { return o.done_.load(std::memory_order_acquire) == 1; }

// OnceFunc returns a function that runs f once; if f threw, every call throws the same object.
inline std::function<void()> OnceFunc(std::function<void()> f) {
  struct State {
    Once once;
    bool valid = false;
    std::exception_ptr failure;
    std::function<void()> f;
  };
  auto st = std::make_shared<State>();
  st->f = std::move(f);
  return [st] {
    st->once.Do([&] {
      try {
        st->f();
      } catch (...) {
        st->failure = std::current_exception();
        throw;
      }
      st->f = nullptr;  // release what f holds
      st->valid = true;
    });
    if (!st->valid) std::rethrow_exception(st->failure);
  };
}

// OnceValue returns a function that runs f once and always returns its value (or rethrows).
template <class T>
std::function<T()> OnceValue(std::function<T()> f) {
  struct State {
    Once once;
    bool valid = false;
    std::exception_ptr failure;
    std::function<T()> f;
    std::optional<T> result;
  };
  auto st = std::make_shared<State>();
  st->f = std::move(f);
  return [st]() -> T {
    st->once.Do([&] {
      try {
        st->result.emplace(st->f());
      } catch (...) {
        st->failure = std::current_exception();
        throw;
      }
      st->f = nullptr;
      st->valid = true;
    });
    if (!st->valid) std::rethrow_exception(st->failure);
    return *st->result;
  };
}

}  // namespace orvane::once
