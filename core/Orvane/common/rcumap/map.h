// Map: the engine's concurrent hash map.
//
// Lookups take no lock. Each update locks only the root bucket of its key; buckets hold 5 slots
// with a one-byte tag each, so 5 tags are compared at once by word arithmetic. The entry count is
// a striped counter. The table doubles when an insert would need a new overflow bucket while more
// than three quarters of the root slots are counted, halves when a removal empties a bucket and
// few entries are left, and every writer that meets a resize helps to move the buckets.
//
// Entries are immutable once published: a replacement publishes a new entry. Unlinked entries,
// buckets and replaced tables are reclaimed only after every reader that might hold them has
// finished (see reclaim.h), so a lock-free reader never touches freed memory.
//
// Functions handed to LoadOrStoreFn, LoadOrCompute, Compute and DeleteMatching run under the
// root bucket lock of their key and must not update the same map.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/maphash/maphash.h"
#include "common/rcumap/reclaim.h"

namespace orvane::rcumap {

// The decision a compute function returns.
enum ComputeOp : int { ComputeKeep = 0, ComputeStore = 1, ComputeDelete = 2 };

// Counter is the sum of the counter stripes, Size the number of filled slots met while walking.
// Writers update the stripes after unlocking the bucket, so the two can differ while the map is in
// use.
struct MapStats {
  int64_t RootBuckets = 0;
  int64_t TotalBuckets = 0;
  int64_t EmptyBuckets = 0;
  int64_t Capacity = 0;
  int64_t Size = 0;
  int64_t Counter = 0;
  int64_t CounterLen = 0;
  int64_t MinEntries = 0;
  int64_t MaxEntries = 0;
  int64_t TotalGrowths = 0;
  int64_t TotalShrinks = 0;

  std::string ToString() const;
};

namespace detail {

inline constexpr int kEntriesPerBucket = 5;
// Table lengths must be powers of two, because a bucket index is taken with the mask n - 1.
inline constexpr uint64_t kDefaultMinTableLen = 32;
inline constexpr uint64_t kMetaMask = 0x8080808080;  // top bit of each of the 5 slot bytes
// Layout of the resize control word: bits 0 to 4 count helpers, and the bits from 5 up are a
// sequence number. This bit is the lowest of that number, so an odd sequence means a resize is
// running: 0 is idle, 32 is running, 64 is idle again.
inline constexpr uint64_t kResizeBit = 1u << 5;
inline constexpr uint64_t kHelperMask = kResizeBit - 1;

inline uint64_t Broadcast(uint8_t b) { return 0x0101010101010101ull * b; }

// Bit 7 of byte i is set for each slot byte of x that is zero (and possibly the byte above a true
// zero; callers confirm every mark).
inline uint64_t MarkZeroBytes(uint64_t x) { return (x - 0x0101010101010101ull) & ~x & kMetaMask; }

// marks must not be zero, as counting trailing zeros of zero is undefined. Example: 0x8000 has 15
// trailing zeros, and 15 >> 3 gives slot 1.
inline int FirstMarkedByteIndex(uint64_t marks) { return __builtin_ctzll(marks) >> 3; }

// Replaces one slot's tag and leaves the others: SetByte(0x8182, 0x90, 1) gives 0x9082. Writing 0
// frees the slot.
inline uint64_t SetByte(uint64_t w, uint8_t b, int idx) {
  int shift = idx << 3;
  return (w & ~(0xffull << shift)) | (static_cast<uint64_t>(b) << shift);
}

// Folds the high half of the 128-bit product into the low half, so that high input bits also reach
// the low bits from which tag and index are taken.
inline uint64_t Mix128(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

inline uint64_t HashUint64(uint64_t v, uint64_t seed) {
  uint64_t t = v ^ seed;
  t = Mix128(t, 0x2d358dccaa6c78a5ull);
  return Mix128(t, 0x8bb84b93962eacc9ull);
}

// The number of threads this process may run at once, bounded by the logical CPUs.
uint32_t Parallelism();
// The most tasks that help one resize at the same time: parallelism - 1 within [1, 31].
int32_t ResizeHelperLimit();

// A 4-byte blocking mutex, so that a bucket with its lock fills exactly one cache line.
class BucketMutex {
 public:
  void lock() {
    uint32_t c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    // After the failed exchange c holds the state that was seen. Writing 2 announces a sleeper; if
    // the old value turns out to be 0, the lock was released meanwhile and is now held.
    if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      state_.wait(2, std::memory_order_relaxed);
      // A woken thread takes the lock with 2, not 1, because it cannot know whether others still
      // sleep. At worst this costs one needless wake-up.
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  std::atomic<uint32_t> state_{0};  // 0 free, 1 locked, 2 locked with sleepers
};

}  // namespace detail

// DefaultHasher: built-in integers go through the fixed integer mix, every other key through
// maphash::Comparable.
template <class K>
struct DefaultHasher {
  uint64_t operator()(uint64_t seed, const K& key) const {
    if constexpr (std::is_integral_v<K>) {
      // Goes through the unsigned type of the same width first, so a 32-bit -1 is hashed as
      // 4294967295 and is not sign-extended.
      return detail::HashUint64(static_cast<uint64_t>(static_cast<std::make_unsigned_t<K>>(key)),
                                seed);
    } else {
      return maphash::Comparable(seed, key);
    }
  }
};

template <class K, class V, class Hash = DefaultHasher<K>, class Eq = std::equal_to<K>>
class Map {
 public:
  Map() = default;
  explicit Map(Hash hash, Eq eq = Eq()) : hash_(std::move(hash)), eq_(std::move(eq)) {}
  // Frees table and entries at once, without waiting for readers, so no other thread may still be
  // using the map.
  ~Map() {
    if (Table* t = table_.load()) DestroyTable(t, true);
  }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  std::pair<V, bool> Load(const K& key) {
    reclaim::ReadGuard guard;
    Table* t = CurrentTable();
    uint64_t h = hash_(t->seed, key);
    // The low 7 bits of the hash form the tag and the bits above choose the bucket. With n = 32, h
    // = 0x1234 gives tag 0xB4 and index 36 & 31 = 4.
    Bucket* root = &t->buckets[(h >> 7) & (t->n - 1)];
    if (Entry* e = FindInChain(root, key, Tag(h))) return {e->value, true};
    return {V{}, false};
  }

  void Store(const K& key, V value) {
    reclaim::ReadGuard guard;
    for (;;) {
      Table* t = CurrentTable();
      // Computed again on each try: after a resize the table length differs, and after a clear the
      // seed does too.
      uint64_t h = hash_(t->seed, key);
      size_t idx = (h >> 7) & (t->n - 1);
      uint8_t tag = Tag(h);
      Bucket* root = &t->buckets[idx];
      root->mu.lock();
      if (!LockedTableCurrent(root, t)) continue;
      Slot found, empty;
      Bucket* last = WalkLocked(root, key, tag, found, empty);
      if (found.b) {
        // The tag stays, since the key is the same. A concurrent reader gets either the old entry
        // or the new one, each complete, and the old one is retired rather than deleted because
        // such a reader may still hold it.
        Entry* old = found.b->entries[found.s].exchange(new Entry(key, std::move(value)));
        root->mu.unlock();
        RetireEntry(old);
        return;
      }
      if (empty.b) {
        InsertAt(empty, tag, new Entry(key, std::move(value)));
        root->mu.unlock();
        t->AddSize(idx, 1);
        return;
      }
      if (NeedsGrow(t)) {
        // The lock has to go first: moving the buckets locks each root in turn, and this mutex is
        // not recursive.
        root->mu.unlock();
        Resize(t, kResizeGrow);
        continue;
      }
      AppendOverflow(last, tag, new Entry(key, std::move(value)));
      root->mu.unlock();
      t->AddSize(idx, 1);
      return;
    }
  }

  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    // The value is moved out only when the function runs, which happens at most once, so a key
    // that is already present leaves it unused.
    return LoadOrStoreFn(key, [&] { return std::move(value); });
  }

  template <class F>
  std::pair<V, bool> LoadOrStoreFn(const K& key, F&& fn) {
    return DoCompute(
        key,
        [&](const V& old, bool loaded) -> std::pair<V, ComputeOp> {
          if (loaded) return {old, ComputeKeep};
          return {fn(), ComputeStore};
        },
        kProbeForLoad, false);
  }

  // fn returns (value, cancel); cancel stores nothing.
  template <class F>
  std::pair<V, bool> LoadOrCompute(const K& key, F&& fn) {
    return DoCompute(
        key,
        [&](const V& old, bool loaded) -> std::pair<V, ComputeOp> {
          if (loaded) return {old, ComputeKeep};
          auto [v, cancel] = fn();
          // For an absent key old is a default value, so a cancelled call returns that with false.
          if (cancel) return {old, ComputeKeep};
          return {std::move(v), ComputeStore};
        },
        kProbeForLoad, false);
  }

  std::pair<V, bool> LoadAndStore(const K& key, V value) {
    // Skips the lock-free probe, as it has to write in either case. The result is the old value
    // and true, or the stored value and false for a new key.
    return DoCompute(
        key,
        [&](const V&, bool) -> std::pair<V, ComputeOp> {
          return {std::move(value), ComputeStore};
        },
        kNoProbe, false);
  }

  std::pair<V, bool> LoadAndDelete(const K& key) {
    // The probe answers for an absent key without locking. If the key vanishes between probe and
    // lock, the delete decision on an absent key changes nothing.
    return DoCompute(
        key,
        [](const V& old, bool) -> std::pair<V, ComputeOp> {
          return {old, ComputeDelete};
        },
        kProbeForDelete, false);
  }

  void Delete(const K& key) { LoadAndDelete(key); }

  // fn(old value, loaded) returns (new value, ComputeOp).
  template <class F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    // Here the flag tells whether the key is present afterwards: storing gives the new value and
    // true, deleting gives the old value and false.
    return DoCompute(key, std::forward<F>(fn), kNoProbe, true);
  }

  // Range visits every entry. Each chain is copied under its root lock and f runs outside any
  // lock, so f may change the map. f returns false to stop.
  template <class F>
  void Range(F&& f) {
    // The guard outlives the bucket locks, so the copied entries stay readable even if f or
    // another thread removes them. The walk stays on the table taken here, even if a resize
    // replaces it meanwhile.
    reclaim::ReadGuard guard;
    Table* t = CurrentTable();
    std::vector<Entry*> scratch;
    scratch.reserve(80);
    for (size_t i = 0; i < t->n; ++i) {
      Bucket* root = &t->buckets[i];
      scratch.clear();
      root->mu.lock();
      for (Bucket* b = root; b; b = b->next.load()) {
        for (int s = 0; s < detail::kEntriesPerBucket; ++s) {
          if (Entry* e = b->entries[s].load()) scratch.push_back(e);
        }
      }
      root->mu.unlock();
      for (Entry* e : scratch) {
        if (!f(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
      }
    }
  }

  // RangeRelaxed visits every entry without locking or copying.
  template <class F>
  void RangeRelaxed(F&& f) {
    reclaim::ReadGuard guard;
    Table* t = CurrentTable();
    for (size_t i = 0; i < t->n; ++i) {
      for (Bucket* b = &t->buckets[i]; b; b = b->next.load()) {
        uint64_t occupied = b->tags.load() & 0x8080808080808080ull;
        for (; occupied; occupied &= occupied - 1) {
          int s = detail::FirstMarkedByteIndex(occupied);
          Entry* e = b->entries[s].load();
          // A tag can be set while its entry is still null: inserting writes the tag first, and
          // deleting clears the tag first but may do so just after it was read here.
          if (!e) continue;
          if (!f(static_cast<const K&>(e->key), static_cast<const V&>(e->value))) return;
        }
      }
    }
  }

  // All and AllRelaxed return iteration functions that walk the map each time they run.
  auto All() {
    return [this](auto&& consumer) { this->Range(consumer); };
  }
  auto AllRelaxed() {
    return [this](auto&& consumer) { this->RangeRelaxed(consumer); };
  }

  // DeleteMatching removes every entry for which p(key, value) answers delete; p returns
  // std::pair<bool delete, bool stop>. Returns the number removed.
  template <class P>
  ptrdiff_t DeleteMatching(P&& p) {
    reclaim::ReadGuard guard;
    CurrentTable();
    ptrdiff_t removed = 0;
    bool emptied = false;
  restart:
    Table* t = table_.load();
    for (size_t i = 0; i < t->n; ++i) {
      Bucket* root = &t->buckets[i];
      root->mu.lock();
      uint64_t ctl = resize_ctl_.load();
      if (ctl & detail::kResizeBit) {
        root->mu.unlock();
        HelpResize(ctl >> 5);
        // The walk starts over from bucket 0 of the current table, while the removed count is
        // kept. p can therefore be asked again about entries it chose to keep.
        goto restart;
      }
      if (table_.load() != t) {
        root->mu.unlock();
        goto restart;
      }
      ptrdiff_t k = 0;
      std::vector<Entry*> dead;
      for (Bucket* b = root; b; b = b->next.load()) {
        for (int s = 0; s < detail::kEntriesPerBucket; ++s) {
          Entry* e = b->entries[s].load();
          if (!e) continue;
          auto [del, stop] = p(static_cast<const K&>(e->key), static_cast<const V&>(e->value));
          if (del) {
            uint64_t nw = detail::SetByte(b->tags.load(), 0, s);
            // The tag is cleared before the pointer, and the entry is only collected here; it is
            // retired once the root lock is released.
            b->tags.exchange(nw);
            b->entries[s].store(nullptr);
            dead.push_back(e);
            ++k;
            if (nw == 0) emptied = true;
          }
          if (stop) {
            root->mu.unlock();
            for (Entry* d : dead) RetireEntry(d);
            if (k > 0) t->AddSize(i, -k);
            // The size was reduced just above, so the shrink test counts these removals.
            if (emptied) Resize(t, kResizeShrink);
            return removed + k;
          }
        }
      }
      root->mu.unlock();
      for (Entry* d : dead) RetireEntry(d);
      if (k > 0) {
        t->AddSize(i, -k);
        removed += k;
      }
    }
    if (emptied) Resize(t, kResizeShrink);
    return removed;
  }

  int64_t Size() {
    reclaim::ReadGuard guard;
    return CurrentTable()->SumSize();
  }

  void Clear() {
    reclaim::ReadGuard guard;
    Resize(CurrentTable(), kResizeClear);
  }

  MapStats Stats() {
    reclaim::ReadGuard guard;
    CurrentTable();
    MapStats st;
    st.TotalGrowths = total_growths_.load();
    st.TotalShrinks = total_shrinks_.load();
    // Starts high so that the first chain replaces it. Minimum and maximum are counted per chain,
    // not per bucket.
    st.MinEntries = 2147483647;
    Table* t = table_.load();
    st.RootBuckets = static_cast<int64_t>(t->n);
    st.Counter = t->SumSize();
    st.CounterLen = static_cast<int64_t>(t->nstripes);
    for (size_t i = 0; i < t->n; ++i) {
      int64_t chain = 0;
      for (Bucket* b = &t->buckets[i]; b; b = b->next.load()) {
        st.TotalBuckets++;
        st.Capacity += detail::kEntriesPerBucket;
        int64_t occ = 0;
        for (int s = 0; s < detail::kEntriesPerBucket; ++s) {
          if (b->entries[s].load()) ++occ;
        }
        st.Size += occ;
        chain += occ;
        if (occ == 0) st.EmptyBuckets++;
      }
      st.MinEntries = std::min(st.MinEntries, chain);
      st.MaxEntries = std::max(st.MaxEntries, chain);
    }
    return st;
  }

 private:
  friend struct MapTestPeer;

  enum ProbeMode { kNoProbe = 0, kProbeForLoad = 1, kProbeForDelete = 2 };
  enum ResizeHint : int { kResizeGrow = 0, kResizeShrink = 1, kResizeClear = 2 };

  // Reclamation sees only the base type, so destroy_ carries a function that restores the real
  // type before deleting.
  struct Entry : reclaim::Retirable {
    template <class KK, class VV>
    Entry(KK&& k, VV&& v) : key(std::forward<KK>(k)), value(std::forward<VV>(v)) {
      destroy_ = [](reclaim::Retirable* r) { delete static_cast<Entry*>(r); };
    }
    const K key;
    const V value;
  };

  // 8 bytes of tags, 5 pointers of 8, the next pointer and the 4-byte mutex make 60, padded to 64.
  // A tag byte of 0 means a free slot. Overflow buckets have a mutex too, but only the root's is
  // locked, for the whole chain.
  struct alignas(64) Bucket {
    std::atomic<uint64_t> tags{0};
    std::atomic<Entry*> entries[detail::kEntriesPerBucket] = {};
    std::atomic<Bucket*> next{nullptr};
    detail::BucketMutex mu;
  };
  static_assert(sizeof(Bucket) == 64, "a bucket fills one cache line");

  // One cache line each, so that threads counting on different stripes do not slow each other
  // down.
  struct alignas(64) CounterStripe {
    std::atomic<int64_t> c{0};
  };
  static_assert(sizeof(CounterStripe) == 64, "a counter stripe fills one cache line");

  // The stripe count is a thousandth or so of the buckets, kept within 8 to 32: 32 buckets give 8
  // stripes, 16384 give 16, 65536 give 64 cut to 32. It must be a power of two for the mask in
  // AddSize.
  struct Table : reclaim::Retirable {
    Table(size_t root_buckets, uint64_t s)
        : n(root_buckets),
          buckets(new Bucket[root_buckets]),
          nstripes(std::clamp<size_t>(root_buckets >> 10, 8, 32)),
          stripes(new CounterStripe[nstripes]),
          seed(s) {}
    void AddSize(size_t idx, int64_t delta) { stripes[idx & (nstripes - 1)].c.fetch_add(delta); }
    // The stripes are read one after another, so with writers running the sum is an estimate.
    int64_t SumSize() const {
      int64_t sum = 0;
      for (size_t i = 0; i < nstripes; ++i) sum += stripes[i].c.load();
      return sum;
    }
    const size_t n;
    // Both arrays belong to the table, but it has no destructor of its own; DestroyTable frees
    // them.
    Bucket* const buckets;
    const size_t nstripes;
    CounterStripe* const stripes;
    const uint64_t seed;
    bool free_entries = false;  // set when a clear replaced this table
  };

  // A null b means that no such slot was found.
  struct Slot {
    Bucket* b = nullptr;
    int s = 0;
  };

  // The top bit is set in each tag, so a used slot cannot look like a free one, whose tag is 0.
  static uint8_t Tag(uint64_t h) { return static_cast<uint8_t>(0x80 | (h & 0x7f)); }

  static void RetireEntry(Entry* e) {
    if (e) reclaim::Retire(e);
  }

  static void DestroyTable(Table* t, bool free_entries) {
    for (size_t i = 0; i < t->n; ++i) {
      Bucket* root = &t->buckets[i];
      for (Bucket* b = root; b;) {
        Bucket* nb = b->next.load(std::memory_order_relaxed);
        // After growing or shrinking, the new table holds the same entry pointers, so they must
        // survive the old table. They are freed with it only after a clear or at the end of the
        // map.
        if (free_entries) {
          for (auto& slot : b->entries) delete slot.load(std::memory_order_relaxed);
        }
        // Root buckets belong to the array and go with it below; only overflow buckets were
        // allocated singly.
        if (b != root) delete b;
        b = nb;
      }
    }
    delete[] t->buckets;
    delete[] t->stripes;
    delete t;
  }

  static void RetireTable(Table* t, bool free_entries) {
    t->free_entries = free_entries;
    t->destroy_ = [](reclaim::Retirable* r) {
      auto* tt = static_cast<Table*>(r);
      DestroyTable(tt, tt->free_entries);
    };
    reclaim::Retire(t);
  }

  Table* CurrentTable() {
    Table* t = table_.load();
    if (t) return t;
    // Threads racing on the first use agree on a single table and seed. The minimum length is set
    // before the table is published.
    std::call_once(init_once_, [this] {
      if (min_table_len_ == 0) min_table_len_ = detail::kDefaultMinTableLen;
      table_.store(new Table(min_table_len_, maphash::MakeSeed()));
    });
    return table_.load();
  }

  // Lock-free walk of a chain; returns the matching entry or none.
  Entry* FindInChain(Bucket* b, const K& key, uint8_t tag) {
    for (; b; b = b->next.load()) {
      // The XOR turns each byte equal to the tag into zero, which is then marked. Equal tags do
      // not prove equal keys, and a mark can be false, so the key itself is compared below.
      uint64_t marks = detail::MarkZeroBytes(b->tags.load() ^ detail::Broadcast(tag));
      for (; marks; marks &= marks - 1) {
        Entry* e = b->entries[detail::FirstMarkedByteIndex(marks)].load();
        if (e && eq_(e->key, key)) return e;
      }
    }
    return nullptr;
  }

  // With root locked: false (and unlocked, after helping a running resize) when the caller must
  // start again.
  bool LockedTableCurrent(Bucket* root, Table* t) {
    // Must run with the root locked. If the bit is set, this bucket may already have been copied
    // and a write would be lost. If it is clear and the table is current, a resize that starts
    // later has to take this lock before copying, and so sees the write.
    uint64_t ctl = resize_ctl_.load();
    if (ctl & detail::kResizeBit) {
      root->mu.unlock();
      HelpResize(ctl >> 5);
      return false;
    }
    if (table_.load() != t) {
      root->mu.unlock();
      return false;
    }
    return true;
  }

  // Walks a locked chain: the slot holding key, the first empty slot in chain order, and the
  // last bucket.
  Bucket* WalkLocked(Bucket* root, const K& key, uint8_t tag, Slot& found, Slot& empty) {
    Bucket* last = root;
    for (Bucket* b = root; b; b = b->next.load()) {
      last = b;
      uint64_t w = b->tags.load();
      if (!found.b) {
        for (uint64_t marks = detail::MarkZeroBytes(w ^ detail::Broadcast(tag)); marks;
             marks &= marks - 1) {
          int s = detail::FirstMarkedByteIndex(marks);
          Entry* e = b->entries[s].load();
          if (e && eq_(e->key, key)) {
            found = {b, s};
            break;
          }
        }
      }
      if (!empty.b) {
        // A free slot has its top bit clear, so the inverted word marks it: tags 0x9082 leave
        // slots 2, 3 and 4 free, and slot 2 is chosen.
        uint64_t free_slots = ~w & detail::kMetaMask;
        if (free_slots) empty = {b, detail::FirstMarkedByteIndex(free_slots)};
      }
    }
    return last;
  }

  // Needs the root lock. The tag goes first; a lock-free reader that arrives in between finds a
  // null entry and treats the key as absent.
  static void InsertAt(Slot slot, uint8_t tag, Entry* e) {
    slot.b->tags.exchange(detail::SetByte(slot.b->tags.load(), tag, slot.s));
    slot.b->entries[slot.s].store(e);
  }

  // Relaxed stores are enough while the bucket is private; linking it through next publishes its
  // contents to readers.
  static void AppendOverflow(Bucket* last, uint8_t tag, Entry* e) {
    auto* nb = new Bucket;
    nb->tags.store(tag, std::memory_order_relaxed);
    nb->entries[0].store(e, std::memory_order_relaxed);
    last->next.store(nb);
  }

  static bool NeedsGrow(Table* t) {
    // For 32 buckets the limit is 32 * 5 * 0.75 = 120, so 121 counted entries make it grow.
    // Callers ask only when the chain has no free slot; otherwise a full chain gets an overflow
    // bucket.
    return t->SumSize() > static_cast<int64_t>(static_cast<double>(t->n) * 5.0 * 0.75);
  }

  // Shared core of the read-modify-write calls. Each retry happens before fn is called, so fn runs
  // at most once. report_new selects whether the result describes the state before the call or
  // after it.
  template <class F>
  std::pair<V, bool> DoCompute(const K& key, F&& fn, ProbeMode mode, bool report_new) {
    reclaim::ReadGuard guard;
    for (;;) {
      Table* t = CurrentTable();
      uint64_t h = hash_(t->seed, key);
      size_t idx = (h >> 7) & (t->n - 1);
      uint8_t tag = Tag(h);
      Bucket* root = &t->buckets[idx];
      // A load that finds the key, or a delete that does not, is answered here without taking a
      // lock. Otherwise the chain is searched again under the lock, as it may have changed.
      if (mode != kNoProbe) {
        Entry* e = FindInChain(root, key, tag);
        if (mode == kProbeForLoad && e) return {e->value, true};
        if (mode == kProbeForDelete && !e) return {V{}, false};
      }
      root->mu.lock();
      if (!LockedTableCurrent(root, t)) continue;
      Slot found, empty;
      Bucket* last = WalkLocked(root, key, tag, found, empty);
      if (found.b) {
        Entry* cur = found.b->entries[found.s].load();
        std::pair<V, ComputeOp> r = fn(static_cast<const V&>(cur->value), true);
        switch (r.second) {
          case ComputeStore: {
            // Must be copied before the next line moves r.first into the new entry.
            std::pair<V, bool> out{report_new ? r.first : cur->value, true};
            found.b->entries[found.s].store(new Entry(key, std::move(r.first)));
            root->mu.unlock();
            RetireEntry(cur);
            return out;
          }
          case ComputeDelete: {
            uint64_t nw = detail::SetByte(found.b->tags.load(), 0, found.s);
            found.b->tags.exchange(nw);
            found.b->entries[found.s].store(nullptr);
            root->mu.unlock();
            t->AddSize(idx, -1);
            std::pair<V, bool> out{cur->value, !report_new};
            RetireEntry(cur);
            // Only a removal that emptied its bucket asks for a shrink, after the unlock and the
            // count update that the resize relies on.
            if (nw == 0) Resize(t, kResizeShrink);
            return out;
          }
          default:
            root->mu.unlock();
            return {cur->value, true};
        }
      }
      // Decided before fn runs, because growing means starting again and fn must not be called
      // twice.
      if (!empty.b && NeedsGrow(t)) {
        root->mu.unlock();
        Resize(t, kResizeGrow);
        continue;
      }
      std::pair<V, ComputeOp> r = fn(V{}, false);
      if (r.second != ComputeStore) {
        root->mu.unlock();
        return {V{}, false};
      }
      // Copies the value, since the original is still needed for the return.
      auto* e = new Entry(key, r.first);
      if (empty.b) {
        InsertAt(empty, tag, e);
      } else {
        AppendOverflow(last, tag, e);
      }
      root->mu.unlock();
      t->AddSize(idx, 1);
      return {std::move(r.first), report_new};
    }
  }

  void Resize(Table* known, ResizeHint hint) {
    uint64_t n = known->n;
    // Cheap test before competing for the resize. The limit is one 128th of the slots: 64 buckets
    // allow 320 >> 7 = 2 entries, 1024 allow 40. It lies far below the growth limit, so the table
    // does not swing between two sizes.
    if (hint == kResizeShrink && (grow_only_ || n == min_table_len_ ||
                                  known->SumSize() > static_cast<int64_t>((n * 5) >> 7))) {
      return;
    }
    uint64_t ctl = resize_ctl_.load();
    if (ctl & detail::kResizeBit) {
      HelpResize(ctl >> 5);
      return;
    }
    uint64_t s = ctl >> 5;
    uint64_t expected = s << 5;
    // The expected word has an even sequence and no helpers, so one thread wins and the sequence
    // turns odd. A loser just returns; writers that wanted to grow then try again.
    if (!resize_ctl_.compare_exchange_strong(expected, (s + 1) << 5)) return;

    Table* cur = table_.load();
    n = cur->n;
    Table* nt = nullptr;
    switch (hint) {
      case kResizeGrow:
        total_growths_.fetch_add(1);
        nt = new Table(2 * n, cur->seed);
        break;
      case kResizeShrink:
        // Checked again as owner of the resize, since entries may have been added or the table
        // replaced after the first test.
        if (n > min_table_len_ && cur->SumSize() <= static_cast<int64_t>((n * 5) >> 7)) {
          total_shrinks_.fetch_add(1);
          nt = new Table(n / 2, cur->seed);
        } else {
          std::lock_guard lk(resize_mu_);
          // Gives up by closing the round with the next even sequence. Doing it under the mutex
          // keeps a waiter from missing the wake-up between its test and its sleep.
          resize_ctl_.store((s + 2) << 5);
          resize_cond_.notify_all();
          return;
        }
        break;
      case kResizeClear:
        // A clear starts empty with a new seed and moves nothing. Growing and shrinking keep the
        // seed, which Transfer depends on.
        nt = new Table(min_table_len_, maphash::MakeSeed());
        break;
      default:
        std::fprintf(stderr, "unexpected resize hint: %d\n", static_cast<int>(hint));
        std::abort();
    }
    if (hint != kResizeClear) {
      // Reset before next_table_ is published, because a helper starts claiming buckets as soon as
      // it sees the new table.
      resize_idx_.store(0);
      next_table_.store(nt);
      Transfer(cur, nt);
    }
    while ((resize_ctl_.load() & detail::kHelperMask) != 0) std::this_thread::yield();
    // The helper count has reached zero, so the new table is complete. It is published before the
    // resize bit is cleared: a writer that finds the bit clear must also see that its old table is
    // out of date.
    table_.store(nt);
    next_table_.store(nullptr);
    {
      std::lock_guard lk(resize_mu_);
      for (;;) {
        uint64_t exp = (s + 1) << 5;
        // A late helper may still have raised the count after the wait above. The exchange fails
        // until it has left; it finds no buckets to claim.
        if (resize_ctl_.compare_exchange_strong(exp, (s + 2) << 5)) break;
        std::this_thread::yield();
      }
      resize_cond_.notify_all();
    }
    // Retired only after the map has stopped pointing at it; readers that entered earlier may
    // still be walking it.
    RetireTable(cur, hint == kResizeClear);
  }

  void HelpResize(uint64_t seq) {
    for (;;) {
      Table* t = table_.load();
      Table* nt = next_table_.load();
      uint64_t ctl = resize_ctl_.load();
      // Read after both table pointers: if the sequence is unchanged, they belong to the round the
      // caller wants to help.
      if ((ctl >> 5) != seq) return;
      if (nt && nt != t) {
        ctl = resize_ctl_.load();
        while ((ctl >> 5) == seq &&
               static_cast<int64_t>(ctl & detail::kHelperMask) < detail::ResizeHelperLimit()) {
          // Raises the helper count only if the word is unchanged, so nobody joins a finished
          // round. The resize owner waits for the matching decrement.
          if (resize_ctl_.compare_exchange_weak(ctl, ctl + 1)) {
            Transfer(t, nt);
            resize_ctl_.fetch_sub(1);
            break;
          }
        }
        WaitForResize();
        return;
      }
      // The new table is not published yet, or a clear is running, which publishes none; look
      // again until the round ends.
      std::this_thread::yield();
    }
  }

  void WaitForResize() {
    // Testing and sleeping under the same mutex as the final update means the notification cannot
    // fall between them.
    std::unique_lock lk(resize_mu_);
    while (resize_ctl_.load() & detail::kResizeBit) resize_cond_.wait(lk);
  }

  void Transfer(Table* src, Table* dst) {
    const int64_t S = static_cast<int64_t>(src->n);
    const int64_t D = static_cast<int64_t>(dst->n);
    const int64_t L = std::min(S, D);
    // Buckets are claimed in blocks of at least 64, so a small table is moved by one thread. With
    // 65536 buckets and 7 helpers a block is 8192 / 7 = 1170.
    const int64_t C = std::max<int64_t>((S / 8) / detail::ResizeHelperLimit(), 64);
    for (;;) {
      int64_t p = resize_idx_.fetch_add(C);
      if (p >= L) return;
      int64_t end = std::min(L, p + C);
      int64_t moved = 0;
      for (int64_t i = p; i < end; ++i) {
        // One worker handles all source buckets that share a target. Growing from 32, bucket i
        // splits into i and i + 32; shrinking from 64, buckets i and i + 32 merge into i. So a
        // target chain has a single writer and needs no lock.
        for (int64_t j = i; j < S; j += L) moved += TransferBucketUnsafe(&src->buckets[j], dst);
      }
      dst->stripes[static_cast<size_t>(p) & (dst->nstripes - 1)].c.fetch_add(moved);
    }
  }

  int64_t TransferBucketUnsafe(Bucket* root, Table* dst) {
    int64_t moved = 0;
    // Waits for a writer that passed its check before the resize began, so its change is copied
    // too. Entries stay in the source chain, where lock-free readers can still find them.
    root->mu.lock();
    for (Bucket* b = root; b; b = b->next.load()) {
      for (int s = 0; s < detail::kEntriesPerBucket; ++s) {
        Entry* e = b->entries[s].load();
        if (!e) continue;
        uint64_t h = hash_(dst->seed, e->key);
        AppendToBucket(Tag(h), e, &dst->buckets[(h >> 7) & (dst->n - 1)]);
        ++moved;
      }
    }
    root->mu.unlock();
    return moved;
  }

  // Fills a chain of a table that nobody else reads or writes yet.
  static void AppendToBucket(uint8_t tag, Entry* e, Bucket* b) {
    constexpr auto rlx = std::memory_order_relaxed;
    for (;;) {
      for (int s = 0; s < detail::kEntriesPerBucket; ++s) {
        if (b->entries[s].load(rlx) == nullptr) {
          // Relaxed order suffices, since the chain has one writer and readers reach it only after
          // the finished table is published.
          b->tags.store(detail::SetByte(b->tags.load(rlx), tag, s), rlx);
          b->entries[s].store(e, rlx);
          return;
        }
      }
      Bucket* nb = b->next.load(rlx);
      if (!nb) {
        nb = new Bucket;
        nb->tags.store(tag, rlx);
        nb->entries[0].store(e, rlx);
        b->next.store(nb, rlx);
        return;
      }
      b = nb;
    }
  }

  std::once_flag init_once_;
  std::atomic<int64_t> total_growths_{0};
  std::atomic<int64_t> total_shrinks_{0};
  std::atomic<Table*> table_{nullptr};
  std::atomic<Table*> next_table_{nullptr};
  std::atomic<uint64_t> resize_ctl_{0};
  std::mutex resize_mu_;
  std::condition_variable resize_cond_;
  // Next root index to claim. Workers add whole blocks, so it can end up past the number of
  // buckets to move.
  std::atomic<int64_t> resize_idx_{0};
  // Zero until the first use sets it to the default; shrinking stops at this length and a clear
  // returns to it.
  uint64_t min_table_len_ = 0;
  bool grow_only_ = false;
  [[no_unique_address]] Hash hash_;
  [[no_unique_address]] Eq eq_;
};

}  // namespace orvane::rcumap
