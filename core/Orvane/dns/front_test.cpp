/*
 * Exercises the resolver front without a network: table-driven clients stand in for the upstream
 * servers, a temporary file for the system's hosts file and an in-memory pipe for a TCP stream.
 * Each test builds its own front, installs the slots it needs and runs coroutines to their end on
 * a private event loop, so nothing carries over from one test to the next. Which resolver was
 * asked is read from the address in the answer or from the count of questions a client has seen.
 * The cases cover hosts entries and aliases, lookups by family, the role views, IP4P conversion,
 * packet and stream relaying and the system DNS blacklist.
 */
#include "dns/front.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/net/pipe.h"
#include "dns/dns_testing.h"
#include "log/log_testing.h"

namespace orvane::dns {
namespace {

namespace asio = boost::asio;
using netip::MustParseAddr;
using testing::TableClient;

// Runs one coroutine to its end on a fresh io_context and hands back its value. The task has to
// finish on that loop: `out` is filled by its last step and read as soon as run() returns. T is
// moved out of the optional, so it needs no default constructor.
template <class T>
T RunTask(asio::awaitable<T> t) {
  asio::io_context ioc;
  std::optional<T> out;
  asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { out = co_await std::move(t); },
                 asio::detached);
  ioc.run();
  return std::move(*out);
}

// Folds a lookup's outcome into one string, so that a table row can expect either addresses or an
// error. Addresses are joined by one space in the order given, which means the order is compared
// too.
std::string Texts(const Result<std::vector<netip::Addr>>& r) {
  if (!r) return "error: " + r.error().Text();
  std::string s;
  for (const auto& a : *r) s += (s.empty() ? "" : " ") + a.String();
  return s;
}

TEST(HostValue, Construction) {
  struct Case {
    std::vector<std::string> values;
    std::string want;  // "ips: ..." / "domain: ..." / "error: ..."
  } cases[] = {
      {{}, "error: value is empty"},
      {{"localhost"}, "error: invalid domain"},
      {{".example.org."}, "domain: example.org"},
      {{"b.example"}, "domain: b.example"},
      {{"::ffff:10.0.0.1"}, "ips: 10.0.0.1"},
      {{"10.0.0.1", "2001:db8::7"}, "ips: 10.0.0.1 2001:db8::7"},
  };
  for (const auto& c : cases) {
    auto v = NewHostValue(c.values);
    std::string got;
    if (!v) {
      got = "error: " + v.error().Text();
    } else if (v->IsDomain) {
      got = "domain: " + v->Domain;
      EXPECT_EQ(v->RandIP().error().Text(), "value type is error");
    } else {
      got = "ips:";
      for (const auto& ip : v->IPs) got += " " + ip.String();
    }
    EXPECT_EQ(got, c.want);
  }
  // With more than one value there is no falling back to an alias, so the second value fails the
  // whole entry, and the error has to name the value that caused it.
  auto bad = NewHostValue({"10.0.0.1", "not-an-ip.example"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("not-an-ip.example"), std::string::npos) << bad.error().Text();
}

// Two separate clients sit behind the two resolvers: `upstream` answers for the resolver a test
// passes in, `system_upstream` for the front's system resolver. Their counters show which one a
// lookup went to.
struct FrontFixture : ::testing::Test {
  std::shared_ptr<TableClient> upstream = std::make_shared<TableClient>();
  std::shared_ptr<TableClient> system_upstream = std::make_shared<TableClient>();
  ResolverPtr resolver = testing::ResolverOver(upstream);
  std::shared_ptr<ResolverFront> front =
      std::make_shared<ResolverFront>(testing::ResolverOver(system_upstream),
                                      testing::FrontOptions());

  // Builds a whole table first and installs it last, because the front takes a pointer to a const
  // table. A failed ASSERT leaves only this helper, not the calling test, and the front then keeps
  // the table it had.
  void SetHosts(std::vector<std::pair<std::string, std::vector<std::string>>> entries) {
    auto t = std::make_shared<HostsTable>();
    for (auto& [k, v] : entries) {
      auto hv = NewHostValue(v);
      ASSERT_TRUE(hv) << k;
      ASSERT_TRUE(t->Insert(k, *hv)) << k;
    }
    front->SetHosts(t);
  }
};

TEST_F(FrontFixture, HostsAliasesAndLoops) {
  // Four shapes of alias: one that ends at an address, one whose target has no entry, two names
  // pointing at each other, and a wildcard whose target falls under the same wildcard, so
  // a.loop.example leads to itself.
  SetHosts({{"a.example", {"b.example"}},
            {"b.example", {"10.1.1.1"}},
            {"alias.example", {"nowhere.example"}},
            {"x.example", {"y.example"}},
            {"y.example", {"x.example"}},
            {"+.loop.example", {"a.loop.example"}}});
  auto [addr, found] = front->SearchHosts("a.example", false);
  ASSERT_TRUE(found);
  EXPECT_EQ(addr->IPs, std::vector<netip::Addr>{MustParseAddr("10.1.1.1")});
  // With want_domain set the walk stops at the first alias, so the same name now gives b.example
  // and not the address behind it.
  auto [dom, dfound] = front->SearchHosts("a.example", true);
  ASSERT_TRUE(dfound);
  EXPECT_EQ(dom->Domain, "b.example");
  auto [alias, afound] = front->SearchHosts("alias.example", false);
  EXPECT_FALSE(afound);
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->Domain, "nowhere.example") << "an alias without a target entry is handed back";

  // The recorder has to exist before the searches, since the loop message is logged while they
  // run.
  log::testing::LogRecorder rec;
  for (std::string loop : {"x.example", "a.loop.example", "q.loop.example"}) {
    auto [e, f] = front->SearchHosts(loop, false);
    EXPECT_FALSE(f) << loop;
    EXPECT_FALSE(e) << loop;
  }
  auto lines = rec.Sync();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("[DNS] hosts aliases of x.example form a loop") != std::string::npos;
  }));
  // A loop resolves like an unknown name: through DNS.
  EXPECT_EQ(Texts(RunTask(front->LookupIPv4WithResolver(context::Background(), "x.example",
                                                        resolver))),
            "192.0.2.1");
}

TEST_F(FrontFixture, LookupsWithHostsLiteralsAndIPv6Off) {
  // One entry has both families and one has IPv6 only, so a row can tell a family served from the
  // table from one that has to be asked upstream.
  SetHosts({{"dual.example", {"192.0.2.7", "2001:db8::7"}}, {"six.example", {"2001:db8::6"}}});
  front->SetDisableIPv6(true);
  auto ctx = context::Background();
  enum Kind { kAll, kV4, kV6 };
  struct Case {
    std::string what;
    Kind kind;
    std::string host;
    std::string want;
  } cases[] = {
      {"hosts entry gives both families even with IPv6 off", kAll, "dual.example",
       "192.0.2.7 2001:db8::7"},
      {"v4 lookup takes the entry's IPv4 addresses", kV4, "dual.example", "192.0.2.7"},
      {"v6-only entry: the v4 lookup asks the resolver", kV4, "six.example", "192.0.2.1"},
      {"IPv6 off", kV6, "dual.example", "error: ipv6 disabled"},
      {"literal of the other family", kV4, "2001:db8::9", "error: ip version error"},
      {"mapped literal is IPv4", kV4, "::ffff:10.0.0.9", "10.0.0.9"},
      {"IPv6 off: a name asks the resolver for IPv4 only", kAll, "name.example", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    // The host lives in the case for as long as the lookup runs.
    Result<std::vector<netip::Addr>> got =
        c.kind == kAll  ? RunTask(front->LookupIPWithResolver(ctx, c.host, resolver))
        : c.kind == kV4 ? RunTask(front->LookupIPv4WithResolver(ctx, c.host, resolver))
                        : RunTask(front->LookupIPv6WithResolver(ctx, c.host, resolver));
    EXPECT_EQ(Texts(got), c.want) << c.what;
  }
  // The answers alone would not show a needless question, so the client's counters are checked:
  // with IPv6 off no AAAA question left the front, and the IPv4 lookup of the IPv6-only entry
  // asked upstream once.
  EXPECT_EQ(upstream->Seen("name.example. IN AAAA"), 0);
  EXPECT_EQ(upstream->Seen("six.example. IN A"), 1);

  // With IPv6 back on, the entry offers one address of each family, so the preferred family alone
  // decides the result and a random pick within it cannot change the outcome.
  front->SetDisableIPv6(false);
  const std::string dual = "dual.example";
  auto six = RunTask(front->ResolveIPPrefer6WithResolver(ctx, dual, resolver));
  ASSERT_TRUE(six);
  EXPECT_EQ(six->String(), "2001:db8::7");
  auto four = RunTask(front->ResolveIPWithResolver(ctx, dual, resolver));
  ASSERT_TRUE(four);
  EXPECT_EQ(four->String(), "192.0.2.7");
  EXPECT_EQ(Texts(RunTask(front->LookupIPv6WithResolver(ctx, dual, resolver))),
            "2001:db8::7");
}

TEST_F(FrontFixture, WithoutResolverTheSystemResolverAnswers) {
  auto ctx = context::Background();
  EXPECT_EQ(Texts(RunTask(front->LookupIPWithResolver(ctx, "sys.example", nullptr))),
            "192.0.2.1 2001:db8::1");
  EXPECT_EQ(system_upstream->Seen("sys.example. IN A"), 1);
  auto r = RunTask(front->ResolveIPWithResolver(ctx, "sys.example", nullptr));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->String(), "192.0.2.1");
  // The dialer's face of the front: no configuration installed, so the system resolver.
  EXPECT_EQ(Texts(RunTask(front->LookupIP(ctx, "dial.example", component::dialer::Family::kV4))),
            "192.0.2.1");
  EXPECT_EQ(system_upstream->Seen("dial.example. IN A"), 1);
  // The fixture's own resolver was never passed in nor installed, so its client must have seen
  // nothing.
  EXPECT_EQ(upstream->calls.load(), 0);
}

TEST(ResolverFrontSystemHosts, UsedOnlyWhenSwitchedOnAndNotDisabled) {
  char tmpl[] = "/tmp/velora-front-hosts-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the hosts reader is created.
  std::ofstream(tmpl) << "10.7.7.7 filehost.example\n";
  auto sys = std::make_shared<component::hosts::SystemHosts>(tmpl, clock::System());
  // Both fronts share one hosts reader and differ only in the disabled flag. Setting that flag
  // explicitly also keeps the environment variable of the machine running the test out of the
  // result.
  for (bool disabled : {false, true}) {
    auto front = std::make_shared<ResolverFront>(
        testing::ResolverOver(std::make_shared<TableClient>()),
        ResolverFront::Options{.system_hosts = sys, .system_hosts_disabled = disabled});
    EXPECT_FALSE(front->SearchHosts("filehost.example", false).second) << "switched off";
    front->SetUseSystemHosts(true);
    auto [e, found] = front->SearchHosts("filehost.example", false);
    EXPECT_EQ(found, !disabled);
    if (found) {
      EXPECT_EQ(e->IPs, std::vector<netip::Addr>{MustParseAddr("10.7.7.7")});
    }
  }
  std::remove(tmpl);
  EXPECT_TRUE(ParseBoolEnv("True"));
  EXPECT_TRUE(ParseBoolEnv("1"));
  EXPECT_FALSE(ParseBoolEnv("yes"));
  EXPECT_FALSE(ParseBoolEnv(nullptr));
}

TEST(ResolverFrontIP4P, Conversion) {
  ResolverFront front(testing::ResolverOver(std::make_shared<TableClient>()),
                      testing::FrontOptions());
  // The last three groups carry the target: 1f90 is port 8080, and c000:0201 is the bytes 192, 0,
  // 2, 1. The port 443 written outside the brackets is replaced by the conversion.
  const auto ip4p = netip::MustParseAddrPort("[2001::1f90:c000:201]:443");
  EXPECT_EQ(front.LookupIP4P(ip4p), ip4p) << "off by default";
  front.SetIP4PConvert(true);
  // Only the first row lies in 2001::/32. In 2001:db8::1 the second group is not zero and 2002::
  // differs in the first, so these two come back unchanged, as does the IPv4 address.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"[2001::1f90:c000:201]:443", "192.0.2.1:8080"},
      {"192.0.2.9:443", "192.0.2.9:443"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"[2002::1f90:c000:201]:443", "[2002::1f90:c000:201]:443"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(front.LookupIP4P(netip::MustParseAddrPort(c.in)).String(), c.out) << c.in;
  }
}

// A service that answers every question with a fixed answer list, or fails.
class FixedService final : public Service {
 public:
  // Takes the owner name from the first question, so a request must carry one. The reply keeps the
  // request's id through SetReply, which the stream test relies on to match replies to queries.
  Task<Result<Msg>> ServeMsg(const context::Context&, const Msg& r) const override {
    if (fail) co_return Fail("chain failed");
    Msg m;
    m.SetReply(r);
    m.answers = testing::ManyA(r.questions[0].name, records);
    co_return m;
  }
  bool fail = false;
  int records = 1;
};

TEST(ResolverFrontRelay, PacketRepliesTruncationAndServfail) {
  auto front = std::make_shared<ResolverFront>(testing::ResolverOver(std::make_shared<TableClient>()),
                                               testing::FrontOptions());
  auto q = testing::Query("big.example.", kTypeA);
  q.header.id = 0x4242;
  auto wire = Pack(q);
  ASSERT_TRUE(wire);
  auto ctx = context::Background();

  // No service is installed yet, so the chain fails, and the client still gets a reply under its
  // own id.
  auto none = RunTask(front->RelayDnsPacket(ctx, *wire, 0));
  ASSERT_TRUE(none) << "no service: SERVFAIL, still a reply";
  auto none_msg = Unpack(*none);
  ASSERT_TRUE(none_msg);
  EXPECT_EQ(none_msg->header.rcode, kRcodeServerFailure);
  EXPECT_EQ(none_msg->header.id, 0x4242);
  EXPECT_TRUE(none_msg->answers.empty());

  auto svc = std::make_shared<FixedService>();
  svc->records = 60;  // 60 A records: far above 512 bytes
  front->SetService(svc);
  // The caller allows 2048 bytes but the request itself only 512, and the smaller limit wins. An A
  // record takes at least 15 bytes, so 60 of them need 900 or more and some have to be dropped.
  auto big = RunTask(front->RelayDnsPacket(ctx, *wire, 2048));
  ASSERT_TRUE(big);
  EXPECT_LE(big->size(), 512u);
  auto big_msg = Unpack(*big);
  ASSERT_TRUE(big_msg);
  EXPECT_TRUE(big_msg->header.truncated);
  EXPECT_FALSE(big_msg->answers.empty());
  auto whole = RunTask(front->RelayDnsPacket(ctx, *wire, 0));
  ASSERT_TRUE(whole);
  EXPECT_EQ(Unpack(*whole)->answers.size(), 60u) << "no maximum: no truncation";

  // Three bytes cannot hold the 12-byte header, so there is no request to answer.
  std::vector<uint8_t> junk = {0x12, 0x34, 0x01};
  EXPECT_FALSE(RunTask(front->RelayDnsPacket(ctx, junk, 0))) << "malformed: no reply";
}

TEST(ResolverFrontRelay, StreamAnswersPipelinedQueriesAndStopsOnOversizedLength) {
  auto front = std::make_shared<ResolverFront>(testing::ResolverOver(std::make_shared<TableClient>()),
                                               testing::FrontOptions());
  front->SetService(std::make_shared<FixedService>());
  asio::io_context ioc;
  auto [ours, theirs] = net::Pipe(ioc.get_executor(), orvane::clock::System());
  std::vector<uint8_t> out;
  // Both queries go into one buffer, each behind its big-endian length, so the relay finds the
  // second already waiting while it serves the first. The distinct ids let the replies be told
  // apart.
  for (uint16_t id : {1, 2}) {
    auto q = testing::Query("p" + std::to_string(id) + ".example.", kTypeA);
    q.header.id = id;
    auto w = Pack(q);
    out.push_back(static_cast<uint8_t>(w->size() >> 8));
    out.push_back(static_cast<uint8_t>(w->size()));
    out.insert(out.end(), w->begin(), w->end());
  }
  out.push_back(20000 >> 8);  // then a length above the 16 KiB buffer
  out.push_back(20000 & 0xff);
  std::vector<uint8_t> got;
  std::optional<Status> relay;
  // Both coroutines take turns on the one thread inside ioc.run(), so `got` and `relay` need no
  // lock. Each lambda holds its own pointer to its end of the pipe.
  asio::co_spawn(ioc, [&, c = ours]() -> Task<void> {
    relay = co_await front->RelayDnsConn(context::Background(), c, std::chrono::seconds(0));
  }, asio::detached);
  asio::co_spawn(ioc, [&, c = theirs]() -> Task<void> {
    (void)co_await c->Write(out);
    std::vector<uint8_t> buf(4096);
    // Reads until the stream ends. The relay closes its end when it returns, and without that this
    // loop would keep waiting and the test would not finish.
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
  }, asio::detached);
  ioc.run();
  ASSERT_TRUE(relay);
  EXPECT_TRUE(*relay) << "an oversized length ends the relay without error";
  std::vector<uint16_t> ids;
  size_t at = 0;
  // Splits the collected bytes into frames again, since one read may hold part of a reply or
  // several. After the last frame `at` must equal the total size, which rules out stray bytes.
  while (at + 2 <= got.size()) {
    size_t len = (size_t(got[at]) << 8) | got[at + 1];
    ASSERT_LE(at + 2 + len, got.size());
    auto m = Unpack(std::span<const uint8_t>(got.data() + at + 2, len));
    ASSERT_TRUE(m);
    ids.push_back(m->header.id);
    at += 2 + len;
  }
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(at, got.size());
}

// Each role of the front asks its own resolver at the time of the lookup: the front itself
// (rule matching, the outbounds' destinations) the main one, the proxy-server view the
// proxy-server one, the direct view the direct one. A role without servers of its own asks the
// main one, and without any installed set the system resolver answers all three.
TEST(ResolverFrontRoles, EachRoleAsksItsOwnResolver) {
  // Each client answers the same name with its own address, so the address in a reply tells which
  // resolver was asked.
  auto upstream = [](const char* ip) {
    auto c = std::make_shared<TableClient>();
    c->answers["r.example. IN A"] = {
        RR{"r.example.", kTypeA, kClassINET, 60, A{MustParseAddr(ip)}}};
    return c;
  };
  auto front = std::make_shared<ResolverFront>(testing::ResolverOver(upstream("10.0.0.9")),
                                               testing::FrontOptions());
  auto main = upstream("10.0.0.1");
  auto proxy = upstream("10.0.0.2");
  auto direct = upstream("10.0.0.3");
  auto lookup = [](const component::dialer::ResolverPtr& r) {
    return Texts(
        RunTask(r->LookupIP(context::Background(), "r.example", component::dialer::Family::kV4)));
  };
  // Both views are created before anything is installed and used again after each change, which
  // shows that they choose their resolver at the lookup and not when they are made.
  auto proxy_view = front->ProxyServerResolver();
  auto direct_view = front->DirectResolver();
  EXPECT_EQ(lookup(front), "10.0.0.9");
  EXPECT_EQ(lookup(proxy_view), "10.0.0.9");
  EXPECT_EQ(lookup(direct_view), "10.0.0.9");

  Resolvers set;
  set.Main = testing::ResolverOver(main);
  set.ProxyResolver = testing::ResolverOver(proxy);
  set.DirectResolver = testing::ResolverOver(direct);
  front->Install(std::make_shared<const Resolvers>(set));
  EXPECT_EQ(lookup(front), "10.0.0.1");
  EXPECT_EQ(lookup(proxy_view), "10.0.0.2");
  EXPECT_EQ(lookup(direct_view), "10.0.0.3");

  set.ProxyResolver = nullptr;
  set.DirectResolver = nullptr;
  // The installed set is a const copy, so clearing the pointers in `set` changes nothing until a
  // new copy is installed.
  front->Install(std::make_shared<const Resolvers>(set));
  EXPECT_EQ(lookup(proxy_view), "10.0.0.1");
  EXPECT_EQ(lookup(direct_view), "10.0.0.1");
}

TEST(ResolverFrontBlacklist, AddRemoveAny) {
  ResolverFront front(testing::ResolverOver(std::make_shared<TableClient>()),
                      testing::FrontOptions());
  front.AddSystemDnsBlacklist({"198.18.0.2", "fdfe::2"});
  EXPECT_TRUE(front.IsSystemDnsBlacklisted({"10.0.0.1", "fdfe::2"}));
  front.RemoveSystemDnsBlacklist({"fdfe::2"});
  EXPECT_FALSE(front.IsSystemDnsBlacklisted({"10.0.0.1", "fdfe::2"}));
  EXPECT_TRUE(front.IsSystemDnsBlacklisted({"198.18.0.2"}));
}

}  // namespace
}  // namespace orvane::dns
