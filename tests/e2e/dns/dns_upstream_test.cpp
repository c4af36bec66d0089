/*
 * Checks DNS clients and the resolver against server processes on loopback or inside network
 * namespaces: a scripted Python server, unbound, dnsdist in front of unbound, and dnsmasq. A
 * fixture's SetUp runs before every test, starts a new server through StartPeer and stores its
 * address. The tests then build a client with Transform from a NameServer and a ClientEnv, and
 * send questions from coroutines driven by RunCo or by an io_context of their own. The ClientEnv
 * carries the dialer, trust store, clock and counters, so a test changes one of these to provoke a
 * behaviour and reads the result from the reply, the counters or the log. The last cases go
 * through EngineRoot instead, to check how the engine picks its servers. Tests that need unbound,
 * dnsdist, dnsmasq or root skip themselves when these are absent.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <sstream>

#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "component/ca/ca.h"
#include "component/dialer/dialer.h"
#include "core/root/engine_root.h"
#include "dns/client.h"
#include "dns/msgutil.h"
#include "dns/resolver.h"
#include "log/log.h"
#include "log/log_testing.h"
#include "tests/e2e/peers.h"
#include "component/dialer/dialer_testing.h"

namespace orvane::dns {
namespace {

using net::nettest::RunCo;
using velora::e2e::Child;
using velora::e2e::Listen;
using velora::e2e::StartPeer;
using velora::e2e::TempDir;

// Without VELORA_SOURCE_DIR the path is relative to the working directory, so the tests then have
// to run from the source root.
std::string Fixture(const std::string& f) {
  const char* root = std::getenv("VELORA_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tests/fixtures/dns/" + f;
}

// The dialer ignores both of its arguments and builds a new Dialer per call, so no resolver or
// name server setting affects how the test connects. Trust stays null unless a test passes a
// store, which is enough for the plain UDP and TCP cases.
ClientEnvPtr DirectEnv(component::ca::TrustStorePtr trust = nullptr) {
  auto env = std::make_shared<ClientEnv>();
  env->dialer = [](ResolverPtr, const NameServer&) -> net::DialerPtr {
    return std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(component::dialer::testing::WithTestParts()));
  };
  env->trust = std::move(trust);
  env->clock = clock::System();
  return env;
}

// The client and the name are taken by value so that the coroutine frame owns them while it is
// suspended; callers pass temporaries such as Make("udp"). Names are given fully qualified, with
// the final dot.
Task<Result<Msg>> Ask(ClientPtr c, std::string name, uint16_t type) {
  Msg q;
  q.SetQuestion(name, type);
  co_return co_await c->ExchangeContext(context::Background(), q);
}

// Returns the first string of the first TXT record that has one and skips records of other types.
// An empty result means that no such record was found, so a test expecting text fails on it rather
// than crashing.
std::string Txt(const Msg& m) {
  for (const auto& rr : m.answers) {
    if (const auto* t = std::get_if<TXT>(&rr.data); t && !t->txt.empty()) return t->txt[0];
  }
  return "";
}

// The scripted server on one UDP+TCP port.
class ScriptedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<int> ports;
    // The command line is built in a callback because the port is not known until StartPeer has
    // picked it. The same port comes back through ports for addr_.
    server_ = StartPeer(
        {Listen::kTcpAndUdp},
        [](const std::vector<int>& p) {
          return Child({"/usr/bin/python3", Fixture("scripted_server.py"), std::to_string(p[0])});
        },
        &ports);
    // A fatal failure here leaves SetUp, and gtest then does not run the test body, so no case
    // works with an unset addr_.
    ASSERT_GT(server_.pid(), 0) << "scripted DNS server did not start";
    addr_ = "127.0.0.1:" + std::to_string(ports[0]);
    // The server has bound its port before it answers; on a loaded machine the first answer can
    // take longer than a query's time-out. One answered warm-up query (a name no case counts).
    bool answered = false;
    // At most five queries, each from a new client, stopping at the first one answered. An error
    // reply from the exchange counts as no answer.
    for (int i = 0; i < 5 && !answered; ++i) {
      RunCo([&]() -> Task<void> {
        answered = (co_await Ask(Make("udp"), "warmup.test.", kTypeA)).has_value();
      });
    }
    ASSERT_TRUE(answered) << "scripted DNS server does not answer";
  }
  // One NameServer goes in, so the client wanted is the front of the list. Clients made here share
  // env_ and therefore its counters; a test that needs counters starting from zero makes its own
  // environment. Needs addr_, so it can be called only once SetUp has set it.
  ClientPtr Make(const std::string& net, std::map<std::string, std::string> params = {}) {
    return Transform({NameServer{net, addr_, nullptr, "", std::move(params)}}, nullptr, env_)
        .front();
  }
  Child server_;
  std::string addr_;
  ClientEnvPtr env_ = DirectEnv();
};

TEST_F(ScriptedServer, TruncatedUdpReplyIsAskedAgainOverTcp) {
  for (const char* net : {"udp", "tcp"}) {
    SCOPED_TRACE(net);
    auto c = Make(net);
    RunCo([&]() -> Task<void> {
      auto r = co_await Ask(c, "trunc.test.", kTypeA);
      CO_ASSERT(r.has_value());
      EXPECT_FALSE(r->header.truncated);
      EXPECT_EQ(MsgToIP(*r), std::vector{netip::MustParseAddr("192.0.2.10")});
      // Asks the server how many queries it has seen for trunc.test. Inside the loop it is enough
      // that this is answered; the number is checked once both clients have run.
      auto n = co_await Ask(c, "trunc.test.count.test.", kTypeTXT);
      CO_ASSERT(n.has_value());
    });
  }
  // One UDP and one TCP query from the udp client, one TCP query from the tcp client.
  RunCo([&]() -> Task<void> {
    // Count queries use another name, so the two sent in the loop do not add to the total: 2 from
    // the udp client plus 1 from the tcp client gives 3.
    auto n = co_await Ask(Make("udp"), "trunc.test.count.test.", kTypeTXT);
    CO_ASSERT(n.has_value());
    EXPECT_EQ(Txt(*n), "3");
  });
}

TEST_F(ScriptedServer, ClientSubnetReachesTheServer) {
  struct Case {
    std::map<std::string, std::string> params;
    // What the server reports of the option it received, as family/source prefix/scope
    // prefix/address, with family 1 for IPv4 and 2 for IPv6, or "none" when the query had no such
    // option.
    std::string seen;
  };
  std::vector<Case> cases = {
      {{}, "none"},
      {{{"ecs", "192.0.2.77"}}, "1/32/0/192.0.2.77"},
      {{{"ecs", "198.51.100.0/24"}}, "1/24/0/198.51.100.0"},
      {{{"ecs", "2001:db8:1:2::/56"}}, "2/56/0/2001:db8:1::"},
      {{{"ecs", "no-address"}}, "none"},
  };
  for (const auto& c : cases) {
    auto client = Make("udp", c.params);
    RunCo([&]() -> Task<void> {
      auto r = co_await Ask(client, "ecs.test.", kTypeTXT);
      CO_ASSERT(r.has_value());
      EXPECT_EQ(Txt(*r), c.seen);
    });
  }
}

TEST_F(ScriptedServer, BadRepliesAreRefusedCountedAndNeverCached) {
  struct Case {
    const char* name;
    uint16_t type;
  };
  for (const auto& c : {Case{"bad.test.", kTypeA}, Case{"big.test.", kTypeTXT}}) {
    SCOPED_TRACE(c.name);
    // A new environment per case starts bad_replies at zero, so the count checked below cannot
    // come from the previous case.
    auto env = DirectEnv();
    Resolver::Parts p;
    p.main = Transform({NameServer{"udp", addr_}}, nullptr, env);
    p.cache = NewCache("", 0);
    p.clock = clock::System();
    auto r = std::make_shared<Resolver>(std::move(p));
    RunCo([&]() -> Task<void> {
      Msg q;
      q.SetQuestion(c.name, c.type);
      auto got = co_await r->ExchangeContext(context::Background(), q);
      CO_ASSERT(!got.has_value());
      // The kind of the error is matched rather than its text, which also shows that the resolver
      // passes the client's error kind through to its caller.
      EXPECT_TRUE(Is(got.error(), ErrMalformed())) << got.error().Text();
    });
    // A lower bound, because a client may ask again after a bad reply and count more than one.
    EXPECT_GE(env->stats->bad_replies.load(), 1u);
    // Looks in the resolver's own cache under the same name, type and class the query used, so a
    // stored bad reply would be found here.
    EXPECT_FALSE(GetMsgFromCache(*r->GetParts().cache, Question{c.name, c.type, kClassINET}));
  }
}

TEST_F(ScriptedServer, ServerFailureFailsTheBatch) {
  Resolver::Parts p;
  p.main = {Make("udp")};
  p.cache = NewCache("", 0);
  p.clock = clock::System();
  auto r = std::make_shared<Resolver>(std::move(p));
  RunCo([&]() -> Task<void> {
    Msg q;
    q.SetQuestion("servfail.test.", kTypeTXT);
    auto got = co_await r->ExchangeContext(context::Background(), q);
    CO_ASSERT(!got.has_value());
    // The text has two layers: the resolver's prefix about the whole batch, then the error of the
    // first client that failed. With one client in main, that first error is its SERVFAIL. TXT and
    // not A is asked, but the failure is reported the same way for the batch.
    EXPECT_EQ(got.error().Text(), "all DNS requests failed, first error: server failure: SERVFAIL");
  });
}

// unbound serving a local zone on loopback: UDP and TCP on one port, DNS over TLS on another
// (certificate for localhost and 127.0.0.1 from a test CA).
class Unbound : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the tests of this fixture need
    // no check of their own for unbound.
    if (access("/usr/sbin/unbound", X_OK) != 0) GTEST_SKIP() << "unbound is not installed";
    // Has to come before the server starts, since the configuration written below points unbound
    // at leaf.key and leaf.chain.pem in this directory.
    ASSERT_TRUE(velora::e2e::MakeCerts(dir_));
    std::vector<int> ports;
    server_ = StartPeer(
        {Listen::kTcpAndUdp, Listen::kTcp},
        [&](const std::vector<int>& p) {
          std::ofstream conf(dir_ / "unbound.conf");
          // An interface whose port equals tls-port speaks TLS, so p[0] serves plain DNS and p[1]
          // DNS over TLS. The static zone makes unbound answer from local-data itself and return
          // NXDOMAIN for other names under velora.test, so the tests need no outside network.
          conf << "server:\n  interface: 127.0.0.1@" << p[0] << "\n  interface: 127.0.0.1@" << p[1]
               << "\n  tls-port: " << p[1] << "\n  tls-service-key: \"" << (dir_ / "leaf.key")
               << "\"\n  tls-service-pem: \"" << (dir_ / "leaf.chain.pem") << "\"\n"
               << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \""
               << dir_.path.string() << "\"\n  pidfile: \"\"\n  use-syslog: no\n"
               << "  logfile: \"\"\n  do-ip6: no\n  access-control: 127.0.0.0/8 allow\n"
               << "  module-config: \"iterator\"\n"
               << "  local-zone: \"velora.test.\" static\n"
               << "  local-data: \"svc.velora.test. 300 IN A 127.0.0.1\"\n"
               << "  local-data: \"svc.velora.test. 300 IN AAAA ::1\"\n"
               << "remote-control:\n  control-enable: no\n";
          // The stream is still in scope when the child starts, so without this close unbound
          // could read a file whose end is still in the buffer.
          conf.close();
          // The -d flag keeps unbound in the foreground, so the process started here stays the
          // server and its pid stays valid.
          return Child({"/usr/sbin/unbound", "-d", "-c", dir_ / "unbound.conf"},
                       dir_ / "unbound.log");
        },
        &ports);
    ASSERT_GT(server_.pid(), 0) << "unbound did not start";
    addr_ = "127.0.0.1:" + std::to_string(ports[0]);
    tls_port_ = ports[1];
  }
  // Declared before server_ and so destroyed after it: the directory with the configuration, keys
  // and log outlasts the process object that uses it.
  TempDir dir_;
  Child server_;
  std::string addr_;
  int tls_port_ = 0;
};

// Counts the connections its clients open.
struct CountingEnv {
  // Shared ownership, because copies of the dialer's closures hold the counter too and may outlive
  // this struct.
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  ClientEnvPtr env;
  explicit CountingEnv(component::ca::TrustStorePtr trust, clock::ClockPtr clock = clock::System()) {
    auto e = std::make_shared<ClientEnv>();
    e->trust = std::move(trust);
    e->clock = std::move(clock);
    // The init-capture copies the shared pointer itself; a plain use of the member would capture
    // this and tie the dialer to the struct's lifetime. The count goes up before the dial's
    // outcome is known, so failed dials are counted as well.
    e->dialer = [dials = dials](ResolverPtr, const NameServer&) -> net::DialerPtr {
      auto inner = std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(component::dialer::testing::WithTestParts()));
      return net::MakeDialer([inner, dials](const context::Context& ctx, const std::string& network,
                                            const netip::Destination& d) {
        (*dials)++;
        return inner->DialContext(ctx, network, d);
      });
    };
    env = e;
  }
};

TEST_F(Unbound, DnsOverTls) {
  // Each row runs two queries through one client. A row that works reuses its connection and dials
  // once, or twice with disable-reuse. A row that is expected to fail stops after its first query,
  // hence one dial there too.
  struct Case {
    const char* name;
    std::string host;
    std::map<std::string, std::string> params;
    bool trust_ca;
    bool ok;
    int dials;  // for two queries
    clock::ClockPtr clock = clock::System();  // the engine's
  };
  // The engine's corrected time is 2100: the server's certificate (a year from today) has expired
  // by it, although the system's clock finds it valid.
  const auto in_2100 = std::make_shared<clock::ManualClock>(
      clock::WallTime(std::chrono::seconds(4'102'444'800)));
  std::vector<Case> cases = {
      {"IP literal verified against the certificate's addresses", "127.0.0.1", {}, true, true, 1},
      {"untrusted certificate", "127.0.0.1", {}, false, false, 1},
      {"skip-cert-verify", "127.0.0.1", {{"skip-cert-verify", "true"}}, false, true, 1},
      {"name-cert-verify with a name the certificate has", "127.0.0.1",
       {{"name-cert-verify", "localhost"}}, true, true, 1},
      {"name-cert-verify with another name", "127.0.0.1",
       {{"name-cert-verify", "other.example"}}, true, false, 1},
      {"disable-reuse opens one connection per query", "127.0.0.1",
       {{"disable-reuse", "true"}}, true, true, 2},
      {"certificate checked at the engine's time", "127.0.0.1", {}, true, false, 1, in_2100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own for each row, so a CA added for one row does not make the certificate
    // trusted in the next.
    auto trust = std::make_shared<component::ca::TrustStore>();
    if (c.trust_ca) {
      std::ifstream f(dir_ / "ca.pem");
      std::stringstream ss;
      ss << f.rdbuf();
      ASSERT_TRUE(trust->Add(ss.str()));
    }
    CountingEnv counting(trust, c.clock);
    auto client = Transform({NameServer{"tls", c.host + ":" + std::to_string(tls_port_), nullptr,
                                        "", c.params}},
                            nullptr, counting.env)
                      .front();
    EXPECT_EQ(client->Address(), "tls://127.0.0.1:" + std::to_string(tls_port_));
    RunCo([&]() -> Task<void> {
      for (int i = 0; i < 2; ++i) {
        auto a = co_await Ask(client, "svc.velora.test.", kTypeA);
        EXPECT_EQ(a.has_value(), c.ok) << (a ? "" : a.error().Text());
        // Ends the coroutine at the first failure, which keeps the dial count of the failing rows
        // at 1 instead of 2.
        if (!a) co_return;
        EXPECT_EQ(MsgToIP(*a), std::vector{netip::MustParseAddr("127.0.0.1")});
      }
      // Pooled connections live on this loop: close them while it runs.
      client->ResetConnection();
    });
    EXPECT_EQ(counting.dials->load(), c.dials);
  }
}

TEST_F(Unbound, UdpAndTcpClients) {
  for (const char* net : {"udp", "tcp"}) {
    SCOPED_TRACE(net);
    auto c = Transform({NameServer{net, addr_}}, nullptr, DirectEnv()).front();
    RunCo([&]() -> Task<void> {
      auto a = co_await Ask(c, "svc.velora.test.", kTypeA);
      CO_ASSERT(a.has_value());
      EXPECT_EQ(MsgToIP(*a), std::vector{netip::MustParseAddr("127.0.0.1")});
      auto aaaa = co_await Ask(c, "svc.velora.test.", kTypeAAAA);
      CO_ASSERT(aaaa.has_value());
      EXPECT_EQ(MsgToIP(*aaaa), std::vector{netip::MustParseAddr("::1")});
      // NXDOMAIN is a proper answer and not a failed exchange: the client returns a message, and
      // the missing name shows in its rcode.
      auto none = co_await Ask(c, "missing.velora.test.", kTypeA);
      CO_ASSERT(none.has_value());
      EXPECT_EQ(none->header.rcode, kRcodeNameError);
    });
  }
}

// dnsdist in front of unbound: DNS over HTTPS on a plain HTTP port (HTTP/1.1) and on a TLS
// port (HTTP/2 chosen by the server).
TEST_F(Unbound, DnsOverHttps) {
  if (access("/usr/bin/dnsdist", X_OK) != 0) GTEST_SKIP() << "dnsdist is not installed";
  std::vector<int> ports;
  // p[0] is dnsdist's plain DNS port, p[1] gets no certificate and so serves DNS over HTTP, and
  // p[2] serves it over TLS with the leaf certificate. The health check asks for a name that
  // unbound holds locally, so the backend counts as up without outside network.
  Child dnsdist = StartPeer(
      {Listen::kTcpAndUdp, Listen::kTcp, Listen::kTcp},
      [&](const std::vector<int>& p) {
        std::ofstream conf(dir_ / "dnsdist.conf");
        conf << "setLocal('127.0.0.1:" << p[0] << "')\n"
             << "newServer({address='" << addr_ << "', checkName='svc.velora.test.'})\n"
             << "addDOHLocal('127.0.0.1:" << p[1] << "', nil, nil, '/dns-query')\n"
             << "addDOHLocal('127.0.0.1:" << p[2] << "', '" << (dir_ / "leaf.chain.pem") << "', '"
             << (dir_ / "leaf.key") << "', '/dns-query')\n";
        conf.close();
        return Child({"/usr/bin/dnsdist", "--supervised", "--disable-syslog", "-C",
                      dir_ / "dnsdist.conf"},
                     dir_ / "dnsdist.log");
      },
      &ports);
  ASSERT_GT(dnsdist.pid(), 0) << "dnsdist did not start";
  auto trust = std::make_shared<component::ca::TrustStore>();
  {
    std::ifstream f(dir_ / "ca.pem");
    std::stringstream ss;
    ss << f.rdbuf();
    ASSERT_TRUE(trust->Add(ss.str()));
  }
  // The protocol used is visible to this test through the client's log lines, so the level is
  // lowered for the recorder and put back at the end.
  log::SetLevel(log::LogLevel::kDebug);
  struct Case {
    std::string url;
    std::string proto;
  };
  for (const auto& c : {Case{"http://127.0.0.1:" + std::to_string(ports[1]) + "/dns-query",
                             "HTTP/1.1"},
                        Case{"https://127.0.0.1:" + std::to_string(ports[2]) + "/dns-query",
                             "HTTP/2.0"}}) {
    SCOPED_TRACE(c.url);
    // A recorder per case, so the one matching line expected below belongs to this exchange.
    log::testing::LogRecorder rec;
    // The client keeps its connection for the next query, so the loop is not run until it has
    // nothing left: the exchange's own coroutine ends it, with the client reset and dropped.
    boost::asio::io_context io;
    bool finished = false;
    boost::asio::co_spawn(
        io,
        [&]() -> Task<void> {
          auto client = Transform({NameServer{"https", c.url}}, nullptr, DirectEnv(trust)).front();
          EXPECT_EQ(client->Address(), c.url);
          Msg q;
          q.SetQuestion("svc.velora.test.", kTypeAAAA);
          // DNS over HTTPS requests commonly carry id 0 on the wire, so a fixed non-zero id shows
          // that the reply comes back with the caller's id.
          q.header.id = 4242;
          auto a = co_await client->ExchangeContext(context::Background(), q);
          client->ResetConnection();
          client.reset();
          // Set before the assertions, because a failing CO_ASSERT leaves the coroutine early and
          // the loop below would otherwise wait out its whole limit.
          finished = true;
          CO_ASSERT(a.has_value());
          EXPECT_EQ(a->header.id, 4242);
          EXPECT_EQ(MsgToIP(*a), std::vector{netip::MustParseAddr("::1")});
        },
        [](std::exception_ptr e) {
          // Rethrowing here brings an exception from the coroutine out of io.run_one_for and fails
          // the test at once.
          if (e) std::rethrow_exception(e);
        });
    // The steady clock gives the wait a firm end. Each run_one_for returns after 100 ms at the
    // latest, so the flag and the limit are looked at regularly even when nothing happens.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished && std::chrono::steady_clock::now() < limit) io.run_one_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(finished) << "the exchange did not end";
    // What the reset closed gets its turns, bounded.
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rec.With("answered over " + c.proto).size(), 1u);
  }
  {
    SCOPED_TRACE("certificate checked at the engine's time");
    // Keeps the dialer and the trust store and replaces just the clock. The same URL was answered
    // above with the same CA, so the refusal here comes from the time.
    auto env = std::make_shared<ClientEnv>(*DirectEnv(trust));
    env->clock = std::make_shared<clock::ManualClock>(
        clock::WallTime(std::chrono::seconds(4'102'444'800)));  // 2100: the leaf has expired
    auto client = Transform({NameServer{"https", "https://127.0.0.1:" + std::to_string(ports[2]) +
                                                     "/dns-query"}},
                            nullptr, env)
                      .front();
    RunCo([&]() -> Task<void> {
      Msg q;
      q.SetQuestion("svc.velora.test.", kTypeA);
      auto a = co_await client->ExchangeContext(context::Background(), q);
      EXPECT_FALSE(a.has_value());
    });
  }
  log::SetLevel(log::LogLevel::kInfo);
}

// dnsmasq hands out a name server over DHCP on a veth pair inside a network namespace of the
// test's own thread (sockets and child processes made on that thread live in it).
TEST(DhcpNamespace, LearnedServerAnswers) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed";
  TempDir dir;
  // Written by the thread and read after join, which orders the accesses without a lock. A
  // non-empty error means that the thread stopped early.
  std::string address, answer, error;
  std::thread t([&] {
    // Applies to the calling thread alone, so the rest of the test process keeps its network. The
    // sockets, shell commands and children made below must therefore come from this thread.
    if (unshare(CLONE_NEWNET) != 0) {
      error = "unshare failed";
      return;
    }
    // dnsmasq runs in a namespace of its own on the far end of the pair: a broadcast that came
    // back into the sender's own namespace would be dropped for its local source address.
    std::string dnsmasq_cmd =
        "while ! ip link show vdB >/dev/null 2>&1; do sleep 0.05; done; ip link set lo up && "
        "ip addr add 10.99.0.1/24 dev vdB && ip link set vdB up && exec /usr/sbin/dnsmasq "
        "--no-daemon --conf-file=/dev/null --user=root --interface=vdB --bind-interfaces "
        "--no-resolv --no-hosts --no-ping --dhcp-range=10.99.0.50,10.99.0.60,12h "
        "--dhcp-option=6,10.99.0.1 --address=/velora.test/192.0.2.5 --log-dhcp "
        "--log-facility=- --dhcp-leasefile=" + (dir / "leases") + " --pid-file=" + (dir / "pid");
    // The child starts before the veth pair exists because the pair's far end is moved into its
    // namespace by pid; the shell waits until vdB shows up. unshare and the shell both exec the
    // next program, so this pid goes on to be dnsmasq's.
    Child dnsmasq({"/usr/bin/unshare", "-n", "/bin/sh", "-c", dnsmasq_cmd}, dir / "dnsmasq.log");
    // The peer has its own namespace once its namespace link differs from this thread's.
    auto ns_of = [](const std::string& path) {
      std::error_code ec;
      return std::filesystem::read_symlink(path, ec).string();
    };
    // Uses thread-self because /proc/self describes the main thread, which has stayed in the
    // original namespace.
    const std::string own = ns_of("/proc/thread-self/ns/net");
    const std::string peer = "/proc/" + std::to_string(dnsmasq.pid()) + "/ns/net";
    // Waits up to 500 times 10 ms, about 5 seconds. Moving vdB before the child has left this
    // namespace would leave both ends on the same side. A link that cannot be read gives an empty
    // string, which ends the wait too.
    for (int i = 0; i < 500 && ns_of(peer) == own; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polls another process
    }
    if (velora::e2e::Sh("ip link set lo up && ip link add vdA type veth peer name vdB netns " +
                        std::to_string(dnsmasq.pid()) +
                        " && ip addr add 10.99.0.2/24 dev vdA && ip link set vdA up") != 0) {
      error = "veth setup failed";
      return;
    }
    if (!velora::e2e::WaitListening(dnsmasq, {53}, {Listen::kTcpAndUdp})) {
      error = "dnsmasq did not start";
      return;
    }
    // For a dhcp server the address field is an interface name. The client has to obtain its
    // server through vdA before it can send the question.
    auto client = Transform({NameServer{"dhcp", "vdA"}}, nullptr, DirectEnv()).front();
    RunCo([&]() -> Task<void> {
      Msg q;
      q.SetQuestion("svc.velora.test.", kTypeA);
      auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(5));
      auto r = co_await client->ExchangeContext(ctx, q);
      // Comes before the result is examined so that both the error path and the normal one release
      // the timeout.
      cancel();
      if (!r) {
        error = r.error().Text();
        co_return;
      }
      auto ips = MsgToIP(*r);
      answer = ips.empty() ? "" : ips[0].String();
    });
    address = client->Address();
  });
  t.join();
  // The server's log goes into the failure message, since the DHCP conversation is recorded there
  // and the directory is temporary.
  std::ifstream log(dir / "dnsmasq.log");
  std::stringstream ss;
  ss << log.rdbuf();
  ASSERT_EQ(error, "") << ss.str();
  EXPECT_EQ(answer, "192.0.2.5");
  EXPECT_EQ(address, "udp://10.99.0.1:53");
}

// A system that lists no server: only an installed resolver can answer.
struct NoServers final : SystemServers {
  Result<std::vector<std::string>> Read() override { return std::vector<std::string>{}; }
};

// A system listing the TUN adapter's own DNS address beside another server.
struct AdapterAndLoopback final : SystemServers {
  Result<std::vector<std::string>> Read() override {
    return std::vector<std::string>{"198.18.0.2", "127.0.0.1"};
  }
};

// The system client of the engine leaves out what the resolver front blacklists (the running TUN
// adapter's DNS address, whose queries the adapter would hand straight back to the engine).
TEST(EngineSystemDns, ServersOnTheFrontsBlacklistAreNotAsked) {
  velora::core::EngineRoot::Options o;
  o.workers = 1;
  o.system_dns = std::make_shared<AdapterAndLoopback>();
  // No fallback servers, so the client's list comes from AdapterAndLoopback alone and the address
  // checked at the end is predictable.
  o.system_dns_fallback = {};
  o.clock = clock::System();
  velora::core::EngineRoot root(o);
  root.Dns()->AddSystemDnsBlacklist({"198.18.0.2"});
  auto client = NewSystemClient(root.DnsClientEnv());
  RunCo([&]() -> Task<void> {
    Msg q;
    q.SetQuestion("blacklist.velora.test.", kTypeA);
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(2));
    (void)co_await client->ExchangeContext(ctx, q);  // nothing answers on loopback port 53
    cancel();
  });
  EXPECT_EQ(client->Address(), "system(udp://127.0.0.1:53)");
}

TEST_F(Unbound, EngineDialerResolvesThroughTheInstalledResolver) {
  velora::core::EngineRoot::Options o;
  o.workers = 1;
  // With no system servers and an empty fallback, a successful dial by name can only have used the
  // resolver installed below.
  o.system_dns = std::make_shared<NoServers>();
  o.system_dns_fallback = {};
  o.clock = clock::System();
  velora::core::EngineRoot root(o);
  Config c;
  c.NameServer = {NameServer{"udp", addr_}};
  root.Dns()->Install(
      std::make_shared<Resolvers>(NewResolver(c, ResolverEnv{root.DnsClientEnv(), root.Clock()})));
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 lets the kernel pick a free port, which is then read back to build the target.
    auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    CO_ASSERT(l.has_value());
    const std::string target = "svc.velora.test:" + std::to_string((*l)->AddrPort().port());
    const std::string network = "tcp4";
    const auto bg = context::Background();
    auto conn = co_await root.Dialer()->DialContext(bg, network, target);
    CO_ASSERT(conn.has_value());
    auto accepted = co_await (*l)->Accept(ex);
    CO_ASSERT(accepted.has_value());
    (*conn)->Close();
    (*accepted)->Close();
    // Without the installed resolver the system resolver has nothing to ask.
    root.Dns()->Install(nullptr);
    // The listener is still open and the target is the same, so what fails here is the lookup of
    // the name and not the connection.
    auto fails = co_await root.Dialer()->DialContext(bg, network, target);
    EXPECT_FALSE(fails.has_value());
  });
}

}  // namespace
}  // namespace orvane::dns
