// ARC: a thread-safe key/value cache with the adaptive replacement policy.
//
// t1 holds entries requested once, t2 entries requested at least twice; b1 and b2 remember the
// keys recently evicted from each (ghosts, without values). The target length p of t1 grows on
// hits in b1 and shrinks on hits in b2. Each entry carries an expiry that is stored and reported
// but never acted on. A capacity of 0 or below never evicts.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace orvane::arc {

template <class K, class V, class Hash = std::hash<K>>
class ARC {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Option = std::function<void(ARC&)>;

  explicit ARC(std::initializer_list<Option> options = {}) {
    Clear();
    for (const auto& o : options) o(*this);
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  static Option WithSize(ptrdiff_t c) {
    return [c](ARC& a) { a.c_ = c; };
  }

  std::pair<V, bool> Get(const K& key) {
    std::lock_guard lk(mutex_);
    Entry* e = GetLocked(key);
    if (!e) return {V{}, false};
    return {e->value, true};
  }

  struct WithExpiry {
    V value{};
    TimePoint expires{};
    bool found = false;
  };
  WithExpiry GetWithExpire(const K& key) {
    std::lock_guard lk(mutex_);
    Entry* e = GetLocked(key);
    if (!e) return {};
    return {e->value, TimePoint(std::chrono::seconds(e->expires)), true};
  }

  void Set(const K& key, V value) {
    std::lock_guard lk(mutex_);
    SetLocked(key, std::move(value), 0);
  }

  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lk(mutex_);
    SetLocked(key, std::move(value),
              std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count());
  }

  void Clear() {
    std::lock_guard lk(mutex_);
    p_ = 0;
    for (auto& l : lists_) l.clear();
    len_ = 0;
    cache_.clear();
  }

  ptrdiff_t Len() {
    std::lock_guard lk(mutex_);
    return len_;
  }

 private:
  friend struct ArcTestPeer;

  enum Which { kT1 = 0, kB1 = 1, kT2 = 2, kB2 = 3, kNone = 4 };

  struct Entry {
    K key;
    V value{};
    Which ll = kNone;
    typename std::list<Entry*>::iterator el;
    bool ghost = false;
    int64_t expires = 0;
  };

  ptrdiff_t Size(Which w) const { return static_cast<ptrdiff_t>(lists_[w].size()); }

  void SetMRU(Entry* e, Which w) {
    if (e->ll != kNone) lists_[e->ll].erase(e->el);
    lists_[w].push_front(e);
    e->ll = w;
    e->el = lists_[w].begin();
  }

  void DelLRU(Which w) {
    if (lists_[w].empty()) return;
    Entry* e = lists_[w].back();
    lists_[w].pop_back();
    if (!e->ghost) --len_;
    cache_.erase(e->key);  // frees e
  }

  void Demote(Which from, Which to) {
    Entry* e = lists_[from].back();
    e->value = V{};
    if (!e->ghost) --len_;
    e->ghost = true;
    SetMRU(e, to);
  }

  void Replace(Entry* req) {
    if (!lists_[kT1].empty() && (Size(kT1) > p_ || (req->ll == kB2 && Size(kT1) == p_))) {
      Demote(kT1, kB1);
    } else if (!lists_[kT2].empty()) {
      Demote(kT2, kB2);
    }
    // Both lists empty: nothing holds a value, nothing to make room for.
  }

  void Req(Entry* e) {
    switch (e->ll) {
      case kT1:
      case kT2:
        SetMRU(e, kT2);
        return;
      case kB1: {
        ptrdiff_t d = Size(kB2) > Size(kB1) ? Size(kB2) / Size(kB1) : 1;
        p_ = std::min(p_ + d, c_);
        Replace(e);
        SetMRU(e, kT2);
        return;
      }
      case kB2: {
        ptrdiff_t d = Size(kB1) > Size(kB2) ? Size(kB1) / Size(kB2) : 1;
        p_ = std::max<ptrdiff_t>(p_ - d, 0);
        Replace(e);
        SetMRU(e, kT2);
        return;
      }
      case kNone:
        break;
    }
    ptrdiff_t t1b1 = Size(kT1) + Size(kB1);
    if (c_ > 0 && t1b1 == c_) {
      if (Size(kT1) < c_) {
        DelLRU(kB1);
        Replace(e);
      } else {
        DelLRU(kT1);
      }
    } else if (c_ > 0 && t1b1 < c_) {
      ptrdiff_t total = t1b1 + Size(kT2) + Size(kB2);
      if (total >= c_) {
        if (total == 2 * c_) DelLRU(kB2);
        Replace(e);
      }
    }
    SetMRU(e, kT1);
  }

  Entry* GetLocked(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Entry* e = it->second.get();
    Req(e);
    return e->ghost ? nullptr : e;
  }

  void SetLocked(const K& key, V value, int64_t expires) {
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      Entry* e = it->second.get();
      if (e->ghost) ++len_;
      e->value = std::move(value);
      e->ghost = false;
      e->expires = expires;
      Req(e);
      return;
    }
    ++len_;
    auto owned = std::make_unique<Entry>();
    owned->key = key;
    owned->value = std::move(value);
    owned->expires = expires;
    Entry* e = owned.get();
    // The request may drop other entries from the map; the new key is mapped after it.
    Req(e);
    cache_[key] = std::move(owned);
  }

  ptrdiff_t p_ = 0;
  ptrdiff_t c_ = 0;
  std::list<Entry*> lists_[4];  // t1, b1, t2, b2; front = most recently placed
  std::mutex mutex_;
  ptrdiff_t len_ = 0;
  std::unordered_map<K, std::unique_ptr<Entry>, Hash> cache_;
};

}  // namespace orvane::arc
