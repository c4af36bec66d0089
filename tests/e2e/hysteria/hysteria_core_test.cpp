// The running core with a hysteria proxy pointing at the test server (run by this process): a
// page fetched through the core's mixed port travels the core's hysteria outbound -> the server ->
// the origin, and a UDP echo through the mixed port's SOCKS5 relay comes back whole at sizes that
// need fragments both ways; plain, with XPlus, with the wechat-video disguise, with fast open.
// A wrong password and a target the server refuses give the client's errors. Ten downloads at
// once through the mixed port, each checked by its SHA-256. An upload over a path with a rate
// far above the proxy's `up`, a delay and random loss keeps to that rate, loss or not.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <iostream>
#include <sstream>
#include <thread>

#include "adapter/outbound/hysteria/hysteria.h"
#include "adapter/outbound/outbound_testing.h"
#include "common/net/net_testing.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/http3/concurrent_downloads.h"
#include "tests/e2e/kcp/lossy_relay.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tls_site.h"
#include "tests/e2e/socks_udp_echo.h"
#include "tests/e2e/port_range_forwarder.h"
#include "transport/hysteria/core/obfs.h"
#include "transport/hysteria/testserver/server.h"

namespace velora::e2e {
namespace {

namespace json = boost::json;
namespace asio = boost::asio;
namespace ob = orvane::adapter::outbound;
namespace hy = orvane::transport::hysteria;
namespace qe = orvane::transport::quic::endpoint;

// The core's configuration with one hysteria proxy H to 127.0.0.1:port: fields are the rest of
// its settings, rules the rule list.
std::string HysteriaConfig(int mixed, int port, const std::string& fields, const std::string& rules) {
  return "mixed-port: " + std::to_string(mixed) +
         "\nmode: rule\nlog-level: info\n"
         "proxies:\n"
         "  - {name: H, type: hysteria, server: 127.0.0.1, port: " + std::to_string(port) + ", " +
         fields + "}\n"
         "rules: [" + rules + "]\n";
}
using orvane::net::Task;

// The test server on its own thread, on 127.0.0.1 at a port of its own.
class ServerThread {
 public:
  ServerThread(const std::string& protocol, const std::string& key, const std::string& auth)
      : guard_(asio::make_work_guard(io_)) {
    auto gen = orvane::component::ca::NewRandomTLSKeyPair("p256");
    auto kp = orvane::component::ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
    auto tls = std::make_shared<orvane::component::tls::client::QuicServerConfig>();
    tls->certificate = *kp;
    tls->alpn = {"hysteria"};
    auto cfg = std::make_shared<hy::testserver::Config>();
    cfg->quic_options = [tls] {
      qe::ServerOptions o;
      o.tls = tls;
      o.params.initial_max_data = 20 << 20;
      o.params.initial_max_stream_data_bidi_local = 8 << 20;
      o.params.initial_max_stream_data_bidi_remote = 8 << 20;
      o.params.initial_max_stream_data_uni = 8 << 20;
      o.params.initial_max_streams_bidi = 1024;
      o.params.initial_max_streams_uni = 16;
      o.params.max_idle_timeout_ms = 30000;
      o.params.max_datagram_frame_size = 1400;
      o.clock = orvane::clock::System();
      return o;
    };
    cfg->auth = auth;
    cfg->refused_hosts = {"10.9.9.9"};
    cfg->clock = orvane::clock::System();
    auto pc = *orvane::net::UDPConn::Listen(
        io_.get_executor(), orvane::netip::AddrPort(orvane::netip::MustParseAddr("127.0.0.1"), 0),
        orvane::clock::System());
    port_ = pc->LocalAddr()->GetAddrPort()->port();
    orvane::net::PacketConnPtr wire = pc;
    hy::ObfuscatorPtr obfs;
    if (!key.empty()) obfs = std::make_shared<hy::XPlusObfuscator>(key);
    if (protocol == "wechat-video") {
      wire = hy::NewObfsWeChatUDPConn(wire, obfs);
    } else if (obfs) {
      wire = hy::NewObfsUDPConn(wire, obfs);
    }
    server_ = std::make_shared<hy::testserver::Server>(cfg, wire);
    orvane::runtime::Spawn(io_.get_executor(),
                           [s = server_]() -> Task<void> { (void)co_await s->Serve(); },
                           "hysteria test server");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerThread() {
    asio::post(io_, [s = server_] { s->Close(); });
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  const hy::testserver::Server& Server() const { return *server_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<hy::testserver::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

struct Mode {
  const char* name;
  std::string protocol;
  std::string key;
  std::string proxy_extra;
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class HysteriaCore : public ::testing::TestWithParam<Mode> {};

TEST_P(HysteriaCore, PageAndUdpThroughTheCoresOutboundAndTheServer) {
  for (const char* p : {"curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  const Mode& mode = GetParam();
  TempDir web, home;
  std::string body;
  while (body.size() < 3'000'000) body += "row " + std::to_string(body.size()) + " of the page\n";
  WriteFile(web / "page.txt", body);
  int web_port = 0;
  Child http = StartPeer(
      [&](int p) {
        return Child({"python3", "-m", "http.server", std::to_string(p), "--bind", "127.0.0.1",
                      "--directory", web.path.string()});
      },
      &web_port);
  ASSERT_GT(http.pid(), 0);
  ServerThread server(mode.protocol, mode.key, "s3cret");

  const int mixed = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            HysteriaConfig(mixed, server.Port(),
                           "auth-str: s3cret, up: 100 Mbps, down: 100 Mbps, sni: localhost, "
                           "skip-cert-verify: true" + mode.proxy_extra,
                           "'IN-TYPE,INNER,DIRECT', 'MATCH,H'"));
  testing::CoreDriver core;
  auto ok = [&](const std::string& method, const std::optional<json::value>& args = {}) {
    auto a = core.Invoke(method, args);
    EXPECT_TRUE(a.contains("result")) << method << ": " << json::serialize(a);
    return a.contains("result") ? a.at("result") : json::value();
  };
  EXPECT_EQ(ok("initBrannoc", json::object{{"home-dir", home.path.string()}}), json::value(true));
  json::value setup = ok("setupConfig", json::object{});
  ASSERT_TRUE(setup.is_string() && setup.as_string().empty()) << json::serialize(setup);
  EXPECT_EQ(ok("startListener"), json::value(true));

  const std::string via = "curl -s -m 30 -x http://127.0.0.1:" + std::to_string(mixed) +
                          " http://127.0.0.1:" + std::to_string(web_port);
  const std::string got = ShellOutput(via + "/page.txt");
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the page differs after the hysteria hop";
  EXPECT_GE(server.Server().Connections(), 1u);
  auto hello = server.Server().LastHello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->auth, "s3cret");
  EXPECT_EQ(hello->send_bps, 12'500'000u);
  EXPECT_EQ(hello->recv_bps, 12'500'000u);

  const std::string udp = SocksUdpEchoSizes(mixed, "64,1100,3000,4000");
  for (const char* n : {"ok 64", "ok 1100", "ok 3000", "ok 4000"}) {
    EXPECT_NE(udp.find(n), std::string::npos) << n << " missing from: " << udp;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HysteriaCore,
    ::testing::Values(Mode{"Plain", "udp", "", ""},
                      Mode{"XPlus", "udp", "ob-key", ", obfs: ob-key"},
                      Mode{"WeChatXPlus", "wechat-video", "ob-key",
                           ", obfs: ob-key, protocol: wechat-video"},
                      Mode{"FastOpen", "udp", "", ", fast-open: true"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten downloads at once of 3 MiB of random bytes through the mixed port, over the proxy's one
// QUIC connection to the test server, each checked by its SHA-256; the core serves a page after.
TEST(HysteriaCoreTransfer, ConcurrentDownloadsComeBackWhole) {
  for (const char* p : {"curl", "python3", "sha256sum"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, home, got;
  const std::string want = Sha256Hex(WriteBlob(web, 3 << 20));
  WriteFile(web / "page.txt", "after the downloads\n");
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  ServerThread server("udp", "", "s3cret");
  const int mixed = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            HysteriaConfig(mixed, server.Port(),
                           "auth-str: s3cret, up: 400 Mbps, down: 400 Mbps, sni: localhost, "
                           "skip-cert-verify: true",
                           "'MATCH,H'"));
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  const DownloadFigures f = ExpectTenWholeDownloads(mixed, web_port, want, got, "hysteria");
  RecordProperty("seconds", std::to_string(f.seconds));
  EXPECT_EQ(server.Server().Connections(), 1u) << "the downloads share the one QUIC connection";
  EXPECT_EQ(ShellOutput("curl -s -m 30 -x http://127.0.0.1:" + std::to_string(mixed) +
                        " http://127.0.0.1:" + std::to_string(web_port) + "/page.txt"),
            "after the downloads\n");
}

// What the core's outbound reports when it cannot get through (built from the same option record
// the core's parser makes, against the server of this process).
TEST(HysteriaCoreFailures, WrongPasswordRefusedTargetAndServerDown) {
  ServerThread server("udp", "", "right");
  const int down = FreePort(Listen::kTcpAndUdp);
  struct Case {
    const char* name;
    int port;
    std::string extra;
    std::string host;
    std::string want;
  } cases[] = {
      {"right password", server.Port(), R"("auth-str":"right")", "127.0.0.1", "dial tcp"},
      {"wrong password", server.Port(), R"("auth-str":"wrong")", "127.0.0.1",
       "auth error: wrong password"},
      {"refused target", server.Port(), R"("auth-str":"right")", "10.9.9.9",
       "connection rejected: blocked"},
      {"server down", down, R"("auth-str":"right")", "127.0.0.1", "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = R"({"name":"h","server":"127.0.0.1","skip-cert-verify":true,"up":"10","down":"10","port":)" +
                       std::to_string(c.port) + "," + c.extra + "}";
    auto o = ob::DecodeOption<ob::HysteriaOption>(json::parse(text).as_object(), {});
    ASSERT_TRUE(o) << o.error().Text();
    auto out = ob::NewHysteria(std::move(*o), ob::testing::TestEnvironment());
    ASSERT_TRUE(out) << out.error().Text();
    std::string err;
    double secs = 0;
    orvane::net::nettest::RunCo([&]() -> Task<void> {
      const auto t0 = orvane::clock::System()->Now();
      auto [ctx, cancel] = orvane::context::WithTimeout(orvane::context::Background(),
                                                        std::chrono::seconds(3));
      orvane::constant::Metadata m;
      m.host = c.host;
      m.dst_port = 9;  // nothing listens: the server's own dial is refused
      auto conn = co_await (*out)->DialContext(ctx, m);
      secs = std::chrono::duration<double>(orvane::clock::System()->Now() - t0).count();
      if (!conn) err = conn.error().Text();
      if (conn) (void)(*conn)->Close();
      cancel();
      (void)(*out)->Close();
    });
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    // The dial ends with its scope (the abandoned handshake itself runs out later).
    EXPECT_LT(secs, 4.0);
  }
}

// Port hopping through the core: the proxy lists eight ports in front of the server and hops every
// second; pages fetched for 6 s keep arriving while the connection moves between them.
TEST(HysteriaCorePortHopping, PagesKeepArrivingWhileTheConnectionHops) {
  for (const char* p : {"curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, home;
  std::string body;
  while (body.size() < 200'000) body += "row " + std::to_string(body.size()) + "\n";
  WriteFile(web / "page.txt", body);
  int web_port = 0;
  Child http = StartPeer(
      [&](int p) {
        return Child({"python3", "-m", "http.server", std::to_string(p), "--bind", "127.0.0.1",
                      "--directory", web.path.string()});
      },
      &web_port);
  ASSERT_GT(http.pid(), 0);
  ServerThread server("udp", "hop-key", "pw");
  // Eight ports and five hops: staying on the first port throughout has odds of 8^-5.
  PortRangeForwarder fwd(server.Port(), 8);
  const int mixed = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\n"
                "proxies:\n"
                "  - {name: H, type: hysteria, server: 127.0.0.1, ports: '" + fwd.Ports() +
                "', hop-interval: 1, obfs: hop-key, auth-str: pw, up: 50 Mbps, down: 50 Mbps, "
                "sni: localhost, skip-cert-verify: true}\n"
                "rules: ['MATCH,H']\n");
  testing::CoreDriver core;
  auto ok = [&](const std::string& method, const std::optional<json::value>& args = {}) {
    auto a = core.Invoke(method, args);
    EXPECT_TRUE(a.contains("result")) << method << ": " << json::serialize(a);
  };
  ok("initBrannoc", json::object{{"home-dir", home.path.string()}});
  ok("setupConfig", json::object{});
  ok("startListener");
  const std::string via = "curl -s -m 10 -x http://127.0.0.1:" + std::to_string(mixed) +
                          " http://127.0.0.1:" + std::to_string(web_port) + "/page.txt";
  const auto end = orvane::clock::System()->Now() + std::chrono::seconds(6);
  int fetched = 0, whole = 0;
  while (orvane::clock::System()->Now() < end) {
    ++fetched;
    if (ShellOutput(via) == body) ++whole;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(whole, fetched);
  EXPECT_EQ(server.Server().Connections(), 1u) << "hops keep the one connection";
  EXPECT_GE(fwd.PortsUsed(10), 2u) << "the connection never moved to another port";
}

// The client's sender keeps the agreed rate: it does not probe for more on a link with room to
// spare, and it makes up for random loss by sending faster instead of backing off. An upload of
// 8 MB with `up: 8 Mbps` over a 40 Mbit/s path with 25 ms each way, clean and with 10 % loss each
// way, arrives at close to 8 Mbit/s both times (a loss-based sender falls to a fraction of that
// at this loss).
TEST(HysteriaCoreBrutal, AnUploadKeepsTheAgreedRateWithRoomToSpareAndUnderLoss) {
  for (const char* p : {"curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  constexpr double kUp = 8e6;
  for (double loss : {0.0, 0.10}) {
    SCOPED_TRACE(loss);
    TempDir web, home;
    auto xfer = StartTransferWeb(web, home, 1000, 8'000'000);
    ASSERT_GT(xfer.http.pid(), 0);
    ServerThread server("udp", "", "pw");
    LossyRelay::Impairment each_way;
    each_way.rate_bps = 40'000'000;
    each_way.delay = std::chrono::milliseconds(25);
    each_way.queue_bytes = 250'000;
    each_way.loss = loss;
    each_way.seed = 11;
    LossyRelay path(server.Port(), each_way, each_way);
    const int mixed = FreePort(Listen::kTcpAndUdp);
    WriteFile(home / "config.yaml",
              HysteriaConfig(mixed, path.Port(),
                             "auth-str: pw, up: 8 Mbps, down: 8 Mbps, sni: localhost, skip-cert-verify: true",
                             "'MATCH,H'"));
    testing::CoreDriver core;
    ASSERT_EQ(core.StartHome(home.path.string()), "");
    const TimedUpload up = UploadThroughProxy(mixed, xfer, home);
    EXPECT_EQ(up.digest, Sha256Hex(xfer.up)) << "the upload differs after the hysteria hop";
    ASSERT_GT(up.took, 0.0) << up.out;
    const double rate = up.sent * 8 / up.took;
    std::printf("loss %.0f %%: %.2f Mbit/s with up 8 Mbit/s (%llu datagrams lost on the path)\n",
                loss * 100, rate / 1e6, static_cast<unsigned long long>(path.Lost()));
    EXPECT_GT(rate, 0.8 * kUp) << "the upload falls below the agreed rate";
    EXPECT_LT(rate, 1.2 * kUp) << "the upload runs above the agreed rate";
    core.Invoke("shutdown");
  }
}

}  // namespace
}  // namespace velora::e2e
