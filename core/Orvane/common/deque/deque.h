// Deque: a ring-buffer double-ended queue whose capacity is a power of two.
//
// The buffer doubles when a push finds it full and halves when pops leave it a quarter full, never
// below the minimum capacity (8 unless set higher). Vacated slots are reset to T{} so that the
// buffer keeps no reference to removed elements. No lock: the owner serialises every call.
// Misuse (popping an empty deque, a bad position) throws std::logic_error before anything changes.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane::deque {

template <class T>
class Deque {
 public:
  using Int = std::ptrdiff_t;

  Int Len() const { return count_; }
  Int Cap() const { return static_cast<Int>(buf_.size()); }

  void SetBaseCap(Int n) {
    Int c = 8;
    while (c < n) c <<= 1;
    min_cap_ = c;
  }

  void PushBack(T v) {
    GrowIfFull();
    buf_[tail_] = std::move(v);
    tail_ = Next(tail_);
    ++count_;
  }

  void PushFront(T v) {
    GrowIfFull();
    head_ = Prev(head_);
    buf_[head_] = std::move(v);
    ++count_;
  }

  T PopFront() {
    if (count_ <= 0) throw std::logic_error("deque: PopFront() called on empty queue");
    T v = std::exchange(buf_[head_], T{});
    head_ = Next(head_);
    --count_;
    ShrinkIfExcess();
    return v;
  }

  T PopBack() {
    if (count_ <= 0) throw std::logic_error("deque: PopBack() called on empty queue");
    tail_ = Prev(tail_);
    T v = std::exchange(buf_[tail_], T{});
    --count_;
    ShrinkIfExcess();
    return v;
  }

  const T& Front() const {
    if (count_ <= 0) throw std::logic_error("deque: Front() called when empty");
    return buf_[head_];
  }

  const T& Back() const {
    if (count_ <= 0) throw std::logic_error("deque: Back() called when empty");
    return buf_[Prev(tail_)];
  }

  const T& At(Int i) const {
    CheckRange(i);
    return buf_[Slot(i)];
  }

  void Set(Int i, T v) {
    CheckRange(i);
    buf_[Slot(i)] = std::move(v);
  }

  void Swap(Int a, Int b) {
    CheckRange(a);
    CheckRange(b);
    if (a == b) return;
    std::swap(buf_[Slot(a)], buf_[Slot(b)]);
  }

  void Insert(Int at, T v) {
    Int c = count_;
    if (at <= 0) return PushFront(std::move(v));
    if (at >= c) return PushBack(std::move(v));
    if (2 * at < c) {
      PushFront(std::move(v));
      Int i = head_;
      for (Int k = 0; k < at; ++k) {
        Int j = Next(i);
        std::swap(buf_[i], buf_[j]);
        i = j;
      }
    } else {
      PushBack(std::move(v));
      Int i = Prev(tail_);
      for (Int k = 0; k < c - at; ++k) {
        Int j = Prev(i);
        std::swap(buf_[i], buf_[j]);
        i = j;
      }
    }
  }

  T Remove(Int at) {
    CheckRange(at);
    Int c = count_;
    Int i = Slot(at);
    if (2 * at < c) {
      for (Int k = 0; k < at; ++k) {
        Int j = Prev(i);
        std::swap(buf_[i], buf_[j]);
        i = j;
      }
      return PopFront();
    }
    for (Int k = 0; k < c - at - 1; ++k) {
      Int j = Next(i);
      std::swap(buf_[i], buf_[j]);
      i = j;
    }
    return PopBack();
  }

  void Rotate(Int n) {
    if (count_ <= 1) return;
    n %= count_;
    if (n == 0) return;
    if (head_ == tail_) {
      head_ = (head_ + n) & Mask();
      tail_ = head_;
      return;
    }
    for (; n > 0; --n) {
      buf_[tail_] = std::exchange(buf_[head_], T{});
      head_ = Next(head_);
      tail_ = Next(tail_);
    }
    for (; n < 0; ++n) {
      head_ = Prev(head_);
      tail_ = Prev(tail_);
      buf_[head_] = std::exchange(buf_[tail_], T{});
    }
  }

  void Clear() {
    if (count_ == 0) return;
    ClearRun(head_, count_);
    count_ = head_ = tail_ = 0;
  }

  void Grow(Int n) {
    if (n < 0) throw std::logic_error("deque.Grow: negative count");
    if (Cap() - count_ >= n) return;
    Int c = Cap() == 0 ? 8 : Cap();
    while (c < count_ + n) c <<= 1;
    if (count_ == 0) {
      buf_.assign(static_cast<size_t>(c), T{});
      head_ = tail_ = 0;
    } else {
      Resize(c);
    }
  }

  template <class P>
  Int Index(P&& pred) const {
    for (Int i = 0; i < count_; ++i) {
      if (pred(buf_[Slot(i)])) return i;
    }
    return -1;
  }

  template <class P>
  Int RIndex(P&& pred) const {
    for (Int i = count_ - 1; i >= 0; --i) {
      if (pred(buf_[Slot(i)])) return i;
    }
    return -1;
  }

  // Iter and RIter return functions that hand the elements to a consumer (front to back, or back
  // to front) until it returns false. A consumer must not change the deque.
  auto Iter() {
    return [this](auto&& consumer) { this->Walk(consumer, false); };
  }
  auto RIter() {
    return [this](auto&& consumer) { this->Walk(consumer, true); };
  }

  // IterPopFront and IterPopBack remove each element as they hand it over.
  auto IterPopFront() {
    return [this](auto&& consumer) { this->PopWalk(consumer, false); };
  }
  auto IterPopBack() {
    return [this](auto&& consumer) { this->PopWalk(consumer, true); };
  }

  void CopyInSlice(const std::vector<T>& src) {
    Int n = static_cast<Int>(src.size());
    if (Cap() < n) {
      Int c = Cap();
      if (c == 0) {
        c = 8;
        min_cap_ = 8;
      }
      while (c < n) c <<= 1;
      buf_.assign(static_cast<size_t>(c), T{});
    } else if (n < Cap()) {
      Clear();
    }
    for (Int i = 0; i < n; ++i) buf_[i] = src[i];
    count_ = n;
    head_ = 0;
    tail_ = Cap() == 0 ? 0 : n & Mask();
  }

  Int CopyOutSlice(std::vector<T>& dst) const {
    Int n = std::min<Int>(count_, static_cast<Int>(dst.size()));
    for (Int i = 0; i < n; ++i) dst[i] = buf_[Slot(i)];
    return n;
  }

  std::vector<T> AppendToSlice(std::vector<T> dst) const {
    for (Int i = 0; i < count_; ++i) dst.push_back(buf_[Slot(i)]);
    return dst;
  }

  Int Copy(const Deque& src) {
    Clear();
    Grow(src.count_);
    for (Int i = 0; i < src.count_; ++i) buf_[i] = src.buf_[src.Slot(i)];
    count_ = src.count_;
    head_ = 0;
    tail_ = Cap() == 0 ? 0 : count_ & Mask();
    return count_;
  }

  Int MinCapForTest() const { return min_cap_; }

 private:
  Int Mask() const { return Cap() - 1; }
  Int Next(Int i) const { return (i + 1) & Mask(); }
  Int Prev(Int i) const { return (i - 1) & Mask(); }
  Int Slot(Int pos) const { return (head_ + pos) & Mask(); }

  void CheckRange(Int i) const {
    if (i < 0 || i >= count_) {
      throw std::logic_error(fmt::format("deque: index out of range {} with length {}", i, count_));
    }
  }

  void ClearRun(Int from, Int n) {
    for (Int k = 0; k < n; ++k) buf_[(from + k) & Mask()] = T{};
  }

  void Resize(Int n) {
    std::vector<T> nb(static_cast<size_t>(n));
    for (Int i = 0; i < count_; ++i) nb[i] = std::move(buf_[Slot(i)]);
    buf_ = std::move(nb);
    head_ = 0;
    tail_ = count_ & (n - 1);
  }

  void GrowIfFull() {
    if (count_ < Cap()) return;
    if (Cap() == 0) {
      if (min_cap_ == 0) min_cap_ = 8;
      buf_.assign(static_cast<size_t>(min_cap_), T{});
      return;
    }
    Resize(2 * count_);
  }

  void ShrinkIfExcess() {
    if (Cap() > min_cap_ && count_ * 4 == Cap()) Resize(count_ * 2);
  }

  void ShrinkToFit() {
    // A buffer made by Grow or Copy may have no minimum yet; 8 is the floor everywhere else.
    Int floor = min_cap_ == 0 ? 8 : min_cap_;
    if (Cap() <= floor || Cap() < 4 * count_) return;
    if (count_ == 0) {
      head_ = tail_ = 0;
      buf_.assign(static_cast<size_t>(floor), T{});
      return;
    }
    Int c = floor;
    while (c < count_) c <<= 1;
    Resize(c);
  }

  template <class C>
  void Walk(C& consumer, bool reverse) {
    Int h = head_, t = tail_;
    for (Int i = 0;; ++i) {
      if (i >= count_) return;
      if (head_ != h || tail_ != t) throw std::logic_error("deque: modified during iteration");
      Int pos = reverse ? count_ - 1 - i : i;
      if (!consumer(static_cast<const T&>(buf_[Slot(pos)]))) return;
    }
  }

  template <class C>
  void PopWalk(C& consumer, bool back) {
    if (count_ == 0) return;
    while (count_ > 0) {
      T v;
      if (back) {
        tail_ = Prev(tail_);
        v = std::exchange(buf_[tail_], T{});
      } else {
        v = std::exchange(buf_[head_], T{});
        head_ = Next(head_);
      }
      --count_;
      if (!consumer(std::move(v))) break;
    }
    ShrinkToFit();
  }

  std::vector<T> buf_;
  Int head_ = 0;
  Int tail_ = 0;
  Int count_ = 0;
  Int min_cap_ = 0;
};

}  // namespace orvane::deque
