// A reader-writer lock for coroutines, held across suspensions: many readers or one writer.
// Writers are preferred: once a writer waits, new readers queue behind it, so a configuration
// change is not starved by a steady stream of packet batches. Ownership is handed over directly
// on release, so a woken waiter never finds the lock taken again.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "common/async/wait_list.h"

namespace orvane::adapter::outbound::zerotier {

class OpLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(OpLock* l, bool write) : l_(l), write_(write) {}
    Guard(Guard&& o) noexcept : l_(std::exchange(o.l_, nullptr)), write_(o.write_) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Unlock();
        l_ = std::exchange(o.l_, nullptr);
        write_ = o.write_;
      }
      return *this;
    }
    ~Guard() { Unlock(); }
    // False when the wait was cancelled (the lock is then not held).
    bool Owns() const { return l_ != nullptr; }
    void Unlock() {
      if (auto* l = std::exchange(l_, nullptr)) write_ ? l->UnlockWrite() : l->UnlockRead();
    }

   private:
    OpLock* l_ = nullptr;
    bool write_ = false;
  };

  // A wait cancelled through Asio gives a guard that does not own the lock.
  boost::asio::awaitable<Guard> Write() {
    auto [ec] = co_await async::detail::AsyncWait(
        mu_, writers_,
        [this] {
          if (writer_ || readers_ > 0) return false;
          writer_ = true;
          return true;
        },
        boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec ? Guard() : Guard(this, true);
  }
  boost::asio::awaitable<Guard> Read() {
    auto [ec] = co_await async::detail::AsyncWait(
        mu_, readers_wait_,
        [this] {
          if (writer_ || !writers_.Empty()) return false;
          ++readers_;
          return true;
        },
        boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec ? Guard() : Guard(this, false);
  }

 private:
  void UnlockWrite() {
    std::list<async::detail::WaiterPtr> wake;
    {
      std::lock_guard lk(mu_);
      if (auto w = writers_.PopFront()) {
        wake.push_back(std::move(w));  // writer_ stays set: handed over
      } else {
        writer_ = false;
        wake = readers_wait_.TakeAll();
        readers_ += wake.size();
      }
    }
    for (auto& w : wake) w->Complete({});
  }
  void UnlockRead() {
    async::detail::WaiterPtr w;
    {
      std::lock_guard lk(mu_);
      if (--readers_ == 0 && (w = writers_.PopFront())) writer_ = true;
    }
    if (w) w->Complete({});
  }

  std::mutex mu_;
  bool writer_ = false;
  size_t readers_ = 0;
  async::detail::WaitList writers_, readers_wait_;
};

}  // namespace orvane::adapter::outbound::zerotier
