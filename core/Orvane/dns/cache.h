// The answer cache of a resolver: DNS messages keyed by their question, served with TTLs that
// count down, and past their expiry (every TTL 1) while the resolver refreshes them.
//
// The cache reads the present time through a function given at construction (wall time, since
// expiry times are shown in log lines), so that tests run on a manual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dns/msg/msg.h"

namespace orvane::dns {

using WallTime = std::chrono::system_clock::time_point;
using NowFunc = std::function<WallTime()>;

// The system's wall clock.
WallTime SystemNow();

struct CachedMsg {
  std::shared_ptr<const Msg> msg;  // never changed after storing
  WallTime expires{};
  bool found = false;
};

// A bounded map from question text to answer. Both kinds lock themselves; expiry times are kept
// in whole seconds and expired entries are returned like fresh ones.
class MsgCache {
 public:
  virtual ~MsgCache() = default;
  virtual void Clear() = 0;
  virtual CachedMsg GetWithExpire(const std::string& key) = 0;
  // The same read without a copy: the entry it points at (nothing when absent) stays valid until
  // this thread's next read of a cache. A server's hit path reads this way, since copying the
  // stored answer's link updates a counter that every serving thread shares.
  virtual const CachedMsg* GetWithExpireRef(const std::string& key);
  virtual void SetWithExpire(const std::string& key, std::shared_ptr<const Msg> msg,
                             WallTime expires) = 0;
  WallTime Now() const { return now_(); }

 protected:
  explicit MsgCache(NowFunc now) : now_(std::move(now)) {}

 private:
  NowFunc now_;
};
using MsgCachePtr = std::shared_ptr<MsgCache>;

// The cache of a resolver: `max_size` entries (4096 when 0; a negative size leaves the LRU kind
// unbounded). "arc" (exactly) gives the adaptive kind, anything else the LRU kind.
MsgCachePtr NewCache(std::string_view algorithm, int64_t max_size, NowFunc now = SystemNow);

// The key of a question: its name as asked, class and type.
// (The text of Question::String, built with one allocation: it is made for every lookup.)
std::string CacheKey(const Question& q);
// The same, written into key (whose buffer a caller may keep between questions).
void CacheKeyInto(const Question& q, std::string& key);

// A private copy of the stored answer with its expiry time.
struct CacheHit {
  Msg msg;
  WallTime expires{};
};
std::optional<CacheHit> GetMsgFromCache(MsgCache& cache, const Question& q);

// Stores a copy of the answer without its OPT records for the smallest TTL of its records (5 s
// for SERVFAIL); stores nothing for a lifetime of 0 or a TXT question under "_acme-challenge.".
void PutMsgToCache(MsgCache& cache, const Question& q, const Msg& answer);

// A hit as a resolver serves it: past its expiry every TTL is 1 and `stale` asks for a refresh;
// otherwise the TTLs count down to the whole seconds that remain.
struct ServedHit {
  Msg msg;
  WallTime expires{};
  bool stale = false;
};
std::optional<ServedHit> ServeFromCache(MsgCache& cache, const Question& q);

}  // namespace orvane::dns
