#include "adapter/outbound/builtin.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "adapter/outbound/outbound_testing.h"
#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "dns/msg/msg.h"

namespace orvane::adapter::outbound {
namespace {

namespace asio = boost::asio;
using constant::Metadata;
using net::nettest::RunCo;

// Lets every task that is ready run.
Task<void> Settle(int rounds = 20) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) co_await asio::post(ex, asio::use_awaitable);
}

TEST(Reject, EndsAtOnceAndSwallowsDatagrams) {
  RunCo([]() -> Task<void> {
    for (auto r : {NewReject(outbound::testing::TestEnvironment()), NewRejectDrop(outbound::testing::TestEnvironment()), NewPass(outbound::testing::TestEnvironment())}) {
      Metadata m;
      m.host = "blocked.test";
      m.dst_port = 443;
      auto c = co_await r->DialContext(context::Background(), m);
      CO_ASSERT(c);
      uint8_t b[16];
      auto n = co_await (*c)->Read(b);
      CO_ASSERT(!n);
      EXPECT_TRUE(Is(n.error(), net::ErrEOF()));
      auto w = co_await (*c)->Write(b);
      EXPECT_FALSE(w);

      Metadata u;
      u.net_work = constant::NetWork::kUDP;
      u.host = "blocked.test";
      auto pc = co_await r->ListenPacketContext(context::Background(), u);
      CO_ASSERT(pc);
      auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("10.0.0.1:53"));
      auto sent = co_await (*pc)->WriteTo(b, *to);
      CO_ASSERT(sent);
      EXPECT_EQ(*sent, sizeof b);
      auto got = co_await (*pc)->WaitReadFrom();
      EXPECT_FALSE(got);
      CO_ASSERT(co_await r->ResolveUDP(context::Background(), u));
      EXPECT_EQ(u.dst_ip.String(), "0.0.0.0");
    }
  });
}

TEST(Reject, DropStallsBufferedReadsOnTheClock) {
  auto clock = std::make_shared<dialer::ManualClock>();
  auto env = testing::TestEnvironment();
  env->clock = clock;
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Metadata m;
    m.host = "blocked.test";
    auto c = co_await NewRejectDrop(env)->DialContext(context::Background(), m);
    CO_ASSERT(c);
    // A plain read ends at once.
    uint8_t b[4];
    EXPECT_FALSE(co_await (*c)->Read(b));
    bool done = false;
    Status result = Ok();
    runtime::Spawn(ex, [&, conn = *c]() -> Task<void> {
      buf::Buffer buffer = buf::Buffer::New(64);
      result = co_await conn->ReadBuffer(buffer);
      done = true;
    });
    co_await Settle();
    EXPECT_FALSE(done);
    clock->Advance(std::chrono::seconds(59));
    co_await Settle();
    EXPECT_FALSE(done);
    clock->Advance(std::chrono::seconds(1));
    co_await Settle();
    EXPECT_TRUE(done);
    EXPECT_TRUE(!result && Is(result.error(), net::ErrEOF()));
    // REJECT itself never stalls.
    auto plain = co_await NewReject(env)->DialContext(context::Background(), m);
    buf::Buffer buffer = buf::Buffer::New(64);
    auto s = co_await (*plain)->ReadBuffer(buffer);
    EXPECT_TRUE(!s && Is(s.error(), net::ErrEOF()));
  });
}

TEST(Builtins, KindsIdsAndJSON) {
  struct Case {
    std::shared_ptr<Base> out;
    std::string name, type;
    bool zero_id;
  };
  std::vector<Case> cases = {
      {NewDirect(outbound::testing::TestEnvironment()), "DIRECT", "Direct", false},
      {NewReject(outbound::testing::TestEnvironment()), "REJECT", "Reject", false},
      {NewRejectDrop(outbound::testing::TestEnvironment()), "REJECT-DROP", "RejectDrop", false},
      {NewCompatible(outbound::testing::TestEnvironment()), "COMPATIBLE", "Compatible", false},
      {NewPass(outbound::testing::TestEnvironment()), "PASS", "Pass", true},
      {NewPassRule(outbound::testing::TestEnvironment()), "PASS-RULE", "PassRule", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.out->Name(), c.name);
    EXPECT_TRUE(c.out->SupportUDP());
    EXPECT_EQ(c.out->Addr(), "");
    EXPECT_EQ(c.zero_id, c.out->Id() == "00000000-0000-0000-0000-000000000000") << c.name;
    EXPECT_EQ(*c.out->MarshalJSON(), R"({"type":")" + c.type + R"(","id":")" + c.out->Id() + "\"}");
  }
  EXPECT_TRUE(NewDirect(outbound::testing::TestEnvironment())->IsL3Protocol(Metadata{}));
  EXPECT_FALSE(NewReject(outbound::testing::TestEnvironment())->IsL3Protocol(Metadata{}));
}

TEST(Rematch, WritesItsHintsIntoTheRecord) {
  RematchOption none;
  none.name = "again";
  auto bad = NewRematch(none, outbound::testing::TestEnvironment());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "rematch again requires at least one of target-rematch-name or target-sub-rule");

  RematchOption o;
  o.name = "again";
  o.basic.provider_name = "prov";
  o.target_sub_rule = "sub";
  auto r = NewRematch(o, outbound::testing::TestEnvironment());
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->ProxyInfo().provider_name, "prov");
  RunCo([&]() -> Task<void> {
    Metadata m;
    m.rematch_name = "kept";
    auto c = co_await (*r)->DialContext(context::Background(), m);
    CO_ASSERT(c);
    EXPECT_EQ(m.special_rules, "sub");
    EXPECT_EQ(m.rematch_name, "kept");
  });
}

TEST(Direct, RefusesAConnectionThatLoopsBack) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    CO_ASSERT(l);
    auto direct = NewDirect(outbound::testing::TestEnvironment());
    Metadata out;
    out.dst_ip = netip::MustParseAddr("127.0.0.1");
    out.dst_port = (*l)->AddrPort().port();
    auto accepting = asio::co_spawn(ex, (*l)->Accept(), asio::use_awaitable);
    auto c = co_await direct->DialContext(context::Background(), out);
    CO_ASSERT(c);
    auto in = co_await std::move(accepting);
    CO_ASSERT(in);
    // The accepted connection comes back in as if a client had opened it: its source is DIRECT's
    // own connection.
    Metadata back;
    back.src_ip = netip::MustParseAddr("127.0.0.1");
    back.src_port = (*(*in)->RemoteAddr()->GetAddrPort()).port();
    back.dst_ip = out.dst_ip;
    back.dst_port = out.dst_port;
    auto loop = co_await direct->DialContext(context::Background(), back);
    CO_ASSERT(!loop);
    EXPECT_TRUE(Is(loop.error(), component::loopback::ErrReject()));
    // Once the first connection is closed the same source is no loop any more.
    (void)(*c)->Close();
    auto accepting2 = asio::co_spawn(ex, (*l)->Accept(), asio::use_awaitable);
    auto again = co_await direct->DialContext(context::Background(), back);
    CO_ASSERT(again);
    auto in2 = co_await std::move(accepting2);
    (void)(*again)->Close();
    (void)(*in)->Close();
    if (in2) (void)(*in2)->Close();
    (void)(*l)->Close();
  });
}

TEST(Direct, ResolvesUDPWithItsOwnResolver) {
  auto def = std::make_shared<testing::FakeResolver>();
  auto own = std::make_shared<testing::FakeResolver>();
  own->hosts["svc.test"] = {netip::MustParseAddr("10.0.0.9")};
  def->hosts["svc.test"] = {netip::MustParseAddr("10.0.0.1")};
  auto env = testing::TestEnvironment();
  env->default_resolver = def;
  env->direct_resolver = own;
  RunCo([&]() -> Task<void> {
    auto direct = NewDirect(env);
    Metadata m;
    m.host = "svc.test";
    m.dst_ip = netip::MustParseAddr("10.0.0.1");  // from the default resolver
    CO_ASSERT(co_await direct->ResolveUDP(context::Background(), m));
    EXPECT_EQ(m.dst_ip.String(), "10.0.0.9");
    EXPECT_EQ(def->lookups.load(), 0);
    // With one resolver for both, a resolved destination stays.
    auto same = std::make_shared<Environment>(*env);
    same->direct_resolver = def;
    CO_ASSERT(co_await NewDirect(same)->ResolveUDP(context::Background(), m));
    EXPECT_EQ(m.dst_ip.String(), "10.0.0.9");
    Metadata missing;
    missing.host = "nowhere.test";
    auto bad = co_await direct->ResolveUDP(context::Background(), missing);
    CO_ASSERT(!bad);
    EXPECT_EQ(bad.error().Text(), "can't resolve ip: lookup nowhere.test: no such host");
  });
}

TEST(Direct, UDPRoundTrip) {
  auto r = std::make_shared<testing::FakeResolver>();
  r->hosts["echo.test"] = {netip::MustParseAddr("127.0.0.1")};
  auto env = testing::TestEnvironment();
  env->default_resolver = r;
  env->direct_resolver = r;
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // An echo server of the test's own.
    asio::ip::udp::socket echo(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    uint16_t port = echo.local_endpoint().port();
    runtime::Spawn(ex, [&]() -> Task<void> {
      std::array<uint8_t, 512> b;
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await echo.async_receive_from(asio::buffer(b), from,
                                                      asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        co_await echo.async_send_to(asio::buffer(b.data(), n), from,
                                    asio::as_tuple(asio::use_awaitable));
      }
    });
    auto direct = NewDirect(env);
    Metadata m;
    m.net_work = constant::NetWork::kUDP;
    m.host = "echo.test";
    m.dst_port = port;
    auto pc = co_await direct->ListenPacketContext(context::Background(), m);
    if (!pc) ADD_FAILURE() << pc.error().Text();
    CO_ASSERT(pc);
    EXPECT_EQ((*pc)->Chains(), constant::Chain{"DIRECT"});
    EXPECT_EQ((*pc)->LocalAddr()->Network(), "DIRECT");
    auto to = netip::UDPAddrFrom(netip::AddrPortFrom(netip::MustParseAddr("127.0.0.1"), port));
    std::string msg = "ping";
    CO_ASSERT(co_await (*pc)->WriteTo(net::nettest::AsBytes(msg), *to));
    auto d = co_await (*pc)->WaitReadFrom();
    CO_ASSERT(d);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d->data.data()), d->data.Len()), msg);
    EXPECT_EQ(d->addr->String(), to->String());
    (void)(*pc)->Close();
  });
}

// A DNS service that answers every query with a fixed-size TXT answer and counts the queries.
class SizedDns final : public DnsService {
 public:
  explicit SizedDns(size_t answer) : answer_(answer) {}
  std::atomic<int> queries{0};
  Task<Result<std::vector<uint8_t>>> Exchange(const context::Context&, std::span<const uint8_t> q,
                                              size_t) override {
    ++queries;
    std::vector<uint8_t> a(answer_, 0x41);
    std::copy_n(q.begin(), std::min<size_t>(2, q.size()), a.begin());
    co_return a;
  }

 private:
  size_t answer_;
};

TEST(Dns, DatagramsBeyondTheLimitGetNoAnswer) {
  auto dns = std::make_shared<SizedDns>(300);
  auto env = testing::TestEnvironment();
  env->dns = dns;
  RunCo([&]() -> Task<void> {
    auto out = NewDnsWithOption(DnsOption{{}, "dns-out"}, env);
    Metadata m;
    m.net_work = constant::NetWork::kUDP;
    m.host = "resolver.test";
    auto pc = co_await out->ListenPacketContext(context::Background(), m);
    CO_ASSERT(pc);
    CO_ASSERT(co_await out->ResolveUDP(context::Background(), m));
    EXPECT_EQ(m.dst_ip.String(), "127.0.0.2");
    auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.2:53"));

    std::vector<uint8_t> big(kMaxDnsPacket + 1, 0);
    auto w = co_await (*pc)->WriteTo(big, *to);
    CO_ASSERT(w);
    EXPECT_EQ(*w, kMaxDnsPacket + 1);
    co_await Settle();
    EXPECT_EQ(dns->queries.load(), 0);

    // A read with a short buffer keeps what fits; the rest of the answer is gone.
    std::vector<uint8_t> q = {0x12, 0x34, 0, 0};
    CO_ASSERT(co_await (*pc)->WriteTo(q, *to));
    uint8_t b[100];
    auto r = co_await (*pc)->ReadFrom(b);
    CO_ASSERT(r);
    EXPECT_EQ(r->n, 100u);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(r->addr->String(), "127.0.0.2:53");
    EXPECT_EQ(dns->queries.load(), 1);

    CO_ASSERT((*pc)->Close());
    auto after = co_await (*pc)->WaitReadFrom();
    CO_ASSERT(!after);
    EXPECT_TRUE(Is(after.error(), net::ErrClosed()));
    auto late = co_await (*pc)->WriteTo(q, *to);
    CO_ASSERT(!late);
    EXPECT_TRUE(Is(late.error(), net::ErrClosed()));
  });
}

// A DNS service whose upstream is dead: every exchange waits for its context to end.
class DeadDns final : public DnsService {
 public:
  std::atomic<int> waiting{0}, peak{0}, queries{0};
  Task<Result<std::vector<uint8_t>>> Exchange(const context::Context& ctx, std::span<const uint8_t>,
                                              size_t) override {
    ++queries;
    int now = ++waiting;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    co_await ctx.Done();
    --waiting;
    co_return Fail(ctx.Err());
  }
};

TEST(Dns, FloodTowardsADeadUpstreamHoldsBoundedWaiters) {
  auto dns = std::make_shared<DeadDns>();
  auto env = testing::TestEnvironment();
  env->dns = dns;
  RunCo([&]() -> Task<void> {
    auto out = NewDnsWithOption(DnsOption{{}, "dns-out"}, env);
    Metadata m;
    m.net_work = constant::NetWork::kUDP;
    m.host = "resolver.test";
    auto pc = co_await out->ListenPacketContext(context::Background(), m);
    CO_ASSERT(pc);
    auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.2:53"));
    std::vector<uint8_t> q = {0x12, 0x34, 0, 0};
    for (size_t i = 0; i < 4 * kMaxDnsWaiters; ++i) {
      auto w = co_await (*pc)->WriteTo(q, *to);
      CO_ASSERT(w);
    }
    co_await Settle();
    EXPECT_EQ(dns->queries.load(), static_cast<int>(kMaxDnsWaiters));
    EXPECT_EQ(dns->peak.load(), static_cast<int>(kMaxDnsWaiters));
    // Closing ends the waits; the slots come back.
    CO_ASSERT((*pc)->Close());
    co_await Settle();
    EXPECT_EQ(dns->waiting.load(), 0);
  });
}

TEST(Dns, StreamAnswersEachMessage) {
  auto dns = std::make_shared<SizedDns>(40);
  auto env = testing::TestEnvironment();
  env->dns = dns;
  RunCo([&]() -> Task<void> {
    auto out = NewDnsWithOption(DnsOption{{}, "dns-out"}, env);
    Metadata m;
    m.host = "whatever.test";  // any destination gets the DNS service
    m.dst_port = 853;
    auto c = co_await out->DialContext(context::Background(), m);
    CO_ASSERT(c);
    EXPECT_EQ((*c)->Chains(), constant::Chain{"dns-out"});
    // The pipe is synchronous (a write completes as the other end reads), so a client sends
    // one query and reads its answer before the next, as over a socket pair with no buffer.
    for (uint8_t id : {0xAA, 0xBB}) {
      std::vector<uint8_t> q = {0, 4, id, 0x01, 0, 0};
      CO_ASSERT(co_await (*c)->Write(q));
      auto a = co_await net::nettest::ReadFull(**c, 42);
      CO_ASSERT(a);
      EXPECT_EQ((*a)[0], 0);
      EXPECT_EQ((*a)[1], 40);
      EXPECT_EQ((*a)[2], id);
    }
    EXPECT_EQ(dns->queries.load(), 2);
    (void)(*c)->Close();
  });
}

TEST(Base, ResolveUDPAddrThroughTheProxyServerResolver) {
  auto r = std::make_shared<testing::FakeResolver>();
  r->hosts["srv.test"] = {netip::MustParseAddr("2001:db8::9"), netip::MustParseAddr("10.0.0.9")};
  Environment env = *testing::TestEnvironment();
  env.proxy_server_resolver = r;
  RunCo([&]() -> Task<void> {
    struct Case {
      std::string addr;
      constant::DNSPrefer prefer;
      std::string want, error;
    };
    using P = constant::DNSPrefer;
    for (const auto& c : std::vector<Case>{
             {"srv.test:8443", P::kDualStack, "10.0.0.9:8443", ""},
             {"srv.test:8443", P::kIPv6Prefer, "[2001:db8::9]:8443", ""},
             {"srv.test", P::kDualStack, "", "address srv.test: missing port in address"},
             {"srv.test:70000", P::kDualStack, "",
              "strconv.ParseUint: parsing \"70000\": value out of range"},
             {"gone.test:1", P::kDualStack, "", "lookup gone.test: no such host"},
         }) {
      auto a = co_await ResolveUDPAddr(context::Background(), env, c.addr, c.prefer);
      if (c.error.empty()) {
        CO_ASSERT(a);
        EXPECT_EQ(a->String(), c.want);
      } else {
        CO_ASSERT(!a);
        EXPECT_EQ(a.error().Text(), c.error) << c.addr;
      }
    }
  });
}

TEST(Dns, ResolverServiceAnswers) {
  auto r = std::make_shared<testing::FakeResolver>();
  r->hosts["www.test"] = {netip::MustParseAddr("10.1.2.3"), netip::MustParseAddr("2001:db8::7")};
  auto svc = NewResolverDnsService(r);
  RunCo([&]() -> Task<void> {
    struct Case {
      std::string name;
      uint16_t type;
      uint8_t rcode;
      std::vector<std::string> ips;
    };
    for (const auto& c : {Case{"www.test.", dns::kTypeA, 0, {"10.1.2.3"}},
                          Case{"www.test.", dns::kTypeAAAA, 0, {"2001:db8::7"}},
                          Case{"www.test.", dns::kTypeTXT, 0, {}},
                          Case{"gone.test.", dns::kTypeA, dns::kRcodeServerFailure, {}}}) {
      dns::Msg q;
      q.SetQuestion(c.name, c.type);
      auto wire = dns::Pack(q);
      auto a = co_await svc->Exchange(context::Background(), *wire, 0);
      CO_ASSERT(a);
      auto m = dns::Unpack(*a);
      CO_ASSERT(m);
      EXPECT_EQ(m->header.id, q.header.id);
      EXPECT_EQ(m->header.rcode, c.rcode) << c.name;
      std::vector<std::string> ips;
      for (const auto& rr : m->answers) {
        if (auto* x = std::get_if<dns::A>(&rr.data)) ips.push_back(x->addr.String());
        if (auto* x = std::get_if<dns::AAAA>(&rr.data)) ips.push_back(x->addr.String());
      }
      EXPECT_EQ(ips, c.ips) << c.name;
    }
    std::vector<uint8_t> junk = {1, 2, 3};
    EXPECT_FALSE(co_await svc->Exchange(context::Background(), junk, 0));
  });
}

}  // namespace
}  // namespace orvane::adapter::outbound
