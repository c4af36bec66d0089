// The run-once guard and helpers around it.
//
// Once runs a function at most once: a done flag read atomically on the fast path and a lock for
// the first run; callers that arrive during the first run wait for it and run nothing. The flag is
// set whether the function returned or threw. Reset re-arms a guard (waiting for a first run in
// progress); Done tells whether it has run. OnceFunc and OnceValue wrap a function so that it runs
// at most once and its outcome, a thrown exception included, is replayed to every caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane::once {

class Once {
 public:
  template <class F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire) == 1) return;
    std::lock_guard lk(m_);
    if (done_.load(std::memory_order_relaxed) != 0) return;
    struct SetDone {
      std::atomic<uint32_t>& d;
      ~SetDone() { d.store(1, std::memory_order_release); }
    } set_done{done_};
    f();
  }

 private:
  friend void Reset(Once& o);
  friend bool Done(const Once& o);
  std::atomic<uint32_t> done_{0};
  std::mutex m_;
};

// Reset re-arms the guard so that its next use runs the guarded function again.
inline void Reset(Once& o) {
  std::lock_guard lk(o.m_);
  o.done_.store(0, std::memory_order_release);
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
