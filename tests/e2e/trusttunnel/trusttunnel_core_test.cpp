// The trusttunnel outbound and the trusttunnel server inbound together inside the real core: a
// profile whose `listeners` hold a trusttunnel server (certificate TLS) and whose `proxies` hold a
// trusttunnel outbound to it. A page fetched with curl through the mixed port and a UDP echo
// through its SOCKS5 relay travel our client -> our server -> the origin; the core reports the
// server's requests with the inbound name and user. The server's answers are then driven by an
// independent HTTP/2 client (python3-h2) and by curl as an HTTPS proxy client (HTTP/1.1).
//
// Over HTTP/3: one core serves a trusttunnel listener on UDP only, a second core's trusttunnel
// outbound with `quic` and `health-check` reaches it; pages, datagrams, the health probes the
// server logs, and a failing probe once the server's core is gone.
#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>
#include <set>
#include <string>

#include "common/clock/clock.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/socks_udp_echo.h"

namespace velora::e2e {
namespace {

namespace json = boost::json;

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
        "check-lower-case-basic 200\n", "tunnel 200 page\n"}) {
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
  const auto clk = orvane::clock::System();
  const auto end = clk->Now() + limit;
  for (;;) {
    for (const auto& l : LogLines(core)) {
      if (l.find(text) != std::string::npos) return true;
    }
    if (clk->Now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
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

}  // namespace
}  // namespace velora::e2e
