#include "dns/cache.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <boost/unordered/unordered_flat_map.hpp>
#include <mutex>
#include <vector>

#include "common/arc/arc.h"
#include "common/lru/lru.h"
#include "dns/msgutil.h"
#include "log/log.h"

namespace orvane::dns {

namespace {

using Value = std::shared_ptr<const Msg>;

// The LRU kind. Its entries change only when an answer is stored or the cache is cleared, while
// a server's loops read it for every query: taking the shared lock for each read made those
// threads queue on it. So each thread keeps its own view of the entries it has read, valid while
// no store or clear has happened since (a generation counter), and reads from it without the
// shared lock. The reads that the view serves are still reads of the LRU order: they are replayed
// on the shared list, in each thread's order, before anything that can evict (a store, a clear)
// and before that thread's next read of the shared list, so the entries dropped are the same.
class LruMsgCache final : public MsgCache {
 public:
  LruMsgCache(int64_t size, NowFunc now)
      : MsgCache(std::move(now)),
        lru_({Lru::WithSize(static_cast<ptrdiff_t>(size)), Lru::WithStale(true)}) {}
  void Clear() override {
    std::lock_guard w(write_mu_);
    ReplayAll();
    lru_.Clear();
    gen_.fetch_add(1, std::memory_order_release);
  }
  CachedMsg GetWithExpire(const std::string& key) override {
    CachedMsg read;
    const CachedMsg* e = Read(key, read);
    if (e == &read) return read;
    return *e;
  }
  const CachedMsg* GetWithExpireRef(const std::string& key) override {
    thread_local CachedMsg read;
    read = {};
    const CachedMsg* e = Read(key, read);
    return e->found ? e : nullptr;
  }
  void SetWithExpire(const std::string& key, Value msg, WallTime expires) override {
    std::lock_guard w(write_mu_);
    ReplayAll();
    lru_.SetWithExpire(key, std::move(msg), expires);
    gen_.fetch_add(1, std::memory_order_release);
  }

 private:
  // The read itself: the entry in this thread's view (where it stays until this thread's next
  // read) or, read from the shared list, in `read`.
  const CachedMsg* Read(const std::string& key, CachedMsg& read) {
    View* const v = MyView();
    // Read before the shared list, so that a store racing with this read leaves the view
    // marked as older than the store.
    const uint64_t gen = gen_.load(std::memory_order_acquire);
    {
      std::lock_guard lk(v->mu);
      if (v->gen == gen) {
        auto it = v->seen.find(key);
        if (it != v->seen.end()) {
          Seen& e = it->second;
          e.seq = ++v->seq;
          if (!e.pending) {
            e.pending = true;
            v->pending.push_back(&*it);
          }
          return &e.value;
        }
      } else {
        ReplayLocked(*v);
        v->seen.clear();
        v->gen = gen;
      }
      ReplayLocked(*v);
    }
    auto e = lru_.GetWithExpire(key);
    read = CachedMsg{std::move(e.value), e.expires, e.found};
    if (read.found) {
      std::lock_guard lk(v->mu);
      // Nothing added to pending since the replay above: only this thread reads from its view.
      if (v->gen == gen && v->pending.empty()) {
        Seen& seen = v->seen[key];
        seen = Seen{read, 0, false};
        return &seen.value;
      }
    }
    return &read;
  }

  using Lru = lru::LruCache<std::string, Value>;
  struct Seen {
    CachedMsg value;
    uint64_t seq = 0;      // this thread's order of its last read
    bool pending = false;  // read from the view since the last replay
  };
  struct View {
    std::mutex mu;  // the owning thread, and a writer replaying its reads
    uint64_t gen = ~uint64_t{0};
    uint64_t seq = 0;
    // An open-addressed table: an insert may move its entries, so entries are added only while
    // pending is empty (right after a replay), never while it points into the table.
    boost::unordered_flat_map<std::string, Seen> seen;
    std::vector<std::pair<const std::string, Seen>*> pending;
  };

  // Replays the view's reads on the shared list, oldest first.
  void ReplayLocked(View& v) {
    if (v.pending.empty()) return;
    std::sort(v.pending.begin(), v.pending.end(),
              [](const auto* a, const auto* b) { return a->second.seq < b->second.seq; });
    for (auto* p : v.pending) {
      (void)lru_.GetWithExpire(p->first);
      p->second.pending = false;
    }
    v.pending.clear();
  }
  void ReplayAll() {
    std::lock_guard lk(views_mu_);
    for (auto& v : views_) {
      std::lock_guard vl(v->mu);
      ReplayLocked(*v);
    }
  }

  // This thread's view of this cache, made on its first read. The cache owns the views; a
  // thread keeps only weak links, forgotten once their cache is gone, and a strong one to the
  // view it read last (a server's thread reads one cache), so that the common read takes no
  // reference count. The last view outlives its cache by at most its thread's next read.
  View* MyView() {
    thread_local uint64_t last_id = 0;
    thread_local std::shared_ptr<View> last;
    if (last_id == id_ && last) return last.get();
    thread_local std::vector<std::pair<uint64_t, std::weak_ptr<View>>> mine;
    for (auto& [id, w] : mine) {
      if (id == id_) {
        if (auto v = w.lock()) {
          last_id = id_;
          last = std::move(v);
          return last.get();
        }
      }
    }
    std::erase_if(mine, [](const auto& p) { return p.second.expired(); });
    auto v = std::make_shared<View>();
    {
      std::lock_guard lk(views_mu_);
      views_.push_back(v);
    }
    mine.emplace_back(id_, v);
    last_id = id_;
    last = std::move(v);
    return last.get();
  }

  static uint64_t NextId() {
    static std::atomic<uint64_t> next{0};
    return next.fetch_add(1) + 1;
  }

  Lru lru_;
  const uint64_t id_ = NextId();
  std::atomic<uint64_t> gen_{0};
  std::mutex write_mu_;  // stores and clears, one at a time
  std::mutex views_mu_;
  std::vector<std::shared_ptr<View>> views_;
};

class ArcMsgCache final : public MsgCache {
 public:
  ArcMsgCache(int64_t size, NowFunc now)
      : MsgCache(std::move(now)), arc_({Arc::WithSize(static_cast<ptrdiff_t>(size))}) {}
  void Clear() override { arc_.Clear(); }
  CachedMsg GetWithExpire(const std::string& key) override {
    auto e = arc_.GetWithExpire(key);
    return {std::move(e.value), e.expires, e.found};
  }
  void SetWithExpire(const std::string& key, Value msg, WallTime expires) override {
    arc_.SetWithExpire(key, std::move(msg), expires);
  }

 private:
  using Arc = arc::ARC<std::string, Value>;
  Arc arc_;
};

uint32_t MinimalTTLOfMsg(const Msg& m) {
  bool any = false;
  uint32_t min = 0;
  for (const auto* sec : {&m.answers, &m.authority, &m.additional}) {
    for (const auto& rr : *sec) {
      if (!any || rr.ttl < min) min = rr.ttl;
      any = true;
    }
  }
  return min;
}

}  // namespace

WallTime SystemNow() { return std::chrono::system_clock::now(); }

const CachedMsg* MsgCache::GetWithExpireRef(const std::string& key) {
  thread_local CachedMsg read;
  read = GetWithExpire(key);
  return read.found ? &read : nullptr;
}

void CacheKeyInto(const Question& q, std::string& key) {
  const std::string cls = ClassString(q.cls), type = TypeString(q.type);
  key.clear();
  key.reserve(q.name.size() + cls.size() + type.size() + 2);
  key.append(q.name).append(1, ' ').append(cls).append(1, ' ').append(type);
}

std::string CacheKey(const Question& q) {
  std::string key;
  CacheKeyInto(q, key);
  return key;
}

MsgCachePtr NewCache(std::string_view algorithm, int64_t max_size, NowFunc now) {
  int64_t size = max_size == 0 ? 4096 : max_size;
  if (algorithm == "arc") return std::make_shared<ArcMsgCache>(size, std::move(now));
  return std::make_shared<LruMsgCache>(size, std::move(now));
}

std::optional<CacheHit> GetMsgFromCache(MsgCache& cache, const Question& q) {
  auto e = cache.GetWithExpire(CacheKey(q));
  if (!e.found || !e.msg) return std::nullopt;
  return CacheHit{*e.msg, e.expires};
}

void PutMsgToCache(MsgCache& cache, const Question& q, const Msg& answer) {
  if (q.type == kTypeTXT && q.name.starts_with("_acme-challenge.")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: %s", q.name);
    return;
  }
  auto copy = std::make_shared<Msg>(answer);
  std::erase_if(copy->additional, [](const RR& rr) { return rr.type == kTypeOPT; });
  uint32_t lifetime = copy->header.rcode == kRcodeServerFailure ? 5 : MinimalTTLOfMsg(*copy);
  if (lifetime == 0) return;
  cache.SetWithExpire(CacheKey(q), std::move(copy), cache.Now() + std::chrono::seconds(lifetime));
}

std::optional<ServedHit> ServeFromCache(MsgCache& cache, const Question& q) {
  auto hit = GetMsgFromCache(cache, q);
  if (!hit) return std::nullopt;
  ServedHit out{std::move(hit->msg), hit->expires, false};
  WallTime now = cache.Now();
  if (out.expires < now) {
    out.stale = true;
    SetMsgTTL(out.msg, 1);
  } else {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(out.expires - now).count();
    UpdateMsgTTL(out.msg, static_cast<uint32_t>(
                              std::min<int64_t>(left, std::numeric_limits<uint32_t>::max())));
  }
  return out;
}

}  // namespace orvane::dns
