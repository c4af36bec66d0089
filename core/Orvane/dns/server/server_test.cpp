/*
 * Drives the DNS handler chain, the service around it and the enhancer through their public calls,
 * with an in-memory upstream and no sockets. Chain builds one configuration, Ask runs a question
 * through the waiting path, and Lines turns the answer section into text that tables can compare.
 * The chain tests check which step answers, by counting the questions that reach the upstream, and
 * what a later chain inherits from an earlier enhancer. The UDP test compares reply bytes with a
 * reference packed from TryServeMsg while a hand-moved cache clock runs TTLs down. Order matters
 * within a test, because cached answers, fake addresses and upstream counts carry over from one
 * question to the next.
 */
#include "dns/server/server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "dns/dns_testing.h"
#include "dns/msgutil.h"

namespace orvane::dns::server {
namespace {

namespace asio = boost::asio;
using dns::testing::Query;
using dns::testing::TableClient;
using netip::MustParseAddr;
using netip::MustParsePrefix;

// Runs one coroutine to its end on a private loop and hands back its value. The task has to finish
// with a value: `detached` discards an exception, and `out` is dereferenced without a check.
template <class T>
T RunTask(asio::awaitable<T> t) {
  asio::io_context ioc;
  std::optional<T> out;
  // The lambda refers to `t` and `out` by reference, which holds because run() returns only when
  // the loop has no work left, while both locals still exist.
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { out = co_await std::move(t); }, asio::detached);
  ioc.run();
  return std::move(*out);
}

using dns::testing::DomainIs;

// One configuration of the chain over an in-memory upstream.
struct Chain {
  std::shared_ptr<TableClient> upstream = std::make_shared<TableClient>();
  // The front resolves over a client of its own, so a question that went through it would not show
  // up in `upstream->calls`.
  std::shared_ptr<ResolverFront> front =
      std::make_shared<ResolverFront>(dns::testing::ResolverOver(std::make_shared<TableClient>()),
                                      dns::testing::FrontOptions());
  std::shared_ptr<ResolverEnhancer> enhancer;
  std::shared_ptr<ChainService> service;

  explicit Chain(DNSMode mode, bool ipv6 = false, bool use_hosts = true,
                 std::shared_ptr<ResolverEnhancer> previous = nullptr) {
    EnhancerOptions o;
    o.ipv6 = ipv6;
    o.mode = mode;
    o.use_hosts = use_hosts;
    o.fake_ip_ttl = 0;  // becomes 1
    if (mode == DNSMode::kFakeIP) {
      // The third argument is the factory of a persistent store; with nullptr the pool gets none.
      // FlushFailuresAreJoined passes a real one.
      o.pool = *component::fakeip::Pool::New({MustParsePrefix("198.18.0.0/16"), 1000, nullptr});
      // Set even when `ipv6` is false, so the fake.example. AAAA row without IPv6 shows that the
      // switch, not a missing pool, empties the answer.
      o.pool6 =
          *component::fakeip::Pool::New({MustParsePrefix("fdfe:dcba:9876::/64"), 1000, nullptr});
      auto sk = std::make_shared<component::fakeip::Skipper>();
      // Only real.example is exempt from fake addresses, which gives the tests one name with real
      // answers in fake-ip mode.
      sk->Host = {std::make_shared<DomainIs>("real.example")};
      o.skipper = sk;
      o.fake_ip_ttl = 7;
    }
    enhancer = std::make_shared<ResolverEnhancer>(o);
    // Runs before any question is asked: a name asked earlier would already hold an address from
    // the new, empty pool.
    if (previous) enhancer->PatchFrom(*previous);
    auto hosts = std::make_shared<HostsTable>();
    // EXPECT rather than ASSERT, since ASSERT returns from the function and cannot be used in a
    // constructor. The entries are inserted whatever `use_hosts` says, so a test can show that the
    // switch alone keeps the table out of the chain.
    EXPECT_TRUE(hosts->Insert("hosted.example", *NewHostValue({"10.0.0.1"})));
    EXPECT_TRUE(hosts->Insert("alias.example", *NewHostValue({"target.example"})));
    front->SetHosts(hosts);
    auto h = std::make_shared<Handler>(dns::testing::ResolverOver(upstream, ipv6), enhancer, front);
    service = std::make_shared<ChainService>(h);
  }
  // Every call gets a fresh loop, but the cache, pools and upstream counter belong to the Chain
  // and persist between calls.
  Result<Msg> Ask(const std::string& name, uint16_t type) {
    return RunTask(service->ServeMsg(context::Background(), Query(name, type)));
  }
};

// "A 1.2.3.4 ttl 10" lines of the answer section.
std::vector<std::string> Lines(const Msg& m) {
  // Owner names are left out of the text. A record of a type not handled below still yields a line
  // with its type and TTL, so an unexpected record makes a comparison fail instead of vanishing.
  std::vector<std::string> out;
  for (const auto& rr : m.answers) {
    std::string s = TypeString(rr.type) + " ";
    if (auto* a = std::get_if<A>(&rr.data)) s += a->addr.String();
    if (auto* a = std::get_if<AAAA>(&rr.data)) s += a->addr.String();
    if (auto* c = std::get_if<CNAME>(&rr.data)) s += c->target;
    if (auto* mx = std::get_if<MX>(&rr.data)) s += mx->mx;
    out.push_back(s + " ttl " + std::to_string(rr.ttl));
  }
  return out;
}

using L = std::vector<std::string>;

// Each row is asked three times: without waiting, through the waiting path, and without waiting
// again once the answer can come from the cache.
TEST(HandlerChain, AnswersByModeAndStep) {
  struct Case {
    DNSMode mode;
    bool ipv6;
    std::string name;
    uint16_t type;
    L want;
    int upstream;  // questions the upstream saw
  } cases[] = {
      // hosts step (use-hosts): local answers with TTL 10, never upstream.
      {DNSMode::kNormal, false, "hosted.example.", kTypeA, {"A 10.0.0.1 ttl 10"}, 0},
      {DNSMode::kNormal, true, "hosted.example.", kTypeAAAA, {}, 0},
      {DNSMode::kNormal, false, "alias.example.", kTypeCNAME, {"CNAME target.example. ttl 10"}, 0},
      // an alias without its own entry: the target goes upstream, a CNAME in front.
      {DNSMode::kNormal,
       false,
       "alias.example.",
       kTypeA,
       {"CNAME target.example. ttl 10", "A 192.0.2.1 ttl 60"},
       1},
      // fake-ip: the first address of the range, the configured TTL.
      {DNSMode::kFakeIP, false, "fake.example.", kTypeA, {"A 198.18.0.4 ttl 7"}, 0},
      {DNSMode::kFakeIP, false, "fake.example.", kTypeAAAA, {}, 0},
      {DNSMode::kFakeIP, true, "fake.example.", kTypeAAAA, {"AAAA fdfe:dcba:9876::4 ttl 7"}, 0},
      {DNSMode::kFakeIP, true, "fake.example.", kTypeHTTPS, {}, 0},
      {DNSMode::kFakeIP, true, "fake.example.", kTypeSVCB, {}, 0},
      {DNSMode::kFakeIP, false, "fake.example.", kTypeMX, {"MX mail.example. ttl 60"}, 1},
      // filtered out of fake-ip: real answers.
      {DNSMode::kFakeIP, false, "real.example.", kTypeA, {"A 192.0.2.1 ttl 60"}, 1},
      // IPv6 off: AAAA gets the empty answer at the resolver step.
      {DNSMode::kNormal, false, "plain.example.", kTypeAAAA, {}, 0},
      {DNSMode::kNormal, true, "plain.example.", kTypeAAAA, {"AAAA 2001:db8::1 ttl 60"}, 1},
  };
  for (const auto& c : cases) {
    // A new chain per row keeps rows independent: the cache is cold, the upstream count starts at
    // 0 and the first fake address is again 198.18.0.4.
    Chain chain(c.mode, c.ipv6);
    const std::string what = c.name + " " + TypeString(c.type);
    // Without waiting the chain answers exactly the local cases; the rest need the upstream.
    auto early = chain.service->TryServeMsg(context::Background(), Query(c.name, c.type));
    // `upstream` also predicts this result: 0 means that local steps suffice, so an answer must be
    // there at once; 1 means that the try must come back empty.
    EXPECT_EQ(early.has_value(), c.upstream == 0) << what;
    if (early) {
      ASSERT_TRUE(*early) << what;
      EXPECT_EQ(Lines(**early), c.want) << what;
    }
    auto r = chain.Ask(c.name, c.type);
    ASSERT_TRUE(r) << what << ": " << r.error().Text();
    EXPECT_EQ(r->header.rcode, kRcodeSuccess) << what;
    EXPECT_TRUE(r->header.response) << what;
    EXPECT_EQ(Lines(*r), c.want) << what;
    // Counts the early try and Ask together, so an early try that had put a question to the
    // upstream would show here as 2 instead of 1.
    EXPECT_EQ(chain.upstream->calls.load(), c.upstream) << what;
    // Once cached, the same answer comes without waiting (TTLs may have counted down).
    auto late = chain.service->TryServeMsg(context::Background(), Query(c.name, c.type));
    ASSERT_TRUE(late && *late) << what;
    auto strip = [](L lines) {
      for (auto& l : lines) l = l.substr(0, l.find(" ttl "));
      return lines;
    };
    EXPECT_EQ(strip(Lines(**late)), strip(c.want)) << what;
    EXPECT_EQ(chain.upstream->calls.load(), c.upstream) << what;
  }
}

TEST(HandlerChain, FakeAddressesAreStableAndSurviveAReload) {
  Chain first(DNSMode::kFakeIP);
  EXPECT_EQ(Lines(*first.Ask("a.example.", kTypeA)), L{"A 198.18.0.4 ttl 7"});
  // Names compare without regard to case, so this must not take a second address; the next new
  // name then gets .5.
  EXPECT_EQ(Lines(*first.Ask("A.Example.", kTypeA)), L{"A 198.18.0.4 ttl 7"});
  EXPECT_EQ(Lines(*first.Ask("b.example.", kTypeA)), L{"A 198.18.0.5 ttl 7"});
  EXPECT_EQ(first.enhancer->FindHostByIP(MustParseAddr("198.18.0.5")), "b.example");
  EXPECT_TRUE(first.enhancer->IsFakeIP(MustParseAddr("198.18.0.5")));
  EXPECT_TRUE(first.enhancer->IsExistFakeIP(MustParseAddr("198.18.0.5")));
  // .6 lies in the range but has not been handed out, which is what separates IsExistFakeIP from
  // IsFakeIP.
  EXPECT_FALSE(first.enhancer->IsExistFakeIP(MustParseAddr("198.18.0.6")));
  EXPECT_FALSE(first.enhancer->IsFakeIP(MustParseAddr("198.18.0.1"))) << "gateway";
  EXPECT_FALSE(first.enhancer->IsFakeIP(MustParseAddr("198.18.255.255"))) << "broadcast";
  EXPECT_TRUE(first.enhancer->IsFakeBroadcastIP(MustParseAddr("198.18.255.255")));
  // A real answer of a filtered name enters the mapping.
  first.Ask("real.example.", kTypeA);
  EXPECT_EQ(first.enhancer->FindHostByIP(MustParseAddr("192.0.2.1")), "real.example");

  Chain second(DNSMode::kFakeIP, false, true, first.enhancer);
  // This chain has not seen a.example., so an empty pool would have given .4 here; .5 proves that
  // the contents were carried over.
  EXPECT_EQ(Lines(*second.Ask("b.example.", kTypeA)), L{"A 198.18.0.5 ttl 7"});
  EXPECT_EQ(second.enhancer->FindHostByIP(MustParseAddr("192.0.2.1")), "real.example");
  // Still zero, so the real.example mapping above came from the first enhancer and not from a new
  // lookup.
  EXPECT_EQ(second.upstream->calls.load(), 0);

  // Flushing starts the range again: c.example. receives .4, the address a.example. held before.
  ASSERT_TRUE(second.enhancer->FlushFakeIP());
  EXPECT_EQ(Lines(*second.Ask("c.example.", kTypeA)), L{"A 198.18.0.4 ttl 7"});
}

TEST(HandlerChain, MappingRecordsGlobalUnicastOnly) {
  Chain chain(DNSMode::kMapping, false, false);
  // One public, one private and one loopback address in a single answer, so the filter has to
  // decide per record and not per answer.
  chain.upstream->answers["m.example. IN A"] = {
      RR{"m.example.", kTypeA, kClassINET, 60, A{MustParseAddr("203.0.113.5")}},
      RR{"m.example.", kTypeA, kClassINET, 60, A{MustParseAddr("192.168.1.10")}},
      RR{"m.example.", kTypeA, kClassINET, 60, A{MustParseAddr("127.0.0.1")}},
  };
  ASSERT_TRUE(chain.Ask("m.example.", kTypeA));
  EXPECT_EQ(chain.enhancer->FindHostByIP(MustParseAddr("203.0.113.5")), "m.example");
  // A private address counts as global unicast here and is recorded; loopback does not and is
  // skipped.
  EXPECT_EQ(chain.enhancer->FindHostByIP(MustParseAddr("192.168.1.10")), "m.example");
  EXPECT_EQ(chain.enhancer->FindHostByIP(MustParseAddr("127.0.0.1")), std::nullopt);
  EXPECT_FALSE(chain.enhancer->IsFakeIP(MustParseAddr("203.0.113.5")));

  Chain normal(DNSMode::kNormal, false, false);
  ASSERT_TRUE(normal.Ask("n.example.", kTypeA));
  EXPECT_EQ(normal.enhancer->FindHostByIP(MustParseAddr("192.0.2.1")), std::nullopt);
  EXPECT_FALSE(normal.enhancer->MappingEnabled());
  // Without use-hosts the table is not asked.
  EXPECT_EQ(Lines(*normal.Ask("hosted.example.", kTypeA)), L{"A 192.0.2.1 ttl 60"});
}

TEST(ServeMsg, OptRecordAndErrors) {
  Chain chain(DNSMode::kNormal, false, false);
  struct Case {
    bool opt;
    uint32_t ttl;  // the request OPT's TTL (flags)
    // nullopt means that the reply must carry no OPT record at all, which differs from an OPT
    // whose flags are 0.
    std::optional<uint32_t> want_ttl;
  } cases[] = {{true, kEdnsDo, kEdnsDo}, {true, 0, 0u}, {false, 0, std::nullopt}};
  for (const auto& c : cases) {
    Msg q = Query("opt.example.", kTypeA);
    // An OPT record reuses the class field for the sender's UDP size, here 4096, and the TTL field
    // for flags.
    if (c.opt) q.additional.push_back(RR{".", kTypeOPT, 4096, c.ttl, OPT{}});
    auto r = RunTask(chain.service->ServeMsg(context::Background(), q));
    ASSERT_TRUE(r);
    const RR* opt = r->Opt();
    ASSERT_EQ(opt != nullptr, c.want_ttl.has_value());
    if (opt) {
      // The reply states the service's own size, not the 4096 of the request, while the flags come
      // back as they were sent.
      EXPECT_EQ(opt->cls, 1232);
      EXPECT_EQ(opt->ttl, *c.want_ttl);
    }
  }
  Msg empty;
  auto r = RunTask(chain.service->ServeMsg(context::Background(), empty));
  // The service reports an error instead of building a message; the server's Reply is what turns
  // such a failure into SERVFAIL.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "at least one question is required");
}

// A UDP server's reply to a fresh cache hit, whether it comes from the kept wire form or from
// packing the chain's answer, is byte for byte the answer TryServeMsg gives packed for UDP (cut
// to the request's size), while the TTLs count down and the request shape changes; a stale
// entry gives no reply at once.
TEST(ServeUdp, WireReplyIsThePackedAnswer) {
  auto upstream = std::make_shared<TableClient>();
  const RR soa{"example.", kTypeSOA, kClassINET, 300,
               SOA{"ns.example.", "admin.example.", 1, 2, 3, 4, 5}};
  upstream->answers["www.example. IN A"] = {
      RR{"www.example.", kTypeCNAME, kClassINET, 100, CNAME{"edge.cdn.example."}},
      RR{"edge.cdn.example.", kTypeA, kClassINET, 30, A{MustParseAddr("192.0.2.7")}},
      RR{"edge.cdn.example.", kTypeA, kClassINET, 45, A{MustParseAddr("192.0.2.8")}}};
  // The key has the same mixed case as the question below, so the kept wire form is also compared
  // on a name that is not all lower case.
  upstream->answers["WwW.Example. IN AAAA"] = {
      RR{"WwW.Example.", kTypeAAAA, kClassINET, 60, AAAA{MustParseAddr("2001:db8::7")}}};
  // Forty A records take at least 40 x 16 = 640 bytes even with compressed names: too much for the
  // 512 bytes allowed without OPT, but well within 4096. The same answer therefore covers both the
  // cut and the uncut route.
  upstream->answers["big.example. IN A"] = dns::testing::ManyA("big.example.", 40);
  // Only the cache reads this clock. It is declared before the resolver, so it outlives the cache
  // whose callback refers to it.
  std::atomic<int64_t> now_s{1'800'000'000};
  Resolver::Parts p;
  p.ipv6 = true;
  p.main = {upstream};
  p.cache = NewCache("", 0, [&] { return WallTime(std::chrono::seconds(now_s.load())); });
  p.clock = clock::System();
  auto resolver = std::make_shared<Resolver>(std::move(p));
  // Normal mode and `use_hosts` off leave the resolver as the chain's only step, the condition for
  // serving from the kept wire form.
  EnhancerOptions o;
  o.ipv6 = true;
  auto front = std::make_shared<ResolverFront>(resolver, dns::testing::FrontOptions());
  auto service = std::make_shared<ChainService>(
      std::make_shared<Handler>(resolver, std::make_shared<ResolverEnhancer>(o), front));

  struct Case {
    std::string name;
    uint16_t type;
    bool opt, dnssec_ok, rd, cd;
    // Used only when `opt` is set; the rows with 0 send no OPT record.
    uint16_t udp_size;
    bool wire;  // whether the kept wire form serves it (else the answer is packed and cut)
  } cases[] = {
      {"www.example.", kTypeA, false, false, true, false, 0, true},
      {"www.example.", kTypeA, true, true, true, false, 1232, true},
      {"www.example.", kTypeA, true, false, false, true, 4096, true},
      {"WwW.Example.", kTypeAAAA, true, false, true, false, 512, true},
      {"big.example.", kTypeA, false, false, true, false, 0, false},
      {"big.example.", kTypeA, true, false, true, false, 4096, true},
  };
  auto request = [](const Case& c, uint16_t id) {
    Msg q = Query(c.name, c.type);
    q.header.id = id;
    q.header.recursion_desired = c.rd;
    q.header.checking_disabled = c.cd;
    if (c.opt)
      q.additional.push_back(RR{".", kTypeOPT, c.udp_size, c.dnssec_ok ? kEdnsDo : 0, OPT{}});
    return q;
  };
  for (const auto& c : cases) {
    const std::string what = c.name + " " + TypeString(c.type) + " opt " + std::to_string(c.opt) +
                             " do " + std::to_string(c.dnssec_ok) + " rd " + std::to_string(c.rd);
    // Fills the cache first, since neither Try call below waits for the upstream. Its id, 1,
    // differs from the later ones, so an id left over from an earlier reply would be noticed.
    ASSERT_TRUE(RunTask(service->ServeMsg(context::Background(), request(c, 1)))) << what;
    uint16_t id = 100;
    for (int64_t step : {0, 0, 10, 19}) {  // the same shape twice, then countdown to 11 s left
      now_s.fetch_add(step);
      const Msg q = request(c, ++id);
      auto want_msg = service->TryServeMsg(context::Background(), q);
      ASSERT_TRUE(want_msg && *want_msg) << what;
      Msg& m = **want_msg;
      auto want = Pack(m);
      // Same order as the server's Reply: pack, and only when the result is too large cut the
      // message and pack again.
      if (want->size() > RequestUdpSize(q)) {
        Truncate(m, RequestUdpSize(q));
        want = Pack(m);
      }
      auto got = service->TryServeUdp(context::Background(), q);
      EXPECT_EQ(!got.wire.empty(), c.wire) << what;
      // The message route leaves packing to the caller, so it is done here and stored in
      // `got.wire`, letting one comparison serve both routes.
      if (got.wire.empty()) {
        ASSERT_TRUE(got.msg && *got.msg) << what;
        Msg& gm = **got.msg;
        if (Pack(gm)->size() > RequestUdpSize(q)) Truncate(gm, RequestUdpSize(q));
        got.wire = *Pack(gm);
      }
      EXPECT_EQ(got.wire, *want) << what << " after " << step;
      auto back = Unpack(got.wire);
      ASSERT_TRUE(back) << what;
      EXPECT_EQ(back->header.id, id) << what;
    }
    // Past its expiry the entry is stale: the reply waits for a task that refreshes it.
    now_s.fetch_add(3600);
    auto stale = service->TryServeUdp(context::Background(), request(c, 7));
    // Neither field set is the outcome for which the server's OnDatagram hands the query to a task
    // of its own.
    EXPECT_TRUE(stale.wire.empty() && !stale.msg) << what;
    resolver->ClearCache();
  }
}

TEST(Enhancer, FlushFailuresAreJoined) {
  // A store that finds nothing and ignores writes, so the flush is its only operation that reports
  // a failure.
  struct Broken final : component::fakeip::PersistentStore {
    std::optional<netip::Addr> GetByHost(std::string_view) override { return std::nullopt; }
    void PutByHost(std::string_view, const netip::Addr&) override {}
    std::optional<std::string> GetByIP(const netip::Addr&) override { return std::nullopt; }
    void PutByIP(const netip::Addr&, std::string_view) override {}
    void DelByIP(const netip::Addr&) override {}
    Status FlushFakeIP() override { return Fail("flush failed"); }
  };
  component::fakeip::PersistentStoreFactory open = [](std::string_view) {
    return std::make_shared<Broken>();
  };
  EnhancerOptions o;
  // Needed for the second failure: the IPv6 pool is kept only with this switch on.
  o.ipv6 = true;
  o.mode = DNSMode::kFakeIP;
  o.pool = *component::fakeip::Pool::New({MustParsePrefix("198.18.0.0/16"), 10, open});
  o.pool6 = *component::fakeip::Pool::New({MustParsePrefix("fdfe::/64"), 10, open});
  ResolverEnhancer e(o);
  auto s = e.FlushFakeIP();
  ASSERT_FALSE(s);
  // One line per pool, which shows that the second pool is flushed even though the first one
  // failed.
  EXPECT_EQ(s.error().Text(), "flush failed\nflush failed");
}

}  // namespace
}  // namespace orvane::dns::server
