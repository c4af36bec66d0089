// The tunnel end to end on loopback: an in-process inbound hands it connections and datagrams,
// the outbounds are a direct outbound over the engine's dialer, a reject outbound and scripted
// ones; time moves only on a manual clock.
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <thread>

#include "adapter/outbound/builtin.h"
#include "adapter/proxy.h"
#include "common/crypto/crypto_testing.h"
#include "common/net/net_testing.h"
#include "common/net/udp.h"
#include "common/net/wrap/relay.h"
#include "common/testsupport/wait_testing.h"
#include "component/dialer/dialer.h"
#include "constant/adapter_type.h"
#include "constant/inbound_type.h"
#include "log/log_testing.h"
#include "rules/parser.h"
#include "transport/quic/protect/vectors_testing.h"
#include "tunnel/dns_dialer.h"
#include "tunnel/tunnel_testing.h"
#include "adapter/adapter_testing.h"
#include "adapter/outbound/outbound_testing.h"
#include "component/dialer/dialer_testing.h"

namespace orvane::tunnel {
namespace {

namespace asio = boost::asio;
using constant::Metadata;
using constant::MetadataPtr;
using net::nettest::AsBytes;
using testing::FakeProxy;

// Waits for a condition that other threads make true; the bound only guards against a hang.
template <class P>
bool Eventually(P pred) {
  return testsupport::WaitUntil(pred, std::chrono::seconds(30), std::chrono::milliseconds(0));
}

constant::RulePtr Rule(std::string_view line) {
  auto p = rules::common::ParseRulePayload(line, true);
  auto r = rules::ParseRule(p.type, p.payload, p.target, p.params, nullptr);
  EXPECT_TRUE(r) << line;
  return r ? *r : nullptr;
}

// Answers every name with one address and counts the questions; can hold its answers back.
class CountingResolver final : public component::dialer::Resolver {
 public:
  asio::awaitable<Result<std::vector<netip::Addr>>> LookupIP(const context::Context&,
                                                            const std::string& host,
                                                            component::dialer::Family) override {
    ++calls;
    last_host = host;
    if (gate) (void)co_await gate->Wait();
    if (!answer.IsValid()) co_return Fail("couldn't find ip");
    co_return std::vector<netip::Addr>{answer};
  }
  std::atomic<int> calls{0};
  std::string last_host;
  netip::Addr answer;
  std::shared_ptr<async::Latch> gate;
};

// An outbound that records what it was asked to dial and hands back an in-memory connection whose
// far end is closed (reads end at once).
std::shared_ptr<FakeProxy> Recording(std::string name, std::vector<Metadata>* seen,
                                     std::mutex* mu) {
  auto p = std::make_shared<FakeProxy>(name, constant::AdapterType::kSocks5);
  p->dial = [name, seen, mu](const context::Context&,
                             const Metadata& m) -> constant::Task<Result<constant::ConnPtr>> {
    {
      std::lock_guard lock(*mu);
      seen->push_back(m);
    }
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    (void)b->Close();
    co_return std::make_shared<testing::ChainConn>(a, name);
  };
  return p;
}

struct Fixture {
  explicit Fixture(Tunnel::Options extra = {}) {
    Tunnel::Options o = extra;
    o.workers = &rt.Workers();
    o.clock = clock;
    o.stats = &stats;
    o.resolver = resolver;
    tunnel = NewTunnel(o);
    // The engine's own built-ins, as the configuration installs them.
    auto env = adapter::outbound::testing::TestEnvironment();
    env->clock = clock;
    env->default_resolver = env->direct_resolver = resolver;
    direct = adapter::NewProxy(adapter::outbound::NewDirect(env), adapter::testing::TestProxyDeps());
    reject = adapter::NewProxy(adapter::outbound::NewReject(env), adapter::testing::TestProxyDeps());
    SetProxies({});
    tunnel->OnRunning();
  }
  ~Fixture() {
    tunnel->Close();
    rt.Stop();
  }
  void SetProxies(std::vector<constant::ProxyPtr> more) {
    ProxyMap m{{"DIRECT", direct}, {"REJECT", reject}};
    for (auto& p : more) m[p->Name()] = p;
    tunnel->UpdateProxies(std::move(m), {});
  }
  net::Executor Ex(size_t i = 0) { return rt.Workers().At(i).GetExecutor(); }
  template <class F>
  auto Run(F f, size_t worker = 0) {
    return asio::co_spawn(Ex(worker), std::move(f), asio::use_future).get();
  }

  // An inbound connection to dst (a host or an address) handed to the tunnel; the client's end.
  // Both ends keep their deadlines on the fixture's clock, as the listeners' connections do on
  // the engine's.
  net::ConnPtr Connect(MetadataPtr m) {
    return Run([this, m]() -> constant::Task<net::ConnPtr> {
      auto pair = co_await net::nettest::LoopbackTcpPair(clock);
      auto src = pair.server->RemoteAddr()->GetAddrPort();
      m->src_ip = src->addr();
      m->src_port = src->port();
      runtime::Spawn(Ex(), tunnel->HandleTCPConn(pair.server, m), "inbound");
      co_return pair.client;
    });
  }

  runtime::Runtime rt{runtime::Runtime::Options{2, 1}};
  std::shared_ptr<clock::ManualClock> clock =
      std::make_shared<clock::ManualClock>();
  statistic::Manager stats{std::make_unique<velora::platform::FakeProcMem>(), 1};
  std::shared_ptr<CountingResolver> resolver = std::make_shared<CountingResolver>();
  constant::ProxyPtr direct, reject;
  TunnelPtr tunnel;
};

MetadataPtr To(std::string host, uint16_t port, constant::Type type = constant::Type::kSocks5) {
  auto m = std::make_shared<Metadata>();
  m->type = type;
  m->host = std::move(host);
  m->dst_port = port;
  return m;
}

MetadataPtr To(const netip::AddrPort& ap) { return To(ap.addr().String(), ap.port()); }

// Reads until the peer ends its stream.
// Reads c to its end; `seen`, when given, follows the count of bytes read so far.
constant::Task<std::string> ReadAll(net::Conn& c,
                                    std::shared_ptr<std::atomic<size_t>> seen = nullptr) {
  std::string out;
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto n = co_await c.Read(b);
    if (!n) co_return out;
    out.append(reinterpret_cast<char*>(b.data()), *n);
    if (seen) seen->store(out.size());
  }
}

// A TCP server on a worker: each connection runs serve.
struct Server {
  std::shared_ptr<net::TCPListener> l;
  netip::AddrPort addr;
  ~Server() {
    if (l) (void)l->Close();
  }
};
Server Serve(Fixture& f, std::function<constant::Task<void>(net::ConnPtr)> serve) {
  Server s;
  auto l = net::TCPListener::Listen(f.Ex(1), netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  EXPECT_TRUE(l);
  s.l = std::shared_ptr<net::TCPListener>(std::move(*l));
  s.addr = s.l->AddrPort();
  // The accept loop shares the listener, so it outlives the test's handle.
  runtime::Spawn(f.Ex(1), [l = s.l, serve, &f]() -> constant::Task<void> {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn(f.Ex(1), serve(*c), "serve");
    }
  }, "accept");
  return s;
}

// Echoes what it reads; ends its side when the client ended its own.
constant::Task<void> Echo(net::ConnPtr c) {
  auto got = co_await ReadAll(*c);
  (void)co_await c->Write(AsBytes(got + "|done"));
  co_await net::wrap::CloseWrite(c);
}

TEST(TunnelGate, StatusAdmitsInboundTypes) {
  struct Case {
    int status;  // 0 suspend, 1 inner, 2 running
    constant::Type type;
    bool dialed;
  } cases[] = {
      {0, constant::Type::kSocks5, false}, {0, constant::Type::kInner, false},
      {1, constant::Type::kSocks5, false}, {1, constant::Type::kInner, true},
      {2, constant::Type::kSocks5, true},  {2, constant::Type::kInner, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::vector<Metadata> seen;
    std::mutex mu;
    f.direct = Recording("DIRECT", &seen, &mu);
    f.SetProxies({});
    f.tunnel->SetMode(TunnelMode::kDirect);
    if (c.status == 0) f.tunnel->OnSuspend();
    if (c.status == 1) f.tunnel->OnInnerLoading();
    log::testing::LogRecorder rec;
    f.Run([&]() -> constant::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [client, server] = net::Pipe(ex, orvane::clock::System());
      (void)client->Close();
      co_await f.tunnel->HandleTCPConn(server, To("1.2.3.4", 80, c.type));
      // The local side is closed whichever way the dispatch went.
      std::vector<uint8_t> b(4);
      EXPECT_FALSE(co_await server->Read(b));
    });
    EXPECT_EQ(seen.size(), c.dialed ? 1u : 0u) << c.status << " " << int(c.type);
    if (!c.dialed) {
      EXPECT_TRUE(rec.With("-->").empty());
    }
  }
}

TEST(TunnelMode, Words) {
  TunnelMode m = TunnelMode::kDirect;
  EXPECT_TRUE(UnmarshalText("Rule", m));
  EXPECT_EQ(m, TunnelMode::kRule);
  EXPECT_TRUE(UnmarshalText("GLOBAL", m));
  EXPECT_EQ(m, TunnelMode::kGlobal);
  auto bad = UnmarshalText("foo", m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid mode");
  EXPECT_EQ(m, TunnelMode::kGlobal);
  EXPECT_EQ(MarshalText(static_cast<TunnelMode>(7)), "Unknown");
}

TEST(TunnelTcp, DirectEchoWithHalfCloseBothWays) {
  Fixture f;
  log::testing::LogRecorder rec;
  // The client ends first: the server sees the end, answers, then ends its side.
  auto echo = Serve(f, Echo);
  // The server ends first: the client still sends afterwards, and the server receives it.
  auto late = std::make_shared<async::SharedResult<std::string>>();
  auto greeter = Serve(f, [late](net::ConnPtr c) -> constant::Task<void> {
    (void)co_await c->Write(AsBytes("hello"));
    co_await net::wrap::CloseWrite(c);
    late->Set(co_await ReadAll(*c));
  });

  auto m1 = To(echo.addr);
  auto c1 = f.Connect(m1);
  auto m2 = To(greeter.addr);
  auto c2 = f.Connect(m2);
  f.Run([&]() -> constant::Task<void> {
    CO_ASSERT(co_await c1->Write(AsBytes("ping")));
    co_await net::wrap::CloseWrite(c1);
    EXPECT_EQ(co_await ReadAll(*c1), "ping|done");

    EXPECT_EQ(co_await ReadAll(*c2), "hello");
    CO_ASSERT(co_await c2->Write(AsBytes("after your end")));
    co_await net::wrap::CloseWrite(c2);
    auto got = co_await late->Wait();
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, "after your end");
  });
  EXPECT_TRUE(rec.WaitFor(gofmt::Sprintf("[TCP] %s --> %s doesn't match any rule using DIRECT",
                                         m1->SourceDetail(), echo.addr.String())));
  // Direct traffic counts into all traffic, not into proxied traffic.
  ASSERT_TRUE(Eventually([&] { return f.stats.Count() == 0; }));
  EXPECT_EQ(f.stats.TotalTraffic(false).up, 4 + 14);
  EXPECT_EQ(f.stats.TotalTraffic(false).down, 9 + 5);
  EXPECT_EQ(f.stats.TotalTraffic(true).up, 0);
}

TEST(TunnelTcp, RulesChooseDirectOrRejectAndClosingFromTheManager) {
  Fixture f;
  f.tunnel->UpdateRules({Rule("DOMAIN-SUFFIX,blocked.test,REJECT"), Rule("MATCH,DIRECT")}, {}, {});
  log::testing::LogRecorder rec;
  auto hold = Serve(f, [](net::ConnPtr c) -> constant::Task<void> { co_await ReadAll(*c); });

  auto blocked = To("www.blocked.test", 80);
  auto cb = f.Connect(blocked);
  EXPECT_EQ(f.Run([&] { return ReadAll(*cb); }), "");
  (void)cb->Close();
  EXPECT_TRUE(rec.WaitFor(gofmt::Sprintf(
      "[TCP] %s --> www.blocked.test:80 match DomainSuffix(blocked.test) using REJECT",
      blocked->SourceDetail())));

  auto m1 = To(hold.addr), m2 = To(hold.addr);
  auto c1 = f.Connect(m1), c2 = f.Connect(m2);
  EXPECT_TRUE(rec.WaitFor(gofmt::Sprintf("[TCP] %s --> %s match Match using DIRECT",
                                         m1->SourceDetail(), hold.addr.String())));
  EXPECT_TRUE(rec.WaitFor(gofmt::Sprintf("[TCP] %s --> %s match Match using DIRECT",
                                         m2->SourceDetail(), hold.addr.String())));
  ASSERT_TRUE(Eventually([&] { return f.stats.Count() == 2; }));
  // Close one by its identifier, then all: each client sees its connection end.
  std::string first;
  f.stats.Range([&](const statistic::TrackerPtr& t) {
    if (t->Info()->metadata == m1) first = t->ID();
    return true;
  });
  ASSERT_FALSE(first.empty());
  (void)f.stats.Get(first)->Close();
  EXPECT_EQ(f.Run([&] { return ReadAll(*c1); }), "");
  EXPECT_EQ(f.stats.Count(), 1u);
  f.stats.Range([](const statistic::TrackerPtr& t) {
    (void)t->Close();
    return true;
  });
  EXPECT_EQ(f.Run([&] { return ReadAll(*c2); }), "");
  EXPECT_EQ(f.stats.Count(), 0u);
}

// A dialer-proxy dial looks its proxy up in the running tunnel's table at every dial (a proxy
// installed later is found) and puts the hop on the connection list, as an engine connection
// with no rule, counted only in its own totals, until it is closed.
TEST(TunnelProxyDialer, ByNameDialsFindTheTableAndAreTracked) {
  Fixture f;
  std::vector<Metadata> seen;
  std::mutex mu;
  auto tracker = std::make_shared<statistic::DialerTracker>(&f.stats);
  component::proxydialer::ByNameProxyDialer d("hop", f.tunnel, tracker);
  auto dest = netip::Destination::FromHost("server.test", 8443);
  auto missing = f.Run([&] { return d.DialContext(context::Background(), "tcp", dest); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "proxyName[hop] not found");

  f.SetProxies({adapter::NewProxy(Recording("hop", &seen, &mu), adapter::testing::TestProxyDeps())});
  auto c = f.Run([&] { return d.DialContext(context::Background(), "tcp", dest); });
  ASSERT_TRUE(c) << c.error().Text();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].host, "server.test");
    EXPECT_EQ(seen[0].dst_port, 8443);
    EXPECT_EQ(seen[0].type, constant::Type::kInner);
  }
  ASSERT_EQ(f.stats.Count(), 1u);
  auto snap = boost::json::parse(f.stats.Snapshot().MarshalJSON());
  const auto& conn = snap.at("connections").as_array().at(0);
  EXPECT_EQ(conn.at("metadata").at("host"), "server.test");
  EXPECT_EQ(conn.at("metadata").at("type"), "Inner");
  EXPECT_EQ(conn.at("chains"), boost::json::parse(R"(["hop"])"));
  EXPECT_EQ(conn.at("rule"), "");
  (void)(*c)->Close();
  EXPECT_EQ(f.stats.Count(), 0u);
  EXPECT_EQ(f.stats.TotalTraffic(false).up, 0);
}

TEST(TunnelMatch, RuleThatNeedsAnAddressResolvesOnceOutsideAnyLock) {
  for (bool answers : {true, false}) {
    Fixture f;
    std::vector<Metadata> seen;
    std::mutex mu;
    auto a = Recording("A", &seen, &mu), b = Recording("B", &seen, &mu),
         last = Recording("LAST", &seen, &mu);
    f.SetProxies({a, b, last});
    f.tunnel->UpdateRules({Rule("IP-CIDR,10.0.0.0/8,A"), Rule("IP-CIDR,192.0.2.0/24,B"),
                           Rule("MATCH,LAST")},
                          {}, {});
    if (answers) f.resolver->answer = netip::MustParseAddr("192.0.2.7");
    f.resolver->gate = std::make_shared<async::Latch>(1);
    auto m = To("name.test", 443);
    auto c = f.Connect(m);
    ASSERT_TRUE(Eventually([&] { return f.resolver->calls.load() == 1; }));
    // While the lookup waits, a configuration can be swapped in: nothing holds the state.
    f.tunnel->UpdateRules({Rule("MATCH,DIRECT")}, {}, {});
    f.SetProxies({a, b, last});
    f.resolver->gate->CountDown();
    EXPECT_EQ(f.Run([&] { return ReadAll(*c); }), "");
    (void)c->Close();
    ASSERT_TRUE(Eventually([&] { return f.stats.Count() == 0; }));
    EXPECT_EQ(f.resolver->calls.load(), 1);
    EXPECT_EQ(f.resolver->last_host, "name.test");
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    if (answers) {
      EXPECT_EQ(b->dials.load(), 1);
      EXPECT_EQ(seen[0].dst_ip.String(), "192.0.2.7");
    } else {
      EXPECT_EQ(last->dials.load(), 1);  // both address rules saw no address
      EXPECT_FALSE(seen[0].dst_ip.IsValid());
    }
  }
}

TEST(TunnelMatch, ModesSpecialProxyPassAndUdpSupport) {
  Fixture f;
  std::vector<Metadata> seen;
  std::mutex mu;
  auto global = Recording("GLOBAL", &seen, &mu), a = Recording("A", &seen, &mu);
  auto pass = std::make_shared<FakeProxy>("PASS", constant::AdapterType::kPass);
  auto group = std::make_shared<FakeProxy>("G", constant::AdapterType::kSelector);
  group->unwrap = pass;  // a group whose choice leads to PASS
  auto tcp_only = Recording("T", &seen, &mu);
  tcp_only->udp = false;
  f.SetProxies({global, a, pass, group, tcp_only});
  f.tunnel->UpdateRules({Rule("DOMAIN,a.test,G"), Rule("DOMAIN,a.test,T"), Rule("DOMAIN,a.test,A")},
                        {}, {});
  struct Case {
    TunnelMode mode;
    std::string special;
    constant::NetWork net;
    std::string want;  // outbound name, or the error
  } cases[] = {
      {TunnelMode::kGlobal, "", constant::NetWork::kTCP, "GLOBAL"},
      {TunnelMode::kDirect, "", constant::NetWork::kTCP, "DIRECT"},
      {TunnelMode::kRule, "", constant::NetWork::kTCP, "T"},  // G leads to PASS
      {TunnelMode::kRule, "", constant::NetWork::kUDP, "A"},  // T cannot carry UDP
      {TunnelMode::kRule, "A", constant::NetWork::kTCP, "A"},
      {TunnelMode::kRule, "nope", constant::NetWork::kTCP, "proxy nope not found"},
  };
  for (const auto& c : cases) {
    f.tunnel->SetMode(c.mode);
    auto m = To("a.test", 80);
    m->net_work = c.net;
    m->special_proxy = c.special;
    auto r = f.Run([&] { return f.tunnel->ResolveMetadata(m); });
    EXPECT_EQ(r ? (*r).proxy->Name() : r.error().Text(), c.want);
  }
  // A missing special proxy ends the connection with its warning.
  log::testing::LogRecorder rec;
  f.tunnel->SetMode(TunnelMode::kRule);
  auto m = To("a.test", 80);
  m->special_proxy = "nope";
  auto c = f.Connect(m);
  EXPECT_EQ(f.Run([&] { return ReadAll(*c); }), "");
  EXPECT_TRUE(rec.WaitFor("[Metadata] parse failed: proxy nope not found"));
}

TEST(TunnelTcp, RetriesOnTheClockAndStopsOnAStopError) {
  Fixture f;
  log::testing::LogRecorder rec;
  auto echo = Serve(f, Echo);
  auto flaky = std::make_shared<FakeProxy>("flaky", constant::AdapterType::kSocks5);
  std::atomic<int> failures{2};
  flaky->dial = [&](const context::Context& ctx,
                    const Metadata& m) -> constant::Task<Result<constant::ConnPtr>> {
    if (failures.fetch_sub(1) > 0) co_return Fail("boom");
    co_return co_await f.direct->DialContext(ctx, m);
  };
  auto hopeless = std::make_shared<FakeProxy>("hopeless", constant::AdapterType::kSocks5);
  hopeless->dial = [](const context::Context&,
                      const Metadata&) -> constant::Task<Result<constant::ConnPtr>> {
    co_return Fail("couldn't find ip");
  };
  f.SetProxies({flaky, hopeless});

  auto m = To(echo.addr);
  m->special_proxy = "flaky";
  auto c = f.Connect(m);
  // Two failures, each followed by a back-off wait on the manual clock. The dial budget waits on
  // the same clock, and so does the wait for the silent client's first bytes until the first
  // advance ends it.
  for (int i = 0; i < 2; ++i) {
    const size_t others = i == 0 ? 2 : 1;
    ASSERT_TRUE(Eventually([&] {
      return flaky->dials.load() == i + 1 && f.clock->Sleepers() == others + 1;
    }));
    f.clock->Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(f.Run([&]() -> constant::Task<std::string> {
              (void)co_await c->Write(AsBytes("x"));
              co_await net::wrap::CloseWrite(c);
              co_return co_await ReadAll(*c);
            }),
            "x|done");
  auto line = gofmt::Sprintf("[TCP] dial flaky %s --> %s error: boom", m->SourceDetail(),
                             echo.addr.String());
  EXPECT_TRUE(rec.WaitFor(line));
  EXPECT_TRUE(rec.WaitFor(line));
  // The routed line names the chain of the connection the outbound returned.
  EXPECT_TRUE(rec.WaitFor(gofmt::Sprintf("[TCP] %s --> %s using DIRECT", m->SourceDetail(),
                                         echo.addr.String())));

  auto h = To(echo.addr);
  h->special_proxy = "hopeless";
  auto hc = f.Connect(h);
  EXPECT_EQ(f.Run([&] { return ReadAll(*hc); }), "");
  EXPECT_EQ(hopeless->dials.load(), 1);
  EXPECT_EQ(rec.With("dial hopeless").size(), 1u);
}

// The tunnel's own waits run on the clock it was given, never on the system's: the wait for a
// silent client's first bytes and the dial budget fall due only when the manual clock reaches
// them, however long the test waits in real time.
TEST(TunnelTcp, PeekWaitAndDialBudgetFollowTheInjectedClock) {
  Tunnel::Options o;
  o.peek_wait = std::chrono::milliseconds(20);
  o.dial_budget = std::chrono::milliseconds(50);
  Fixture f(o);
  auto stuck = std::make_shared<FakeProxy>("stuck", constant::AdapterType::kSocks5);
  stuck->dial = [](const context::Context& ctx,
                   const Metadata&) -> constant::Task<Result<constant::ConnPtr>> {
    co_await ctx.Done();
    co_return Fail(ctx.Err());
  };
  f.SetProxies({stuck});
  auto m = To("127.0.0.1", 9);
  m->special_proxy = "stuck";
  auto c = f.Connect(m);
  // The peek's deadline and the dial budget both wait on the manual clock.
  ASSERT_TRUE(Eventually([&] { return stuck->dials.load() == 1 && f.clock->Sleepers() == 2; }));
  // Real time passes well beyond both; nothing falls due.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(f.clock->Sleepers(), 2u);
  auto read = asio::co_spawn(f.Ex(), ReadAll(*c), asio::use_future);
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The peek ends at its wait on the manual clock; the dial at the budget.
  f.clock->Advance(std::chrono::milliseconds(20));
  EXPECT_TRUE(Eventually([&] { return f.clock->Sleepers() == 1; }));
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  f.clock->Advance(std::chrono::milliseconds(30));
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read.get(), "");
  EXPECT_EQ(stuck->dials.load(), 1);
}

// Once the upstream is dialled, the tunnel ends a peek that still waits for a silent client by
// setting its deadline to the tunnel clock's present: the relay starts without the clock moving,
// so a server that speaks first is heard at once.
TEST(TunnelTcp, ServerSpeaksFirstToASilentClientWithoutTheClockMoving) {
  Fixture f;
  auto greeter = Serve(f, [](net::ConnPtr c) -> constant::Task<void> {
    (void)co_await c->Write(AsBytes("hello"));
    co_await net::wrap::CloseWrite(c);
    (void)co_await ReadAll(*c);
  });
  auto m = To(greeter.addr);
  m->special_proxy = "DIRECT";
  auto c = f.Connect(m);
  auto read = asio::co_spawn(f.Ex(), ReadAll(*c), asio::use_future);
  ASSERT_EQ(read.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(read.get(), "hello");
}

// A datagram from the in-process inbound; answers and drops are collected by the test.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;
  std::vector<std::string> from;
  int drops = 0;
  template <class P>
  bool Wait(P pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return pred(*this); });
  }
};

class TestPacket final : public constant::UDPPacket {
 public:
  TestPacket(std::string data, std::shared_ptr<Inbox> box, net::NetAddrPtr src)
      : data_(std::move(data)), box_(std::move(box)), src_(std::move(src)) {}
  std::span<const uint8_t> Data() const override { return AsBytes(data_); }
  void Drop() override {
    if (dropped_.exchange(true)) return;
    std::lock_guard lock(box_->mu);
    ++box_->drops;
    box_->cv.notify_all();
  }
  net::NetAddrPtr LocalAddr() const override { return src_; }
  constant::Task<Result<size_t>> WriteBack(std::span<const uint8_t> b,
                                           const net::NetAddrPtr& addr) override {
    std::lock_guard lock(box_->mu);
    box_->answers.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    box_->from.push_back(addr->String());
    box_->cv.notify_all();
    co_return b.size();
  }

 private:
  std::string data_;
  std::shared_ptr<Inbox> box_;
  net::NetAddrPtr src_;
  std::atomic<bool> dropped_{false};
};

// A SOCKS client's UDP datagram from 127.0.0.1:src_port to dst.
constant::MetadataPtr UdpFromSocks(uint16_t src_port, const netip::AddrPort& dst) {
  auto m = std::make_shared<Metadata>();
  m->net_work = constant::NetWork::kUDP;
  m->type = constant::Type::kSocks5;
  m->src_ip = netip::MustParseAddr("127.0.0.1");
  m->src_port = src_port;
  m->dst_ip = dst.addr();
  m->dst_port = dst.port();
  return m;
}

TEST(TunnelUdp, EarlyDatagramsInOrderUpToTheQueueThenIdleExpiry) {
  Tunnel::Options o;
  o.udp_workers = 1;
  o.udp_worker_queue = 256;  // every datagram reaches the flow; its own queue is what is tested
  Fixture f(o);
  // Echo server.
  auto srv = net::UDPConn::Listen(f.Ex(1), netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  ASSERT_TRUE(srv);
  auto server = *srv;
  runtime::Spawn(f.Ex(1), [server]() -> constant::Task<void> {
    std::vector<uint8_t> b(2048);
    for (;;) {
      auto r = co_await server->ReadFrom(b);
      if (!r) co_return;
      (void)co_await server->WriteTo({b.data(), r->n}, *r->addr);
    }
  }, "udp echo");
  auto dst = server->LocalAddrPort();

  // The direct outbound's socket opens only when the test lets it.
  auto gate = std::make_shared<async::Latch>(1);
  auto real = f.direct;
  auto gated = std::make_shared<FakeProxy>("DIRECT", constant::AdapterType::kDirect);
  std::atomic<int> listens{0};
  gated->listen = [&, gate, real](
                      const context::Context& ctx,
                      const Metadata& m) -> constant::Task<Result<constant::PacketConnPtr>> {
    ++listens;
    (void)co_await gate->Wait();
    co_return co_await real->ListenPacketContext(ctx, m);
  };
  f.SetProxies({gated});
  f.tunnel->SetMode(TunnelMode::kDirect);

  auto box = std::make_shared<Inbox>();
  auto src = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:40000"));
  auto send = [&](int i) {
    auto m = UdpFromSocks(40000, dst);
    f.tunnel->HandleUDPPacket(std::make_shared<TestPacket>(std::to_string(i), box, src), m);
  };
  for (int i = 0; i < 200; ++i) send(i);
  ASSERT_TRUE(box->Wait([](Inbox& b) { return b.drops == 72; }));
  gate->CountDown();
  ASSERT_TRUE(box->Wait([](Inbox& b) { return b.answers.size() == 128; }));
  {
    std::lock_guard lock(box->mu);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(box->answers[i], std::to_string(i));
    EXPECT_EQ(box->from[0], dst.String());
  }
  EXPECT_EQ(f.tunnel->Flows(), 1u);
  EXPECT_EQ(listens.load(), 1);
  EXPECT_EQ(f.stats.TotalTraffic(false).up, f.stats.TotalTraffic(false).down);

  // Idle expiry: a datagram 59 s after the start keeps the flow; 60 s without one ends it.
  ASSERT_TRUE(Eventually([&] { return f.clock->Sleepers() == 1; }));
  f.clock->Advance(std::chrono::seconds(59));
  send(500);
  ASSERT_TRUE(box->Wait([](Inbox& b) { return b.answers.size() == 129; }));
  f.clock->Advance(std::chrono::seconds(1));  // the first deadline passes, activity moved it
  ASSERT_TRUE(Eventually([&] { return f.clock->Sleepers() == 1; }));
  f.clock->Advance(std::chrono::seconds(58));
  EXPECT_EQ(f.tunnel->Flows(), 1u);
  f.clock->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return f.tunnel->Flows() == 0; }));
  EXPECT_EQ(f.stats.Count(), 0u);
  // The next datagram of the same source starts a new flow.
  send(600);
  ASSERT_TRUE(box->Wait([](Inbox& b) { return b.answers.size() == 130; }));
  EXPECT_EQ(listens.load(), 2);
  (void)server->Close();
}

// The DNS side's answers about addresses it handed out: a fake-IP range and the records it holds.
class FakePool final : public Enhancer {
 public:
  bool MappingEnabled() const override { return true; }
  bool IsFakeIP(const netip::Addr& ip) const override { return range.Contains(ip); }
  std::optional<std::string> FindHostByIP(const netip::Addr& ip) const override {
    auto it = records.find(ip);
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  netip::Prefix range = netip::MustParsePrefix("198.18.0.0/16");
  std::map<netip::Addr, std::string> records;
};

component::sniffer::DispatcherPtr HttpAndQuicSniffer(const clock::ClockPtr& clock) {
  component::sniffer::Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[component::sniffer::Type::kHTTP] = {true, {}};
  c.Sniffers[component::sniffer::Type::kQUIC] = {true, {}};
  auto d = component::sniffer::NewDispatcher(c, clock);
  EXPECT_TRUE(d) << d.error().Text();
  return d.value_or(nullptr);
}

TEST(TunnelTcp, FakeIpRecordsAndSniffingNameTheDestination) {
  auto pool = std::make_shared<FakePool>();
  pool->records[netip::MustParseAddr("198.18.0.5")] = "known.test";
  pool->records[netip::MustParseAddr("192.0.2.80")] = "mapped.test";
  const std::string request = "GET / HTTP/1.1\r\nHost: sniffed.test\r\n\r\n";
  struct Case {
    const char* name;
    const char* dst;
    bool sniff;
    std::string want_host;  // empty: the connection is given up
    const char* want_ip;    // empty: no address
    constant::DNSMode want_mode;
  } cases[] = {
      {"fake IP with its record", "198.18.0.5", false, "known.test", "",
       constant::DNSMode::kFakeIP},
      {"mapped real address", "192.0.2.80", false, "mapped.test", "192.0.2.80",
       constant::DNSMode::kMapping},
      {"fake IP without a record", "198.18.0.9", false, "", "", constant::DNSMode::kNormal},
      {"fake IP without a record, name sniffed", "198.18.0.9", true, "sniffed.test", "",
       constant::DNSMode::kNormal},
      // Only connections without a name are sniffed (unless forced): the record's name stays.
      {"a record's name is not sniffed over", "198.18.0.5", true, "known.test", "",
       constant::DNSMode::kFakeIP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tunnel::Options o;
    o.enhancer = pool;
    Fixture f(o);
    std::vector<Metadata> seen;
    std::mutex mu;
    auto rec_proxy = Recording("R", &seen, &mu);
    f.SetProxies({rec_proxy});
    f.tunnel->UpdateRules({Rule("DOMAIN-SUFFIX,test,R")}, {}, {});
    if (c.sniff) f.tunnel->UpdateSniffer(HttpAndQuicSniffer(f.clock));
    log::testing::LogRecorder rec;
    // The request is on its way before the tunnel reads, so sniffing never waits for it.
    auto m = To(c.dst, 80);
    auto client = f.Run([&]() -> constant::Task<net::ConnPtr> {
      auto pair = co_await net::nettest::LoopbackTcpPair(f.clock);
      auto src = pair.server->RemoteAddr()->GetAddrPort();
      m->src_ip = src->addr();
      m->src_port = src->port();
      auto w = co_await pair.client->Write(AsBytes(request));
      if (!w) co_return nullptr;
      runtime::Spawn(f.Ex(), f.tunnel->HandleTCPConn(pair.server, m), "inbound");
      co_return pair.client;
    });
    ASSERT_TRUE(client);
    EXPECT_EQ(f.Run([&] { return ReadAll(*client); }), "");
    ASSERT_TRUE(Eventually([&] { return f.stats.Count() == 0; }));
    std::lock_guard lock(mu);
    if (c.want_host.empty()) {
      EXPECT_TRUE(seen.empty());
      EXPECT_TRUE(rec.WaitFor("[Metadata PreHandle] error: fake DNS record 198.18.0.9 missing"));
      EXPECT_TRUE(rec.WaitFor(gofmt::Sprintf(
          "[Metadata PreHandle] failed to sniff a domain for connection %s --> %s, give up",
          m->SourceDetail(), m->RemoteAddress())));
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].host, c.want_host);
    EXPECT_EQ(seen[0].dst_ip.IsValid() ? seen[0].dst_ip.String() : "", c.want_ip);
    EXPECT_EQ(seen[0].dns_mode, c.want_mode);
  }
}

TEST(TunnelSniff, SwitchFollowsTheInstalledDispatcher) {
  Fixture f;
  EXPECT_FALSE(f.tunnel->IsSniffing());
  f.tunnel->SetSniffing(true);  // no dispatcher: nothing moves
  EXPECT_FALSE(f.tunnel->IsSniffing());
  component::sniffer::Config off;
  off.Sniffers[component::sniffer::Type::kHTTP] = {};
  auto disabled = component::sniffer::NewDispatcher(off, f.clock);
  ASSERT_TRUE(disabled);
  f.tunnel->UpdateSniffer(*disabled);
  EXPECT_FALSE(f.tunnel->IsSniffing());
  f.tunnel->SetSniffing(true);  // a disabled dispatcher: nothing moves
  EXPECT_FALSE(f.tunnel->IsSniffing());
  f.tunnel->UpdateSniffer(HttpAndQuicSniffer(f.clock));
  EXPECT_TRUE(f.tunnel->IsSniffing());
  f.tunnel->SetSniffing(false);
  EXPECT_FALSE(f.tunnel->IsSniffing());
  f.tunnel->SetSniffing(true);
  EXPECT_TRUE(f.tunnel->IsSniffing());
  f.tunnel->UpdateSniffer(nullptr);
  EXPECT_FALSE(f.tunnel->IsSniffing());
}

TEST(TunnelUdp, QuicFlowIsRoutedByItsSniffedName) {
  for (bool sniff : {true, false}) {
    SCOPED_TRACE(sniff ? "sniffing" : "not sniffing");
    Fixture f;
    std::mutex mu;
    std::vector<Metadata> seen;
    std::vector<std::string> chosen;
    auto recording = [&](std::string name) {
      auto p = std::make_shared<FakeProxy>(name, constant::AdapterType::kSocks5);
      p->listen = [&, name](const context::Context&,
                            const Metadata& m) -> constant::Task<Result<constant::PacketConnPtr>> {
        {
          std::lock_guard lock(mu);
          seen.push_back(m);
          chosen.push_back(name);
        }
        auto ex = co_await asio::this_coro::executor;
        auto u = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
        if (!u) co_return Fail(u.error());
        co_return std::make_shared<testing::ChainPacketConn>(*u, name);
      };
      return p;
    };
    auto q = recording("Q"), other = recording("OTHER");
    f.SetProxies({q, other});
    f.tunnel->UpdateRules({Rule("DOMAIN,example.com,Q"), Rule("MATCH,OTHER")}, {}, {});
    if (sniff) f.tunnel->UpdateSniffer(HttpAndQuicSniffer(f.clock));

    // A published client Initial (its hello names example.com), to an address that is never
    // reached: the test looks only at what the outbound was asked for.
    const auto initial = crypto::testutil::Hex(transport::quic::protect::testvec::kClientInitialV1);
    auto box = std::make_shared<Inbox>();
    auto m = UdpFromSocks(40001, netip::AddrPort(netip::MustParseAddr("192.0.2.44"), 443));
    f.tunnel->HandleUDPPacket(std::make_shared<TestPacket>(
                                  std::string(initial.begin(), initial.end()), box,
                                  netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:40001"))),
                              m);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return seen.size() == 1;
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(seen[0].host, sniff ? "example.com" : "");
    EXPECT_EQ(chosen[0], sniff ? "Q" : "OTHER");
  }
}

// A provider whose proxies and version the test sets.
class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  explicit FakeProvider(std::string name) : name_(std::move(name)) {}
  constant::Task<Status> Initial() override { co_return Ok(); }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::kProxy;
  }
  constant::Task<Status> Update() override { co_return Ok(); }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::kInline;
  }
  int64_t Count() const override { return static_cast<int64_t>(proxies.size()); }
  constant::Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return {}; }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies; }
  void RegisterHealthCheckTask(std::string, utils::IntRanges<uint16_t>, std::string,
                               uint64_t) override {}
  void Touch() override {}
  uint32_t Version() const override { return version; }

  std::vector<constant::ProxyPtr> proxies;
  uint32_t version = 1;

 private:
  std::string name_;
};

TEST(TunnelState, AllProxiesIsCachedUntilSomethingItWasBuiltFromChanges) {
  Fixture f;
  auto configured = std::make_shared<FakeProxy>("shared", constant::AdapterType::kSocks5);
  auto from_provider = std::make_shared<FakeProxy>("shared", constant::AdapterType::kHttp);
  auto extra = std::make_shared<FakeProxy>("extra", constant::AdapterType::kHttp);
  auto p1 = std::make_shared<FakeProvider>("p1");
  p1->proxies = {from_provider};
  auto install = [&](ProxyProviders providers) {
    f.tunnel->UpdateProxies({{"DIRECT", f.direct}, {"shared", configured}}, std::move(providers));
  };
  install({{"p1", p1}});

  auto first = f.tunnel->AllProxies();
  ASSERT_EQ(first->size(), 2u);
  // The provider's proxy hides the configured one of the same name, only in this view.
  EXPECT_EQ(first->at("shared"), from_provider);
  EXPECT_EQ(f.tunnel->Proxies()->at("shared"), configured);
  EXPECT_EQ(f.tunnel->AllProxies(), first) << "nothing changed: the same map";

  struct Step {
    const char* what;
    std::function<void()> change;
    size_t want_size;
  } steps[] = {
      {"a provider's version moves",
       [&] {
         p1->proxies = {from_provider, extra};
         p1->version = 2;
       },
       3},
      {"the proxy table is replaced",
       [&] {
         install({{"p1", p1}});
       },
       3},
      {"the cache is dropped", [&] { f.tunnel->InvalidateAllProxies(); }, 3},
      {"a provider is added",
       [&] {
         install({{"p1", p1}, {"p2", std::make_shared<FakeProvider>("p2")}});
       },
       3},
      {"a provider is removed", [&] { install({}); }, 2},
  };
  auto last = first;
  for (const auto& s : steps) {
    s.change();
    auto now = f.tunnel->AllProxies();
    EXPECT_NE(now, last) << s.what;
    EXPECT_EQ(now->size(), s.want_size) << s.what;
    EXPECT_EQ(f.tunnel->AllProxies(), now) << s.what << ": then cached again";
    last = now;
  }
  EXPECT_EQ(last->at("shared"), configured);
}

TEST(DnsDialer, RoutesByRulesByNameOrByInterface) {
  Fixture f;
  log::testing::LogRecorder rec;
  std::vector<Metadata> seen;
  std::mutex mu;
  auto direct = Recording("DIRECT", &seen, &mu);
  auto tcp_only = Recording("T", &seen, &mu);
  tcp_only->udp = false;
  f.direct = direct;
  f.SetProxies({tcp_only});
  f.tunnel->SetMode(TunnelMode::kDirect);
  f.resolver->answer = netip::MustParseAddr("192.0.2.53");

  // "RULES" in mode direct: through DIRECT, as the engine's own connection, listed but not
  // counted into the totals.
  DNSDialer rules(f.tunnel, f.resolver, nullptr, "RULES", component::dialer::testing::WithTestParts());
  auto c = f.Run([&]() -> constant::Task<Result<net::ConnPtr>> {
    netip::Destination dest{"dns.test", {}, 853};
    auto ctx = context::Background();
    co_return co_await rules.DialContext(ctx, "tcp", dest);
  });
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(f.resolver->calls.load(), 1);  // resolved before matching, so address rules see it
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, constant::Type::kInner);
    EXPECT_EQ(seen[0].dst_ip.String(), "192.0.2.53");
  }
  EXPECT_EQ(f.stats.Count(), 1u);
  f.Run([&]() -> constant::Task<void> { (void)co_await (*c)->Write(AsBytes("query")); });
  EXPECT_EQ(f.stats.TotalTraffic(false).up, 0);
  (void)(*c)->Close();
  EXPECT_EQ(f.stats.Count(), 0u);
  EXPECT_TRUE(rec.WaitFor("[TCP] orvane --> dns.test:853 using DIRECT"));

  // A proxy that cannot carry UDP, by name.
  DNSDialer named(f.tunnel, f.resolver, nullptr, "T", component::dialer::testing::WithTestParts());
  auto u = f.Run([&]() -> constant::Task<Result<net::ConnPtr>> {
    netip::Destination dest{"dns.test", {}, 53};
    auto ctx = context::Background();
    co_return co_await named.DialContext(ctx, "udp", dest);
  });
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "proxy adapter [T] UDP is not supported");
  EXPECT_EQ(f.resolver->calls.load(), 2);  // the name was resolved before the outbound was asked

  // A name that is no proxy: a direct dial bound to that interface.
  auto echo = Serve(f, Echo);
  DNSDialer bound(f.tunnel, f.resolver, nullptr, "lo", component::dialer::testing::WithTestParts());
  auto b = f.Run([&]() -> constant::Task<Result<net::ConnPtr>> {
    auto dest = netip::Destination::FromAddrPort(echo.addr);
    auto ctx = context::Background();
    co_return co_await bound.DialContext(ctx, "tcp", dest);
  });
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(f.Run([&]() -> constant::Task<std::string> {
              (void)co_await (*b)->Write(AsBytes("q"));
              co_await net::wrap::CloseWrite(*b);
              co_return co_await ReadAll(**b);
            }),
            "q|done");
  EXPECT_EQ(direct->dials.load(), 1);
}

// A server that takes connections and then neither reads, writes nor closes them.
struct SilentServer {
  explicit SilentServer(Fixture& f)
      : s(Serve(f, [mu = mu, held = held](net::ConnPtr c) -> constant::Task<void> {
          std::lock_guard lk(*mu);
          held->push_back(c);
          co_return;
        })) {}
  ~SilentServer() {
    std::lock_guard lk(*mu);
    for (auto& c : *held) (void)c->Close();
  }
  net::ConnPtr At(size_t i) {
    std::lock_guard lk(*mu);
    return i < held->size() ? (*held)[i] : nullptr;
  }
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<net::ConnPtr>> held = std::make_shared<std::vector<net::ConnPtr>>();
  Server s;
};

// Once the client has ended its side, a relay to an upstream that never answers the end ends
// after the idle time (10 s without a byte; bytes that still come restart it), so the
// connection and its tracker go away.
TEST(TunnelTcp, AHalfClosedRelayLeftSilentEndsAfterItsIdleTime) {
  Fixture f;
  SilentServer silent(f);
  auto c = f.Connect(To(silent.s.addr));
  // The relay runs once the wait for the client's first bytes (a wait on the same clock) is
  // stopped.
  ASSERT_TRUE(Eventually([&] {
    return f.stats.Count() == 1 && silent.At(0) != nullptr && f.clock->Sleepers() == 0;
  }));
  const size_t base = f.clock->Sleepers();
  f.Run([&]() -> constant::Task<void> {
    CO_ASSERT(co_await c->Write(AsBytes("hi")));
    co_await net::wrap::CloseWrite(c);
  });
  auto seen = std::make_shared<std::atomic<size_t>>(0);
  auto got = asio::co_spawn(f.Ex(0), ReadAll(*c, seen), asio::use_future);
  ASSERT_TRUE(Eventually([&] { return f.clock->Sleepers() > base; }));
  f.clock->Advance(std::chrono::seconds(9));
  // The upstream still sends: the wait starts again from there.
  auto up = silent.At(0);
  f.Run([&]() -> constant::Task<void> { CO_ASSERT(co_await up->Write(AsBytes("x"))); }, 1);
  // The clock moves on only once the byte has reached the client: the relay has marked the
  // traffic by then. The tracker counts it a moment before the mark, so its count alone would
  // let the clock move first, and the restarted wait would end a move later than it should.
  ASSERT_TRUE(Eventually([&] { return seen->load() == 1; }));
  EXPECT_EQ(f.stats.Snapshot().connections.front()->download_total.load(), 1);
  f.clock->Advance(std::chrono::seconds(9));
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(f.stats.Count(), 1u);
  f.clock->Advance(std::chrono::seconds(1));
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), "x");
  EXPECT_TRUE(Eventually([&] { return f.stats.Count() == 0; }));
}

// REJECT-DROP takes a request that the relay copies and holds the connection for 60 s before it
// ends it.
TEST(TunnelTcp, RejectDropHoldsTheConnectionForAMinute) {
  Fixture f;
  auto env = adapter::outbound::testing::TestEnvironment();
  env->clock = f.clock;
  f.SetProxies({adapter::NewProxy(adapter::outbound::NewRejectDrop(env), adapter::testing::TestProxyDeps())});
  f.tunnel->UpdateRules({Rule("DOMAIN,drop.test,REJECT-DROP"), Rule("MATCH,REJECT")}, {}, {});

  const size_t base = f.clock->Sleepers();
  const auto hold_until = f.clock->Now() + adapter::outbound::kDropStall;
  auto c = f.Connect(To("drop.test", 80));
  // The relay runs once the wait for the client's first bytes is over: its read of the dropped
  // upstream holds for a minute, and the peek's and the dial's waits are gone.
  ASSERT_TRUE(Eventually([&] {
    const auto pending = f.clock->Pending();
    return f.stats.Count() == 1 && pending.size() == base + 1 &&
           std::count(pending.begin(), pending.end(), hold_until) == 1;
  }));
  f.Run([&]() -> constant::Task<void> {
    CO_ASSERT(co_await c->Write(AsBytes("GET / HTTP/1.1\r\nHost: drop.test\r\n\r\n")));
  });
  auto got = asio::co_spawn(f.Ex(0), ReadAll(*c), asio::use_future);
  f.clock->Advance(std::chrono::seconds(59));
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  f.clock->Advance(std::chrono::seconds(1));
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), "");
  (void)c->Close();
  EXPECT_TRUE(Eventually([&] { return f.stats.Count() == 0; }));
}

// An outbound socket that reports its datagrams' sources as stream (TCP) addresses.
class StreamSourced final : public net::ForwardingPacketConn {
 public:
  using ForwardingPacketConn::ForwardingPacketConn;
  constant::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    auto r = co_await next_->ReadFrom(b);
    if (r && r->addr) r->addr = netip::TCPAddrFrom(*r->addr->GetAddrPort());
    co_return r;
  }
};

// A reply whose source is not a UDP address is passed on as from the flow's destination, and the
// warning names the address's type.
TEST(TunnelUdp, AReplyFromANonUdpAddressIsWarnedAboutByItsType) {
  Fixture f;
  log::testing::LogRecorder rec;
  auto srv = net::UDPConn::Listen(f.Ex(1), netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  ASSERT_TRUE(srv);
  auto server = *srv;
  runtime::Spawn(f.Ex(1), [server]() -> constant::Task<void> {
    std::vector<uint8_t> b(2048);
    auto r = co_await server->ReadFrom(b);
    if (r) (void)co_await server->WriteTo({b.data(), r->n}, *r->addr);
  }, "udp echo");
  auto dst = server->LocalAddrPort();
  auto odd = std::make_shared<FakeProxy>("DIRECT", constant::AdapterType::kDirect);
  odd->listen = [&](const context::Context&,
                    const Metadata&) -> constant::Task<Result<constant::PacketConnPtr>> {
    auto ex = co_await asio::this_coro::executor;
    auto u = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    if (!u) co_return Fail(u.error());
    co_return std::make_shared<testing::ChainPacketConn>(
        std::make_shared<StreamSourced>(*u), "DIRECT");
  };
  f.SetProxies({odd});
  f.tunnel->SetMode(TunnelMode::kDirect);
  auto box = std::make_shared<Inbox>();
  auto m = UdpFromSocks(40001, dst);
  f.tunnel->HandleUDPPacket(
      std::make_shared<TestPacket>("ping", box,
                                   netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:40001"))),
      m);
  ASSERT_TRUE(box->Wait([](Inbox& b) { return b.answers.size() == 1; }));
  {
    std::lock_guard lock(box->mu);
    EXPECT_EQ(box->answers[0], "ping");
    EXPECT_EQ(box->from[0], dst.String());
  }
  EXPECT_TRUE(rec.WaitFor(gofmt::Sprintf(
      "server return a [orvane::netip::SockAddr](%s) which isn't a *net.UDPAddr, force replace "
      "to (%s), this may be caused by a wrongly implemented server",
      dst.String(), dst.String())));
  (void)server->Close();
}

}  // namespace
}  // namespace orvane::tunnel
