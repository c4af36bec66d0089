// A list of callbacks notified of updates.
//
// Register appends a callback and returns a handle whose Close removes it (only the first Close
// counts). Emit hands the value to every registered callback, each in a task of its own on the
// list's executor, and returns without waiting for them; callbacks may run concurrently and after
// Emit has returned. Register and Close wait while an Emit walks the list, so a callback
// registered during an Emit is not called by it. Handles stay valid after the list is gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>

namespace orvane::utils {

template <class T>
class Callback {
  struct State {
    std::shared_mutex mutex;
    std::list<std::shared_ptr<const std::function<void(T)>>> list;
  };

 public:
  class Closer {
   public:
    // Removes the registration the first time; later calls do nothing. Never fails.
    void Close() {
      std::call_once(once_, [this] {
        if (auto state = state_.lock()) {
          std::unique_lock lock(state->mutex);
          state->list.erase(element_);
        }
      });
    }

   private:
    friend class Callback;
    using Iter = typename std::list<std::shared_ptr<const std::function<void(T)>>>::iterator;
    Closer(std::weak_ptr<State> state, Iter element)
        : state_(std::move(state)), element_(element) {}
    std::weak_ptr<State> state_;
    Iter element_;
    std::once_flag once_;
  };

  explicit Callback(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  std::unique_ptr<Closer> Register(std::function<void(T)> callback) {
    std::unique_lock lock(state_->mutex);
    auto it = state_->list.insert(
        state_->list.end(), std::make_shared<const std::function<void(T)>>(std::move(callback)));
    return std::unique_ptr<Closer>(new Closer(state_, it));
  }

  void Emit(const T& value) {
    std::shared_lock lock(state_->mutex);
    for (const auto& cb : state_->list) {
      boost::asio::post(executor_, [cb, value] { (*cb)(value); });
    }
  }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvane::utils
