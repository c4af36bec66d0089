// The running core with a hysteria2 listener and a hysteria2 proxy pointing at it: a page fetched
// through the core's mixed port travels our client -> our server -> the origin, plain with BBR and
// with Salamander and Brutal (whose download rate is the client's `down`); a UDP echo through the
// mixed port's SOCKS5 relay comes back whole at sizes that need fragments; a prober without the
// password gets the masquerade site over HTTP/3 (an http site, and nginx over TLS behind an https
// masquerade whose certificate is checked); a wrong password, a wrong obfuscation key and a
// server that is down each fail the dial.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "adapter/outbound/hysteria2/hysteria2.h"
#include "adapter/outbound/outbound_testing.h"
#include "common/net/net_testing.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/http3/h3_stack.h"
#include "tests/e2e/kcp/lossy_relay.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/socks_udp_echo.h"
#include "tests/e2e/port_range_forwarder.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "transport/hysteria2/client.h"
#include "transport/quic/endpoint/connection.h"

namespace velora::e2e {
namespace {

namespace json = boost::json;
namespace ob = orvane::adapter::outbound;
namespace hy2 = orvane::transport::hysteria2;
namespace qe = orvane::transport::quic::endpoint;
using net::Task;
using net::nettest::RunCo;

struct Mode {
  const char* name;
  std::string listener_extra;  // keys added to the listener entry
  std::string proxy_extra;     // keys added to the proxy entry
  bool brutal;                 // the download runs at the proxy's `down` rate, over a path with
                               // 20 ms of delay each way and 3 % loss towards the client
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class Hysteria2Core : public ::testing::TestWithParam<Mode> {};

TEST_P(Hysteria2Core, PageAndUdpThroughOurClientAndServerInTheCore) {
  for (const char* p : {"curl", "python3", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  const Mode& mode = GetParam();
  TempDir web, home;
  ASSERT_TRUE(MakeCerts(home));
  std::string body;
  while (body.size() < 3'000'000) body += "row " + std::to_string(body.size()) + " of the page\n";
  WriteFile(web / "page.txt", body);
  const std::string index = "<html><body>an ordinary site</body></html>\n";
  WriteFile(web / "index.html", index);
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);

  const int mixed = FreePort(Listen::kTcpAndUdp), hy = FreePort(Listen::kTcpAndUdp);
  std::unique_ptr<LossyRelay> relay;
  if (mode.brutal) {
    LossyRelay::Impairment up;
    up.delay = std::chrono::milliseconds(20);
    up.seed = 5;
    LossyRelay::Impairment down = up;
    down.loss = 0.03;
    down.seed = 6;
    relay = std::make_unique<LossyRelay>(hy, up, down);
  }
  const int dial_port = relay ? relay->Port() : hy;
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nlog-level: info\n"
                "listeners:\n"
                "  - {name: hy-in, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(hy) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, users: {alice: pw-alice}, "
                "masquerade: 'http://127.0.0.1:" + std::to_string(web_port) + "'" +
                mode.listener_extra + "}\n"
                "proxies:\n"
                "  - {name: H, type: hysteria2, server: 127.0.0.1, port: " + std::to_string(dial_port) +
                ", password: pw-alice, sni: localhost, skip-cert-verify: true" + mode.proxy_extra +
                "}\n"
                "rules: ['IN-NAME,hy-in,DIRECT', 'IN-TYPE,INNER,DIRECT', 'MATCH,H']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  const std::string via = "curl -s -m 30 -x http://127.0.0.1:" + std::to_string(mixed) +
                          " http://127.0.0.1:" + std::to_string(web_port);
  (void)ShellOutput(via + "/index.html");  // the connection and its authentication
  const auto t0 = orvane::clock::System()->Now();
  const std::string got = ShellOutput(via + "/page.txt");
  const double secs = std::chrono::duration<double>(orvane::clock::System()->Now() - t0).count();
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the page differs after the hysteria2 hop";
  if (mode.brutal) {
    // `down` 8 Mbps: the server sends at 1,000,000 bytes per second.
    const double rate = static_cast<double>(got.size()) / secs;
    EXPECT_GT(rate, 0.75e6) << secs << " s";
    EXPECT_LT(rate, 1.25e6) << secs << " s";
    EXPECT_GT(relay->Lost(), 0u);
  }

  const std::string udp = SocksUdpEchoSizes(mixed, "64,1100,3000,4000");
  for (const char* n : {"ok 64", "ok 1100", "ok 3000", "ok 4000"}) {
    EXPECT_NE(udp.find(n), std::string::npos) << n << " missing from: " << udp;
  }

  if (mode.listener_extra.find("obfs") == std::string::npos) {
    // A prober that does not know the password sees the web site behind the server.
    H3Get g = OurGet(hy, Slurp(home / "ca.pem"), "/index.html");
    EXPECT_EQ(g.error, "");
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.sha256, Sha256({reinterpret_cast<const uint8_t*>(index.data()), index.size()}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Hysteria2Core,
    ::testing::Values(Mode{"PlainBbr", "", "", false},
                      Mode{"SalamanderBrutal", ", obfs: salamander, obfs-password: ob-secret",
                           ", obfs: salamander, obfs-password: ob-secret, up: 200 Mbps, down: 8 Mbps",
                           true}),
    [](const auto& info) { return std::string(info.param.name); });

// What a client reports when it cannot get through: each case dials the core's listener (or a
// port where nothing listens) with our outbound directly.
TEST(Hysteria2CoreFailures, WrongPasswordWrongObfsKeyAndServerDown) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl missing";
  TempDir home;
  ASSERT_TRUE(MakeCerts(home));
  const int hy = FreePort(Listen::kTcpAndUdp), obfs = FreePort(Listen::kTcpAndUdp), down = FreePort(Listen::kTcpAndUdp);
  const int mtls = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "mode: rule\nlisteners:\n"
            "  - {name: a, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(hy) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, users: {u: right}}\n"
            "  - {name: b, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(obfs) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, users: {u: right}, "
                "obfs: salamander, obfs-password: key-one}\n"
            "  - {name: c, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(mtls) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, users: {u: right}, "
                "client-auth-cert: ca.pem}\n"
            "rules: ['MATCH,DIRECT']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  struct Case {
    const char* name;
    int port;
    std::string extra;
    std::string want;  // a text the error holds
  } cases[] = {
      {"right password", hy, R"("password":"right")", ""},
      {"wrong password", hy, R"("password":"wrong")", "authentication error, HTTP status code: 404"},
      {"right obfs key", obfs, R"("password":"right","obfs":"salamander","obfs-password":"key-one")", ""},
      {"wrong obfs key", obfs, R"("password":"right","obfs":"salamander","obfs-password":"key-two")",
       "context deadline exceeded"},
      {"server down", down, R"("password":"right")", "context deadline exceeded"},
      // A CA pool alone asks for verified client certificates; this client has none.
      {"client certificate required", mtls, R"("password":"right")", "didn't provide a certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = R"({"name":"h","server":"127.0.0.1","skip-cert-verify":true,"port":)" +
                       std::to_string(c.port) + "," + c.extra + "}";
    auto o = ob::DecodeOption<ob::Hysteria2Option>(json::parse(text).as_object(), {});
    ASSERT_TRUE(o) << o.error().Text();
    auto out = ob::NewHysteria2(std::move(*o), ob::testing::TestEnvironment());
    ASSERT_TRUE(out) << out.error().Text();
    std::string err;
    RunCo([&]() -> Task<void> {
      auto [ctx, cancel] = orvane::context::WithTimeout(orvane::context::Background(),
                                                        std::chrono::seconds(3));
      orvane::constant::Metadata m;
      m.host = "127.0.0.1";
      m.dst_port = 9;
      auto conn = co_await (*out)->DialContext(ctx, m);
      if (!conn) err = conn.error().Text();
      if (conn) (void)(*conn)->Close();
      cancel();
      (void)(*out)->Close();
    });
    if (c.want.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.want), std::string::npos) << err;
    }
  }
}


// The listener keeps an idle client's connection alive: a client that sends no keep-alive of its
// own (and would wait two minutes) holds a relay to an echo origin through the core's listener
// silent for longer than the listener's 30 s idle timeout; the listener's PINGs (every 10 s) keep
// the connection, and the relay carries bytes afterwards.
TEST(Hysteria2CoreKeepAlive, AnIdleRelayOutlivesTheIdleTimeout) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl missing";
  TempDir home;
  ASSERT_TRUE(MakeCerts(home));
  const int hy = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "mode: rule\nlisteners:\n"
            "  - {name: a, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(hy) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, users: {u: right}}\n"
            "rules: ['MATCH,DIRECT']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  // The outbound's TLS and QUIC settings, without its keep-alive and with a longer idle timeout.
  std::string text = R"({"name":"h","server":"127.0.0.1","skip-cert-verify":true,"password":"right","port":)" +
                     std::to_string(hy) + "}";
  auto o = ob::DecodeOption<ob::Hysteria2Option>(json::parse(text).as_object(), {});
  ASSERT_TRUE(o) << o.error().Text();
  auto out = ob::NewHysteria2(std::move(*o), ob::testing::TestEnvironment());
  ASSERT_TRUE(out) << out.error().Text();
  auto tls = (*out)->TlsConfig();
  auto quic = std::make_shared<const qe::ClientOptions>((*out)->Quic().CopyWithoutController());
  hy2::ClientConfig cc;
  cc.auth = "right";
  cc.dial = [tls, quic, hy](const orvane::context::Context&) -> Task<Result<hy2::Dialed>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = net::UDPConn::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    if (!pc) co_return orvane::Fail(pc.error());
    qe::ClientOptions q = quic->CopyWithoutController();
    q.tls = tls;
    q.keep_alive = std::chrono::seconds(0);
    q.params.max_idle_timeout_ms = 120000;
    q.clock = orvane::clock::System();
    auto conn = co_await qe::Dial(*pc, netip::UDPAddrFrom(netip::AddrPort(
                                           netip::MustParseAddr("127.0.0.1"), static_cast<uint16_t>(hy))),
                                  std::move(q));
    if (!conn) {
      (void)(*pc)->Close();
      co_return orvane::Fail(conn.error());
    }
    co_return hy2::Dialed{*conn, *pc};
  };
  std::string first, second;
  bool idle_ok = false;
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto origin = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    CO_ASSERT(origin.has_value());
    std::shared_ptr<net::TCPListener> listener = std::move(*origin);
    auto accepted = std::make_shared<net::ConnPtr>();
    orvane::runtime::Spawn(
        ex,
        [listener, accepted]() -> Task<void> {
          auto c = co_await listener->Accept();
          if (!c) co_return;
          *accepted = *c;
          std::vector<uint8_t> b(256);
          for (;;) {
            auto n = co_await (*c)->Read(b);
            if (!n || !co_await (*c)->Write(std::span(b).first(*n))) break;
          }
        },
        "echo origin");
    auto client = std::make_shared<hy2::Client>(std::move(cc));
    auto relay = co_await client->DialTCP(orvane::context::Background(),
                                          "127.0.0.1:" + std::to_string(listener->AddrPort().port()));
    CO_ASSERT(relay.has_value());
    auto line = [&](std::string_view l) -> Task<std::string> {
      if (!co_await (*relay)->Write(net::nettest::AsBytes(l))) co_return "<write failed>";
      (void)(*relay)->SetReadDeadline(orvane::clock::System()->Now() + std::chrono::seconds(10));
      auto got = co_await net::nettest::ReadFull(**relay, l.size(), 1);
      if (!got) co_return "<" + got.error().Text() + ">";
      co_return std::string(got->begin(), got->end());
    };
    first = co_await line("first\n");
    // Silent for longer than the listener's idle timeout.
    co_await net::nettest::Sleep(std::chrono::seconds(36));
    second = co_await line("second\n");
    idle_ok = true;
    (void)(*relay)->Close();
    client->Close("done");
    (void)listener->Close();
    if (*accepted) (void)(*accepted)->Close();
  });
  EXPECT_TRUE(idle_ok);
  EXPECT_EQ(first, "first\n");
  EXPECT_EQ(second, "second\n");
  (void)(*out)->Close();
}

// nginx serving dir/www over TLS with the given certificate chain (a file of dir).
Child StartTlsNginx(const TempDir& d, const std::string& tag, const std::string& chain,
                    const std::string& key, int port) {
  const std::string conf = d / (tag + ".conf");
  WriteFile(conf, "daemon off; master_process off; worker_processes 1; pid " + (d / (tag + ".pid")) +
                      ";\nerror_log " + (d / (tag + ".err")) +
                      ";\nevents { worker_connections 64; }\n"
                      "http {\n access_log off;\n client_body_temp_path " + (d / (tag + "-body")) +
                      ";\n proxy_temp_path " + (d / (tag + "-px")) + "; fastcgi_temp_path " +
                      (d / (tag + "-fc")) + ";\n uwsgi_temp_path " + (d / (tag + "-uw")) +
                      "; scgi_temp_path " + (d / (tag + "-sc")) +
                      ";\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
                      " ssl;\n  ssl_certificate " + (d / chain) + ";\n  ssl_certificate_key " +
                      (d / key) + ";\n  root " + (d / "www") +
                      ";\n  location = /who { return 200 \"host=$host\\n\"; }\n }\n}\n");
  return Child({"nginx", "-c", conf, "-p", d.path.string()}, d / (tag + ".out"));
}

// An https masquerade in front of nginx with TLS: a prober without the password gets nginx's page
// over HTTP/3, the Host it asked for reaching nginx; a site whose certificate is for another name
// gives 502; our client with the password still proxies (to the same nginx, through the core).
TEST(Hysteria2CoreHttpsMasquerade, ProberSeesTheTlsSiteAndTheClientStillProxies) {
  for (const char* p : {"curl", "nginx", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir home;
  ASSERT_TRUE(MakeCerts(home));
  std::filesystem::create_directories(home.path / "www");
  std::string page = "<html><body>the tls site</body></html>\n";
  while (page.size() < 200'000) page += "<p>row " + std::to_string(page.size()) + "</p>\n";
  WriteFile(home / "www/index.html", page);
  int good_port = 0, bad_port = 0;
  Child good = StartPeer(
      [&](int p) { return StartTlsNginx(home, "good", "leaf.chain.pem", "leaf.key", p); },
      &good_port);
  ASSERT_GT(good.pid(), 0) << Slurp(home / "good.err");
  Child bad = StartPeer(
      [&](int p) { return StartTlsNginx(home, "bad", "misnamed.chain.pem", "misnamed.key", p); },
      &bad_port);
  ASSERT_GT(bad.pid(), 0) << Slurp(home / "bad.err");

  // The test CA is trusted by the engine as a configured certificate (indented PEM block).
  std::string ca_block;
  {
    std::istringstream in(Slurp(home / "ca.pem"));
    for (std::string line; std::getline(in, line);) ca_block += "      " + line + "\n";
  }
  const int mixed = FreePort(Listen::kTcpAndUdp), hy = FreePort(Listen::kTcpAndUdp),
            hy_bad = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nlog-level: info\n"
                "tls:\n  custom-certifactes:\n    - |\n" + ca_block +
                "listeners:\n"
                "  - {name: hy-in, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(hy) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, users: {alice: pw-alice}, "
                "masquerade: 'https://127.0.0.1:" + std::to_string(good_port) + "'}\n"
                "  - {name: hy-bad, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(hy_bad) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, users: {alice: pw-alice}, "
                "masquerade: 'https://127.0.0.1:" + std::to_string(bad_port) + "'}\n"
                "proxies:\n"
                "  - {name: H, type: hysteria2, server: 127.0.0.1, port: " + std::to_string(hy) +
                ", password: pw-alice, sni: localhost, skip-cert-verify: true}\n"
                "rules: ['IN-NAME,hy-in,DIRECT', 'IN-NAME,hy-bad,DIRECT', 'IN-TYPE,INNER,DIRECT', "
                "'MATCH,H']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  const std::string ca = Slurp(home / "ca.pem");
  H3Get g = OurGet(hy, ca, "/index.html");
  EXPECT_EQ(g.error, "");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.bytes, page.size());
  EXPECT_EQ(g.sha256, Sha256({reinterpret_cast<const uint8_t*>(page.data()), page.size()}));
  // nginx answers for the name the prober asked for, not for the upstream's address.
  const std::string who = "host=localhost\n";
  H3Get host = OurGet(hy, ca, "/who");
  EXPECT_EQ(host.status, 200) << host.error;
  EXPECT_EQ(host.sha256, Sha256({reinterpret_cast<const uint8_t*>(who.data()), who.size()}));
  H3Get missing = OurGet(hy, ca, "/no-such-page");
  EXPECT_EQ(missing.status, 404) << missing.error;
  H3Get misnamed = OurGet(hy_bad, ca, "/index.html");
  EXPECT_EQ(misnamed.status, 502) << misnamed.error;
  EXPECT_EQ(misnamed.bytes, 0u);

  // The proxy path: curl through the mixed port, our client, our server, then nginx over TLS.
  const std::string got = ShellOutput("curl -s -m 30 --cacert " + (home / "ca.pem") +
                                      " -x http://127.0.0.1:" + std::to_string(mixed) +
                                      " https://localhost:" + std::to_string(good_port) +
                                      "/index.html");
  EXPECT_TRUE(got == page) << got.size() << " bytes through the hysteria2 proxy";
}

// Port hopping through the core: the proxy lists sixteen ports in front of the listener and hops
// every 5 s; pages fetched for 16 s keep arriving while the connection moves between them.
TEST(Hysteria2CorePortHopping, PagesKeepArrivingWhileTheConnectionHops) {
  for (const char* p : {"curl", "python3", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, home;
  ASSERT_TRUE(MakeCerts(home));
  std::string body;
  while (body.size() < 200'000) body += "row " + std::to_string(body.size()) + "\n";
  WriteFile(web / "page.txt", body);
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  const int mixed = FreePort(Listen::kTcpAndUdp), hy = FreePort(Listen::kTcpAndUdp);
  // Sixteen ports and three hops: staying on the first port throughout has odds of 16^-3.
  PortRangeForwarder fwd(hy, 16);
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\n"
                "listeners:\n"
                "  - {name: hy-in, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(hy) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, users: {alice: pw}}\n"
                "proxies:\n"
                "  - {name: H, type: hysteria2, server: 127.0.0.1, ports: '" + fwd.Ports() +
                "', hop-interval: 5, password: pw, sni: localhost, skip-cert-verify: true}\n"
                "rules: ['IN-NAME,hy-in,DIRECT', 'MATCH,H']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  const std::string via = "curl -s -m 10 -x http://127.0.0.1:" + std::to_string(mixed) +
                          " http://127.0.0.1:" + std::to_string(web_port) + "/page.txt";
  const auto end = orvane::clock::System()->Now() + std::chrono::seconds(16);
  int fetched = 0, whole = 0;
  while (orvane::clock::System()->Now() < end) {
    ++fetched;
    if (ShellOutput(via) == body) ++whole;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(whole, fetched);
  EXPECT_GE(fwd.PortsUsed(20), 2u) << "the connection never moved to another port";
}

}  // namespace
}  // namespace velora::e2e
