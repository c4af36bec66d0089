/*
 * Checks the DNS upstream clients from the outside, through the functions that make, wrap and
 * register them. The wrapper tests put a recording client underneath and compare what the caller
 * sent, what reached the recorder and what came back. The registry and system-client tests change
 * the state behind one long-lived client and query it again, so they show what is looked up per
 * query and what is kept. The transport tests use real loopback sockets under short time-outs.
 * Queries run as coroutines inside RunCo; their bodies use CO_ASSERT because the plain ASSERT
 * macros contain a return statement, which a coroutine may not have.
 */
#include "dns/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "common/net/net_testing.h"
#include "component/dialer/dialer.h"
#include "dns/msgutil.h"
#include "component/dialer/dialer_testing.h"

namespace orvane::dns {
namespace {

using net::nettest::RunCo;

// Records the queries it is sent and answers with one A, one AAAA and one CNAME record.
class Recorder final : public Client {
 public:
  std::string Address() const override { return "rec://x"; }
  Task<Result<Msg>> ExchangeContext(const context::Context&, const Msg& m) override {
    // Keeps a copy of the message as it arrived below the wrappers, so a test can tell a rewritten
    // query from the caller's own.
    seen.push_back(m);
    Msg r;
    r.SetReply(m);
    r.answers = {RR{"a.", kTypeCNAME, kClassINET, 60, CNAME{"b."}},
                 RR{"b.", kTypeA, kClassINET, 60, A{netip::MustParseAddr("192.0.2.1")}},
                 RR{"b.", kTypeAAAA, kClassINET, 60, AAAA{netip::MustParseAddr("2001:db8::1")}}};
    // An AAAA record outside the answer section, so that a filter looking only at the answers
    // would be noticed.
    r.additional = {RR{"b.", kTypeAAAA, kClassINET, 60, AAAA{netip::MustParseAddr("::2")}}};
    co_return r;
  }
  std::vector<Msg> seen;
};

// The client and the query are taken by value and so live in the coroutine's frame until the reply
// is in; the empty context is a temporary that lasts until the awaited expression ends.
Task<Result<Msg>> Ask(ClientPtr c, Msg q) { co_return co_await c->ExchangeContext({}, q); }

TEST(ClientTest, DisableTypes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    std::vector<uint16_t> ask;
    // False when the wrapper has to answer by itself: the recorder then sees nothing, and the
    // caller still gets a success reply with its own id and no records.
    bool sent;
    std::vector<uint16_t> kept;  // answer and additional types of the reply
  };
  // The recorder's reply holds CNAME, A and AAAA as answers and one more AAAA as additional. With
  // disable-ipv6 an A question still goes out, and CNAME and A remain of those four. HTTPS is
  // record type 65, so disable-qtype-65 blocks it, and one blocked question is enough to hold back
  // the whole query. 70000 is above 65535, the largest 16-bit record type, so that parameter has
  // no effect.
  std::vector<Case> cases = {
      {"True is not true", {{"disable-ipv4", "True"}}, {kTypeA}, true,
       {kTypeCNAME, kTypeA, kTypeAAAA, kTypeAAAA}},
      {"A blocked", {{"disable-ipv4", "true"}}, {kTypeA}, false, {}},
      {"AAAA records dropped from every section", {{"disable-ipv6", "true"}}, {kTypeA}, true,
       {kTypeCNAME, kTypeA}},
      {"qtype by number", {{"disable-qtype-65", "true"}}, {kTypeHTTPS}, false, {}},
      {"two questions, one blocked", {{"disable-qtype-65", "true"}}, {kTypeA, kTypeHTTPS}, false,
       {}},
      {"letters and out of range are ignored",
       {{"disable-qtype-abc", "true"}, {"disable-qtype-70000", "true"}},
       {kTypeA},
       true,
       {kTypeCNAME, kTypeA, kTypeAAAA, kTypeAAAA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recorder>();
    auto client = RewrapClient(rec, c.params);
    Msg q;
    q.SetQuestion("a.", c.ask[0]);
    // SetQuestion gives the first question; further ones are appended by hand to get a query with
    // more than one.
    for (size_t i = 1; i < c.ask.size(); ++i) q.questions.push_back({"a.", c.ask[i], kClassINET});
    RunCo([&]() -> Task<void> {
      auto r = co_await Ask(client, q);
      CO_ASSERT(r.has_value());
      EXPECT_EQ(r->header.id, q.header.id);
      EXPECT_EQ(r->header.rcode, kRcodeSuccess);
      // Answers come first, then additional records, which is the order the expected lists are
      // written in.
      std::vector<uint16_t> types;
      for (const auto& rr : r->answers) types.push_back(rr.type);
      for (const auto& rr : r->additional) types.push_back(rr.type);
      EXPECT_EQ(types, c.kept);
    });
    EXPECT_EQ(rec->seen.size(), c.sent ? 1u : 0u);
  }
}

TEST(ClientTest, ClientSubnet) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> params;
    // The client-subnet option already in the caller's query, if there is one.
    std::optional<EdnsOption> existing;
    uint16_t family;
    uint8_t source, scope;
    std::string address;  // empty: no option sent
  };
  // Family 1 (IPv4), source prefix 16 and scope 7. The scope is not zero, so the override case can
  // tell a kept scope from a freshly made option.
  auto present = ClientSubnetOption({1, 16, 7, netip::MustParseAddr("10.1.0.0")});
  // A bare IPv4 address counts as a /32. For 2001:db8:1:2::/56 the prefix covers three 16-bit
  // groups and the upper 8 bits of the fourth; the 2 sits in the lower 8 bits and is masked off,
  // which leaves 2001:db8:1::. A value that is no address adds no option, but the query is still
  // sent.
  std::vector<Case> cases = {
      {"single IPv4 address", {{"ecs", "192.0.2.9"}}, std::nullopt, 1, 32, 0, "192.0.2.9"},
      {"IPv6 prefix", {{"ecs", "2001:db8:1:2::/56"}}, std::nullopt, 2, 56, 0, "2001:db8:1::"},
      {"existing kept without override", {{"ecs", "192.0.2.0/24"}}, *present, 1, 16, 7,
       "10.1.0.0"},
      {"existing replaced with override, scope kept",
       {{"ecs", "192.0.2.0/24"}, {"ecs-override", "true"}},
       *present,
       1,
       24,
       7,
       "192.0.2.0"},
      {"not an address", {{"ecs", "nope"}}, std::nullopt, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = std::make_shared<Recorder>();
    auto client = RewrapClient(rec, c.params);
    Msg q;
    q.SetQuestion("a.", kTypeA);
    // In an OPT record the class field carries the sender's UDP payload size, here 1232.
    if (c.existing) q.additional.push_back(RR{".", kTypeOPT, 1232, 0, OPT{{*c.existing}}});
    const Msg before = q;
    RunCo([&]() -> Task<void> {
      auto r = co_await Ask(client, q);
      CO_ASSERT(r.has_value());
    });
    EXPECT_EQ(q, before);  // the caller's message is never changed
    ASSERT_EQ(rec->seen.size(), 1u);
    const RR* opt = rec->seen[0].Opt();
    if (c.address.empty()) {
      EXPECT_EQ(opt, nullptr);
      continue;
    }
    ASSERT_NE(opt, nullptr);
    // A message may hold only one OPT record, so the option must go into the one already there
    // instead of a second one.
    EXPECT_EQ(std::count_if(rec->seen[0].additional.begin(), rec->seen[0].additional.end(),
                            [](const RR& rr) { return rr.type == kTypeOPT; }),
              1);
    const auto& options = std::get<OPT>(opt->data).options;
    // An override has to replace the old option; appending would leave two here.
    ASSERT_EQ(options.size(), 1u);
    auto ecs = ParseClientSubnet(options[0]);
    ASSERT_TRUE(ecs.has_value());
    EXPECT_EQ(ecs->family, c.family);
    EXPECT_EQ(ecs->source_prefix, c.source);
    EXPECT_EQ(ecs->scope_prefix, c.scope);
    EXPECT_EQ(ecs->address.String(), c.address);
  }
}

TEST(ClientTest, RcodeAndRewrap) {
  auto refused = NewRCodeClient("refused");
  EXPECT_EQ(refused->Address(), "rcode://refused");
  Msg q;
  q.SetQuestion("a.", kTypeA);
  const Msg before = q;
  RunCo([&]() -> Task<void> {
    auto r = co_await Ask(refused, q);
    CO_ASSERT(r.has_value());
    EXPECT_TRUE(r->header.response);
    EXPECT_EQ(r->header.rcode, kRcodeRefused);
    EXPECT_EQ(r->header.id, q.header.id);
    EXPECT_EQ(r->questions, q.questions);
  });
  EXPECT_EQ(q, before);
  // An unknown word is refused when the client is made, not when it is first asked.
  EXPECT_THROW(NewRCodeClient("teapot"), std::logic_error);

  auto bare = std::make_shared<Recorder>();
  auto both = RewrapClient(bare, {{"ecs", "192.0.2.1"}, {"disable-ipv6", "true"}});
  ASSERT_NE(both, bare);
  EXPECT_EQ(both->Unwrap()->Unwrap(), bare);  // type blocking outside, client subnet inside
  // Rewrapping starts from the innermost client: with no parameters the very same object comes
  // back, so repeated calls do not pile up wrappers.
  EXPECT_EQ(RewrapClient(both, {}), bare);
}

TEST(ClientTest, NameServerEquality) {
  NameServer a{"udp", "1.1.1.1:53"};
  NameServer b = a;
  // Both parameters are read by the wrappers alone, so the two records differ while their
  // transport counts as the same.
  b.Params = {{"disable-ipv6", "true"}, {"ecs", "1.2.3.0/24"}};
  NameServer c = a;
  c.Params = {{"skip-cert-verify", "true"}};
  EXPECT_TRUE(Equal(a, a));
  EXPECT_FALSE(Equal(a, b));
  EXPECT_TRUE(TransportEqual(a, b));
  EXPECT_FALSE(TransportEqual(a, c));
  // Asked in both directions, because a comparison that walks only one side's parameters would
  // miss a key that only the other side has.
  EXPECT_FALSE(TransportEqual(c, a));
}

// DNS servers over TLS and QUIC check their certificates on the engine's trust pool: a client
// environment without it refuses the query with the reason once the server is reached, never
// checking on the system's roots alone; with the pool the query goes on to the TLS handshake
// (which this silent server never answers).
TEST(ClientTest, ServersOverTlsAndQuicNeedTheEnginePool) {
  // Accepts TCP connections in the kernel and never speaks.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at zero, so the kernel picks a free one; getsockname then reads it back for
  // the upstream addresses.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string at = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // The quic record uses the same port number over UDP, where this test opens no socket.
  const NameServer servers[] = {
      {"tls", at}, {"https", "https://" + at + "/dns-query"}, {"quic", at}};
  for (const bool pool : {false, true}) {
    for (const auto& ns : servers) {
      SCOPED_TRACE(ns.Net + (pool ? " with the pool" : " without the pool"));
      auto env = std::make_shared<ClientEnv>();
      // The host resolver can be ignored, since the upstreams are given as IP literals.
      env->dialer = [](ResolverPtr, const NameServer&) -> net::DialerPtr {
        return std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(component::dialer::testing::WithTestParts()));
      };
      env->clock = clock::System();
      if (pool) env->trust = std::make_shared<component::ca::TrustStore>();
      auto client = Transform({ns}, nullptr, env).front();
      Msg q;
      q.SetQuestion("a.test.", kTypeA);
      RunCo([&]() -> Task<void> {
        // With the pool nothing ever answers, so this limit is what ends those queries; both
        // rounds therefore fail, and only the error text tells them apart.
        auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(2));
        auto r = co_await client->ExchangeContext(ctx, q);
        cancel();
        CO_ASSERT(!r);
        EXPECT_EQ(r.error().Text().find("tls: no trust pool given") != std::string::npos, !pool)
            << r.error().Text();
      });
      client->ResetConnection();
    }
  }
  ::close(fd);
}

TEST(ClientTest, AddressTexts) {
  auto env = std::make_shared<ClientEnv>();
  // A null dialer will do here, as the clients are only asked for their address texts and send
  // nothing.
  env->dialer = [](ResolverPtr, const NameServer&) -> net::DialerPtr { return nullptr; };
  env->tailscale = std::make_shared<TailscaleRegistry>();
  // An empty and an unknown Net both give a plain UDP client, and the clients come back in the
  // order of the records.
  auto clients = Transform({{"", "[2001:db8::1]:53"}, {"tcp", "192.0.2.1:53"},
                            {"weird", "192.0.2.1:53"}, {"rcode", "success"},
                            {"tailscale", "ts-node"}},
                           nullptr, env);
  std::vector<std::string> texts;
  for (auto& c : clients) texts.push_back(c->Address());
  EXPECT_EQ(texts, (std::vector<std::string>{"udp://[2001:db8::1]:53", "tcp://192.0.2.1:53",
                                             "udp://192.0.2.1:53", "rcode://success",
                                             "tailscale://ts-node"}));
}

TEST(ClientTest, TailscaleRegistryKeepsTheNewerRegistration) {
  auto registry = std::make_shared<TailscaleRegistry>();
  // Made before anything is registered under the name: the registry is searched on each query, so
  // the same client follows every later change.
  auto client = NewTailscaleClient("node", registry);
  Msg q;
  q.SetQuestion("a.", kTypeA);
  auto expect_error = [&](const std::string& text) {
    RunCo([&]() -> Task<void> {
      auto r = co_await Ask(client, q);
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().Text(), text);
    });
  };
  expect_error("proxy \"node\" does not provide Tailscale DNS");
  auto first = registry->Register("node", NewRCodeClient("refused"));
  auto second = registry->Register("node", NewRCodeClient("name_error"));
  // Removes only the first registration, so the name_error client still answers. Removal by name
  // alone would have dropped both.
  first();  // a late unregister of the old outbound
  RunCo([&]() -> Task<void> {
    auto r = co_await Ask(client, q);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(r->header.rcode, kRcodeNameError);
  });
  second();
  expect_error("proxy \"node\" does not provide Tailscale DNS");

  // A newer registration that goes away (a profile only checked) gives the name back.
  auto live = registry->Register("node", NewRCodeClient("refused"));
  auto checked = registry->Register("node", NewRCodeClient("name_error"));
  checked();
  RunCo([&]() -> Task<void> {
    auto r = co_await Ask(client, q);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(r->header.rcode, kRcodeRefused);
  });
  live();
  live();  // a second removal changes nothing
  expect_error("proxy \"node\" does not provide Tailscale DNS");
}

TEST(ClientTest, ResolvConf) {
  // Comments, other keywords, a site-local address, a repeated address and a bad address yield
  // nothing, while extra blanks around a valid line do no harm.
  EXPECT_EQ(ParseResolvConf("# comment\nnameserver 192.0.2.1\nnameserver fec0::1\n"
                            "nameserver 2001:db8::53\nnameserver 192.0.2.1\nsearch x\n"
                            "nameserver bogus\n  nameserver   198.51.100.1  \n"),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::53", "198.51.100.1"}));
}

// The operating system's list, scripted.
struct ScriptedServers final : SystemServers {
  std::vector<std::string> list;
  // Tells a fresh read of the list from an answer out of the kept one.
  int reads = 0;
  Result<std::vector<std::string>> Read() override {
    reads++;
    return list;
  }
};

TEST(ClientTest, SystemClientRefreshAndBuiltInFallback) {
  auto servers = std::make_shared<ScriptedServers>();
  auto clock = std::make_shared<clock::ManualClock>();
  auto env = std::make_shared<ClientEnv>();
  env->dialer = [](ResolverPtr, const NameServer&) -> net::DialerPtr {
    return std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(component::dialer::testing::WithTestParts()));
  };
  env->system_servers = servers;
  env->clock = clock;
  // The fallback answers with name_error, a code that shows who replied without any network
  // traffic.
  auto sys = NewSystemClient(env, {NewRCodeClient("name_error")});
  Msg q;
  q.SetQuestion("a.", kTypeA);
  // Whether the built-in fallback answered (its rcode); a listed server is asked instead.
  auto fallback_answered = [&] {
    bool answered = false;
    RunCo([&]() -> Task<void> {
      // The listed server gets no answer on loopback; a short wait is enough to see who was
      // asked.
      auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(50));
      auto r = co_await sys->ExchangeContext(ctx, q);
      cancel();
      answered = r.has_value() && r->header.rcode == kRcodeNameError;
    });
    return answered;
  };
  EXPECT_TRUE(fallback_answered());
  EXPECT_EQ(sys->Address(), "system[defaultNS](rcode://name_error)");
  servers->list = {"127.0.0.1"};
  EXPECT_FALSE(fallback_answered());
  EXPECT_EQ(servers->reads, 2);  // the first refresh found nothing, so the next one came at once
  // The list holds bare addresses; the client makes a UDP upstream on port 53 of each.
  EXPECT_EQ(sys->Address(), "system(udp://127.0.0.1:53)");
  // Within 300 s the list is not read again, even when it changed.
  servers->list = {};
  // One second short of the 300 s limit, so the server read earlier is still the one asked.
  clock->Advance(std::chrono::seconds(299));
  EXPECT_FALSE(fallback_answered());
  EXPECT_EQ(servers->reads, 2);
  // Now 301 s after the last read: the list is read again, and since it is empty the kept server
  // is dropped and the fallback answers.
  clock->Advance(std::chrono::seconds(2));
  EXPECT_TRUE(fallback_answered());
  EXPECT_EQ(servers->reads, 3);
}

// A UDP upstream whose port is closed answers with a refusal (ICMP port unreachable): the
// exchange fails at once instead of waiting for the query's whole time-out.
TEST(ClientTest, UdpRefusalEndsTheExchangeAtOnce) {
  auto env = std::make_shared<ClientEnv>();
  env->dialer = [](ResolverPtr, const NameServer&) -> net::DialerPtr {
    return std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(component::dialer::testing::WithTestParts()));
  };
  // A port that was free a moment ago; a parallel test may take it in between, so a few fresh
  // ports are tried before the answer counts.
  Result<Msg> r = Fail("not run");
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Binding to port zero and closing the socket again yields a port number that very likely has
    // no listener.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(fd);
    const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    auto c = NewClient(addr, nullptr, "udp", NameServer{"udp", addr}, env);
    Msg q;
    q.SetQuestion("refused.example.", kTypeA);
    RunCo([&]() -> Task<void> {
      auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(3));
      r = co_await c->ExchangeContext(ctx, q);
      cancel();
    });
    // Only a refusal ends the loop early; otherwise the result of the third attempt is the one
    // judged below.
    if (!r && r.error().Text().find("refused") != std::string::npos) break;
  }
  ASSERT_FALSE(r);
  // Ended by the refusal itself, not by the query's time-out.
  EXPECT_FALSE(Is(r.error(), context::DeadlineExceeded())) << r.error().Text();
  EXPECT_NE(r.error().Text().find("refused"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace orvane::dns
