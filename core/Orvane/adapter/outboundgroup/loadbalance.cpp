#include <libpsl.h>

#include <boost/asio/this_coro.hpp>

#include "adapter/outboundgroup/kinds.h"
#include "common/maphash/maphash.h"
#include "common/netip/netip.h"
#include "constant/adapter_type.h"

namespace orvane::adapter::outboundgroup {

using constant::AdapterType;

const Error& ErrUnsupportedStrategy() {
  static const Error e = Error::New("unsupported strategy");
  return e;
}

namespace {

// The registrable domain of host (public suffix plus one label), or nothing.
std::optional<std::string> RegistrableDomain(const std::string& host) {
  static const psl_ctx_t* psl = [] {
    const psl_ctx_t* p = psl_latest(nullptr);
    return p ? p : psl_builtin();
  }();
  if (psl == nullptr) return std::nullopt;
  const char* d = psl_registrable_domain(psl, host.c_str());
  if (d == nullptr) return std::nullopt;
  return std::string(d);
}

int64_t UnixNanos(const clock::ClockPtr& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c->WallNow().time_since_epoch())
      .count();
}
}  // namespace

uint64_t LoadBalanceHash(uint64_t seed, std::string_view key) {
  return maphash::Comparable(seed, key);
}

int32_t JumpHash(uint64_t key, int32_t buckets) {
  int64_t b = -1, j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<int64_t>(static_cast<double>(b + 1) * (static_cast<double>(int64_t{1} << 31) /
                                                           static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b);
}

std::string GetKey(const constant::Metadata* m) {
  if (m == nullptr) return "";
  if (!m->host.empty()) {
    if (netip::ParseAddr(m->host)) return m->host;
    if (auto d = RegistrableDomain(m->host)) return *d;
  }
  if (m->dst_ip.IsValid()) return m->dst_ip.String();
  return "";
}

std::string GetKeyWithSrcAndDst(const constant::Metadata* m) {
  if (m == nullptr) return "";
  // Every connection without a source address shares this text.
  std::string src = m->src_ip.IsValid() ? m->src_ip.String() : "invalid IP";
  return src + GetKey(m);
}

namespace {

using StrategyFn = LoadBalance::StrategyFn;

StrategyFn ConsistentHashing(std::string url, uint64_t seed) {
  return
      [url, seed](const std::vector<ProxyPtr>& members, const constant::Metadata& m,
                  bool) -> ProxyPtr {
        uint64_t h = LoadBalanceHash(seed, GetKey(&m));
        const auto n = static_cast<int32_t>(members.size());
        for (int i = 0; i < 5; ++i, ++h) {
          const auto& p = members[JumpHash(h, n)];
          if (p->AliveForTestUrl(url)) return p;
        }
        for (const auto& p : members) {
          if (p->AliveForTestUrl(url)) return p;
        }
        return members.front();
      };
}

StrategyFn RoundRobin(std::string url) {
  struct State {
    std::mutex mu;
    int64_t idx = 0;
  };
  auto st = std::make_shared<State>();
  return [url, st](const std::vector<ProxyPtr>& members, const constant::Metadata&,
                   bool touch) -> ProxyPtr {
    std::lock_guard lk(st->mu);
    const auto n = static_cast<int64_t>(members.size());
    for (int64_t i = 0; i < n; ++i) {
      int64_t at = (st->idx + i) % n;
      const auto& p = members[at];
      if (p->AliveForTestUrl(url)) {
        if (touch) st->idx = (st->idx + i + 1) % n;
        return p;
      }
    }
    if (touch) st->idx = st->idx % n;
    return members.front();
  };
}

StrategyFn StickySessions(std::string url, clock::ClockPtr clock, uint64_t seed) {
  using Cache = lru::LruCache<uint64_t, int>;
  auto cache = std::make_shared<Cache>(std::initializer_list<lru::Option<uint64_t, int>>{
      Cache::WithSize(1000), Cache::WithAge(600), Cache::WithClock(clock)});
  return [url, cache, clock, seed](const std::vector<ProxyPtr>& members,
                                   const constant::Metadata& m, bool) -> ProxyPtr {
    const uint64_t h = LoadBalanceHash(seed, GetKeyWithSrcAndDst(&m));
    const auto n = static_cast<int32_t>(members.size());
    auto [cached, found] = cache->Get(h);
    int idx;
    if (found && cached < n) {
      idx = cached;
    } else {
      idx = JumpHash(h + static_cast<uint64_t>(UnixNanos(clock)), n);
    }
    for (int i = 0; i < 4; ++i) {
      const auto& p = members[idx];
      if (p->AliveForTestUrl(url)) {
        if (!found || cached != idx) cache->Set(h, idx);
        return p;
      }
      idx = JumpHash(h + static_cast<uint64_t>(UnixNanos(clock)), n);
    }
    cache->Set(h, 0);
    return members.front();
  };
}

}  // namespace

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& opt,
                                                    const std::string& strategy,
                                                    ProxyPtr empty_fallback,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    const GroupEnv& env) {
  StrategyFn fn;
  auto clock = clock::Require(env.clock, "load-balance group");
  if (strategy.empty() || strategy == "consistent-hashing") {
    fn = ConsistentHashing(opt.url, env.load_balance_seed);
  } else if (strategy == "round-robin") {
    fn = RoundRobin(opt.url);
  } else if (strategy == "sticky-sessions") {
    fn = StickySessions(opt.url, clock, env.load_balance_seed);
  } else {
    return Fail(Errorf("%w: %s", ErrUnsupportedStrategy(), strategy));
  }
  auto base =
      BaseOptionOf(opt, AdapterType::kLoadBalance, std::move(empty_fallback), std::move(providers));
  std::shared_ptr<LoadBalance> g(new LoadBalance(base, env));
  if (auto st = GroupBase::Init(*g, base); !st) return Fail(st.error());
  g->disable_udp_ = opt.disable_udp;
  g->test_url_ = opt.url;
  g->expected_status_ = opt.expected_status;
  g->strategy_fn_ = std::move(fn);
  return g;
}

ProxyPtr LoadBalance::Unwrap(const constant::Metadata& m, bool touch) {
  auto list = GetProxies(touch);
  const auto& members = *list;
  return strategy_fn_(members, m, touch);
}

bool LoadBalance::IsL3Protocol(const constant::Metadata& m) const {
  return const_cast<LoadBalance*>(this)->Unwrap(m, false)->IsL3Protocol(m);
}

Task<Result<constant::ConnPtr>> LoadBalance::DialContext(const context::Context& ctx,
                                                         const constant::Metadata& m) {
  auto p = Unwrap(m, true);
  auto check = BaseCheck();
  auto dial = DialThrough(ctx, m, p, check);
  co_return co_await std::move(dial);
}

Task<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(
    const context::Context& ctx, const constant::Metadata& m) {
  auto p = Unwrap(m, true);
  auto r = co_await p->ListenPacketContext(ctx, m);
  if (r) (*r)->AppendToChains(*this);
  co_return r;
}

Result<std::string> LoadBalance::MarshalJSON() const {
  auto* self = const_cast<LoadBalance*>(this);
  jsonw::Writer w;
  w.BeginObject();
  w.Key("type").String("LoadBalance");
  self->WriteCommonJSON(w, test_url_);
  w.Key("testUrl").String(test_url_);
  w.Key("expectedStatus").String(expected_status_);
  w.EndObject();
  return w.Take();
}

}  // namespace orvane::adapter::outboundgroup
