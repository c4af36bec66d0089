// A small reactive state container: a value, its watchers, and writes that count only when the
// new value differs from the current one by value equality. Everything runs on one event loop.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace velora::providers {

template <class T>
class State {
 public:
  using Watcher = std::function<void(const T&)>;
  State() = default;
  explicit State(T initial) : value_(std::move(initial)) {}

  const T& get() const { return value_; }
  // Stores the value and tells the watchers only when it differs from the current one.
  bool set(T next) {
    if (next == value_) return false;
    value_ = std::move(next);
    auto watchers = watchers_;  // a watcher may unwatch while being told
    for (const auto& [id, w] : watchers) w(value_);
    return true;
  }
  bool update(const std::function<T(const T&)>& fn) { return set(fn(value_)); }
  int watch(Watcher w) {
    watchers_.emplace(next_, std::move(w));
    return next_++;
  }
  void unwatch(int id) { watchers_.erase(id); }
  size_t watchers() const { return watchers_.size(); }

 private:
  T value_{};
  std::map<int, Watcher> watchers_;
  int next_ = 1;
};

// A value computed from other containers: recomputed whenever one of them changes, and its
// watchers told only when the result differs by value.
template <class T>
class Derived {
 public:
  template <class... S>
  explicit Derived(std::function<T()> compute, State<S>&... sources)
      : compute_(std::move(compute)), state_(compute_()) {
    (follow(sources), ...);
  }
  ~Derived() {
    for (auto& stop : stops_) stop();
  }
  Derived(const Derived&) = delete;
  Derived& operator=(const Derived&) = delete;

  const T& get() const { return state_.get(); }
  int watch(typename State<T>::Watcher w) { return state_.watch(std::move(w)); }
  void unwatch(int id) { state_.unwatch(id); }
  // Recomputes now; for inputs that are not containers.
  void refresh() { state_.set(compute_()); }

 private:
  template <class S>
  void follow(State<S>& source) {
    const int id = source.watch([this](const S&) { refresh(); });
    stops_.push_back([&source, id] { source.unwatch(id); });
  }
  std::function<T()> compute_;
  State<T> state_;
  std::vector<std::function<void()>> stops_;
};

// A list bounded to its newest maxLength items (0: unbounded). Values that share the storage are
// still different values after an append, told apart by the change counter.
template <class T>
class FixedList {
 public:
  explicit FixedList(size_t maxLength = 0)
      : maxLength_(maxLength), items_(std::make_shared<std::deque<T>>()) {}

  void add(T item) {
    items_->push_back(std::move(item));
    while (maxLength_ != 0 && items_->size() > maxLength_) items_->pop_front();
  }
  FixedList append(T item) const {
    FixedList next = *this;
    next.add(std::move(item));
    ++next.changes_;
    return next;
  }
  void clear() { items_->clear(); }
  FixedList copyWith() const {
    FixedList next(maxLength_);
    for (const auto& i : *items_) next.add(i);
    return next;
  }
  const std::deque<T>& list() const { return *items_; }
  const T& operator[](size_t i) const { return (*items_)[i]; }
  size_t size() const { return items_->size(); }
  size_t maxLength() const { return maxLength_; }
  bool operator==(const FixedList& o) const { return items_ == o.items_ && changes_ == o.changes_; }

 private:
  size_t maxLength_;
  std::shared_ptr<std::deque<T>> items_;
  int64_t changes_ = 0;
};

}  // namespace velora::providers
