// A growable circular queue: doubles when full, never shrinks, so a steady flow of pushes and
// pops allocates nothing once it has grown.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace orvane::transport::quic::congestion::bbr {

// Keeps the elements in a vector between head_, the next to pop, and tail_, the next free slot,
// both wrapping at the vector's size. Equal indices can mean empty or full, and full_ tells which.
// Reads and pops check the length first and throw std::logic_error, which also keeps the modulo
// away from a size of zero.
template <typename T>
class RingBuffer {
 public:
  void Init(size_t n) {
    ring_.assign(n, T{});
    head_ = tail_ = 0;
    full_ = false;
  }

  void PushBack(T v) {
    if (full_ || ring_.empty()) Grow();
    ring_[tail_] = std::move(v);
    tail_ = (tail_ + 1) % ring_.size();
    if (tail_ == head_) full_ = true;
  }

  T PopFront() {
    if (Empty()) throw std::logic_error("ring buffer: pop from an empty buffer");
    T v = std::move(ring_[head_]);
    // Releases what the element held now, not when the slot is next overwritten.
    ring_[head_] = T{};
    full_ = false;
    head_ = (head_ + 1) % ring_.size();
    return v;
  }

  T& Front() { return Offset(0); }
  T& Back() {
    if (Empty()) throw std::logic_error("ring buffer: read of an empty buffer");
    return ring_[(tail_ + ring_.size() - 1) % ring_.size()];
  }
  // The i-th element from the front.
  T& Offset(size_t i) {
    if (i >= Len()) throw std::logic_error("ring buffer: read past the end");
    return ring_[(head_ + i) % ring_.size()];
  }

  size_t Len() const {
    if (full_) return ring_.size();
    // Wrapped case: with 8 slots, head_ 6 and tail_ 2, the length is 8 - 6 + 2 = 4.
    return tail_ >= head_ ? tail_ - head_ : ring_.size() - head_ + tail_;
  }
  bool Empty() const { return !full_ && head_ == tail_; }
  size_t Capacity() const { return ring_.size(); }

  void Clear() {
    for (auto& slot : ring_) slot = T{};
    head_ = tail_ = 0;
    full_ = false;
  }

 private:
  void Grow() {
    const size_t n = Len();
    std::vector<T> grown(ring_.empty() ? 1 : ring_.size() * 2);
    // Unrolls the ring so that the front lands in slot 0; tail_ = n is then a free slot.
    for (size_t i = 0; i < n; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(grown);
    head_ = 0;
    tail_ = n;
    full_ = false;
  }

  std::vector<T> ring_;
  size_t head_ = 0;
  size_t tail_ = 0;
  bool full_ = false;
};

}  // namespace orvane::transport::quic::congestion::bbr
