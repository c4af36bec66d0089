// Pooled byte blocks in eleven size classes (64 bytes to 64 KiB, powers of two), and a pool of
// growable byte buffers.
//
// A Block is a move-only view of Size() bytes onto storage of Capacity() bytes. Its destructor
// gives the storage back to the allocator that issued it, so a block cannot leak or be returned
// twice. Only storage an allocator issued itself ever enters its free lists: a block made
// elsewhere (Block::Unpooled) with a class-sized capacity is refused by Put and freed normally,
// so foreign or borrowed memory can never be handed out again as a fresh block.
// Reused blocks are not cleared: they hold whatever their last user left.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace orvane::bufpool {

inline constexpr size_t kClassCount = 11;
inline constexpr size_t kMinClassSize = 64;
inline constexpr size_t kMaxClassSize = 65536;

// Index of the highest set bit of n (n > 0).
inline int Msb(size_t n) { return 63 - __builtin_clzll(static_cast<unsigned long long>(n)); }

// The class whose blocks hold size bytes (1 <= size <= kMaxClassSize).
inline int ClassOf(size_t size) {
  if (size <= kMinClassSize) return 0;
  int c = Msb(size) - 6;
  if (size & (size - 1)) c++;
  return c;
}

class Allocator;

class Block {
 public:
  Block() = default;
  Block(Block&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)),
        owner_(std::exchange(o.owner_, nullptr)) {}
  Block& operator=(Block&& o) noexcept {
    if (this != &o) {
      Release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
      owner_ = std::exchange(o.owner_, nullptr);
    }
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { Release(); }

  // Storage from the heap that belongs to no pool: size bytes visible, capacity cap (>= size),
  // zero-filled.
  static Block Unpooled(size_t size, size_t cap);

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> Bytes() const { return {data_, size_}; }
  // Changes the visible length within the capacity.
  void Resize(size_t n);
  // Whether an allocator issued this block (and takes it back).
  bool Pooled() const { return owner_ != nullptr; }
  // Gives the storage back now; the block is empty afterwards.
  void Release();

 private:
  friend class Allocator;
  Block(uint8_t* d, size_t size, size_t cap, Allocator* owner)
      : data_(d), size_(size), cap_(cap), owner_(owner) {}
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  Allocator* owner_ = nullptr;  // null: heap storage freed with delete[]
};

class Allocator {
 public:
  Allocator();
  ~Allocator();
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // A block of size bytes. Sizes up to 64 KiB come from the smallest class that holds them
  // (capacity = class size); larger sizes get their own heap block (capacity = size); 0 gives an
  // empty block. A negative size is a programming fault and throws
  // std::out_of_range("alloc.Get: len out of range").
  Block Get(std::ptrdiff_t size);
  // Takes a block back, decided by its capacity: 0 or above 64 KiB, or a power of two below 64:
  // nothing to do; not a power of two: "allocator Put() incorrect buffer size"; a class size: onto
  // that class's free list if this allocator issued the block, otherwise refused and freed.
  Status Put(Block b);

  // Blocks now on the shared free list of class c (for tests and statistics; the process-wide
  // allocator also keeps a small per-thread cache that this does not count).
  size_t FreeCount(int c) const;
  // Gives the blocks of the shared free lists back to the heap, keeping at most a per-thread
  // cache's worth of each class; returns the bytes freed. After a burst of connections the lists
  // would otherwise hold its peak for the life of the process.
  size_t Trim();

 private:
  friend class Block;
  friend struct ThreadCache;
  void Return(uint8_t* data, int cls);
  uint8_t* Take(int cls);

  struct List {
    mutable std::mutex mu;
    std::vector<uint8_t*> free;
  };
  std::array<List, kClassCount> lists_;
  bool cached_ = false;  // uses per-thread caches (the process-wide allocator only)
  friend Allocator& Default();
  friend void FlushThreadCache();
};

// A fresh allocator with eleven empty free lists. Its blocks must not outlive it.
std::unique_ptr<Allocator> NewAllocator();
// The process-wide allocator (never destroyed).
Allocator& Default();

// Hands the calling thread's cached blocks of the process-wide allocator to its shared lists, so
// that the next Trim can free them (a worker's cache holds up to about 256 KiB per class).
void FlushThreadCache();

inline Block Get(std::ptrdiff_t size) { return Default().Get(size); }
inline Status Put(Block b) { return Default().Put(std::move(b)); }

// The error Put returns for a capacity that is not a power of two.
const Error& ErrIncorrectSize();

// A growable byte buffer with a read position (for assembling headers and short messages).
class ByteBuffer {
 public:
  void Write(std::span<const uint8_t> b) { data_.insert(data_.end(), b.begin(), b.end()); }
  void WriteString(std::string_view s) {
    data_.insert(data_.end(), reinterpret_cast<const uint8_t*>(s.data()),
                 reinterpret_cast<const uint8_t*>(s.data()) + s.size());
  }
  // Copies up to out.size() unread bytes into out and consumes them.
  size_t Read(std::span<uint8_t> out);
  // The unread bytes.
  std::span<const uint8_t> Bytes() const { return {data_.data() + off_, data_.size() - off_}; }
  size_t Len() const { return data_.size() - off_; }
  size_t Capacity() const { return data_.capacity(); }
  // Empties the buffer and keeps its storage.
  void Reset() {
    data_.clear();
    off_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

struct ByteBufferReturn {
  void operator()(ByteBuffer* b) const;
};
// A pooled growable buffer; dropping it (or PutBuffer) empties it and puts it back.
using ByteBufferPtr = std::unique_ptr<ByteBuffer, ByteBufferReturn>;

ByteBufferPtr GetBuffer();
inline void PutBuffer(ByteBufferPtr b) { b.reset(); }

}  // namespace orvane::bufpool
