// Packet buffers: a pooled block with a window [start, end) that can grow at both ends, so that a
// protocol layer can prepend its header in front of the payload (front headroom) or append a
// trailer (rear headroom) without copying. Move-only; the block goes back to the pool when the
// buffer is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bufpool/bufpool.h"
#include "common/errors/error.h"

namespace orvane::buf {

inline constexpr size_t kPacketSize = 16384;

class Buffer {
 public:
  Buffer() = default;
  // An empty buffer over a pooled block of at least cap bytes (the whole block is usable).
  static Buffer New(size_t cap);
  // An empty buffer with front bytes of headroom before its start.
  static Buffer WithHeadroom(size_t front, size_t size, size_t rear) {
    Buffer b = New(front + size + rear);
    b.start_ = b.end_ = front;
    return b;
  }

  Buffer(Buffer&&) noexcept = default;
  Buffer& operator=(Buffer&&) noexcept = default;

  uint8_t* data() const { return block_.data() + start_; }
  size_t Len() const { return end_ - start_; }
  bool IsEmpty() const { return end_ == start_; }
  size_t Cap() const { return block_.capacity(); }
  size_t Start() const { return start_; }
  // Bytes free after the content.
  size_t FreeLen() const { return Cap() - end_; }
  std::span<uint8_t> Bytes() const { return {data(), Len()}; }
  std::span<uint8_t> FreeBytes() const { return {block_.data() + end_, FreeLen()}; }

  // Grows the content by n bytes at the end and returns them (n <= FreeLen()).
  std::span<uint8_t> Extend(size_t n);
  // Grows the content by n bytes at the front and returns them (n <= Start()).
  std::span<uint8_t> ExtendHeader(size_t n);
  // Drops n bytes from the front.
  void Advance(size_t n);
  // Keeps the first n bytes.
  void Truncate(size_t n);
  // Appends b; fails with "buffer overflow" when it does not fit.
  Status Write(std::span<const uint8_t> b);
  // Empties the buffer (start and end at 0).
  void Reset() { start_ = end_ = 0; }
  // Gives the block back now.
  void Release() {
    block_.Release();
    start_ = end_ = 0;
  }

 private:
  bufpool::Block block_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// A pooled packet buffer of 16384 bytes, empty.
inline Buffer NewPacket() { return Buffer::New(kPacketSize); }

}  // namespace orvane::buf
