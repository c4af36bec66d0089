// Group: runs at most one call of a function per key at a time and hands its outcome to every
// caller that asked for the same key meanwhile. With StoreResult set, a finished outcome stays
// and later callers of the key receive it without anything running, until Forget or Reset.
//
// Forms: Do runs the function in the calling thread and blocks joiners; AsyncDo runs an awaitable
// function in the calling coroutine and suspends joiners without blocking their thread;
// AsyncDoChan starts the call on a task of its own and returns a one-slot result queue.
//
// A function that throws ends its call with a PanicError: Do/AsyncDo starters and joiners all
// receive the same exception object. When queue readers wait on such a call the failure cannot be
// handed to them, and the program ends with the panic text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/async/async.h"
#include "common/errors/error.h"
#include "common/runtime/runtime.h"

namespace orvane::singleflight {

// PanicError stands for an exception thrown by a group's function: the thrown value and the stack
// text of the task where it was caught (without the trace's header line).
class PanicError : public std::exception {
 public:
  PanicError(std::exception_ptr value, std::string stack);
  // "%v\n\n%s": the value's text, an empty line, the stack text.
  const std::string& Error() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }
  // The thrown value when it was an engine Error, else nil.
  orvane::Error Unwrap() const { return unwrap_; }
  std::exception_ptr Value() const { return value_; }

 private:
  std::exception_ptr value_;
  std::string stack_;
  std::string text_;
  orvane::Error unwrap_;
};

// NewPanicError wraps the exception being handled (call it inside a catch block).
std::exception_ptr NewPanicError(std::exception_ptr value);

// Ends the program with a panic's text (for failures no queue reader can receive).
[[noreturn]] void PanicAndExit(std::exception_ptr panic);

template <class T>
struct Result {
  T Val{};
  orvane::Error Err;
  bool Shared = false;
};

// Chan is the one-slot queue of an AsyncDoChan caller.
template <class T>
class Chan {
 public:
  void Send(Result<T> r) {
    {
      std::lock_guard lk(mu_);
      if (slot_) return;
      slot_ = std::move(r);
    }
    ready_.CountDown();
  }
  Result<T> Receive() {
    ready_.BlockingWait();
    std::lock_guard lk(mu_);
    return *slot_;
  }
  boost::asio::awaitable<Result<T>> AsyncReceive() {
    if (!co_await ready_.Wait())
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    std::lock_guard lk(mu_);
    co_return *slot_;
  }
  bool Ready() const { return ready_.Released(); }

 private:
  std::mutex mu_;
  std::optional<Result<T>> slot_;
  async::Latch ready_{1};
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
class Group {
 public:
  struct Outcome {
    T val{};
    orvane::Error err;
    bool shared = false;
  };
  using Fn = std::function<orvane::Result<T>()>;
  using AsyncFn = std::function<boost::asio::awaitable<orvane::Result<T>>()>;

  explicit Group(bool store_result = false) : StoreResult(store_result) {}

  Outcome Do(const std::string& key, const Fn& fn) {
    auto [c, started] = Join(key, nullptr);
    if (!started) {
      c->done.BlockingWait();
      return Joined(*c);
    }
    Run(key, c, [&] { return fn(); });
    return Finish(c);
  }

  boost::asio::awaitable<Outcome> AsyncDo(std::string key, AsyncFn fn) {
    auto [c, started] = Join(key, nullptr);
    if (!started) {
      if (!co_await c->done.Wait())
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      co_return Joined(*c);
    }
    co_await RunAsync(std::move(key), c, std::move(fn));
    co_return Finish(c);
  }

  // AsyncDoChan starts a new call as a coroutine on the given executor.
  template <class Executor>
  ChanPtr<T> AsyncDoChan(Executor ex, const std::string& key, AsyncFn fn) {
    auto ch = std::make_shared<Chan<T>>();
    auto [c, started] = Join(key, ch);
    if (started) {
      runtime::Spawn(ex, RunAsync(key, c, std::move(fn)), "singleflight");
    }
    return ch;
  }

  void Forget(const std::string& key) {
    std::lock_guard lk(mu_);
    if (m_) m_->erase(key);
  }

  void Reset() {
    std::lock_guard lk(mu_);
    m_.reset();
  }

  // How many callers have joined the call now running for `key` (0 when none runs).
  int Joiners(const std::string& key) {
    std::lock_guard lk(mu_);
    if (!m_) return 0;
    auto it = m_->find(key);
    return it == m_->end() ? 0 : it->second->dups;
  }

  bool StoreResult = false;

 private:
  struct Call {
    async::Latch done{1};
    T val{};
    orvane::Error err;
    std::exception_ptr panic;
    int dups = 0;
    std::vector<ChanPtr<T>> chans;
  };
  using CallPtr = std::shared_ptr<Call>;

  std::pair<CallPtr, bool> Join(const std::string& key, ChanPtr<T> ch) {
    std::lock_guard lk(mu_);
    if (!m_) m_.emplace();
    auto it = m_->find(key);
    if (it != m_->end()) {
      CallPtr c = it->second;
      c->dups++;
      if (ch) {
        if (c->done.Released()) {
          // A retained outcome: the call is over, hand it to the queue at once.
          if (c->panic) PanicAndExit(c->panic);
          ch->Send({c->val, c->err, true});
        } else {
          c->chans.push_back(ch);
        }
      }
      return {c, false};
    }
    auto c = std::make_shared<Call>();
    if (ch) c->chans.push_back(ch);
    (*m_)[key] = c;
    return {c, true};
  }

  template <class F>
  void Run(const std::string& key, const CallPtr& c, F&& fn) {
    std::exception_ptr caught;
    orvane::Result<T> r;
    try {
      r = fn();
    } catch (...) {
      caught = NewPanicError(std::current_exception());
    }
    Complete(key, c, std::move(r), caught);
  }

  // The coroutine form of Run; its arguments are copies, so it may outlive the caller's frame.
  boost::asio::awaitable<void> RunAsync(std::string key, CallPtr c, AsyncFn fn) {
    std::exception_ptr caught;
    orvane::Result<T> r;
    try {
      r = co_await fn();
    } catch (...) {
      caught = NewPanicError(std::current_exception());
    }
    Complete(key, c, std::move(r), caught);
  }

  void Complete(const std::string& key, const CallPtr& c, orvane::Result<T> r,
                std::exception_ptr panic) {
    std::lock_guard lk(mu_);
    if (r) {
      c->val = std::move(*r);
    } else {
      c->err = r.error();
    }
    c->panic = panic;
    c->done.CountDown();
    if (!StoreResult && m_) {
      auto it = m_->find(key);
      if (it != m_->end() && it->second == c) m_->erase(it);
    }
    if (panic) {
      if (!c->chans.empty()) PanicAndExit(panic);
      return;  // thrown to the starter by Finish
    }
    for (auto& ch : c->chans) ch->Send({c->val, c->err, c->dups > 0});
  }

  Outcome Finish(const CallPtr& c) {
    if (c->panic) std::rethrow_exception(c->panic);
    std::lock_guard lk(mu_);
    return {c->val, c->err, c->dups > 0};
  }

  static Outcome Joined(const Call& c) {
    if (c.panic) std::rethrow_exception(c.panic);
    return {c.val, c.err, true};
  }

  std::mutex mu_;
  std::optional<std::unordered_map<std::string, CallPtr>> m_;
};

}  // namespace orvane::singleflight
