/*
 * Answers DNS questions from the cache or from the configured clients and builds the resolvers
 * that do so. A question goes through ExchangeContext to the cache, and on a miss to
 * ExchangeWithoutCache, which joins equal questions into one flight; FlightFn then picks policy,
 * main or fallback clients and stores the answer. Flights run under a time limit of their own, so
 * a caller that gives up does not stop them. The lookups are built on ExchangeContext. NewResolver
 * lets its resolvers share clients while each has its own cache. Background tasks hold a shared
 * pointer to the resolver, so it must be owned by one.
 */
#include "dns/resolver.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>

#include "common/async/async.h"
#include "common/runtime/runtime.h"
#include "common/strings/strings.h"
#include "dns/msgutil.h"
#include "log/log.h"

namespace orvane::dns {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// The error is created at first use, and all callers receive a reference to the same object.
const Error& ErrNoQuestion() {
  static const Error e = Error::New("should have one question at least");
  return e;
}
const Error& ErrCouldNotFindIP() {
  static const Error e = Error::New("couldn't find ip");
  return e;
}
const Error& ErrNoECH() {
  static const Error e = Error::New("no ECH config found in DNS records");
  return e;
}

namespace {

// Failed flights in a row after which a key gets no more background retries until an exchange
// for it succeeds.
constexpr int kMaxRetries = 3;

// Uses localtime_r because log lines may be built on several threads at once and localtime shares
// one static buffer.
std::string LocalTime(WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

using ClientList = std::shared_ptr<const std::vector<ClientPtr>>;

// Holds a run of domain entries in one trie. A missing node, a node without data and an empty
// client list all give an empty result, which MatchPolicy takes as no match.
class DomainTriePolicy final : public DnsPolicy {
 public:
  explicit DomainTriePolicy(std::unique_ptr<component::trie::DomainTrie<ClientList>> t)
      : trie_(std::move(t)) {}
  std::vector<ClientPtr> Match(std::string_view domain) const override {
    auto* n = trie_->Search(domain);
    if (!n || !n->Data()) return {};
    return *n->Data();
  }

 private:
  std::unique_ptr<component::trie::DomainTrie<ClientList>> trie_;
};

// Wraps one matcher with one client list; a domain that does not match gives the empty list that
// sends MatchPolicy to the next policy.
class DomainMatcherPolicy final : public DnsPolicy {
 public:
  DomainMatcherPolicy(std::shared_ptr<const constant::DomainMatcher> m, std::vector<ClientPtr> c)
      : matcher_(std::move(m)), clients_(std::move(c)) {}
  std::vector<ClientPtr> Match(std::string_view domain) const override {
    return matcher_->MatchDomain(domain) ? clients_ : std::vector<ClientPtr>{};
  }

 private:
  std::shared_ptr<const constant::DomainMatcher> matcher_;
  std::vector<ClientPtr> clients_;
};

using ExchangeResult = std::shared_ptr<async::SharedResult<Result<Msg>>>;

// asyncExchange: the batch runs in a task of its own; the cacheable flag is dropped.
ExchangeResult AsyncExchange(const asio::any_io_executor& ex, const context::Context& ctx,
                             std::vector<ClientPtr> clients, const Msg& m) {
  // The task and the caller share this slot, so either may finish first. The task also has its own
  // copies of context, clients and message, which lets IpExchange return without waiting for an
  // exchange it no longer needs.
  auto out = std::make_shared<async::SharedResult<Result<Msg>>>();
  runtime::Spawn(
      ex,
      [ctx, clients = std::move(clients), m, out]() -> Task<void> {
        auto r = co_await BatchExchange(ctx, clients, m);
        if (r) {
          out->Set(std::move(r->msg));
        } else {
          out->Set(Fail(r.error()));
        }
      },
      "dns exchange");
  return out;
}

Task<Result<Msg>> Await(ExchangeResult r) {
  auto v = co_await r->Wait();
  if (!v) co_return Fail(v.error());
  co_return std::move(*v);
}

// Takes the channel by value, so it stays alive in the coroutine while a receive is pending, even
// if the caller has stopped waiting.
Task<Result<singleflight::Result<Msg>>> Receive(singleflight::ChanPtr<Msg> ch) {
  co_return co_await ch->AsyncReceive();
}

}  // namespace

// What one call of ExchangeWithoutCache hands to its flight function. The retry reuses the same
// object, so attempt counts on from the first failure. If the call joins another flight, its own
// function does not run and attempt stays 0.
struct Resolver::Flight {
  Msg query;
  std::atomic<int> attempt{0};  // failures of the flights of this function
};

Resolver::Resolver(Parts p) : p_(std::move(p)) { p_.clock = clock::Require(p_.clock, "dns resolver"); }

void Resolver::ClearCache() {
  if (p_.cache) p_.cache->Clear();
}

// The default resolver is reset too, because clients resolve their server names through it.
void Resolver::ResetConnection() {
  for (auto& c : p_.main) c->ResetConnection();
  for (auto& c : p_.fallback) c->ResetConnection();
  if (p_.default_resolver) p_.default_resolver->ResetConnection();
}

// The first policy with a non-empty list decides, so the order of the policies matters. The name
// is matched without its final dot: "a.example." is looked up as "a.example", and the root name
// "." becomes empty and matches no policy.
std::vector<ClientPtr> Resolver::MatchPolicy(const Msg& m) const {
  if (p_.policy.empty() || m.questions.empty()) return {};
  std::string domain = std::string(strings::TrimRight(m.questions[0].name, "."));
  if (domain.empty()) return {};
  for (const auto& pol : p_.policy) {
    auto c = pol->Match(domain);
    if (!c.empty()) return c;
  }
  return {};
}

// One matching filter is enough. Without fallback clients the answer is false whatever the filters
// say, so the question is never sent to an empty list.
bool Resolver::ShouldOnlyQueryFallback(const Msg& m) const {
  if (p_.fallback.empty() || p_.fallback_domain_filters.empty() || m.questions.empty()) {
    return false;
  }
  std::string domain = std::string(strings::TrimRight(m.questions[0].name, "."));
  if (domain.empty()) return false;
  for (const auto& f : p_.fallback_domain_filters) {
    if (f->MatchDomain(domain)) return true;
  }
  return false;
}

// Returns only entries that have not expired, without copying the message. The hit points into the
// cache entry, so pass it to ServeHit before anything can change the cache.
std::optional<Resolver::FreshHit> Resolver::FreshFromCache(const Question& q) {
  if (!p_.cache) return std::nullopt;
  // Every cache hit of a server's loop comes here: the key's buffer is the thread's own.
  thread_local std::string key;
  CacheKeyInto(q, key);
  const CachedMsg* e = p_.cache->GetWithExpireRef(key);
  if (!e || !e->msg) return std::nullopt;
  const WallTime now = p_.cache->Now();
  if (e->expires < now) return std::nullopt;  // stale: served by a task that refreshes it
  // The cast drops the fraction: 59.6 s left counts as 59, and 0.4 s as 0, which UpdateMsgTTL then
  // shows as a TTL of 1.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(e->expires - now).count();
  return FreshHit{
      &e->msg, e->expires,
      static_cast<uint32_t>(std::min<int64_t>(left, std::numeric_limits<uint32_t>::max()))};
}

Msg Resolver::ServeHit(const FreshHit& hit, const Msg& m) const {
  // A full copy, because the TTLs and the id are changed below and the stored message serves later
  // hits as well. The message m must have a question, since the log line reads its name.
  Msg out = **hit.stored;
  UpdateMsgTTL(out, hit.remaining);
  bool print = false, publish = false;
  if (log::detail::Wanted(log::LogLevel::kDebug, &print, &publish)) {
    log::Debugln("[DNS] cache hit %s --> %s, expire at %s",
                 std::string(strings::TrimRight(m.questions[0].name, ".")), MsgToLogString(out),
                 LocalTime(hit.expires));
  }
  // The stored answer carries the id of the question that once fetched it; the client accepts only
  // its own.
  out.header.id = m.header.id;
  return out;
}

Task<Result<Msg>> Resolver::ExchangeContext(const context::Context& ctx, const Msg& m) {
  if (m.questions.empty()) co_return Fail(ErrNoQuestion());
  const Question& q = m.questions[0];
  if (p_.cache) {
    if (auto hit = ServeFromCache(*p_.cache, q)) {
      // The line's texts cost more than the hit itself: build them only when someone reads it.
      bool print = false, publish = false;
      if (log::detail::Wanted(log::LogLevel::kDebug, &print, &publish)) {
        log::Debugln("[DNS] cache hit %s --> %s, expire at %s",
                     std::string(strings::TrimRight(q.name, ".")), MsgToLogString(hit->msg),
                     LocalTime(hit->expires));
      }
      // A stale answer is served at once and the refresh runs behind it, so the caller does not
      // wait for the upstream.
      if (hit->stale) StartRefresh(co_await asio::this_coro::executor, m);
      hit->msg.header.id = m.header.id;
      co_return std::move(hit->msg);
    }
  }
  auto r = co_await ExchangeWithoutCache(ctx, m);
  // The caller ran out of time, yet the name is evidently wanted. The refresh has a fresh time
  // limit and joins the flight for the same key if that is still running.
  if (!r && (Is(r.error(), context::DeadlineExceeded()) || Is(r.error(), context::Canceled()))) {
    StartRefresh(co_await asio::this_coro::executor, m);
  }
  co_return r;
}

// Skips the cache on purpose, as a stale entry would otherwise answer the refresh. The result is
// dropped here; the flight has already stored it.
void Resolver::StartRefresh(const asio::any_io_executor& ex, const Msg& m) {
  auto self = shared_from_this();
  runtime::Spawn(
      ex,
      [self, m]() -> Task<void> {
        auto [ctx, cancel] = context::WithTimeout(context::Background(), kDnsTimeout);
        co_await self->ExchangeWithoutCache(ctx, m);
        cancel();
      },
      "dns refresh");
}

void Resolver::StartRetry(const asio::any_io_executor& ex, const std::string& key,
                          std::shared_ptr<Flight> flight) {
  {
    std::lock_guard lk(retry_mu_);
    // One retry per key at a time, and none after kMaxRetries failed ones in a row until an
    // exchange for the key succeeds: failing callers of one name do not multiply the load on an
    // upstream that is down.
    if (retrying_.contains(key)) return;
    auto it = failed_retries_.find(key);
    if (it != failed_retries_.end() && it->second >= kMaxRetries) return;
    retrying_.insert(key);
  }
  retries_++;
  auto self = shared_from_this();
  runtime::Spawn(
      ex,
      [self, key, flight]() -> Task<void> {
        // The retry goes through the group under the same key, so a caller asking meanwhile joins
        // it instead of starting a second exchange.
        auto fn = self->FlightFn(flight);
        auto ch = self->group_.AsyncDoChan(co_await asio::this_coro::executor, key, fn);
        auto res = co_await ch->AsyncReceive();
        // Taken only after the last suspension, so the lock is not held across a wait. FlightFn
        // takes the same mutex, and it has released it by the time the result arrives.
        std::lock_guard lk(self->retry_mu_);
        self->retrying_.erase(key);
        if (res.Err) {
          // Bounds the table. Clearing it forgets the failures of all names, so those that had
          // reached the limit may be retried again.
          if (self->failed_retries_.size() >= 4096) self->failed_retries_.clear();
          self->failed_retries_[key]++;
        }
      },
      "dns retry");
}

// The context starts from Background and not from a caller, since several callers may depend on
// this flight and the first to leave must not cancel it for the others.
singleflight::Group<Msg>::AsyncFn Resolver::FlightFn(std::shared_ptr<Flight> flight) {
  auto self = shared_from_this();
  return [self, flight]() -> Task<Result<Msg>> {
    auto [fctx, cancel] = context::WithTimeout(context::Background(), kDnsTimeout);
    const Msg& query = flight->query;
    Result<Msg> r;
    bool cacheable = true;
    if (IsIPRequest(query.questions[0])) {
      // IpExchange returns no cacheable flag, so a successful answer to an IP question is stored.
      // For the other types the batch decides.
      r = co_await self->IpExchange(fctx, query);
    } else {
      auto clients = self->MatchPolicy(query);
      if (clients.empty()) clients = self->p_.main;
      auto b = co_await BatchExchange(fctx, clients, query);
      if (b) {
        cacheable = b->cacheable;
        r = std::move(b->msg);
      } else {
        r = Fail(b.error());
      }
    }
    // Also cancels the context of a fallback exchange that IpExchange started but did not need.
    cancel();
    if (!r) {
      // The number of this failure travels in the flight, which only its own caller reads.
      flight->attempt++;
      co_return Fail(r.error());
    }
    if (cacheable && self->p_.cache) PutMsgToCache(*self->p_.cache, query.questions[0], *r);
    {
      std::lock_guard lk(self->retry_mu_);
      // The text equals the key that ExchangeWithoutCache and StartRetry use, so one success gives
      // the name its full number of retries back.
      self->failed_retries_.erase(query.questions[0].String());
    }
    co_return std::move(*r);
  };
}

// Needs at least one question; ExchangeContext checks that first. The question's text is the
// flight key, so callers whose messages differ elsewhere, for instance in the id, receive the same
// answer.
Task<Result<Msg>> Resolver::ExchangeWithoutCache(const context::Context& ctx, const Msg& m) {
  const Question q = m.questions[0];
  const std::string key = q.String();
  auto flight = std::make_shared<Flight>();
  flight->query = m;
  auto self = shared_from_this();
  auto fn = FlightFn(flight);
  auto ex = co_await asio::this_coro::executor;
  auto ch = group_.AsyncDoChan(ex, key, fn);
  auto got = co_await context::Run<singleflight::Result<Msg>>(ctx, Receive(ch));
  // A failure is retried if it was not shared and attempt is low enough. After the first failure
  // attempt is 1, and 1 - 1 = 0 lies below 3. StartRetry applies the limit per name on top of
  // this.
  auto retry_due = [flight](const singleflight::Result<Msg>& res) {
    return res.Err && !res.Shared && flight->attempt.load() - 1 < kMaxRetries;
  };
  if (!got) {
    // The context may end just as the flight finishes. A result that is ready is taken below and
    // not thrown away; otherwise a watcher receives it in place of the caller, so that a failure
    // can still start a retry.
    if (!ch->Ready()) {
      // The caller stops waiting; the flight goes on and fills the cache. A failure of its own
      // gets one more flight in the background.
      runtime::Spawn(
          ex,
          [self, ex, ch, key, flight, retry_due]() -> Task<void> {
            auto res = co_await ch->AsyncReceive();
            if (retry_due(res)) self->StartRetry(ex, key, flight);
          },
          "dns flight watch");
      co_return Fail(got.error());
    }
    got = co_await ch->AsyncReceive();
  }
  singleflight::Result<Msg>& res = *got;
  if (res.Err) {
    if (retry_due(res)) StartRetry(ex, key, flight);
    co_return Fail(res.Err);
  }
  Msg out = res.Val;  // each receiver its own copy
  // The flight may have been started by another caller, so the answer gets the id of this caller's
  // message.
  out.header.id = m.header.id;
  co_return out;
}

// Policy comes first, then the domains reserved for the fallback, then main with the fallback
// behind it. A policy match therefore bypasses the IP filters, and its failure is returned without
// trying main or fallback.
Task<Result<Msg>> Resolver::IpExchange(const context::Context& ctx, const Msg& m) {
  auto ex = co_await asio::this_coro::executor;
  if (auto pc = MatchPolicy(m); !pc.empty()) {
    co_return co_await Await(AsyncExchange(ex, ctx, std::move(pc), m));
  }
  if (ShouldOnlyQueryFallback(m)) {
    co_return co_await Await(AsyncExchange(ex, ctx, p_.fallback, m));
  }
  auto main = AsyncExchange(ex, ctx, p_.main, m);
  // Without a fallback the answer of main stands as it is, even if it holds no address or failed.
  if (p_.fallback.empty()) co_return co_await Await(main);
  ExchangeResult fallback;
  // Unless the lazy mode is set, both exchanges run side by side, so a rejected main answer costs
  // no second full wait.
  if (!p_.fallback_lazy_query) fallback = AsyncExchange(ex, ctx, p_.fallback, m);
  auto r = co_await Await(main);
  if (r) {
    auto ips = MsgToIP(*r);
    // An answer without addresses counts as rejected, and so does one in which a single address
    // matches a single filter: of two addresses, one bad one discards both.
    bool rejected = ips.empty();
    for (const auto& ip : ips) {
      for (const auto& f : p_.fallback_ip_filters) {
        if (f->MatchIp(ip)) rejected = true;
      }
    }
    if (!rejected) co_return r;
  }
  if (!fallback) fallback = AsyncExchange(ex, ctx, p_.fallback, m);
  co_return co_await Await(fallback);
}

Task<Result<std::vector<netip::Addr>>> Resolver::LookupIPType(const context::Context& ctx,
                                                              const std::string& host,
                                                              uint16_t type) {
  if (auto ip = netip::ParseAddr(host)) {
    netip::Addr a = ip->Unmap();
    if ((type == kTypeA) == a.Is4()) co_return std::vector<netip::Addr>{a};
    co_return Fail(component::dialer::ErrIPVersion());
  }
  Msg q;
  q.SetQuestion(Fqdn(host), type);
  auto r = co_await ExchangeContext(ctx, q);
  if (!r) co_return Fail(r.error());
  // Every address of the answer, whatever its family: an answer may carry both.
  auto ips = MsgToIP(*r);
  if (ips.empty()) co_return Fail(ErrCouldNotFindIP());
  co_return ips;
}

// Not a coroutine itself: it passes its references on to the returned task, so context and host
// must outlive that task.
Task<Result<std::vector<netip::Addr>>> Resolver::LookupIPv4(const context::Context& ctx,
                                                            const std::string& host) {
  return LookupIPType(ctx, host, kTypeA);
}

Task<Result<std::vector<netip::Addr>>> Resolver::LookupIPv6(const context::Context& ctx,
                                                            const std::string& host) {
  return LookupIPType(ctx, host, kTypeAAAA);
}

namespace {

using V6Slot = std::shared_ptr<async::SharedResult<std::optional<std::vector<netip::Addr>>>>;

// The task copies context and host because LookupIP may return while it still runs. The slot is
// set on failure too, as a waiter would otherwise sit out the whole time limit.
V6Slot StartV6(const asio::any_io_executor& ex, ResolverPtr self, const context::Context& ctx,
               const std::string& host) {
  auto slot = std::make_shared<async::SharedResult<std::optional<std::vector<netip::Addr>>>>();
  runtime::Spawn(
      ex,
      [self, ctx, host, slot]() -> Task<void> {
        auto r = co_await self->LookupIPv6(ctx, host);
        // No list closes the slot empty: the waiter learns that none will come.
        slot->Set(r ? std::optional(std::move(*r)) : std::nullopt);
      },
      "dns lookup ipv6");
  return slot;
}

}  // namespace

Task<Result<std::vector<netip::Addr>>> Resolver::LookupIP(const context::Context& ctx,
                                                          const std::string& host) {
  auto ex = co_await asio::this_coro::executor;
  // IPv6 must start before the wait for IPv4, or the two lookups would run one after the other.
  auto v6 = StartV6(ex, shared_from_this(), ctx, host);
  auto v4 = co_await LookupIPv4(ctx, host);
  auto timeout = p_.ipv6_timeout.count() <= 0 ? std::chrono::milliseconds(100) : p_.ipv6_timeout;
  // The limit counts from the end of the IPv4 lookup. If that took 30 ms and the limit is 100 ms,
  // IPv6 has about 130 ms in all. A limit of zero or less means 100 ms.
  auto deadline = p_.clock->Now() + timeout;
  auto raced = co_await (v6->Wait() || p_.clock->SleepUntil(deadline));
  if (raced.index() == 0) {
    auto& got = std::get<0>(raced);
    if (got && got->has_value()) {
      // IPv4 addresses go first whatever the order of arrival, and a failed IPv4 lookup is
      // overlooked once IPv6 has delivered.
      std::vector<netip::Addr> out = v4 ? *v4 : std::vector<netip::Addr>{};
      out.insert(out.end(), (*got)->begin(), (*got)->end());
      co_return out;
    }
    if (!v4) co_return Fail(ErrCouldNotFindIP());
    co_return v4;
  }
  // The IPv6 answer is late: what IPv4 gave, and its error when it failed (never an empty list
  // without one).
  co_return v4;
}

// Returns the bytes of the first ECH parameter found in the HTTPS answers, in record order and
// without parsing them. The check of the variant matters because a record of this type may hold
// its data in another form.
Task<Result<std::vector<uint8_t>>> Resolver::ResolveECH(const context::Context& ctx,
                                                        const std::string& host) {
  Msg q;
  q.SetQuestion(Fqdn(host), kTypeHTTPS);
  auto r = co_await ExchangeContext(ctx, q);
  if (!r) co_return Fail(r.error());
  for (const auto& rr : r->answers) {
    if (rr.type != kTypeHTTPS) continue;
    const auto* svcb = std::get_if<SVCB>(&rr.data);
    if (!svcb) continue;
    for (const auto& p : svcb->params) {
      if (p.key == kSvcEch) co_return p.value;
    }
  }
  co_return Fail(ErrNoECH());
}

// The proxy and direct resolvers are optional, so each pointer is tested before use.
void Resolvers::ClearCache() {
  for (auto* r : {&Main, &ProxyResolver, &DirectResolver}) {
    if (*r) (*r)->ClearCache();
  }
}

void Resolvers::ResetConnection() {
  for (auto* r : {&Main, &ProxyResolver, &DirectResolver}) {
    if (*r) (*r)->ResetConnection();
  }
}

namespace {

// Carries the clients made so far across the server lists of NewResolver. With one object for all
// lists, a server that appears in several of them gets one client.
struct Sharing {
  std::vector<std::pair<NameServer, ClientPtr>> list;
  ResolverPtr default_resolver;
  ClientEnvPtr env;

  std::vector<ClientPtr> Transform(const std::vector<NameServer>& servers) {
    std::vector<ClientPtr> out;
    for (const auto& s : servers) {
      ClientPtr found;
      ClientPtr transport;
      for (const auto& [ns, c] : list) {
        if (Equal(ns, s)) {
          found = c;
          break;
        }
        // Remembers the first client with the same transport but searches on, since a later entry
        // may be equal in full and is preferred.
        if (!transport && TransportEqual(ns, s)) transport = c;
      }
      if (found) {
        out.push_back(found);
        continue;
      }
      ClientPtr c;
      if (transport) {
        // Same transport, other parameters: the connection side is reused and only the wrapping
        // for these parameters is new.
        c = RewrapClient(transport, s.Params);
      } else {
        // The namespace is needed, as the plain name would find this member function. A server
        // that yields no client is skipped, so the result can be shorter than the input.
        auto made = dns::Transform({s}, default_resolver, env);
        if (made.empty()) continue;
        c = made.front();
      }
      // Rewrapped clients are recorded as well, so the next equal server finds this one directly.
      list.emplace_back(s, c);
      out.push_back(c);
    }
    return out;
  }

  // Neighbouring domain entries share a trie, and a matcher entry ends it, which keeps the
  // configured order between the two kinds. Two domains, a matcher and another domain give three
  // policies: trie, matcher, trie.
  std::vector<DnsPolicyPtr> Policies(const std::vector<Policy>& entries) {
    std::vector<DnsPolicyPtr> out;
    std::unique_ptr<component::trie::DomainTrie<ClientList>> trie;
    auto close = [&] {
      if (!trie) return;
      trie->Optimize();
      // Moving leaves the pointer null, so the next domain entry starts a new trie and a repeated
      // call does nothing.
      out.push_back(std::make_shared<DomainTriePolicy>(std::move(trie)));
    };
    for (const auto& e : entries) {
      if (!e.Matcher) {
        if (!trie) trie = std::make_unique<component::trie::DomainTrie<ClientList>>();
        (void)trie->Insert(
            e.Domain, std::make_shared<const std::vector<ClientPtr>>(Transform(e.NameServers)));
      } else {
        close();
        out.push_back(std::make_shared<DomainMatcherPolicy>(e.Matcher, Transform(e.NameServers)));
      }
    }
    close();
    return out;
  }
};

}  // namespace

Resolvers NewResolver(const Config& c, const ResolverEnv& env) {
  auto timeout = std::chrono::milliseconds(c.IPv6Timeout);
  Resolver::Parts dp;
  // The default servers are built without a resolver, because they are the ones that the other
  // clients use to find their servers.
  dp.main = Transform(c.DefaultNameserver, nullptr, env.clients);
  dp.cache = NewCache(c.CacheAlgorithm, c.CacheMaxSize, env.now);
  dp.ipv6_timeout = timeout;
  dp.clock = env.clock;
  auto default_resolver = std::make_shared<Resolver>(std::move(dp));

  Sharing share{{}, default_resolver, env.clients};
  Resolver::Parts mp;
  mp.ipv6 = c.IPv6;
  mp.main = share.Transform(c.NameServer);
  mp.cache = NewCache(c.CacheAlgorithm, c.CacheMaxSize, env.now);
  mp.ipv6_timeout = timeout;
  mp.policy = share.Policies(c.NameServerPolicy);
  mp.default_resolver = default_resolver;
  mp.clock = env.clock;

  Resolvers out;
  if (!c.ProxyServerNameserver.empty()) {
    Resolver::Parts pp;
    pp.ipv6 = c.IPv6;
    pp.main = share.Transform(c.ProxyServerNameserver);
    pp.cache = NewCache(c.CacheAlgorithm, c.CacheMaxSize, env.now);
    pp.ipv6_timeout = timeout;
    pp.policy = share.Policies(c.ProxyServerPolicy);
    pp.clock = env.clock;
    out.ProxyResolver = std::make_shared<Resolver>(std::move(pp));
  }
  if (!c.DirectNameServer.empty()) {
    Resolver::Parts dr;
    dr.ipv6 = c.IPv6;
    dr.main = share.Transform(c.DirectNameServer);
    dr.cache = NewCache(c.CacheAlgorithm, c.CacheMaxSize, env.now);
    dr.ipv6_timeout = timeout;
    // A copy of the policy list, whose policies both resolvers then share. It has to be made
    // before mp is moved into the main resolver at the end.
    if (c.DirectFollowPolicy) dr.policy = mp.policy;
    dr.clock = env.clock;
    out.DirectResolver = std::make_shared<Resolver>(std::move(dr));
  }
  if (!c.Fallback.empty()) {
    mp.fallback = share.Transform(c.Fallback);
    mp.fallback_ip_filters = c.FallbackIPFilter;
    mp.fallback_domain_filters = c.FallbackDomainFilter;
    mp.fallback_lazy_query = c.FallbackLazyQuery;
  }
  out.Main = std::make_shared<Resolver>(std::move(mp));
  return out;
}

ResolverPtr NewSystemResolver(const ResolverEnv& env, const std::vector<std::string>& fallback) {
  std::vector<NameServer> servers;
  for (const auto& a : fallback) servers.push_back(NameServer{"udp", a});
  // As with the default servers, no resolver is passed in. These clients are handed to the system
  // client and do not appear in the resolver's own list.
  auto defaults = Transform(servers, nullptr, env.clients);
  Resolver::Parts p;
  p.main = {NewSystemClient(env.clients, std::move(defaults))};
  p.cache = NewCache("", 0, env.now);
  p.clock = env.clock;
  return std::make_shared<Resolver>(std::move(p));
}

namespace {

// Takes the resolver by value, so the coroutine keeps it alive even if the adapter that started it
// is destroyed meanwhile. Families other than the two single ones query both.
Task<Result<std::vector<netip::Addr>>> LookupByFamily(ResolverPtr r, const context::Context& ctx,
                                                      const std::string& host,
                                                      component::dialer::Family family) {
  switch (family) {
    case component::dialer::Family::kV4:
      co_return co_await r->LookupIPv4(ctx, host);
    case component::dialer::Family::kV6:
      co_return co_await r->LookupIPv6(ctx, host);
    default:
      co_return co_await r->LookupIP(ctx, host);
  }
}

class DialerResolver final : public component::dialer::Resolver {
 public:
  explicit DialerResolver(ResolverPtr r) : r_(std::move(r)) {}
  Task<Result<std::vector<netip::Addr>>> LookupIP(const context::Context& ctx,
                                                  const std::string& host,
                                                  component::dialer::Family family) override {
    return LookupByFamily(r_, ctx, host, family);
  }

 private:
  ResolverPtr r_;
};

}  // namespace

component::dialer::ResolverPtr AsDialerResolver(ResolverPtr r) {
  // A null resolver stays null instead of becoming an adapter that would fail at its first lookup,
  // so callers can test the result.
  if (!r) return nullptr;
  return std::make_shared<DialerResolver>(std::move(r));
}

}  // namespace orvane::dns
