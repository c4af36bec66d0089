#include "common/bufpool/bufpool.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvane::bufpool {

namespace {
constexpr size_t ClassSize(int c) { return kMinClassSize << c; }
// Per-thread cache bound: about 256 KiB per class, between 4 and 64 blocks.
constexpr size_t CacheLimit(int c) {
  size_t n = (256 * 1024) / ClassSize(c);
  return std::clamp<size_t>(n, 4, 64);
}
}  // namespace

const Error& ErrIncorrectSize() {
  static const Error e = Error::New("allocator Put() incorrect buffer size");
  return e;
}

Block Block::Unpooled(size_t size, size_t cap) {
  if (cap < size) cap = size;
  if (cap == 0) return Block();
  return Block(new uint8_t[cap](), size, cap, nullptr);
}

void Block::Resize(size_t n) {
  if (n > cap_) throw std::out_of_range("pool.Block: resize beyond capacity");
  size_ = n;
}

void Block::Release() {
  if (!data_) return;
  if (owner_) {
    owner_->Return(data_, ClassOf(cap_));
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  size_ = cap_ = 0;
  owner_ = nullptr;
}

// The process-wide allocator's per-thread cache: most Get/Put pairs never touch a shared lock.
namespace {
// 0: not made yet on this thread, 1: alive, 2: destroyed (thread exiting).
thread_local int t_cache_state = 0;
}  // namespace

struct ThreadCache {
  std::array<std::vector<uint8_t*>, kClassCount> lists;
  ThreadCache() { t_cache_state = 1; }
  ~ThreadCache() {
    t_cache_state = 2;
    Allocator& a = Default();
    for (int c = 0; c < static_cast<int>(kClassCount); c++) {
      if (lists[c].empty()) continue;
      std::lock_guard lk(a.lists_[c].mu);
      a.lists_[c].free.insert(a.lists_[c].free.end(), lists[c].begin(), lists[c].end());
    }
  }
};

namespace {
thread_local ThreadCache t_cache;
// The calling thread's cache, or null once the thread is tearing its caches down (blocks released
// by later thread-local destructors then go straight to the shared lists).
ThreadCache* Cache() { return t_cache_state == 2 ? nullptr : &t_cache; }
}  // namespace

Allocator::Allocator() = default;

void FlushThreadCache() {
  ThreadCache* tc = Cache();
  if (!tc) return;
  Allocator& a = Default();
  for (int c = 0; c < static_cast<int>(kClassCount); c++) {
    auto& mine = tc->lists[c];
    if (mine.empty()) continue;
    std::lock_guard lk(a.lists_[c].mu);
    a.lists_[c].free.insert(a.lists_[c].free.end(), mine.begin(), mine.end());
    mine.clear();
  }
}

size_t Allocator::Trim() {
  size_t freed = 0;
  for (int c = 0; c < static_cast<int>(kClassCount); c++) {
    std::vector<uint8_t*> spare;
    {
      auto& l = lists_[c];
      std::lock_guard lk(l.mu);
      size_t keep = CacheLimit(c);
      if (l.free.size() <= keep) continue;
      spare.assign(l.free.begin() + static_cast<std::ptrdiff_t>(keep), l.free.end());
      l.free.resize(keep);
      l.free.shrink_to_fit();
    }
    for (uint8_t* p : spare) delete[] p;
    freed += spare.size() * ClassSize(c);
  }
  return freed;
}

Allocator::~Allocator() {
  for (auto& l : lists_) {
    for (uint8_t* p : l.free) delete[] p;
  }
}

std::unique_ptr<Allocator> NewAllocator() { return std::make_unique<Allocator>(); }

Allocator& Default() {
  static Allocator* a = [] {
    auto* x = new Allocator();
    x->cached_ = true;
    return x;
  }();
  return *a;
}

uint8_t* Allocator::Take(int c) {
  ThreadCache* tc = cached_ ? Cache() : nullptr;
  if (tc) {
    auto& mine = tc->lists[c];
    if (mine.empty()) {
      // Refill half a cache's worth at once so that the shared lock is taken rarely.
      auto& l = lists_[c];
      std::lock_guard lk(l.mu);
      size_t n = std::min(l.free.size(), CacheLimit(c) / 2);
      mine.insert(mine.end(), l.free.end() - n, l.free.end());
      l.free.resize(l.free.size() - n);
    }
    if (!mine.empty()) {
      uint8_t* p = mine.back();
      mine.pop_back();
      return p;
    }
  } else {
    auto& l = lists_[c];
    std::lock_guard lk(l.mu);
    if (!l.free.empty()) {
      uint8_t* p = l.free.back();
      l.free.pop_back();
      return p;
    }
  }
  return new uint8_t[ClassSize(c)]();
}

void Allocator::Return(uint8_t* p, int c) {
  ThreadCache* tc = cached_ ? Cache() : nullptr;
  if (tc) {
    auto& mine = tc->lists[c];
    if (mine.size() < CacheLimit(c)) {
      mine.push_back(p);
      return;
    }
    // Full: hand half of the cache to the shared list.
    auto& l = lists_[c];
    size_t n = mine.size() / 2;
    std::lock_guard lk(l.mu);
    l.free.insert(l.free.end(), mine.end() - n, mine.end());
    mine.resize(mine.size() - n);
    l.free.push_back(p);
    return;
  }
  auto& l = lists_[c];
  std::lock_guard lk(l.mu);
  l.free.push_back(p);
}

Block Allocator::Get(std::ptrdiff_t size) {
  if (size < 0) throw std::out_of_range("alloc.Get: len out of range");
  if (size == 0) return Block();
  auto n = static_cast<size_t>(size);
  if (n > kMaxClassSize) return Block::Unpooled(n, n);
  int c = ClassOf(n);
  return Block(Take(c), n, ClassSize(c), this);
}

Status Allocator::Put(Block b) {
  size_t c = b.capacity();
  if (c == 0 || c > kMaxClassSize) return Ok();
  if (c & (c - 1)) return Fail(ErrIncorrectSize());
  if (c < kMinClassSize) return Ok();
  if (b.owner_ != this) return Ok();  // not ours: b frees its own storage
  // The block's release hands it to our free list.
  b.Release();
  return Ok();
}

size_t Allocator::FreeCount(int c) const {
  std::lock_guard lk(lists_[c].mu);
  return lists_[c].free.size();
}

size_t ByteBuffer::Read(std::span<uint8_t> out) {
  size_t n = std::min(out.size(), Len());
  if (n) std::memcpy(out.data(), data_.data() + off_, n);
  off_ += n;
  if (off_ == data_.size()) Reset();
  return n;
}

namespace {
std::mutex g_buffers_mu;
std::vector<std::unique_ptr<ByteBuffer>>& FreeBuffers() {
  static auto* v = new std::vector<std::unique_ptr<ByteBuffer>>();
  return *v;
}
}  // namespace

void ByteBufferReturn::operator()(ByteBuffer* b) const {
  b->Reset();
  std::lock_guard lk(g_buffers_mu);
  FreeBuffers().emplace_back(b);
}

ByteBufferPtr GetBuffer() {
  {
    std::lock_guard lk(g_buffers_mu);
    auto& f = FreeBuffers();
    if (!f.empty()) {
      ByteBuffer* b = f.back().release();
      f.pop_back();
      return ByteBufferPtr(b);
    }
  }
  return ByteBufferPtr(new ByteBuffer());
}

}  // namespace orvane::bufpool
