// A byte queue over one growable circular block: appended at the back, read and dropped at the
// front, peeked at any offset as at most two pieces. It holds no memory while empty, so an idle
// connection costs only its bookkeeping.
//
// The front may be lent out (Lend) to a reader that uses the bytes in place, on any thread, until
// it gives them back (Return). Until then the lent block stays where it is: a growth copies the
// bytes into a new block and keeps the old one, and Clear keeps it too, so the lent bytes remain
// valid and unchanged whatever is appended meanwhile.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace orvane::component::ipstack {

class ByteRing {
 public:
  // Offsets are 32 bits (a ring is one connection's window, far below 4 GiB): limits above
  // kMaxLimit are taken as kMaxLimit.
  static constexpr size_t kMaxLimit = size_t{1} << 30;
  explicit ByteRing(size_t limit) : limit_(static_cast<uint32_t>(std::min(limit, kMaxLimit))) {}
  size_t Size() const { return size_; }
  size_t Limit() const { return limit_; }
  size_t Room() const { return limit_ - size_; }
  size_t Capacity() const { return cap_; }

  // Appends as much of b as the limit allows; returns how much.
  size_t Push(std::span<const uint8_t> b) {
    size_t n = std::min(b.size(), Room());
    if (n == 0) return 0;
    Reserve(size_ + n);
    size_t tail = (size_t{head_} + size_) % cap_;
    size_t first = std::min<size_t>(n, cap_ - tail);
    std::memcpy(buf_.get() + tail, b.data(), first);
    std::memcpy(buf_.get(), b.data() + first, n - first);
    size_ += static_cast<uint32_t>(n);
    peak_ = std::max(peak_, size_);
    return n;
  }
  // The bytes [off, off+len) as one or two pieces.
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> Peek(size_t off, size_t len) const {
    if (off >= size_ || len == 0) return {};
    len = std::min<size_t>(len, size_ - off);
    size_t start = (head_ + off) % cap_;
    size_t first = std::min<size_t>(len, cap_ - start);
    return {{buf_.get() + start, first}, {buf_.get(), len - first}};
  }
  // Copies from the front into out and drops what was copied.
  size_t Pop(std::span<uint8_t> out) {
    auto [a, b] = Peek(0, out.size());
    std::memcpy(out.data(), a.data(), a.size());
    if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
    Drop(a.size() + b.size());
    return a.size() + b.size();
  }
  void Drop(size_t n) {
    n = std::min<size_t>(n, size_);
    if (n == 0) return;
    head_ = static_cast<uint32_t>((head_ + n) % cap_);
    size_ -= static_cast<uint32_t>(n);
    if (size_ == 0) {
      head_ = 0;
      // The block goes back once drained (a quiet connection holds none), unless it is lent.
      if (!lent_) {
        buf_.reset();
        cap_ = 0;
        // The next block starts as large as this one was needed, so that a steady stream does
        // not grow a block (copying what it holds) again after every drain.
        hint_ = peak_;
        peak_ = 0;
      }
    }
  }
  void Clear() {
    if (lent_ && !retired_) {
      retired_ = std::move(buf_);
    } else {
      buf_.reset();
    }
    cap_ = size_ = head_ = 0;
  }

  // The first contiguous piece of the front, at most max bytes; it stays in the ring until
  // Return. One loan at a time.
  std::span<const uint8_t> Lend(size_t max) {
    auto [a, b] = Peek(0, max);
    (void)b;
    lent_ = !a.empty();
    return a;
  }
  // Ends the loan: the first n bytes are dropped (n may be less than was lent).
  void Return(size_t n) {
    lent_ = false;
    retired_.reset();
    Drop(n);
  }
  bool Lent() const { return lent_; }

 private:
  void Reserve(size_t need) {
    if (need <= cap_) return;
    size_t nc = std::max<size_t>(cap_ ? size_t{cap_} * 2 : std::max<size_t>(hint_, 4096), 4096);
    while (nc < need) nc *= 2;
    nc = std::min(nc, std::max<size_t>(limit_, need));
    std::unique_ptr<uint8_t[]> nb(new uint8_t[nc]);
    if (size_) {
      auto [a, b] = Peek(0, size_);
      std::memcpy(nb.get(), a.data(), a.size());
      std::memcpy(nb.get() + a.size(), b.data(), b.size());
    }
    if (lent_ && !retired_) retired_ = std::move(buf_);
    buf_ = std::move(nb);
    cap_ = static_cast<uint32_t>(nc);
    head_ = 0;
  }

  std::unique_ptr<uint8_t[]> buf_;
  std::unique_ptr<uint8_t[]> retired_;  // the block a loan points into, after a growth or Clear
  uint32_t limit_;
  uint32_t cap_ = 0, size_ = 0, head_ = 0;
  uint32_t peak_ = 0;  // the most held since the block was made
  uint32_t hint_ = 0;  // what the last block that was given back had to hold
  bool lent_ = false;
};

}  // namespace orvane::component::ipstack
