// The waiting machinery shared by the async primitives: a list of suspended operations that any
// thread may complete. Each waiter is resumed on its own executor, never on the completing thread,
// so a primitive never runs a waiter's code under its lock or on a foreign worker. A waiter whose
// Asio cancellation slot fires is removed and completes with operation_aborted.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

#include "common/errors/error.h"

namespace orvane::async::detail {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  virtual ~Waiter() = default;
  // Resumes the waiter on its executor with ec. Called at most once, outside the owner's lock.
  virtual void Complete(ErrorCode ec) = 0;
};
using WaiterPtr = std::shared_ptr<Waiter>;

// Guarded by the owning primitive's mutex.
class WaitList {
 public:
  void Push(WaiterPtr w) { list_.push_back(std::move(w)); }
  bool Remove(const Waiter* w) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (it->get() == w) {
        list_.erase(it);
        return true;
      }
    }
    return false;
  }
  WaiterPtr PopFront() {
    if (list_.empty()) return nullptr;
    WaiterPtr w = std::move(list_.front());
    list_.pop_front();
    return w;
  }
  std::list<WaiterPtr> TakeAll() { return std::exchange(list_, {}); }
  bool Empty() const { return list_.empty(); }
  size_t Size() const { return list_.size(); }

 private:
  std::list<WaiterPtr> list_;
};

template <class Handler>
class WaiterImpl final : public Waiter {
 public:
  explicit WaiterImpl(Handler h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(handler_),
                           asio::execution::outstanding_work.tracked)) {}

  void Complete(ErrorCode ec) override {
    auto self = std::static_pointer_cast<WaiterImpl>(shared_from_this());
    asio::post(work_, [self, ec]() mutable {
      auto slot = asio::get_associated_cancellation_slot(self->handler_);
      if (slot.is_connected()) slot.clear();
      auto h = std::move(self->handler_);
      self.reset();
      std::move(h)(ec);
    });
  }

 private:
  Handler handler_;
  decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                        asio::execution::outstanding_work.tracked)) work_;
};

// Starts a wait. Under mu, ready() says whether the operation completes at once (then it resumes
// through the executor like any other completion); otherwise the waiter joins list until a
// primitive completes it or its cancellation slot fires. mu and list must outlive the wait.
template <class Token, class Ready>
auto AsyncWait(std::mutex& mu, WaitList& list, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(ErrorCode)>(
      [&mu, &list](auto handler, Ready ready) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto w = std::make_shared<WaiterImpl<H>>(std::move(handler));
        {
          std::lock_guard lk(mu);
          if (!ready()) {
            list.Push(w);
            if (slot.is_connected()) {
              std::weak_ptr<Waiter> weak = w;
              slot.assign([&mu, &list, weak](asio::cancellation_type) {
                auto self = weak.lock();
                if (!self) return;
                bool removed;
                {
                  std::lock_guard lk(mu);
                  removed = list.Remove(self.get());
                }
                if (removed) self->Complete(asio::error::operation_aborted);
              });
            }
            return;
          }
        }
        w->Complete({});
      },
      token, std::move(ready));
}

// The error of a wait that was cancelled through its slot.
inline Error WaitError(ErrorCode ec) { return Error::FromCode(ec); }

}  // namespace orvane::async::detail
