// A first-in, first-out list guarded by a read-write lock; safe from any thread. It has no bound of
// its own: its owner keeps it short (the delay histories pop past 10 entries).
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace orvane::queue {

template <class T>
class Queue {
 public:
  // The hint is the room the queue expects to need; a deque grows in blocks, so it only matters
  // as documentation of the owner's bound.
  explicit Queue(size_t /*hint*/ = 0) {}

  // Appends the elements in order; with none it returns without locking.
  template <class... U>
  void Put(U&&... items) {
    if constexpr (sizeof...(U) > 0) {
      std::unique_lock lk(mu_);
      (items_.push_back(std::forward<U>(items)), ...);
    }
  }
  // Removes and returns the oldest element; the zero value when empty.
  T Pop() {
    std::unique_lock lk(mu_);
    if (items_.empty()) return T{};
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // The newest element; the zero value when empty.
  T Last() const {
    std::shared_lock lk(mu_);
    return items_.empty() ? T{} : items_.back();
  }
  int64_t Len() const {
    std::shared_lock lk(mu_);
    return static_cast<int64_t>(items_.size());
  }
  // All elements, oldest first, in a list the caller owns.
  std::vector<T> Copy() const {
    std::shared_lock lk(mu_);
    return std::vector<T>(items_.begin(), items_.end());
  }

 private:
  mutable std::shared_mutex mu_;
  std::deque<T> items_;
};

template <class T>
Queue<T> New(size_t hint) {
  return Queue<T>(hint);
}

}  // namespace orvane::queue
