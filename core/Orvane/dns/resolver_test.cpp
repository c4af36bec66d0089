/*
 * Drives the resolver and the batch exchange with upstreams that live in memory, so no test needs
 * a real name server. Most tests build a Fixture, start calls as coroutines on its loop, let
 * Settle run them until nothing is ready, and then read the optionals in which the results land.
 * An empty optional means that the call is still waiting, which is how the tests look at a state
 * in the middle of an exchange. Gates hold upstream answers back, and two hand-moved times drive
 * the IPv6 wait and the cache's expiry separately. Call counts on the upstreams then tell a
 * shared, cached or retried answer from a new exchange.
 */
#include "dns/resolver.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/async/async.h"
#include "dns/msgutil.h"

namespace orvane::dns {
namespace {

namespace asio = boost::asio;
using netip::MustParseAddr;

// An upstream in memory: answers through `answer`, optionally only once `gate` opens, and counts
// the exchanges it saw.
class FakeClient final : public Client {
 public:
  using AnswerFn = std::function<Result<Msg>(const Msg&)>;
  FakeClient(std::string name, AnswerFn f) : name_(std::move(name)), answer_(std::move(f)) {}
  std::string Address() const override { return "fake://" + name_; }
  Task<Result<Msg>> ExchangeContext(const context::Context&, const Msg& m) override {
    // Counted before the wait, so a test can see that an exchange has started while its answer is
    // still held back.
    calls++;
    // The context is ignored, so cancelling a caller does not end this wait; a test that leaves a
    // gate shut has to open it to let the task finish. The reference m must stay valid until then.
    if (gate) co_await gate->Wait();
    co_return answer_(m);
  }
  std::atomic<int> calls{0};
  std::shared_ptr<async::Latch> gate;

 private:
  std::string name_;
  AnswerFn answer_;
};

// Builds a reply to q with one record per address. The record type follows the address and not the
// question, so an A question can be given an AAAA record. An empty list gives a reply without
// records, and q must hold at least one question because its name is read for each record.
Msg AnswerWith(const Msg& q, std::vector<std::string> ips, uint32_t ttl = 60) {
  Msg r;
  r.SetReply(q);
  for (const auto& s : ips) {
    auto a = MustParseAddr(s);
    // The empty RawRdata only fills the slot until the typed A or AAAA value replaces it below.
    RR rr{q.questions[0].name, a.Is4() ? kTypeA : kTypeAAAA, kClassINET, ttl, RawRdata{}};
    if (a.Is4()) {
      rr.data = A{a};
    } else {
      rr.data = AAAA{a};
    }
    r.answers.push_back(rr);
  }
  return r;
}

// Only an AAAA question gets the v6 list; every other type, TXT included, gets v4. The lists are
// copied into the closure, so they outlive this call.
FakeClient::AnswerFn Fixed(std::vector<std::string> v4, std::vector<std::string> v6 = {}) {
  return [=](const Msg& q) -> Result<Msg> {
    return AnswerWith(q, q.questions[0].type == kTypeAAAA ? v6 : v4);
  };
}
// The closure copies the pointer and not the characters, so text has to outlive the client; the
// callers pass string literals.
FakeClient::AnswerFn Failing(const char* text) {
  return [=](const Msg&) -> Result<Msg> { return Fail(Error::New(text)); };
}

Msg Query(const std::string& name, uint16_t type) {
  Msg q;
  q.SetQuestion(name, type);
  return q;
}

// Calls as tasks whose arguments are copied into the task, so that they live as long as it runs.
Task<Result<Msg>> Exchange(ResolverPtr r, context::Context ctx, Msg q) {
  co_return co_await r->ExchangeContext(ctx, q);
}
// BatchExchange is called directly, without a resolver, so neither a cache nor a retry stands
// between the test and the batch's own result.
Task<Result<BatchResult>> Batch(std::vector<ClientPtr> clients, Msg q) {
  co_return co_await BatchExchange(context::Background(), clients, q);
}
enum class Kind { kAll, kV4, kV6 };
Task<Result<std::vector<netip::Addr>>> Lookup(ResolverPtr r, std::string host, Kind k) {
  auto ctx = context::Background();
  if (k == Kind::kV4) co_return co_await r->LookupIPv4(ctx, host);
  if (k == Kind::kV6) co_return co_await r->LookupIPv6(ctx, host);
  co_return co_await r->LookupIP(ctx, host);
}
Task<Result<std::vector<uint8_t>>> Ech(ResolverPtr r, std::string host) {
  // The temporary context lives until the whole co_return expression ends, which includes the
  // wait, so passing it by reference works here.
  co_return co_await r->ResolveECH(context::Background(), host);
}

// One single-threaded loop with both time sources. Nothing runs between two calls of Settle, so
// checks made there see a stable state.
struct Fixture {
  asio::io_context io;
  // Drives only the wait of LookupIP; advancing it does not age cached answers, for which wall has
  // to be moved.
  std::shared_ptr<clock::ManualClock> clock =
      std::make_shared<clock::ManualClock>();
  WallTime wall = WallTime(std::chrono::seconds(1'800'000'000));

  // Builds a resolver without policies or filters. The IPv6 flag and timeout keep their defaults
  // of false and 0, and the family tests below still expect AAAA answers with them.
  ResolverPtr Make(std::vector<ClientPtr> main, std::vector<ClientPtr> fallback = {}) {
    Resolver::Parts p;
    p.main = std::move(main);
    p.fallback = std::move(fallback);
    // The cache reads wall through this fixture, so a change of wall takes effect at the next
    // cache access, and the resolver's cache must not be used once the fixture is gone.
    p.cache = NewCache("", 0, [this] { return wall; });
    p.clock = clock;
    return std::make_shared<Resolver>(std::move(p));
  }
  // Starts a coroutine on the fixture's loop; its result lands in *out.
  template <class T>
  void Start(Task<T> t, std::optional<T>* out) {
    // out must stay valid until the task completes or the loop is no longer run. An exception from
    // the coroutine is thrown again inside the handler, leaves through poll and so fails the test
    // instead of vanishing.
    asio::co_spawn(io, std::move(t), [out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(v));
    });
  }
  // Runs everything that is ready; returns when every task waits (for a gate, a clock, ...).
  void Settle() {
    // A loop that ran out of work stays stopped, and poll would then return 0 at once even with
    // new tasks queued. Hence the restart before the first poll and after each round; a round that
    // runs no handler ends the loop.
    io.restart();
    while (io.poll() > 0) io.restart();
  }
};

TEST(ResolverTest, ConcurrentMissesShareOneExchange) {
  Fixture f;
  auto up = std::make_shared<FakeClient>("a", Fixed({"192.0.2.7"}));
  // With the gate shut, no answer can reach the cache while the ten callers start, so a count of
  // one can only come from sharing the running exchange.
  up->gate = std::make_shared<async::Latch>(1);
  auto r = f.Make({up});
  std::vector<Msg> queries;
  // Sized up front and never grown, because Start keeps the address of each element.
  std::vector<std::optional<Result<Msg>>> got(10);
  for (int i = 0; i < 10; ++i) {
    queries.push_back(Query("shared.example.", kTypeA));
    f.Start(Exchange(r, context::Background(), queries.back()), &got[i]);
  }
  f.Settle();
  EXPECT_EQ(up->calls.load(), 1);
  for (auto& g : got) EXPECT_FALSE(g.has_value());
  up->gate->CountDown();
  f.Settle();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(got[i].has_value());
    ASSERT_TRUE(got[i]->has_value()) << got[i]->error().Text();
    // The shared answer must carry each caller's own request id, so callers cannot simply be
    // handed the same message.
    EXPECT_EQ((*got[i])->header.id, queries[i].header.id);
    EXPECT_EQ(MsgToIP(**got[i]), std::vector{MustParseAddr("192.0.2.7")});
  }
  EXPECT_EQ(up->calls.load(), 1);
}

TEST(ResolverTest, CallerDeadlineReturnsWhileExchangeGoesOnAndFillsTheCache) {
  Fixture f;
  auto up = std::make_shared<FakeClient>("a", Fixed({"192.0.2.8"}));
  up->gate = std::make_shared<async::Latch>(1);
  auto r = f.Make({up});
  // The caller gives up through an explicit cancel, which keeps the test free of timers.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::optional<Result<Msg>> first;
  f.Start(Exchange(r, ctx, Query("slow.example.", kTypeA)), &first);
  f.Settle();
  ASSERT_FALSE(first.has_value());
  cancel();
  f.Settle();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  // The caller gets its context's own error while the upstream is still waiting behind the gate.
  EXPECT_TRUE(Is(first->error(), context::Canceled()));
  // The upstream answers later; the answer reaches the cache.
  up->gate->CountDown();
  f.Settle();
  std::optional<Result<Msg>> later;
  f.Start(Exchange(r, context::Background(), Query("slow.example.", kTypeA)), &later);
  f.Settle();
  ASSERT_TRUE(later.has_value() && later->has_value());
  EXPECT_EQ(MsgToIP(**later), std::vector{MustParseAddr("192.0.2.8")});
  // The gate is open by now, so a second exchange would have gone through and been counted; one
  // call means the later answer came from the cache.
  EXPECT_EQ(up->calls.load(), 1);
}

TEST(ResolverTest, StaleHitServedWithTtlOneAndRefreshedOnce) {
  Fixture f;
  auto up = std::make_shared<FakeClient>("a", Fixed({"192.0.2.9"}));
  auto r = f.Make({up});
  std::optional<Result<Msg>> a, b;
  f.Start(Exchange(r, context::Background(), Query("stale.example.", kTypeA)), &a);
  f.Settle();
  ASSERT_TRUE(a && a->has_value());
  // The fake's records have a TTL of 60 seconds, so 61 seconds later the entry has been expired
  // for one second.
  f.wall += std::chrono::seconds(61);
  f.Start(Exchange(r, context::Background(), Query("stale.example.", kTypeA)), &b);
  // Also runs the background refresh to its end, which the count of two below relies on.
  f.Settle();
  ASSERT_TRUE(b && b->has_value());
  EXPECT_EQ((*b)->answers.at(0).ttl, 1u);
  EXPECT_EQ(up->calls.load(), 2);  // the first miss and one background refresh
}

TEST(ResolverTest, BatchOutcomes) {
  struct Case {
    const char* name;
    std::vector<FakeClient::AnswerFn> ups;
    bool with_rcode;
    std::string want_error;  // empty: an answer
    uint8_t want_rcode;
  };
  // A reply that arrives but reports a server failure; the batch has to turn it into an error,
  // although the client itself returned a value.
  auto servfail = [](const Msg& q) -> Result<Msg> {
    Msg m;
    m.SetReply(q);
    m.header.rcode = kRcodeServerFailure;
    return m;
  };
  std::vector<Case> cases = {
      {"first good answer wins over a failure", {Failing("boom"), Fixed({"192.0.2.1"})}, false, "",
       kRcodeSuccess},
      {"all fail names the first failure",
       {Failing("boom")},
       false,
       "all DNS requests failed, first error: boom",
       0},
      {"SERVFAIL counts as a failure",
       {servfail},
       false,
       "all DNS requests failed, first error: server failure: SERVFAIL",
       0},
      {"an rcode client answers at once", {Fixed({"192.0.2.1"})}, true, "", kRcodeRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<ClientPtr> clients;
    for (const auto& fn : c.ups) clients.push_back(std::make_shared<FakeClient>("x", fn));
    // Appended last, after an upstream that could answer without waiting, and its rcode is still
    // the expected result.
    if (c.with_rcode) clients.push_back(NewRCodeClient("refused"));
    std::optional<Result<BatchResult>> got;
    f.Start(Batch(clients, Query("b.example.", kTypeTXT)), &got);
    f.Settle();
    ASSERT_TRUE(got.has_value());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got->has_value()) << got->error().Text();
      EXPECT_EQ((*got)->msg.header.rcode, c.want_rcode);
      // A fixed rcode is not meant for the cache, whereas an upstream's good answer is.
      EXPECT_EQ((*got)->cacheable, !c.with_rcode);
    } else {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().Text(), c.want_error);
      // The text varies with the first failure, so callers recognise this outcome by the wrapped
      // error and not by its wording.
      EXPECT_TRUE(Is(got->error(), ErrAllFailed()));
    }
  }
  {
    // An rcode client answers in list order: the clients before it are started (and cancelled),
    // the ones after it are not.
    Fixture f;
    auto before = std::make_shared<FakeClient>("before", Fixed({"192.0.2.1"}));
    before->gate = std::make_shared<async::Latch>(1);
    auto after = std::make_shared<FakeClient>("after", Fixed({"192.0.2.2"}));
    std::optional<Result<BatchResult>> got;
    f.Start(Batch({before, NewRCodeClient("name_error"), after}, Query("c.example.", kTypeTXT)),
            &got);
    f.Settle();
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->msg.header.rcode, kRcodeNameError);
    EXPECT_FALSE((*got)->cacheable);
    EXPECT_EQ(before->calls.load(), 1) << "a client before the rcode client is asked";
    EXPECT_EQ(after->calls.load(), 0);
    // Lets the exchange that is still waiting behind the gate finish before the fixture goes away.
    before->gate->CountDown();
    f.Settle();
  }
  Fixture f;
  std::optional<Result<BatchResult>> empty;
  // With no clients there is no first failure to name, so the message is the bare error text.
  f.Start(Batch({}, Query("b.example.", kTypeA)), &empty);
  f.Settle();
  ASSERT_TRUE(empty && !empty->has_value());
  EXPECT_EQ(empty->error().Text(), "all DNS requests failed");
}

TEST(ResolverTest, FallbackRules) {
  struct RejectIp final : constant::IpMatcher {
    bool MatchIp(const netip::Addr& ip) const override { return ip == MustParseAddr("1.2.3.4"); }
  };
  struct Domain final : constant::DomainMatcher {
    // Matchers get the name without the trailing dot, so the question "only-fallback.example." has
    // to match this text.
    bool MatchDomain(std::string_view d) const override { return d == "only-fallback.example"; }
  };
  struct Case {
    const char* name;
    std::string host;
    uint16_t type;
    bool lazy;
    std::string want;
    int main_calls, fallback_calls;
  };
  std::vector<Case> cases = {
      {"filtered main answer gives the fallback's", "f.example.", kTypeA, false, "5.6.7.8", 1, 1},
      {"lazy: fallback asked only after the rejection", "f.example.", kTypeA, true, "5.6.7.8", 1,
       1},
      {"AAAA without AAAA records goes to fallback", "f.example.", kTypeAAAA, false, "2001:db8::2",
       1, 1},
      {"domain filter asks the fallback only", "only-fallback.example.", kTypeA, false, "5.6.7.8",
       0, 1},
      {"good main answer wins", "good.example.", kTypeA, true, "9.9.9.9", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto main = std::make_shared<FakeClient>("m", [](const Msg& q) -> Result<Msg> {
      if (q.questions[0].name == "good.example.") return AnswerWith(q, {"9.9.9.9"});
      // An AAAA question gets a successful reply without records, which counts as a reason to use
      // the fallback even though there is no address to filter.
      return AnswerWith(q, q.questions[0].type == kTypeA ? std::vector<std::string>{"1.2.3.4"}
                                                         : std::vector<std::string>{});
    });
    auto fb = std::make_shared<FakeClient>("f", Fixed({"5.6.7.8"}, {"2001:db8::2"}));
    Resolver::Parts p;
    p.main = {main};
    p.fallback = {fb};
    p.fallback_ip_filters = {std::make_shared<RejectIp>()};
    p.fallback_domain_filters = {std::make_shared<Domain>()};
    p.fallback_lazy_query = c.lazy;
    p.cache = NewCache("", 0, [&] { return f.wall; });
    p.clock = f.clock;
    auto r = std::make_shared<Resolver>(std::move(p));
    std::optional<Result<Msg>> got;
    f.Start(Exchange(r, context::Background(), Query(c.host, c.type)), &got);
    f.Settle();
    // The message is evaluated only on failure, and the inner test keeps it from reading an
    // optional that was never filled.
    ASSERT_TRUE(got && got->has_value()) << (got ? got->error().Text() : "");
    ASSERT_EQ(MsgToIP(**got).size(), 1u);
    EXPECT_EQ(MsgToIP(**got)[0].String(), c.want);
    EXPECT_EQ(main->calls.load(), c.main_calls);
    EXPECT_EQ(fb->calls.load(), c.fallback_calls);
  }
}

TEST(ResolverTest, PoliciesKeepConfigurationOrderBetweenRuns) {
  struct Matches final : constant::DomainMatcher {
    bool MatchDomain(std::string_view d) const override {
      return d == "b.com" || d == "geo.example";
    }
  };
  // Each server list answers with its own fixed rcode, so the rcode of a reply tells which list
  // was chosen, without any network.
  auto rc = [](const char* word) { return NameServer{"rcode", word}; };
  Config c;
  c.NameServer = {rc("success")};
  // Neighbouring plain domains share one trie, and a matcher entry ends such a run. These four
  // entries therefore give three policies: a.com, the matcher, then b.com with c.com. Merging all
  // plain domains into one trie would break the order between b.com and the matcher.
  c.NameServerPolicy = {
      {"a.com", nullptr, {rc("refused")}},
      {"geosite:x", std::make_shared<Matches>(), {rc("name_error")}},
      {"b.com", nullptr, {rc("not_implemented")}},
      {"c.com", nullptr, {rc("format_error")}},
  };
  c.Fallback = {rc("server_failure")};
  struct Everything final : constant::DomainMatcher {
    bool MatchDomain(std::string_view) const override { return true; }
  };
  // Matches every name, yet the TXT question for other.example. is expected from main and only its
  // A question from the fallback: the domain filter applies to address questions only.
  c.FallbackDomainFilter = {std::make_shared<Everything>()};
  ResolverEnv env{std::make_shared<ClientEnv>(), std::make_shared<clock::ManualClock>()};
  auto set = NewResolver(c, env);
  ASSERT_EQ(set.Main->GetParts().policy.size(), 3u);
  struct Ask {
    const char* host;
    uint16_t type;
    uint8_t rcode;
  };
  // b.com matches the trie of the last run too, but the matcher entry comes first. a.com also
  // matches the fallback domain filter: policies alone answer.
  for (const auto& a : std::vector<Ask>{{"a.com.", kTypeA, kRcodeRefused},
                                        {"geo.example.", kTypeTXT, kRcodeNameError},
                                        {"b.com.", kTypeTXT, kRcodeNameError},
                                        {"c.com.", kTypeTXT, kRcodeFormatError},
                                        {"other.example.", kTypeTXT, kRcodeSuccess},
                                        {"other.example.", kTypeA, kRcodeServerFailure}}) {
    SCOPED_TRACE(a.host);
    // Supplies a fresh loop for each question; the resolver under test is the one in set, shared
    // by all of them.
    Fixture f;
    std::optional<Result<Msg>> got;
    f.Start(Exchange(set.Main, context::Background(), Query(a.host, a.type)), &got);
    f.Settle();
    ASSERT_TRUE(got && got->has_value()) << (got ? got->error().Text() : "");
    EXPECT_EQ((*got)->header.rcode, a.rcode);
  }
}

TEST(ResolverTest, NewResolverSharesClients) {
  NameServer plain{"udp", "127.0.0.1:53"};
  NameServer no6 = plain;
  // Same server and address with one differing parameter, which must give a separate client
  // without opening a second transport.
  no6.Params["disable-ipv6"] = "true";
  Config c;
  c.NameServer = {plain, no6};
  c.Fallback = {plain};
  c.DirectNameServer = {plain};
  ResolverEnv env{std::make_shared<ClientEnv>(), clock::System()};
  auto env_clients = std::make_shared<ClientEnv>();
  // Clients are only built and compared here, never asked, so a null dialer is enough.
  env_clients->dialer = [](ResolverPtr, const NameServer&) -> net::DialerPtr { return nullptr; };
  env.clients = env_clients;
  auto set = NewResolver(c, env);
  const auto& main = set.Main->GetParts().main;
  ASSERT_EQ(main.size(), 2u);
  // Compares pointers, not settings: equal entries in different lists must yield the very same
  // client object.
  EXPECT_EQ(set.Main->GetParts().fallback.at(0), main[0]);
  EXPECT_EQ(set.DirectResolver->GetParts().main.at(0), main[0]);
  EXPECT_NE(main[1], main[0]);
  EXPECT_EQ(main[1]->Unwrap(), main[0]);  // one transport under a second wrapper
  EXPECT_EQ(set.ProxyResolver, nullptr);
  // An empty configuration still gives a Main resolver; it has no main clients, and Invalid
  // returns false for exactly that state.
  EXPECT_FALSE(NewResolver(Config{}, env).Main->Invalid());
}

TEST(ResolverTest, LookupIPFamilies) {
  struct Case {
    const char* name;
    FakeClient::AnswerFn up;
    bool gate_v6;  // the IPv6 answer comes only after the timer
    std::vector<std::string> want;
    std::string want_error;
  };
  // Fails the A question and answers the others with v6. The inner closure owns a copy of the
  // list, as the parameter is gone once this returns.
  auto v4_fails = [](std::vector<std::string> v6) {
    return [v6](const Msg& q) -> Result<Msg> {
      if (q.questions[0].type == kTypeA) return Fail(Error::New("v4 down"));
      return AnswerWith(q, v6);
    };
  };
  // When both families fail in time the error is the general one, but when IPv6 is merely late the
  // IPv4 failure itself is reported. Where both succeed, IPv4 addresses come first.
  std::vector<Case> cases = {
      {"both", Fixed({"192.0.2.1"}, {"2001:db8::1"}), false, {"192.0.2.1", "2001:db8::1"}, ""},
      {"IPv4 fails, IPv6 answers in time", v4_fails({"2001:db8::1"}), false, {"2001:db8::1"}, ""},
      {"both fail", Failing("down"), false, {}, "couldn't find ip"},
      {"IPv6 late after a failed IPv4: an error, never an empty list",
       v4_fails({"2001:db8::1"}),
       true,
       {},
       "all DNS requests failed, first error: v4 down"},
      {"IPv6 late after a good IPv4", Fixed({"192.0.2.1"}, {"2001:db8::1"}), true, {"192.0.2.1"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // A count of 0 is an open gate, so the ungated cases pass straight through the same code.
    auto gate = std::make_shared<async::Latch>(c.gate_v6 ? 1 : 0);
    auto up = std::make_shared<FakeClient>("u", [&, fn = c.up](const Msg& q) { return fn(q); });
    // Only the AAAA question waits for the gate.
    auto v6 = std::make_shared<FakeClient>("u6", c.up);
    v6->gate = gate;
    // One client for the resolver that routes by question type, so that the two families of a
    // single lookup can answer at different speeds.
    struct Split final : Client {
      ClientPtr a, aaaa;
      std::string Address() const override { return "split"; }
      Task<Result<Msg>> ExchangeContext(const context::Context& ctx, const Msg& m) override {
        if (m.questions[0].type == kTypeAAAA) co_return co_await aaaa->ExchangeContext(ctx, m);
        co_return co_await a->ExchangeContext(ctx, m);
      }
    };
    auto split = std::make_shared<Split>();
    split->a = up;
    split->aaaa = v6;
    auto r = f.Make({split});
    std::optional<Result<std::vector<netip::Addr>>> got;
    f.Start(Lookup(r, "h.example", Kind::kAll), &got);
    f.Settle();
    if (c.gate_v6) {
      // IPv4 has already succeeded or failed here, and the lookup must still be waiting for IPv6.
      ASSERT_FALSE(got.has_value());
      // Make left the timeout at 0, so the wait in force is the resolver's own, and it has to be
      // over after 100 ms.
      f.clock->Advance(std::chrono::milliseconds(100));
      f.Settle();
    }
    ASSERT_TRUE(got.has_value());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got->has_value()) << got->error().Text();
      std::vector<std::string> texts;
      for (auto& a : **got) texts.push_back(a.String());
      EXPECT_EQ(texts, c.want);
    } else {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().Text(), c.want_error);
    }
    gate->CountDown();
    f.Settle();
  }
}

// A lookup of one family keeps every address of the answer: an answer to an A question that
// carries an AAAA record (and the other way round) is not reduced to nothing.
TEST(ResolverTest, LookupOfOneFamilyKeepsTheAnswersOtherFamily) {
  struct Case {
    Kind kind;
    std::vector<std::string> answer;
    std::vector<std::string> want;
  } cases[] = {
      {Kind::kV4, {"2001:db8::5"}, {"2001:db8::5"}},
      {Kind::kV4, {"192.0.2.7", "2001:db8::5"}, {"192.0.2.7", "2001:db8::5"}},
      {Kind::kV6, {"192.0.2.7"}, {"192.0.2.7"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Gives the same addresses whatever type is asked; AnswerWith labels each record by its
    // address, which is how an A question ends up with an AAAA record.
    auto up = std::make_shared<FakeClient>(
        "mixed", [ips = c.answer](const Msg& q) -> Result<Msg> { return AnswerWith(q, ips); });
    std::optional<Result<std::vector<netip::Addr>>> got;
    f.Start(Lookup(f.Make({up}), "mixed.example", c.kind), &got);
    f.Settle();
    ASSERT_TRUE(got && got->has_value()) << (got ? got->error().Text() : "no answer");
    std::vector<std::string> texts;
    for (auto& a : **got) texts.push_back(a.String());
    EXPECT_EQ(texts, c.want);
  }
}

TEST(ResolverTest, LookupLiterals) {
  Fixture f;
  auto up = std::make_shared<FakeClient>("u", Fixed({"192.0.2.1"}));
  auto r = f.Make({up});
  std::optional<Result<std::vector<netip::Addr>>> mapped, wrong;
  // An IPv4 address in its mapped IPv6 form counts as IPv4 and comes back in the plain form.
  f.Start(Lookup(r, "::ffff:1.2.3.4", Kind::kV4), &mapped);
  // A literal of the wrong family is an error, not an empty list and not a reason to ask the
  // upstream, as the zero call count confirms.
  f.Start(Lookup(r, "1.2.3.4", Kind::kV6), &wrong);
  f.Settle();
  ASSERT_TRUE(mapped && mapped->has_value());
  EXPECT_EQ((**mapped)[0].String(), "1.2.3.4");
  ASSERT_TRUE(wrong && !wrong->has_value());
  EXPECT_EQ(wrong->error().Text(), "ip version error");
  EXPECT_EQ(up->calls.load(), 0);
}

TEST(ResolverTest, BackgroundRetriesOfAFailingNameAreBounded) {
  Fixture f;
  // Captured by reference, so flipping it changes what the same upstream answers from then on.
  bool down = true;
  auto up = std::make_shared<FakeClient>("u", [&](const Msg& q) -> Result<Msg> {
    if (down) return Fail(Error::New("down"));
    return AnswerWith(q, {"192.0.2.3"});
  });
  auto r = f.Make({up});
  for (int i = 0; i < 10; ++i) {
    // Declared inside the loop, which works because Settle finishes the call before the optional
    // goes out of scope.
    std::optional<Result<Msg>> got;
    f.Start(Exchange(r, context::Background(), Query("down.example.", kTypeTXT)), &got);
    f.Settle();  // the call and any retry it started run to their end
    ASSERT_TRUE(got && !got->has_value());
  }
  EXPECT_EQ(r->Retries(), 3u);
  // Ten calls plus three retries. Each of the first three failures starts one background retry
  // that fails as well; after three failed retries in a row for this question, later failures
  // start none.
  EXPECT_EQ(up->calls.load(), 13);
  // A success clears the count: the next failure may be retried again.
  down = false;
  std::optional<Result<Msg>> ok;
  f.Start(Exchange(r, context::Background(), Query("down.example.", kTypeTXT)), &ok);
  f.Settle();
  ASSERT_TRUE(ok && ok->has_value());
  // Wall time has not moved, so the good answer would still be fresh and the next question would
  // not reach the failing upstream.
  r->ClearCache();
  down = true;
  std::optional<Result<Msg>> again;
  f.Start(Exchange(r, context::Background(), Query("down.example.", kTypeTXT)), &again);
  f.Settle();
  // The counter is a running total that a success does not reset; only the per-question bound
  // starts again, hence three plus one.
  EXPECT_EQ(r->Retries(), 4u);
}

TEST(ResolverTest, MessageWithoutQuestionAndECH) {
  Fixture f;
  auto up = std::make_shared<FakeClient>("u", [](const Msg& q) -> Result<Msg> {
    Msg r;
    r.SetReply(q);
    if (q.questions[0].name == "ech.example.") {
      // The ECH parameter stands second, so it has to be found by its key and not by its position.
      r.answers.push_back(RR{"ech.example.", kTypeHTTPS, kClassINET, 60,
                             SVCB{1, ".", {SvcParam{kSvcAlpn, {2, 'h', '2'}},
                                           SvcParam{kSvcEch, {0, 3, 1, 2, 3}}}}});
    }
    return r;
  });
  auto r = f.Make({up});
  std::optional<Result<Msg>> none;
  // Must be refused before any client is asked: the fake reads the first question without checking
  // that there is one.
  f.Start(Exchange(r, context::Background(), Msg{}), &none);
  std::optional<Result<std::vector<uint8_t>>> ech, noech;
  f.Start(Ech(r, "ech.example"), &ech);
  // The upstream answers this name successfully but without records, so the missing configuration
  // itself has to become an error.
  f.Start(Ech(r, "plain.example"), &noech);
  f.Settle();
  ASSERT_TRUE(none && !none->has_value());
  EXPECT_EQ(none->error().Text(), "should have one question at least");
  ASSERT_TRUE(ech && ech->has_value());
  // The parameter's value is returned byte for byte, with its leading bytes kept.
  EXPECT_EQ(**ech, (std::vector<uint8_t>{0, 3, 1, 2, 3}));
  ASSERT_TRUE(noech && !noech->has_value());
  EXPECT_EQ(noech->error().Text(), "no ECH config found in DNS records");
}

// Lookups from several threads at once against one resolver: shared flights, the cache and the
// retry bookkeeping under concurrent use (this test is meant for the TSan run).
TEST(ResolverTest, ConcurrentLookupsFromManyThreads) {
  // One upstream serves all four threads; its counter is atomic and its answer depends only on the
  // question.
  auto up = std::make_shared<FakeClient>("u", [](const Msg& q) -> Result<Msg> {
    if (q.questions[0].name.starts_with("fail")) return Fail(Error::New("down"));
    return AnswerWith(q, {"192.0.2.1"});
  });
  Resolver::Parts p;
  p.main = {up};
  p.cache = NewCache("", 0);
  p.clock = clock::System();
  auto r = std::make_shared<Resolver>(std::move(p));
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread runs its own loop, so callers that share an exchange may be waiting on
      // different loops.
      asio::io_context io;
      for (int i = 0; i < 50; ++i) {
        // Every fifth lookup fails. The suffix takes seven values and is shifted by the thread
        // number, so the threads meet on the same names in a different order: i = 5 in thread 1
        // asks for fail6.example.
        std::string name = (i % 5 == 0 ? "fail" : "ok") + std::to_string((i + t) % 7) + ".example.";
        asio::co_spawn(io, Exchange(r, context::Background(), Query(name, kTypeA)),
                       [&](std::exception_ptr e, Result<Msg> m) {
                         if (e) std::rethrow_exception(e);
                         (m ? good : bad)++;
                       });
      }
      io.run();
    });
  }
  for (auto& th : threads) th.join();
  // Of each thread's 50 lookups, 10 have an index divisible by 5 and fail, which leaves 4 × 40 =
  // 160 good and 4 × 10 = 40 bad. Sharing, caching and retries may change how often the upstream
  // is asked, but not these totals.
  EXPECT_EQ(good.load(), 160);
  EXPECT_EQ(bad.load(), 40);
}

}  // namespace
}  // namespace orvane::dns
