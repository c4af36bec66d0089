// The trusttunnel outbound and the trusttunnel server inbound together inside the real core: a
// profile whose `listeners` hold a trusttunnel server (certificate TLS) and whose `proxies` hold a
// trusttunnel outbound to it. A page fetched with curl through the mixed port and a UDP echo
// through its SOCKS5 relay travel our client -> our server -> the origin; the core reports the
// server's requests with the inbound name and user. The server's answers are then driven by an
// independent HTTP/2 client (python3-h2) and by curl as an HTTPS proxy client (HTTP/1.1).
//
// Over HTTP/3: one core serves a trusttunnel listener on UDP only, a second core's trusttunnel
// outbound with `quic` and `health-check` reaches it; pages, datagrams, the health probes the
// server logs, and a failing probe once the server's core is gone. Within one core (listener and
// proxy), ten downloads at once over HTTP/3, each checked by its SHA-256.
//
// ICMP echo ("_icmp"): nothing in the engine sends pings through an outbound (the TUN inbound
// answers them locally or sends them directly), so the echo channels are opened on the pool of
// the engine's trusttunnel outbound, built in this process from a proxy entry as the core builds
// it: against an echo server of ours (our service with a test echo handler) over HTTP/2 and
// HTTP/3, and against the real core's trusttunnel server, which has no echo handler and answers
// 501.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <set>
#include <string>

#include "adapter/outbound/outbound_testing.h"
#include "adapter/outbound/trusttunnel/trusttunnel.h"
#include "common/clock/clock.h"
#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/client/quic_server_handshake.h"
#include "component/tls/tls.h"
#include "tests/driver/core_driver.h"
#include "transport/quic/endpoint/connection.h"
#include "transport/trusttunnel/icmp_testing.h"
#include "transport/trusttunnel/server.h"
#include "tests/e2e/http3/concurrent_downloads.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/socks_udp_echo.h"

namespace velora::e2e {
namespace {

namespace json = boost::json;
namespace ob = orvane::adapter::outbound;
namespace tt = orvane::transport::trusttunnel;
using orvane::net::Task;
using orvane::net::nettest::AsBytes;
using orvane::net::nettest::RunCo;

// An HTTP/2 client over TLS (ALPN h2) that sends one request per connection and prints
// "<case> <status>" for each; the tunnel case also prints whether the origin's page came back.
constexpr const char* kH2Script = R"PY(
import base64, socket, ssl, sys
import h2.config, h2.connection, h2.events
port, web = int(sys.argv[1]), int(sys.argv[2])
def auth(text, scheme='Basic '):
    return scheme + base64.b64encode(text.encode()).decode()
def run(headers, body=None):
    ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(['h2'])
    s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', port)), server_hostname='localhost')
    s.settimeout(10)
    c = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding='utf-8', validate_outbound_headers=False, validate_inbound_headers=False))
    c.initiate_connection()
    c.send_headers(1, headers, end_stream=False)
    if body: c.send_data(1, body)
    s.sendall(c.data_to_send())
    status, data, ended = None, b'', False
    try:
        while not ended:
            d = s.recv(65536)
            if not d: break
            for e in c.receive_data(d):
                if isinstance(e, h2.events.ResponseReceived):
                    status = dict(e.headers)[':status']
                    if body is None: ended = True
                elif isinstance(e, h2.events.DataReceived):
                    data += e.data
                    c.acknowledge_received_data(e.flow_controlled_length, e.stream_id)
                    if b'</html>' in data: ended = True
                elif isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)):
                    ended = True
            s.sendall(c.data_to_send())
    except Exception as ex:
        print('error', ex)
    s.close()
    return status, data
def connect(authority, value=None):
    h = [(':method', 'CONNECT'), (':authority', authority)]
    if value is not None: h.append(('proxy-authorization', value))
    return h
good = auth('alice:pw-alice')
target = '127.0.0.1:%d' % web
cases = [
    ('no-credentials', connect(target)),
    ('wrong-password', connect(target, auth('alice:nope'))),
    ('other-users-password', connect(target, auth('bob:pw-alice'))),
    ('no-colon', connect(target, auth('alicepw-alice'))),
    ('get', [(':method', 'GET'), (':scheme', 'https'), (':authority', target), (':path', '/'),
             ('proxy-authorization', good)]),
    ('get-no-credentials', [(':method', 'GET'), (':scheme', 'https'), (':authority', target),
                            (':path', '/')]),
    ('icmp', connect('_icmp', good)),
    ('check', connect('_check', good)),
    ('check-lower-case-basic', connect('_check', auth('alice:pw-alice', 'basic '))),
]
for name, h in cases:
    print(name, run(h)[0])
status, data = run(connect(target, good), b'GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n')
print('tunnel', status, 'page' if b'an ordinary site' in data else 'no-page')
status, data = run(connect('[::ffff:127.0.0.1]:%d' % web, good), b'GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n')
print('mapped-tunnel', status, 'page' if b'an ordinary site' in data else 'no-page')
sys.stdout.flush()
)PY";

TEST(CoreTrustTunnel, PageUdpAndStatusTableThroughOurClientAndServerInTheCore) {
  for (const char* p : {"curl", "python3", "openssl", "/usr/bin/python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  if (ShellOutput("/usr/bin/python3 -c 'import h2' && echo yes").find("yes") == std::string::npos) {
    GTEST_SKIP() << "python3-h2 missing";
  }
  TempDir web, home;
  ASSERT_TRUE(MakeCerts(home));
  std::string body;
  while (body.size() < 3'000'000) body += "row " + std::to_string(body.size()) + " of the page\n";
  WriteFile(web / "page.txt", body);
  WriteFile(web / "index.html", "<html><body>an ordinary site</body></html>\n");
  int web_port = 0;
  Child http = StartPeer(
      [&](int p) {
        return Child({"python3", "-m", "http.server", std::to_string(p), "--bind", "127.0.0.1",
                      "--directory", web.path.string()});
      },
      &web_port);
  ASSERT_GT(http.pid(), 0);

  const int mixed = FreePort(Listen::kTcpAndUdp), tt = FreePort();
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nlog-level: info\n"
                "listeners:\n"
                "  - {name: tt-in, type: trusttunnel, listen: 127.0.0.1, port: " + std::to_string(tt) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, "
                "users: [{username: alice, password: pw-alice}, {username: bob, password: pw-bob}]}\n"
                "proxies:\n"
                "  - {name: T, type: trusttunnel, server: 127.0.0.1, port: " + std::to_string(tt) +
                ", username: alice, password: pw-alice, sni: localhost, skip-cert-verify: true, "
                "udp: true}\n"
                "rules: ['IN-NAME,tt-in,DIRECT', 'MATCH,T']\n");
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

  // TCP: a 3 MB page, and several small ones in a row on the pooled connection.
  const std::string via = "curl -s -m 30 -x http://127.0.0.1:" + std::to_string(mixed) +
                          " http://127.0.0.1:" + std::to_string(web_port);
  const std::string got = ShellOutput(via + "/page.txt");
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the page differs after the trusttunnel hop";
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(ShellOutput(via + "/index.html").find("an ordinary site"), std::string::npos) << i;
  }

  // UDP: datagrams of several sizes through the "_udp2" association.
  const std::string udp = SocksUdpEchoSizes(mixed, "1,64,1400,8000");
  for (const char* n : {"ok 1", "ok 64", "ok 1400", "ok 8000"}) {
    EXPECT_NE(udp.find(std::string(n) + "\n"), std::string::npos) << n << " missing from: " << udp;
  }

  // Both hops as the core reports them: the server's requests carry its inbound name and user.
  // The datagram session's request can come in a later batch than the fetches': wait for it.
  ASSERT_TRUE(core.WaitEvents("request", 4, std::chrono::seconds(20)));
  std::set<std::string> seen;
  for (int tries = 0; tries < 100 && !seen.count("TrustTunnel tt-in alice udp"); ++tries) {
    if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen.clear();
    for (const auto& b : core.Batches()) {
      for (const auto& e : b) {
        if (e.as_object().at("type") != json::value("request")) continue;
        const auto& m = e.as_object().at("data").as_object().at("metadata").as_object();
        seen.insert(std::string(m.at("type").as_string()) + " " +
                    std::string(m.at("inboundName").as_string()) + " " +
                    std::string(m.at("inboundUser").as_string()) + " " +
                    std::string(m.at("network").as_string()));
      }
    }
  }
  std::string all;
  for (const auto& s : seen) all += s + "; ";
  EXPECT_EQ(seen.count("TrustTunnel tt-in alice tcp"), 1u) << all;
  EXPECT_EQ(seen.count("TrustTunnel tt-in alice udp"), 1u) << all;

  // The status table, from an HTTP/2 client that is not ours.
  const std::string table =
      ShellOutput("/usr/bin/python3 -c \"$(cat <<'EOF'\n" + std::string(kH2Script) + "EOF\n)\" " +
                  std::to_string(tt) + " " + std::to_string(web_port));
  for (const char* line :
       {"no-credentials 407\n", "wrong-password 407\n", "other-users-password 407\n",
        "no-colon 407\n", "get 405\n", "get-no-credentials 407\n", "icmp 501\n", "check 200\n",
        "check-lower-case-basic 200\n", "tunnel 200 page\n", "mapped-tunnel 200 page\n"}) {
    EXPECT_NE(table.find(line), std::string::npos) << line << "missing from:\n" << table;
  }

  // The same server as an HTTPS proxy for curl (HTTP/1.1): the CONNECT status, and the status of
  // a plain proxied GET.
  const std::string proxy = "https://%s@127.0.0.1:" + std::to_string(tt);
  auto curl = [&](const std::string& cred, const std::string& extra) {
    char p[256];
    std::snprintf(p, sizeof p, proxy.c_str(), cred.c_str());
    return ShellOutput("curl -s -m 5 -o /dev/null --proxy-insecure -x " + std::string(p) + " " +
                       extra + " http://127.0.0.1:" + std::to_string(web_port) + "/index.html");
  };
  EXPECT_EQ(curl("alice:nope", "-p -w '%{http_connect}'"), "407");
  EXPECT_EQ(curl("alice:pw-alice", "-p -w '%{http_connect}'").substr(0, 3), "200");
  EXPECT_EQ(curl("alice:pw-alice", "-w '%{http_code}'"), "405");
  EXPECT_EQ(curl("bob:pw-alice", "-w '%{http_code}'"), "407");
  core.Invoke("shutdown");
}

// The lines of every log event the core sent so far.
std::vector<std::string> LogLines(testing::CoreDriver& core) {
  std::vector<std::string> out;
  for (const auto& b : core.Batches()) {
    for (const auto& e : b) {
      if (e.as_object().at("type") != json::value("log")) continue;
      const auto& d = e.as_object().at("data").as_object();
      out.push_back(std::string(d.at("Payload").as_string()));
    }
  }
  return out;
}

// Waits until a log line holds text (at most limit).
bool WaitLog(testing::CoreDriver& core, const std::string& text, std::chrono::seconds limit) {
  return e2e::WaitUntil([&] {
    for (const auto& l : LogLines(core)) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }, limit, std::chrono::milliseconds(200));
}

TEST(CoreTrustTunnel, OverHttp3BetweenTwoCoresWithHealthProbe) {
  if (!HaveProgram("curl") || !HaveProgram("python3") || !HaveProgram("openssl")) {
    GTEST_SKIP() << "curl, python3 or openssl missing";
  }
  TempDir web, server_home, client_home;
  ASSERT_TRUE(MakeCerts(server_home));
  std::string body;
  while (body.size() < 8 * 1024 * 1024) body += "line " + std::to_string(body.size()) + " of the h3 page\n";
  WriteFile(web / "page.txt", body);
  WriteFile(web / "index.html", "<html><body>an ordinary site</body></html>\n");
  int web_port = 0;
  Child http = StartPeer(
      [&](int p) {
        return Child({"python3", "-m", "http.server", std::to_string(p), "--bind", "127.0.0.1",
                      "--directory", web.path.string()});
      },
      &web_port);
  ASSERT_GT(http.pid(), 0);

  const int server_mixed = FreePort(Listen::kTcpAndUdp), mixed = FreePort(Listen::kTcpAndUdp);
  const int tt = FreePort(Listen::kTcpAndUdp);
  WriteFile(server_home / "config.yaml",
            "mixed-port: " + std::to_string(server_mixed) +
                "\nmode: rule\nlog-level: debug\n"
                "listeners:\n"
                "  - {name: tt-in, type: trusttunnel, listen: 127.0.0.1, port: " + std::to_string(tt) +
                ", network: [udp], certificate: leaf.chain.pem, private-key: leaf.key, "
                "users: [{username: alice, password: pw-alice}]}\n"
                "rules: ['MATCH,DIRECT']\n");
  WriteFile(client_home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nlog-level: debug\n"
                "proxies:\n"
                "  - {name: T3, type: trusttunnel, server: 127.0.0.1, port: " + std::to_string(tt) +
                ", username: alice, password: pw-alice, sni: localhost, skip-cert-verify: true, "
                "udp: true, quic: true, health-check: true, congestion-controller: cubic}\n"
                "rules: ['MATCH,T3']\n");
  auto server = std::make_unique<testing::CoreDriver>();
  testing::CoreDriver client;
  ASSERT_EQ(server->StartHome(server_home.path.string(), true), "");
  ASSERT_EQ(client.StartHome(client_home.path.string(), true), "");

  // The server listens on UDP alone: whatever arrives came over HTTP/3.
  EXPECT_NE(ShellOutput("curl -s -m 3 -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                        std::to_string(tt) + "/"),
            "200");
  const std::string via = "curl -s -m 60 -x http://127.0.0.1:" + std::to_string(mixed) +
                          " http://127.0.0.1:" + std::to_string(web_port);
  const std::string got = ShellOutput(via + "/page.txt");
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the page differs after the trusttunnel HTTP/3 hop";
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(ShellOutput(via + "/index.html").find("an ordinary site"), std::string::npos) << i;
  }
  const std::string udp = SocksUdpEchoSizes(mixed, "1,64,1200,8000");
  for (const char* n : {"ok 1", "ok 64", "ok 1200", "ok 8000"}) {
    EXPECT_NE(udp.find(std::string(n) + "\n"), std::string::npos) << n << " missing from: " << udp;
  }

  // The server's core reports both kinds of traffic with the inbound's name and user.
  std::set<std::string> seen;
  for (int tries = 0; tries < 100 && seen.count("TrustTunnel tt-in alice udp") == 0; ++tries) {
    if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen.clear();
    for (const auto& b : server->Batches()) {
      for (const auto& e : b) {
        if (e.as_object().at("type") != json::value("request")) continue;
        const auto& m = e.as_object().at("data").as_object().at("metadata").as_object();
        seen.insert(std::string(m.at("type").as_string()) + " " +
                    std::string(m.at("inboundName").as_string()) + " " +
                    std::string(m.at("inboundUser").as_string()) + " " +
                    std::string(m.at("network").as_string()));
      }
    }
  }
  EXPECT_EQ(seen.count("TrustTunnel tt-in alice tcp"), 1u);
  EXPECT_EQ(seen.count("TrustTunnel tt-in alice udp"), 1u);

  // Quiet for 7 s: the client probes, the server answers the "_check" request.
  EXPECT_TRUE(WaitLog(*server, "[TrustTunnel] [alice] request to _check", std::chrono::seconds(20)));
  EXPECT_TRUE(WaitLog(client, "[TrustTunnel] T3 health check ok", std::chrono::seconds(20)));
  EXPECT_FALSE(WaitLog(client, "health check failed", std::chrono::seconds(0)));

  // The server's core goes away: the next probe fails.
  server->Invoke("shutdown");
  server.reset();
  EXPECT_TRUE(WaitLog(client, "[TrustTunnel] T3 health check failed", std::chrono::seconds(40)));
  client.Invoke("shutdown");
}

// Over HTTP/3 inside one core: a trusttunnel listener on UDP only and a trusttunnel proxy with
// `quic` to it; ten downloads at once of 3 MiB of random bytes through the mixed port, each
// checked by its SHA-256, then a page.
TEST(CoreTrustTunnel, ConcurrentDownloadsOverHttp3ComeBackWhole) {
  for (const char* p : {"curl", "python3", "openssl", "sha256sum"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, home, got;
  ASSERT_TRUE(MakeCerts(home));
  const std::string want = Sha256Hex(WriteBlob(web, 3 << 20));
  WriteFile(web / "page.txt", "after the downloads\n");
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  const int mixed = FreePort(Listen::kTcpAndUdp), tt = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nlog-level: info\n"
                "listeners:\n"
                "  - {name: tt-in, type: trusttunnel, listen: 127.0.0.1, port: " +
                std::to_string(tt) +
                ", network: [udp], certificate: leaf.chain.pem, private-key: leaf.key, "
                "users: [{username: alice, password: pw-alice}]}\n"
                "proxies:\n"
                "  - {name: T3, type: trusttunnel, server: 127.0.0.1, port: " +
                std::to_string(tt) +
                ", username: alice, password: pw-alice, sni: localhost, skip-cert-verify: true, "
                "quic: true}\n"
                "rules: ['IN-NAME,tt-in,DIRECT', 'MATCH,T3']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  ExpectTenWholeDownloads(mixed, web_port, want, got, "trusttunnel h3");
  EXPECT_EQ(ShellOutput("curl -s -m 30 -x http://127.0.0.1:" + std::to_string(mixed) +
                        " http://127.0.0.1:" + std::to_string(web_port) + "/page.txt"),
            "after the downloads\n");
}

// An echo server of our own for "_icmp": our TrustTunnel service with the test echo handler
// installed (the listener of this system installs none), on HTTP/2 over TLS on a TCP port and
// on HTTP/3 over QUIC on a UDP port of 127.0.0.1, served on a thread of its own.
class IcmpEchoServer {
 public:
  IcmpEchoServer() {
    namespace qe = orvane::transport::quic::endpoint;
    namespace ca = orvane::component::ca;
    auto gen = ca::NewRandomTLSKeyPair("p256");
    if (!gen) return;
    auto kp = ca::ParseKeyPair(gen->cert_pem, gen->key_pem);
    if (!kp) return;
    echo_ = std::make_shared<tt::testing::IcmpEcho>();
    tt::ServerHandler h;
    h.new_icmp_connection = echo_->Handler();
    h.debug = [this](const std::string& t) {
      std::lock_guard lk(mu_);
      debug_.push_back(t);
    };
    service_ = std::make_shared<tt::Service>(orvane::context::Background(), orvane::clock::System(),
                                             std::map<std::string, std::string>{{"alice", "pw-alice"}},
                                             std::move(h));
    const auto lo = orvane::netip::MustParseAddr("127.0.0.1");
    auto tl = orvane::net::TCPListener::Listen(io_.get_executor(), orvane::netip::AddrPort(lo, 0),
                                               orvane::clock::System());
    if (!tl) return;
    tcp_ = std::move(*tl);
    h2_port_ = tcp_->AddrPort().port();
    auto t = std::make_shared<orvane::component::tls::ServerConfig>();
    const ca::KeyPair pair = *kp;
    t->certificate = [pair]() -> orvane::Result<ca::KeyPair> { return pair; };
    t->next_protos = {"h2"};
    t->clock = orvane::clock::System();
    tls_ = t;
    auto q = std::make_shared<orvane::component::tls::client::QuicServerConfig>();
    q->certificate = pair;
    q->alpn = {"h3"};
    std::shared_ptr<const orvane::component::tls::client::QuicServerConfig> qcfg = q;
    auto pc = orvane::net::UDPConn::Listen(io_.get_executor(), orvane::netip::AddrPort(lo, 0),
                                           orvane::clock::System());
    if (!pc) return;
    pc_ = *pc;
    h3_port_ = pc_->LocalAddrPort().port();
    quic_ = qe::Listen(pc_, [qcfg] {
      qe::ServerOptions o;
      o.clock = orvane::clock::System();
      o.tls = qcfg;
      o.params.initial_max_data = 16 << 20;
      o.params.initial_max_stream_data_bidi_remote = 1 << 20;
      o.params.initial_max_stream_data_bidi_local = 1 << 20;
      o.params.initial_max_stream_data_uni = 1 << 20;
      o.params.initial_max_streams_bidi = 100;
      o.params.initial_max_streams_uni = 16;
      return o;
    });
    orvane::runtime::Spawn(io_.get_executor(), AcceptTcp(), "icmp echo server tcp");
    orvane::runtime::Spawn(io_.get_executor(), AcceptQuic(), "icmp echo server quic");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~IcmpEchoServer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int h2_port() const { return h2_port_; }
  int h3_port() const { return h3_port_; }
  std::vector<tt::testing::IcmpEcho::Seen> Requests() const { return echo_->Requests(); }
  std::vector<std::string> Debug() const {
    std::lock_guard lk(mu_);
    return debug_;
  }

 private:
  Task<void> AcceptTcp() {
    for (;;) {
      auto c = co_await tcp_->Accept();
      if (!c) co_return;
      orvane::runtime::Spawn(io_.get_executor(), ServeTls(*c), "icmp echo server tls");
    }
  }
  Task<void> ServeTls(orvane::net::ConnPtr raw) {
    auto t = orvane::component::tls::Conn::Server(raw, tls_);
    if (!co_await t->Handshake()) {
      (void)raw->Close();
      co_return;
    }
    co_await service_->ServeConn(t);
  }
  Task<void> AcceptQuic() {
    for (;;) {
      auto c = co_await quic_->Accept();
      if (!c) co_return;
      orvane::runtime::Spawn((*c)->GetExecutor(), service_->ServeQUIC(*c), "icmp echo server h3");
    }
  }

  boost::asio::io_context io_;
  std::thread thread_;
  std::shared_ptr<tt::testing::IcmpEcho> echo_;
  tt::ServicePtr service_;
  std::unique_ptr<orvane::net::TCPListener> tcp_;
  std::shared_ptr<const orvane::component::tls::ServerConfig> tls_;
  std::shared_ptr<orvane::net::UDPConn> pc_;
  std::shared_ptr<orvane::transport::quic::endpoint::Listener> quic_;
  mutable std::mutex mu_;
  std::vector<std::string> debug_;
  int h2_port_ = 0, h3_port_ = 0;
};

// The engine's trusttunnel outbound, built from a proxy entry the way the core's parser builds it.
orvane::Result<std::shared_ptr<ob::TrustTunnel>> Outbound(int port, bool quic) {
  const std::string text = R"({"name":"T","server":"127.0.0.1","port":)" + std::to_string(port) +
                           R"(,"username":"alice","password":"pw-alice","sni":"localhost",)"
                           R"("skip-cert-verify":true,"udp":true)" +
                           (quic ? R"(,"quic":true)" : "") + "}";
  auto o = ob::DecodeOption<ob::TrustTunnelOption>(json::parse(text).as_object(), {});
  if (!o) return orvane::Fail(o.error());
  return ob::NewTrustTunnel(std::move(*o), ob::testing::TestEnvironment());
}

struct Ping {
  uint16_t id;
  const char* dst;
  uint16_t seq;
  uint8_t ttl;
  uint16_t size;
  const char* src;  // the reply's source
  uint8_t type;     // the reply's ICMP type
};

// What one echo channel saw: "" when every reply matched its request, else what differed.
Task<std::string> PingAll(tt::IcmpConn& ic, const std::vector<Ping>& pings) {
  for (const auto& p : pings) {
    const orvane::netip::Addr dst = orvane::netip::MustParseAddr(p.dst);
    auto w = co_await ic.WritePing(p.id, dst, p.seq, p.ttl, p.size);
    if (!w) co_return "write: " + w.error().Text();
  }
  std::string diff;
  for (const auto& p : pings) {
    auto r = co_await ic.ReadPing();
    if (!r) co_return "read: " + r.error().Text();
    if (r->id != p.id || r->seq != p.seq || r->src.String() != p.src || r->type != p.type ||
        r->code != 0) {
      diff += "reply " + std::to_string(r->id) + "/" + std::to_string(r->seq) + " from " +
              r->src.String() + " type " + std::to_string(r->type) + "; ";
    }
  }
  co_return diff;
}

class CoreTrustTunnelIcmp : public ::testing::TestWithParam<bool> {};

// Echo channels of the outbound's pool to our echo server over HTTP/2 and HTTP/3: replies carry
// their request's identifier and sequence, from the destination (or, at TTL 1, "time exceeded"
// from the hop); the server sees every request field as sent (identifier, destination, sequence,
// TTL, data size) and the user; three channels open side by side keep their replies apart; a
// request that gets no reply ends at the channel's deadline.
TEST_P(CoreTrustTunnelIcmp, EchoRepliesThroughTheOutbound) {
  using namespace std::chrono_literals;
  const bool quic = GetParam();
  IcmpEchoServer server;
  ASSERT_GT(server.h2_port(), 0);
  ASSERT_GT(server.h3_port(), 0);
  auto out = Outbound(quic ? server.h3_port() : server.h2_port(), quic);
  ASSERT_TRUE(out) << out.error().Text();
  const std::vector<Ping> pings = {
      {0x1234, "127.0.0.1", 1, 64, 56, "127.0.0.1", 0},
      {0xffff, "::1", 0xfffe, 255, 0, "::1", 129},
      {7, "127.0.0.2", 2, 1, 1400, "127.0.0.254", 11},
      {8, "127.0.0.3", 0, 64, 65535, "127.0.0.3", 0},
  };
  std::string first;
  std::vector<std::string> side_by_side;
  std::string timeout_error;
  auto waited = orvane::clock::Duration::zero();
  int64_t dials = 0;
  RunCo([&]() -> Task<void> {
    auto& pool = (*out)->Pool();
    auto ic = co_await pool.ListenICMP();
    CO_ASSERT(ic.has_value());
    first = co_await PingAll(**ic, pings);
    (void)(*ic)->Close();

    // Side by side: each channel's replies are its own.
    std::vector<tt::IcmpConnPtr> open;
    for (int i = 0; i < 3; ++i) {
      auto c = co_await pool.ListenICMP();
      CO_ASSERT(c.has_value());
      open.push_back(*c);
    }
    for (size_t i = 0; i < open.size(); ++i) {
      const uint16_t id = uint16_t(100 + i);
      const std::vector<Ping> own = {{id, "127.0.0.1", uint16_t(i), 64, 32, "127.0.0.1", 0},
                                     {id, "127.0.0.1", uint16_t(i + 10), 64, 32, "127.0.0.1", 0}};
      side_by_side.push_back(co_await PingAll(*open[i], own));
    }
    for (auto& c : open) (void)c->Close();

    // No reply within the deadline.
    auto silent = co_await pool.ListenICMP();
    CO_ASSERT(silent.has_value());
    auto w = co_await (*silent)->WritePing(9, tt::testing::kSilent, 9, 64, 8);
    CO_ASSERT(w.has_value());
    const auto clk = orvane::clock::System();
    const auto start = clk->Now();
    (void)(*silent)->SetReadDeadline(start + 500ms);
    auto r = co_await (*silent)->ReadPing();
    waited = clk->Now() - start;
    if (!r) timeout_error = r.error().Text();
    (void)(*silent)->Close();
    for (const auto& c : pool.Clients()) dials += c->Dials();
    (void)(*out)->Close();
  });
  EXPECT_EQ(first, "");
  EXPECT_EQ(side_by_side, (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(timeout_error, orvane::net::ErrClosed().Text());
  EXPECT_GE(waited, 450ms);
  EXPECT_EQ(dials, 1) << "every echo channel rides the one pooled connection";

  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), pings.size() + 3 * 2 + 1);
  for (size_t i = 0; i < pings.size(); ++i) {
    EXPECT_EQ(seen[i].user, "alice");
    EXPECT_EQ(seen[i].request.id, pings[i].id);
    EXPECT_EQ(seen[i].request.dst.String(), pings[i].dst);
    EXPECT_EQ(seen[i].request.seq, pings[i].seq);
    EXPECT_EQ(seen[i].request.ttl, pings[i].ttl);
    EXPECT_EQ(seen[i].request.data_size, pings[i].size);
  }
  EXPECT_EQ(seen.back().request.dst, tt::testing::kSilent);
  int asked = 0;
  for (const auto& d : server.Debug()) asked += d == "[alice] request to _icmp";
  EXPECT_EQ(asked, 5);
}

INSTANTIATE_TEST_SUITE_P(Http, CoreTrustTunnelIcmp, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Http3" : "Http2"; });

// The core's own trusttunnel server installs no echo handler: over HTTP/2 and HTTP/3 the
// outbound's echo channel is answered 501 (shown at its first read), the core logs the request,
// and a stream through the same pooled connection still reaches a web page.
TEST(CoreTrustTunnelIcmpRefused, TheCoresServerAnswers501) {
  if (!HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
  TempDir web, home;
  ASSERT_TRUE(MakeCerts(home));
  WriteFile(web / "index.html", "<html><body>an ordinary site</body></html>\n");
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  const int mixed = FreePort(Listen::kTcpAndUdp), tt_port = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nlog-level: debug\n"
                "listeners:\n"
                "  - {name: tt-in, type: trusttunnel, listen: 127.0.0.1, port: " + std::to_string(tt_port) +
                ", network: [tcp, udp], certificate: leaf.chain.pem, private-key: leaf.key, "
                "users: [{username: alice, password: pw-alice}]}\n"
                "rules: ['MATCH,DIRECT']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string(), true), "");
  for (const bool quic : {false, true}) {
    SCOPED_TRACE(quic ? "h3" : "h2");
    auto out = Outbound(tt_port, quic);
    ASSERT_TRUE(out) << out.error().Text();
    std::vector<std::string> reads;
    std::string page;
    RunCo([&]() -> Task<void> {
      auto ic = co_await (*out)->Pool().ListenICMP();
      CO_ASSERT(ic.has_value());
      const orvane::netip::Addr lo = orvane::netip::MustParseAddr("127.0.0.1");
      (void)co_await (*ic)->WritePing(1, lo, 1, 64, 8);
      for (int i = 0; i < 2; ++i) {
        auto r = co_await (*ic)->ReadPing();
        reads.push_back(r ? "reply" : r.error().Text());
      }
      (void)(*ic)->Close();
      orvane::constant::Metadata m;
      m.dst_ip = lo;
      m.dst_port = uint16_t(web_port);
      auto c = co_await (*out)->DialContext(orvane::context::Background(), m);
      CO_ASSERT(c.has_value());
      const std::string get = "GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n";
      auto w = co_await (*c)->Write(AsBytes(get));
      CO_ASSERT(w.has_value());
      std::vector<uint8_t> b(4096);
      (void)(*c)->SetReadDeadline(orvane::clock::System()->Now() + std::chrono::seconds(10));
      while (page.find("</html>") == std::string::npos) {
        auto n = co_await (*c)->Read(b);
        if (!n) break;
        page.append(reinterpret_cast<const char*>(b.data()), *n);
      }
      (void)(*c)->Close();
      (void)(*out)->Close();
    });
    EXPECT_EQ(reads, (std::vector<std::string>{"unexpected status code: 501",
                                               "unexpected status code: 501"}));
    EXPECT_NE(page.find("an ordinary site"), std::string::npos) << page;
  }
  // Log lines come in batches: wait for both.
  int asked = 0;
  for (int tries = 0; tries < 100 && asked < 2; ++tries) {
    if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    asked = 0;
    for (const auto& l : LogLines(core)) asked += l.find("[TrustTunnel] [alice] request to _icmp") != std::string::npos;
  }
  EXPECT_EQ(asked, 2) << "one echo request over each HTTP version";
  core.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e
