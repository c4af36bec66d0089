#include "dns/cache.h"

#include <algorithm>
#include <limits>

#include "common/arc/arc.h"
#include "common/lru/lru.h"
#include "dns/msgutil.h"
#include "log/log.h"

namespace orvane::dns {

namespace {

using Value = std::shared_ptr<const Msg>;

class LruMsgCache final : public MsgCache {
 public:
  LruMsgCache(int64_t size, NowFunc now)
      : MsgCache(std::move(now)),
        lru_({Lru::WithSize(static_cast<ptrdiff_t>(size)), Lru::WithStale(true)}) {}
  void Clear() override { lru_.Clear(); }
  CachedMsg GetWithExpire(const std::string& key) override {
    auto e = lru_.GetWithExpire(key);
    return {std::move(e.value), e.expires, e.found};
  }
  void SetWithExpire(const std::string& key, Value msg, WallTime expires) override {
    lru_.SetWithExpire(key, std::move(msg), expires);
  }

 private:
  using Lru = lru::LruCache<std::string, Value>;
  Lru lru_;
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
