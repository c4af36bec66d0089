// A generic fan-out: one source, any number of subscribers, each with a bounded buffer.
// (The engine's log feeds its fan-out through a Mailbox, so that loggers never wait for it.)
//
// The fan-out runs on its own thread. It takes one item from the source, then puts it into the
// buffer of every subscriber, waiting at a full buffer until the reader takes something. That
// back-pressure is deliberate: events are neither dropped nor queued without bound. Readers must
// therefore drain their subscription on a thread of their own (never an engine worker), and keep
// reading until their UnSubscribe has returned.
//
// Delivery happens outside the observable's lock, on a snapshot of the subscribers, so that
// UnSubscribe of a subscriber whose buffer is full (its reader has stopped) closes that buffer,
// which releases the waiting fan-out at once; the item meant for it is dropped and every other
// subscriber still receives all items in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/errors/error.h"

namespace orvane::observable {

inline constexpr size_t kSubscriberBuffer = 200;

// Subscriber is one reader's bounded buffer. Its receive side is the subscription.
template <class T>
class Subscriber {
 public:
  explicit Subscriber(size_t capacity = kSubscriberBuffer) : capacity_(capacity) {}

  // Emit puts the item into the buffer, waiting while the buffer is full. Returns false (and drops
  // the item) when the buffer is closed, before or while waiting.
  bool Emit(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Close closes the buffer once; later calls do nothing. The reader still gets what was left.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  // Receive waits for the next item; nullopt once the buffer is closed and empty.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // ReceiveFor waits at most timeout; nullopt on timeout or at the end (see Ended).
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
    return PopLocked();
  }

  // Ended reports whether the buffer is closed and everything in it has been read.
  bool Ended() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }

  size_t Buffered() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

// HandOver is a queue without buffer: Send returns only once a receiver has taken the item.
template <class T>
class HandOver {
 public:
  // Send waits for a free slot, puts the item there and waits until it is taken. Returns false
  // when the hand-over is closed (the item is dropped).
  bool Send(T item) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !full_.load(std::memory_order_relaxed); });
    if (closed_) return false;
    slot_.emplace(std::move(item));
    full_.store(true, std::memory_order_release);
    const uint64_t ticket = ++sent_;
    lock.unlock();
    changed_.notify_all();
    // The receiver usually takes the item within microseconds: spin briefly before sleeping, which
    // saves two thread wake-ups per hand-over.
    for (int i = 0; i < kSpins; ++i) {
      if (taken_.load(std::memory_order_acquire) >= ticket) return true;
      Pause();
    }
    lock.lock();
    changed_.wait(lock, [&] { return taken_.load(std::memory_order_relaxed) >= ticket; });
    return true;
  }

  // Take waits for the next item; nullopt once closed and empty.
  std::optional<T> Take() {
    for (int i = 0; i < kSpins && !full_.load(std::memory_order_acquire); ++i) Pause();
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_ || full_.load(std::memory_order_relaxed); });
    if (!full_.load(std::memory_order_relaxed)) return std::nullopt;
    std::optional<T> out(std::move(slot_));
    slot_.reset();
    full_.store(false, std::memory_order_relaxed);
    taken_.fetch_add(1, std::memory_order_release);
    lock.unlock();
    changed_.notify_all();
    return out;
  }

  // Close wakes waiting senders (unless their item is already in the slot, which a receiver still
  // takes) and ends Take once the slot is empty.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  static constexpr int kSpins = 2000;
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<T> slot_;
  std::atomic<bool> full_{false};
  bool closed_ = false;
  uint64_t sent_ = 0;
  std::atomic<uint64_t> taken_{0};
};

// Mailbox is a bounded queue from any number of senders to one receiver in which a sender never
// waits: TrySend puts the item in, or drops it (and counts the drop) when the queue is full. The
// slots are claimed without a lock; a sender wakes the receiver only when it sleeps.
template <class T>
class Mailbox {
 public:
  // capacity: rounded up to a power of two.
  explicit Mailbox(size_t capacity) {
    size_t n = 2;
    while (n < capacity) n <<= 1;
    cells_ = std::vector<Cell>(n);
    mask_ = n - 1;
    for (size_t i = 0; i < n; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  size_t Capacity() const { return mask_ + 1; }

  // TrySend queues the item without waiting; false when the queue is full or closed (the item is
  // dropped and counted).
  bool TrySend(T item) {
    if (closed_.load(std::memory_order_acquire) || !Push(std::move(item))) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    posted_.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst)) posted_.notify_one();
    return true;
  }

  // Take waits for the next item; nullopt once closed and empty. One receiver only.
  std::optional<T> Take() {
    for (;;) {
      if (auto v = Pop()) return v;
      sleeping_.store(true, std::memory_order_seq_cst);
      const uint32_t seen = posted_.load(std::memory_order_seq_cst);
      if (auto v = Pop()) {
        sleeping_.store(false, std::memory_order_relaxed);
        return v;
      }
      if (closed_.load(std::memory_order_acquire)) {
        sleeping_.store(false, std::memory_order_relaxed);
        return Pop();
      }
      posted_.wait(seen, std::memory_order_seq_cst);
      sleeping_.store(false, std::memory_order_relaxed);
    }
  }

  // Close makes later sends fail and ends Take once the queue is empty.
  void Close() {
    closed_.store(true, std::memory_order_release);
    posted_.fetch_add(1, std::memory_order_seq_cst);
    posted_.notify_all();
  }

  // How many items were dropped so far.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct Cell {
    std::atomic<size_t> seq{0};
    std::optional<T> value;
  };

  bool Push(T&& item) {
    size_t pos = enqueue_.load(std::memory_order_relaxed);
    Cell* cell;
    for (;;) {
      cell = &cells_[pos & mask_];
      const size_t seq = cell->seq.load(std::memory_order_acquire);
      const auto dif = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (dif == 0) {
        if (enqueue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return false;  // full
      } else {
        pos = enqueue_.load(std::memory_order_relaxed);
      }
    }
    cell->value.emplace(std::move(item));
    cell->seq.store(pos + 1, std::memory_order_release);
    return true;
  }

  std::optional<T> Pop() {
    const size_t pos = dequeue_;
    Cell& cell = cells_[pos & mask_];
    const size_t seq = cell.seq.load(std::memory_order_acquire);
    // Empty, or the sender that claimed this slot has not filled it yet (it posts once it has).
    if (seq != pos + 1) return std::nullopt;
    std::optional<T> out(std::move(cell.value));
    cell.value.reset();
    cell.seq.store(pos + mask_ + 1, std::memory_order_release);
    dequeue_ = pos + 1;
    return out;
  }

  std::vector<Cell> cells_;
  size_t mask_ = 0;
  alignas(64) std::atomic<size_t> enqueue_{0};
  alignas(64) size_t dequeue_ = 0;  // the receiver's alone
  alignas(64) std::atomic<uint32_t> posted_{0};
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> dropped_{0};
};

// A subscription is the receive end of a subscriber's buffer, and identifies it.
template <class T>
using Subscription = std::shared_ptr<Subscriber<T>>;

inline const Error& ErrObservableClosed() {
  static const Error err = Error::New("observable is closed");
  return err;
}

template <class T>
class Observable {
 public:
  // The source: blocks for the next item and returns nullopt once it is closed and empty.
  using Source = std::function<std::optional<T>()>;

  // NewObservable starts the fan-out thread at once.
  explicit Observable(Source source) : source_(std::move(source)) {
    thread_ = std::thread([this] { Process(); });
  }

  // Waits for the fan-out to end, which needs the source to be closed first.
  ~Observable() {
    if (thread_.joinable()) thread_.join();
  }

  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  Result<Subscription<T>> Subscribe() {
    std::lock_guard lock(mu_);
    if (done_) return Fail(ErrObservableClosed());
    auto sub = std::make_shared<Subscriber<T>>();
    listener_.emplace(sub.get(), sub);
    count_.store(listener_.size(), std::memory_order_relaxed);
    return sub;
  }

  // UnSubscribe removes and closes a registered subscription; anything else is ignored. It never
  // waits for the fan-out, even when the fan-out is waiting at this very subscriber.
  void UnSubscribe(const Subscription<T>& sub) {
    if (!sub) return;
    std::lock_guard lock(mu_);
    auto it = listener_.find(sub.get());
    if (it == listener_.end()) return;
    listener_.erase(it);
    count_.store(listener_.size(), std::memory_order_relaxed);
    sub->Close();
  }

  // HasSubscribers is a lock-free hint for producers that can skip work nobody would see.
  bool HasSubscribers() const { return count_.load(std::memory_order_relaxed) != 0; }

 private:
  void Process() {
    std::vector<Subscription<T>> snapshot;
    while (auto item = source_()) {
      {
        std::lock_guard lock(mu_);
        snapshot.clear();
        for (auto& [_, sub] : listener_) snapshot.push_back(sub);
      }
      // Each subscriber gets its own copy; the last one may take the item itself.
      for (size_t i = 0; i < snapshot.size(); ++i) {
        if (i + 1 == snapshot.size()) {
          snapshot[i]->Emit(std::move(*item));
        } else {
          snapshot[i]->Emit(*item);
        }
      }
      snapshot.clear();
    }
    Close();
  }

  void Close() {
    std::lock_guard lock(mu_);
    done_ = true;
    for (auto& [_, sub] : listener_) sub->Close();
  }

  Source source_;
  std::mutex mu_;
  std::unordered_map<const Subscriber<T>*, Subscription<T>> listener_;
  std::atomic<size_t> count_{0};
  bool done_ = false;
  std::thread thread_;
};

}  // namespace orvane::observable
