// A byte stream's queue in blocks of 16 KiB: what is queued is what is held (within one block),
// however long the queue runs without ever being empty, and a block goes as soon as it is read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

namespace orvane::buf {

class ByteQueue {
 public:
  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Append(const void* p, size_t n) {
    auto* in = static_cast<const uint8_t*>(p);
    while (n > 0) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) {
        blocks_.emplace_back();
        blocks_.back().reserve(kBlock);
      }
      auto& last = blocks_.back();
      const size_t k = std::min(n, kBlock - last.size());
      last.insert(last.end(), in, in + k);
      in += k;
      n -= k;
      size_ += k;
    }
  }
  // Moves up to n bytes from the front into out; how many were moved.
  size_t Take(uint8_t* out, size_t n) {
    size_t moved = 0;
    while (moved < n && !blocks_.empty()) {
      auto& first = blocks_.front();
      const size_t k = std::min(n - moved, first.size() - off_);
      std::memcpy(out + moved, first.data() + off_, k);
      moved += k;
      off_ += k;
      if (off_ == first.size()) {
        blocks_.pop_front();
        off_ = 0;
      }
    }
    size_ -= moved;
    return moved;
  }
  void Clear() {
    blocks_.clear();
    off_ = 0;
    size_ = 0;
  }

 private:
  static constexpr size_t kBlock = 16 * 1024;
  std::deque<std::vector<uint8_t>> blocks_;
  size_t off_ = 0;  // into the first block
  size_t size_ = 0;
};

}  // namespace orvane::buf
