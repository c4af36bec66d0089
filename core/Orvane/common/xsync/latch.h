// Latch: a one-shot completion signal that threads can wait on by blocking and coroutines by
// awaiting, so that a coroutine never blocks its worker thread while it waits.
//
// Release opens the latch once and for all; later waits return at once. An awaiting waiter is
// resumed on its own executor and honours per-operation cancellation (it then completes with
// operation_aborted, which use_awaitable throws).
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace orvane::xsync {

class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void Release() {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lk(mu_);
      if (released_) return;
      released_ = true;
      waiters.swap(waiters_);
    }
    cv_.notify_all();
    for (auto& w : waiters) w->Complete({});
  }

  bool Released() const {
    std::lock_guard lk(mu_);
    return released_;
  }

  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return released_; });
  }

  template <class Token = boost::asio::use_awaitable_t<>>
  auto AsyncWait(Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          using H = decltype(handler);
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto w = std::make_shared<Waiter>();
          w->complete =
              [h = std::make_shared<H>(std::move(handler))](boost::system::error_code ec) mutable {
                auto ex = boost::asio::get_associated_executor(*h);
                boost::asio::post(ex, [h, ec]() mutable { std::move (*h)(ec); });
              };
          {
            std::unique_lock lk(mu_);
            if (!released_) {
              waiters_.push_back(w);
              if (slot.is_connected()) {
                slot.assign(
                    [this, weak = std::weak_ptr<Waiter>(w)](boost::asio::cancellation_type) {
                      auto w = weak.lock();
                      if (!w) return;
                      {
                        std::lock_guard lk(mu_);
                        std::erase(waiters_, w);
                      }
                      w->Complete(boost::asio::error::operation_aborted);
                    });
              }
              return;
            }
          }
          w->Complete({});
        },
        token);
  }

 private:
  struct Waiter {
    std::mutex mu;
    std::function<void(boost::system::error_code)> complete;
    void Complete(boost::system::error_code ec) {
      std::function<void(boost::system::error_code)> f;
      {
        std::lock_guard lk(mu);
        f.swap(complete);
      }
      if (f) f(ec);
    }
  };

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace orvane::xsync
