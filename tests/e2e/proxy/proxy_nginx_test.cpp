// The proxy model against nginx and dig on loopback: DIRECT over IPv4 and IPv6, the delay test
// (on a manual clock, so delays are exact), and the DNS outbound answering dig.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <fstream>
#include <thread>

#include "adapter/outbound/builtin.h"
#include "adapter/outbound/outbound_testing.h"
#include "adapter/proxy.h"
#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "tests/e2e/peers.h"
#include "adapter/adapter_testing.h"

namespace velora::e2e {
namespace {

namespace asio = boost::asio;
using namespace orvane;
using adapter::outbound::Environment;
using clock::ManualClock;
using constant::Metadata;
using net::nettest::RunCo;

// Binding to port 0 (the zeroed sin6_port) claims a free port for a moment. Opening the socket
// proves little: a kernel can offer AF_INET6 while ::1 is not configured, and then only the bind
// fails.
bool HaveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Moves the manual clock on as the test's traffic goes: `dial` when the connection is made and
// `write` for every request written, so that every delay has an exact expected value.
class TimedConn final : public constant::ForwardingConn {
 public:
  TimedConn(constant::ConnPtr c, std::shared_ptr<ManualClock> clock, std::chrono::milliseconds w)
      : ForwardingConn(std::move(c)), clock_(std::move(clock)), write_(w) {}
  // The clock moves once per call, whatever the size of the buffer, and before the bytes go out. A
  // request therefore costs exactly one step only if it is sent in a single Write.
  constant::Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    clock_->Advance(write_);
    return next_->Write(b);
  }

 private:
  std::shared_ptr<ManualClock> clock_;
  std::chrono::milliseconds write_;
};

// Real traffic goes through the wrapped adapter while time comes from the manual clock, so the
// speed of the machine has no effect on a measured delay. UDP passes through without moving the
// clock.
class TimedAdapter final : public constant::ProxyAdapter {
 public:
  TimedAdapter(constant::ProxyAdapterPtr inner, std::shared_ptr<ManualClock> clock)
      : inner_(std::move(inner)), clock_(std::move(clock)) {}
  // With these defaults a test that dials once and writes one request measures 40 + 5 = 45 ms, the
  // number most tests below expect. The fields are public so that a test can change them between
  // runs.
  std::chrono::milliseconds dial{40}, write{5};

  std::string Addr() const override { return inner_->Addr(); }
  Status Close() override { return inner_->Close(); }
  constant::Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                                        const Metadata& m) override {
    // Advanced before the real dial, so a refused connection takes its 40 ms as well.
    clock_->Advance(dial);
    auto c = co_await inner_->DialContext(ctx, m);
    if (!c) co_return Fail(c.error());
    co_return std::make_shared<TimedConn>(*c, clock_, write);
  }
  bool IsL3Protocol(const Metadata& m) const override { return inner_->IsL3Protocol(m); }
  constant::Task<Result<constant::PacketConnPtr>> ListenPacketContext(const context::Context& ctx,
                                                                      const Metadata& m) override {
    return inner_->ListenPacketContext(ctx, m);
  }
  Result<std::string> MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return "timed"; }
  constant::ProxyInfo ProxyInfo() const override { return inner_->ProxyInfo(); }
  bool SupportUDP() const override { return true; }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return inner_->Type(); }
  constant::ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }

 private:
  constant::ProxyAdapterPtr inner_;
  std::shared_ptr<ManualClock> clock_;
};

// One nginx serves the whole suite, so its state is static. SetUpTestSuite cannot skip tests
// itself and leaves its result in the pointers: a null dir_ means nginx is not installed, a null
// nginx_ with dir_ set means it did not start.
class ProxyNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveProgram("nginx") && !std::filesystem::exists("/usr/sbin/nginx")) return;
    dir_ = new TempDir();
    // Must be known before StartPeer runs, because StartNginx reads ipv6_ while it writes the
    // configuration. A listen line for an address the host lacks would stop nginx from starting at
    // all.
    ipv6_ = HaveIPv6Loopback();
    std::vector<int> ports;
    Child nginx = StartPeer(
        {Listen::kTcp}, [&](const std::vector<int>& p) { return StartNginx(dir_->path, p[0]); },
        &ports);
    if (nginx.pid() <= 0) return;
    port_ = ports[0];
    // Moved to the heap so that the handle outlives this function; TearDownTestSuite deletes it.
    nginx_ = new Child(std::move(nginx));
  }
  static Child StartNginx(const std::filesystem::path& dir, int port) {
    std::string d = dir.string(), p = std::to_string(port);
    std::ofstream conf(d + "/nginx.conf");
    // With no daemon and no master process, nginx stays a single foreground process, so the
    // child's pid is the server itself. Pid file, logs and temp paths all point into the test's
    // directory, which lets an unprivileged user run it.
    conf << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n access_log off;\n"
         << " client_body_temp_path " << d << "/body; proxy_temp_path " << d << "/proxy;\n"
         << " fastcgi_temp_path " << d << "/fcgi; uwsgi_temp_path " << d << "/uwsgi;\n"
         << " scgi_temp_path " << d << "/scgi;\n"
         << " server {\n  listen 127.0.0.1:" << p << ";\n";
    if (ipv6_) conf << "  listen [::1]:" << p << ";\n";
    // /ip echoes the client address as nginx sees it, which tells the IPv4 and IPv6 connections
    // apart.
    conf << "  location = /generate_204 { return 204; }\n"
         << "  location = /moved { return 301 /generate_204; }\n"
         << "  location = /missing { return 404; }\n"
         << "  location = /ip { return 200 \"$remote_addr\"; }\n"
         << " }\n}\n";
    // Flushes the file before nginx is launched; otherwise it could read a configuration cut
    // short.
    conf.close();
    return Child({"nginx", "-c", d + "/nginx.conf", "-p", d}, d + "/nginx.out");
  }
  static void TearDownTestSuite() {
    // The server goes before the directory that holds its configuration and logs. Both pointers
    // may be null here, which delete accepts.
    delete nginx_;
    delete dir_;
    nginx_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "nginx not installed (package nginx-light)";
    ASSERT_TRUE(nginx_) << "nginx did not start";
  }
  // Always the IPv4 address, so the delay tests do not depend on ipv6_.
  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  static TempDir* dir_;
  static Child* nginx_;
  static int port_;
  static bool ipv6_;
};
TempDir* ProxyNginx::dir_ = nullptr;
Child* ProxyNginx::nginx_ = nullptr;
int ProxyNginx::port_ = 0;
bool ProxyNginx::ipv6_ = false;

TEST_F(ProxyNginx, DirectOverIPv4AndIPv6) {
  auto r = std::make_shared<adapter::outbound::testing::FakeResolver>();
  r->hosts["web6.test"] = {netip::MustParseAddr("::1")};
  r->hosts["web4.test"] = {netip::MustParseAddr("127.0.0.1")};
  auto env = adapter::outbound::testing::TestEnvironment();
  env->direct_resolver = r;
  auto direct = adapter::outbound::NewDirect(env);
  struct Case {
    std::string host;
    std::string want_peer;
  };
  std::vector<Case> cases = {{"127.0.0.1", "127.0.0.1"}, {"web4.test", "127.0.0.1"}};
  if (ipv6_) {
    cases.push_back({"::1", "::1"});
    cases.push_back({"web6.test", "::1"});
  }
  for (const auto& c : cases) {
    RunCo([&]() -> constant::Task<void> {
      Metadata m;
      // Digits, dots and colons alone mean an address literal: "::1" goes to dst_ip, while
      // "web4.test" stops at the "w" and goes to host, to be resolved by the fake resolver. A
      // literal with hex letters, such as fe80::1, would be taken for a name.
      if (c.host.find_first_not_of("0123456789.:") == std::string::npos) {
        m.dst_ip = netip::MustParseAddr(c.host);
      } else {
        m.host = c.host;
      }
      m.dst_port = static_cast<uint16_t>(port_);
      auto conn = co_await direct->DialContext(context::Background(), m);
      CO_ASSERT(conn);
      EXPECT_EQ((*conn)->Chains(), constant::Chain{"DIRECT"});
      EXPECT_EQ((*conn)->RemoteDestination(), c.want_peer);
      // HTTP/1.0 without keep-alive makes nginx close the connection after the answer, and that
      // close is what ends the read loop below.
      std::string req = "GET /ip HTTP/1.0\r\nHost: x\r\n\r\n";
      CO_ASSERT(co_await (*conn)->Write(net::nettest::AsBytes(req)));
      std::string resp;
      uint8_t b[1024];
      for (;;) {
        auto n = co_await (*conn)->Read(b);
        // End of stream and a real error both end the loop; the checks on the start and the end of
        // resp catch an answer that was cut short.
        if (!n) break;
        resp.append(reinterpret_cast<char*>(b), *n);
      }
      EXPECT_TRUE(resp.starts_with("HTTP/1.1 200")) << resp;
      EXPECT_TRUE(resp.ends_with("\r\n\r\n" + c.want_peer)) << resp;
      (void)(*conn)->Close();
    });
  }
  // Placed last because GTEST_SKIP returns at once: the IPv4 cases have already run and their
  // failures are kept.
  if (!ipv6_) GTEST_SKIP() << "no IPv6 loopback here: only IPv4 was tried";
}

struct Hooked {
  std::string url, name;
  uint16_t delay;
};

// The adapter moves the same clock that the proxy measures with, which makes delays exact. gtest
// builds a new fixture for every test, so history, settings and hooked start fresh while nginx is
// shared.
class DelayTest : public ProxyNginx {
 protected:
  void SetUp() override {
    ProxyNginx::SetUp();
    // A skip or a fatal assertion in the base SetUp returns only from that function, so it has to
    // be checked again here.
    if (IsSkipped() || HasFatalFailure()) return;
    clock = std::make_shared<ManualClock>();
    settings = std::make_shared<adapter::DelaySettings>();
    settings->SetDelayTestHook(
        [this](const std::string& url, const std::string& name, uint16_t delay) {
          hooked.push_back({url, name, delay});
        });
    timed = std::make_shared<TimedAdapter>(adapter::outbound::NewDirect(adapter::outbound::testing::TestEnvironment()), clock);
    adapter::ProxyDeps deps = adapter::testing::TestProxyDeps();
    deps.settings = settings;
    deps.clock = clock;
    proxy = adapter::NewProxy(timed, deps);
  }
  Result<uint16_t> Test(const std::string& url, constant::StatusRanges expected = {}) {
    // Starts as a failure, so a coroutine that ends early cannot pass for a successful test.
    Result<uint16_t> out = Fail(Error::New("not run"));
    RunCo([&]() -> constant::Task<void> {
      out = co_await proxy->URLTest(context::Background(), url, expected);
    });
    return out;
  }

  std::shared_ptr<ManualClock> clock;
  adapter::DelaySettingsPtr settings;
  std::shared_ptr<TimedAdapter> timed;
  std::shared_ptr<adapter::Proxy> proxy;
  std::vector<Hooked> hooked;
};

TEST_F(DelayTest, NewProxyIsAliveWithoutHistory) {
  EXPECT_TRUE(proxy->Alive());
  EXPECT_TRUE(proxy->DelayHistory().empty());
  EXPECT_TRUE(proxy->ExtraDelayHistories().empty());
  // An untested URL counts as alive yet has no delay to report; 65535, the largest uint16_t,
  // stands for that and compares as slower than any measured delay.
  EXPECT_EQ(proxy->LastDelayForTestUrl(Url("/generate_204")), 65535);
  EXPECT_TRUE(proxy->AliveForTestUrl(Url("/generate_204")));
}

TEST_F(DelayTest, NoContentIsCounted) {
  auto d = Test(Url("/generate_204"));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, 45);  // the dial and one request
  EXPECT_TRUE(proxy->Alive());
  ASSERT_EQ(proxy->DelayHistory().size(), 1u);
  EXPECT_EQ(proxy->DelayHistory()[0].delay, 45);
  EXPECT_EQ(proxy->LastDelayForTestUrl(Url("/generate_204")), 45);
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0].url, Url("/generate_204"));
  EXPECT_EQ(hooked[0].name, "timed");
  EXPECT_EQ(hooked[0].delay, 45);
}

TEST_F(DelayTest, RedirectIsTheAnswer) {
  // Not followed: one request only, and with no expectation a redirect satisfies the test.
  auto d = Test(Url("/moved"));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, 45);
  EXPECT_TRUE(proxy->AliveForTestUrl(Url("/moved")));
  // Expecting a success status, the same answer leaves the proxy alive but the URL dead.
  auto e = Test(Url("/moved"), {{200, 299}});
  // A status outside the expected ranges is not an error: the call still returns the measured 45.
  // The proxy's own history and the hook get 45 too, while the history of the URL gets 0.
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(*e, 45);
  EXPECT_TRUE(proxy->Alive());
  EXPECT_EQ(proxy->DelayHistory().back().delay, 45);
  EXPECT_FALSE(proxy->AliveForTestUrl(Url("/moved")));
  EXPECT_EQ(proxy->LastDelayForTestUrl(Url("/moved")), 65535);
  auto extra = proxy->ExtraDelayHistories();
  // Both runs share one entry because the key is the URL alone, not the expected statuses: first
  // 45, then 0.
  ASSERT_EQ(extra[Url("/moved")].history.size(), 2u);
  EXPECT_EQ(extra[Url("/moved")].history.back().delay, 0);
  EXPECT_EQ(hooked.back().delay, 45);
}

TEST_F(DelayTest, ExpectedStatusList) {
  struct Case {
    std::string path;
    constant::StatusRanges expected;
    bool alive;
  };
  // Ranges include both ends, so {204, 204} admits just 204, and {200, 203} with {205, 299} leaves
  // a gap exactly there. A 404 passes when it is expected.
  for (const auto& c : std::vector<Case>{
           {"/generate_204", {{200, 200}, {204, 204}}, true},
           {"/generate_204", {{200, 203}, {205, 299}}, false},
           {"/missing", {{404, 404}}, true},
           {"/missing", {{200, 299}}, false},
       }) {
    auto d = Test(Url(c.path), c.expected);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(proxy->AliveForTestUrl(Url(c.path)), c.alive) << c.path;
    EXPECT_EQ(proxy->LastDelayForTestUrl(Url(c.path)), c.alive ? 45 : 65535) << c.path;
  }
}

TEST_F(DelayTest, DeadAndUnusableAddresses) {
  struct Case {
    std::string url, error;
  };
  // A port where nothing listens: our own listener, closed.
  int dead = FreePort();
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:" + std::to_string(dead) + "/generate_204", "connection refused"},
           {"ftp://127.0.0.1/file", "ftp://127.0.0.1/file scheme not Support"},
       }) {
    auto d = Test(c.url);
    ASSERT_FALSE(d) << c.url;
    EXPECT_NE(d.error().Text().find(c.error), std::string::npos) << d.error().Text();
    // Unlike an unexpected status, a request that gets no answer marks the whole proxy dead, and
    // both the history and the hook record 0.
    EXPECT_FALSE(proxy->Alive());
    EXPECT_FALSE(proxy->AliveForTestUrl(c.url));
    EXPECT_EQ(proxy->DelayHistory().back().delay, 0);
    EXPECT_EQ(hooked.back().delay, 0);
  }
  // A success afterwards makes it alive again.
  ASSERT_TRUE(Test(Url("/generate_204")));
  EXPECT_TRUE(proxy->Alive());
}

TEST_F(DelayTest, HistoryKeepsTheLastTen) {
  for (int i = 0; i < 11; ++i) {
    // A different dial time per run, 100 to 110 ms, makes each record recognisable by its delay.
    timed->dial = std::chrono::milliseconds(100 + i);
    ASSERT_TRUE(Test(Url("/generate_204")));
  }
  auto own = proxy->DelayHistory();
  auto per_url = proxy->ExtraDelayHistories()[Url("/generate_204")].history;
  ASSERT_EQ(own.size(), 10u);
  ASSERT_EQ(per_url.size(), 10u);
  // The first test's record (dial 100 ms) is gone; the rest are in order.
  for (int i = 0; i < 10; ++i) {
    // Index i holds run i + 1, since run 0 was dropped: own[0] is 101 + 5 = 106 and own[9] is 110
    // + 5 = 115.
    EXPECT_EQ(own[i].delay, 100 + i + 1 + 5);
    EXPECT_EQ(per_url[i].delay, 100 + i + 1 + 5);
    EXPECT_EQ(own[i].time, per_url[i].time);
  }
}

TEST_F(DelayTest, UnifiedDelayCountsTheSecondRequest) {
  settings->SetUnifiedDelay(true);
  auto d = Test(Url("/generate_204"));
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(*d, 5);  // the second request alone: no dial in it
  // The proxy shares this settings object and follows the change on its next test, without being
  // rebuilt.
  settings->SetUnifiedDelay(false);
  EXPECT_EQ(*Test(Url("/generate_204")), 45);
}

TEST_F(DelayTest, CancelledContextIsAFailure) {
  Result<uint16_t> out = Fail(Error::New("not run"));
  RunCo([&]() -> constant::Task<void> {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    // Cancelled before URLTest starts, so the result does not depend on timing. The proxy treats
    // it like any failed test: dead, with a 0 in the history.
    cancel();
    out = co_await proxy->URLTest(ctx, Url("/generate_204"), {});
  });
  ASSERT_FALSE(out);
  EXPECT_FALSE(proxy->Alive());
  EXPECT_EQ(proxy->DelayHistory().back().delay, 0);
}

TEST_F(DelayTest, SilentServerTimesOutOnTheClock) {
  Result<uint16_t> out = Fail(Error::New("not run"));
  RunCo([&]() -> constant::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Accepts and never answers.
    auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    CO_ASSERT(l);
    std::string url = "http://127.0.0.1:" + std::to_string((*l)->AddrPort().port()) + "/";
    bool done = false;
    // Runs as a separate coroutine because this one has to accept the connection and move the
    // clock while URLTest waits. It captures locals by reference, so the loop on done below must
    // finish before they go out of scope.
    runtime::Spawn(ex, [&]() -> constant::Task<void> {
      out = co_await proxy->URLTest(context::Background(), url, {});
      done = true;
    });
    auto in = co_await (*l)->Accept();
    CO_ASSERT(in);
    // Each post yields one turn to the executor, letting URLTest send its request and settle into
    // waiting. That done stays false shows that nothing but the clock ends the wait.
    for (int i = 0; i < 50 && !done; ++i) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(done);
    // The full timeout passes at once, with no real waiting.
    clock->Advance(adapter::kTestRequestTimeout);
    while (!done) co_await asio::post(ex, asio::use_awaitable);
    (void)(*in)->Close();
    (void)(*l)->Close();
  });
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().Text().find("Client.Timeout"), std::string::npos) << out.error().Text();
  EXPECT_FALSE(proxy->Alive());
}

TEST(DnsOutbound, AnswersDig) {
  if (!HaveProgram("dig")) GTEST_SKIP() << "dig not installed (package bind9-dnsutils)";
  auto r = std::make_shared<adapter::outbound::testing::FakeResolver>();
  r->hosts["www.velora.test"] = {netip::MustParseAddr("10.1.2.3")};
  auto env = adapter::outbound::testing::TestEnvironment();
  env->dns = adapter::outbound::NewResolverDnsService(r);
  auto out = adapter::outbound::NewDnsWithOption({{}, "dns-out"}, env);

  asio::io_context io;
  // Bound before the thread starts, so the port is known and a query that arrives before io.run
  // waits in the socket's buffer.
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = sock.local_endpoint().port();
  std::string answer;
  // popen and fgets block, so dig gets its own thread while io.run serves its query on this one.
  std::thread digger([&] {
    // A single try keeps dig from repeating the query, and 2>&1 puts its error messages into
    // answer, where the final comparison shows them.
    std::string cmd = "dig @127.0.0.1 -p " + std::to_string(port) +
                      " www.velora.test A +short +tries=1 +time=10 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    char line[256];
    while (f && fgets(line, sizeof line, f)) answer += line;
    if (f) pclose(f);
    // Posted instead of called directly because the socket belongs to the thread in io.run.
    // Closing it fails the pending receive, which ends the loop, and io.run returns once no work
    // is left.
    asio::post(io, [&] { sock.close(); });
  });
  // Our side of the exchange: datagrams from dig go through the DNS outbound and back.
  asio::co_spawn(
      io,
      [&]() -> constant::Task<void> {
        Metadata m;
        m.net_work = constant::NetWork::kUDP;
        auto pc = co_await out->ListenPacketContext(context::Background(), m);
        CO_ASSERT(pc);
        std::vector<uint8_t> b(4096);
        for (;;) {
          asio::ip::udp::endpoint from;
          // as_tuple delivers the error as a value, so the close ends the loop normally instead of
          // throwing. The sender's address lands in from, where the reply is sent.
          auto [ec, n] = co_await sock.async_receive_from(asio::buffer(b), from,
                                                          asio::as_tuple(asio::use_awaitable));
          if (ec) break;
          // The test starts no server at this address; the answer comes from the fake resolver
          // behind env->dns.
          auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.2:53"));
          CO_ASSERT(co_await (*pc)->WriteTo(std::span(b.data(), n), *to));
          auto a = co_await (*pc)->WaitReadFrom();
          CO_ASSERT(a);
          co_await sock.async_send_to(asio::buffer(a->data.data(), a->data.Len()), from,
                                      asio::as_tuple(asio::use_awaitable));
        }
        (void)(*pc)->Close();
      },
      asio::detached);
  io.run();
  // Must come before the thread object is destroyed, since destroying a joinable std::thread
  // terminates the program.
  digger.join();
  // +short reduces dig's output to the address and a newline, so an exact match also rules out
  // warnings.
  EXPECT_EQ(answer, "10.1.2.3\n");
}

}  // namespace
}  // namespace velora::e2e
