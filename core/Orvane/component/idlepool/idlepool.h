// A small pool of reusable items (idle, already-handshaken connections): items come back with the
// time of their return and are handed out oldest first; items idle longer than the age limit are
// evicted on the way; the factory makes a new one when none is usable.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/error.h"

namespace orvane::component::idlepool {

template <class T>
class Pool {
 public:
  using Factory = std::function<boost::asio::awaitable<Result<T>>(const context::Context&)>;
  using Evict = std::function<void(T)>;

  struct Options {
    size_t size = 10;
    int64_t max_age_ms = 0;  // 0: no limit
    Evict evict;
    clock::ClockPtr clock;  // required (WithClock)
  };
  using Option = std::function<void(Options&)>;

  static Option WithSize(size_t n) {
    return [n](Options& o) { o.size = n; };
  }
  static Option WithAge(int64_t ms) {
    return [ms](Options& o) { o.max_age_ms = ms; };
  }
  static Option WithEvict(Evict e) {
    return [e = std::move(e)](Options& o) { o.evict = e; };
  }
  static Option WithClock(clock::ClockPtr c) {
    return [c = std::move(c)](Options& o) { o.clock = c; };
  }

  explicit Pool(Factory factory, std::vector<Option> opts = {}) : factory_(std::move(factory)) {
    for (const auto& f : opts) f(opt_);
    opt_.clock = clock::Require(opt_.clock, "idle pool");
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Items still queued are evicted; items handed out are their users' business.
  ~Pool() {
    std::deque<Entry> rest;
    {
      std::lock_guard lk(mu_);
      rest.swap(q_);
    }
    for (auto& e : rest) Dispose(std::move(e.item));
  }

  boost::asio::awaitable<Result<T>> GetContext(const context::Context& ctx) {
    auto now = opt_.clock->Now();
    for (;;) {
      std::optional<Entry> e;
      {
        std::lock_guard lk(mu_);
        if (!q_.empty()) {
          e.emplace(std::move(q_.front()));
          q_.pop_front();
        }
      }
      if (!e) co_return co_await factory_(ctx);
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->time).count();
      if (opt_.max_age_ms != 0 && idle > opt_.max_age_ms) {
        Dispose(std::move(e->item));
        continue;
      }
      co_return std::move(e->item);
    }
  }
  boost::asio::awaitable<Result<T>> Get() { return GetContext(context::Background()); }

  void Put(T item) {
    {
      std::lock_guard lk(mu_);
      if (q_.size() < opt_.size) {
        q_.push_back(Entry{std::move(item), opt_.clock->Now()});
        return;
      }
    }
    Dispose(std::move(item));  // full: the item being put goes
  }

  size_t Len() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  struct Entry {
    T item;
    clock::TimePoint time;
  };
  void Dispose(T item) {
    if (opt_.evict) opt_.evict(std::move(item));
  }

  Factory factory_;
  Options opt_;
  mutable std::mutex mu_;
  std::deque<Entry> q_;
};

}  // namespace orvane::component::idlepool
