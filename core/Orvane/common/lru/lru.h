// LruCache: a thread-safe key/value cache bounded by an entry count and/or an age.
//
// Expiry is lazy: entries are checked on lookup and the oldest expired ones are swept after each
// store; there is no timer. Stale mode keeps expired entries and returns them as if fresh. Times
// are whole seconds since the Unix epoch on the wall time of the cache's clock.
//
// CloneTo makes two caches share entry records, so a Set through one is seen through the other.
// The caches have different locks, so each shared record guards its value and expiry with a lock
// of its own; a cache never holds that record lock while it calls out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/clock/clock.h"

namespace orvane::lru {

template <class K, class V, class Hash = std::hash<K>>
class LruCache;

template <class K, class V, class Hash = std::hash<K>>
using Option = std::function<void(LruCache<K, V, Hash>&)>;

template <class K, class V, class Hash>
class LruCache {
 public:
  using EvictCallback = std::function<void(const K&, const V&)>;
  using TimePoint = std::chrono::system_clock::time_point;

  // A cache with an age reads time from the clock given WithClock; without one it refuses to be
  // built.
  explicit LruCache(std::initializer_list<Option<K, V, Hash>> options = {}) {
    for (const auto& o : options) o(*this);
    CheckClock();
  }
  template <class It>
  LruCache(It first, It last) {
    for (; first != last; ++first) (*first)(*this);
    CheckClock();
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // Options.
  static Option<K, V, Hash> WithAge(int64_t seconds) {
    return [seconds](LruCache& c) { c.max_age_ = seconds; };
  }
  static Option<K, V, Hash> WithSize(ptrdiff_t size) {
    return [size](LruCache& c) { c.max_size_ = size; };
  }
  static Option<K, V, Hash> WithStale(bool stale) {
    return [stale](LruCache& c) { c.stale_return_ = stale; };
  }
  static Option<K, V, Hash> WithUpdateAgeOnGet() {
    return [](LruCache& c) { c.update_age_on_get_ = true; };
  }
  static Option<K, V, Hash> WithEvict(EvictCallback cb) {
    return [cb = std::move(cb)](LruCache& c) { c.on_evict_ = cb; };
  }
  static Option<K, V, Hash> WithClock(clock::ClockPtr clock) {
    return [clock = std::move(clock)](LruCache& c) { c.clock_ = clock; };
  }

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mu_);
    Entry* e = GetLocked(key);
    if (!e) return {V{}, false};
    std::lock_guard el(e->mu);
    return {e->value, true};
  }

  struct WithExpiry {
    V value{};
    TimePoint expires{};
    bool found = false;
  };
  WithExpiry GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    Entry* e = GetLocked(key);
    if (!e) return {};
    std::lock_guard el(e->mu);
    return {e->value, FromUnix(e->expires), true};
  }

  bool Exist(const K& key) {
    std::lock_guard lk(mu_);
    return cache_.count(key) != 0;
  }

  void Set(const K& key, V value) {
    std::lock_guard lk(mu_);
    SetLocked(key, std::move(value), DefaultExpiry());
  }

  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lk(mu_);
    SetLocked(key, std::move(value), ToUnix(expires));
  }

  template <class F>
  std::pair<V, bool> GetOrStore(const K& key, F&& constructor) {
    std::lock_guard lk(mu_);
    if (Entry* e = GetLocked(key)) {
      std::lock_guard el(e->mu);
      return {e->value, true};
    }
    V v = constructor();
    SetLocked(key, v, DefaultExpiry());
    return {std::move(v), false};
  }

  // fn(old value, loaded) returns (new value, delete).
  template <class F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    std::lock_guard lk(mu_);
    Entry* e = GetLocked(key);
    V old{};
    if (e) {
      std::lock_guard el(e->mu);
      old = e->value;
    }
    auto [nv, del] = fn(static_cast<const V&>(old), e != nullptr);
    if (del) {
      if (e) {
        auto it = cache_.find(key);
        if (it != cache_.end()) DeleteElement(it->second);
      }
      return {V{}, false};
    }
    SetLocked(key, nv, DefaultExpiry());
    return {std::move(nv), true};
  }

  void Delete(const K& key) {
    std::lock_guard lk(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) DeleteElement(it->second);
  }

  void Clear() {
    std::lock_guard lk(mu_);
    lru_ = {};
    cache_ = {};
  }

  // CloneTo replaces dst's contents by this cache's entries (shared records, same order).
  void CloneTo(LruCache& dst) {
    if (&dst == this) return;
    std::scoped_lock lk(mu_, dst.mu_);  // both locks, in a deadlock-free order
    dst.lru_ = {};
    dst.cache_ = {};
    for (const auto& e : lru_) {
      dst.lru_.push_back(e);
      dst.cache_[e->key] = std::prev(dst.lru_.end());
    }
  }

  size_t Len() {
    std::lock_guard lk(mu_);
    return lru_.size();
  }

 private:
  // A small lock for one shared record; held only to copy or overwrite value and expiry.
  class EntryLock {
   public:
    void lock() {
      while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() { flag_.clear(std::memory_order_release); }

   private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
  };

  struct Entry {
    Entry(const K& k, V v, int64_t exp) : key(k), value(std::move(v)), expires(exp) {}
    const K key;
    EntryLock mu;
    V value;          // guarded by mu
    int64_t expires;  // guarded by mu
  };
  using List = std::list<std::shared_ptr<Entry>>;

  void CheckClock() {
    if (max_age_ > 0) clock_ = clock::Require(clock_, "lru cache");
  }
  int64_t Now() const { return ToUnix(clock_->WallNow()); }
  static int64_t ToUnix(TimePoint tp) {
    return std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count();
  }
  static TimePoint FromUnix(int64_t s) { return TimePoint(std::chrono::seconds(s)); }
  int64_t DefaultExpiry() const { return max_age_ > 0 ? Now() + max_age_ : 0; }

  int64_t ExpiresOf(Entry& e) {
    std::lock_guard el(e.mu);
    return e.expires;
  }

  Entry* GetLocked(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    auto el = it->second;
    Entry* e = el->get();
    if (!stale_return_ && max_age_ > 0 && Now() >= ExpiresOf(*e)) {
      DeleteElement(el);
      MaybeDeleteOldest();
      return nullptr;
    }
    lru_.splice(lru_.end(), lru_, el);
    if (max_age_ > 0 && update_age_on_get_) {
      int64_t exp = Now() + max_age_;
      std::lock_guard g(e->mu);
      e->expires = exp;
    }
    return e;
  }

  void SetLocked(const K& key, V value, int64_t expires) {
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      lru_.splice(lru_.end(), lru_, it->second);
      Entry& e = **it->second;
      std::lock_guard el(e.mu);
      e.value = std::move(value);
      e.expires = expires;
    } else {
      lru_.push_back(std::make_shared<Entry>(key, std::move(value), expires));
      cache_[key] = std::prev(lru_.end());
      if (max_size_ > 0 && static_cast<ptrdiff_t>(lru_.size()) > max_size_) {
        DeleteElement(lru_.begin());
      }
    }
    MaybeDeleteOldest();
  }

  void MaybeDeleteOldest() {
    if (stale_return_ || max_age_ <= 0) return;
    int64_t now = Now();
    while (!lru_.empty() && ExpiresOf(*lru_.front()) <= now) DeleteElement(lru_.begin());
  }

  void DeleteElement(typename List::iterator el) {
    std::shared_ptr<Entry> e = *el;
    lru_.erase(el);
    cache_.erase(e->key);
    if (on_evict_) {
      V v;
      {
        std::lock_guard g(e->mu);
        v = e->value;
      }
      on_evict_(e->key, v);
    }
  }

  int64_t max_age_ = 0;
  ptrdiff_t max_size_ = 0;
  std::mutex mu_;
  std::unordered_map<K, typename List::iterator, Hash> cache_;
  List lru_;
  bool update_age_on_get_ = false;
  bool stale_return_ = false;
  EvictCallback on_evict_;
  clock::ClockPtr clock_;  // needed only with an age
};

}  // namespace orvane::lru
