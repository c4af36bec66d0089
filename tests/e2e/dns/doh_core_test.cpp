// DNS over HTTPS upstreams of the real core: the engine's DNS listener, whose only nameserver is a
// scripted DoH server (python3's http.server, over plain HTTP or TLS, or behind nginx speaking
// HTTP/2), is asked with dig; the controller's DNS query shows the error texts. The server logs
// every request with the connection it came on, so reuse is seen from outside.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tls_site.h"

namespace velora::e2e {
namespace {

// argv: port, log path, [certificate chain, key]. A GET with ?dns= is answered by the first label
// of the question: "down…" 503, "junk…" a body that is no DNS message, "badid…" an answer with
// id 4242, "bye…" an answer after which the connection is dropped without saying so, anything
// else an answer with the query's id; every answer is A 10.9.8.7. Each request is logged as
// "<connection> <label> <id> <user agent or -> <protocol>"; behind nginx the connection, user
// agent and protocol are the ones nginx saw (X-Conn, X-UA, X-Proto).
constexpr const char* kDohServer = R"PY(
import base64, http.server, ssl, struct, sys, threading
port, log = int(sys.argv[1]), sys.argv[2]
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def do_GET(self):
        q = self.path.split('?', 1)[1] if '?' in self.path else ''
        ps = dict(kv.split('=', 1) for kv in q.split('&') if '=' in kv)
        raw = base64.urlsafe_b64decode(ps.get('dns', '') + '=' * (-len(ps.get('dns', '')) % 4))
        qid = struct.unpack('>H', raw[:2])[0]
        p, label = 12, raw[13:13 + raw[12]].decode()
        while raw[p]: p += 1 + raw[p]
        conn = self.headers.get('X-Conn') or ('port%d' % self.client_address[1])
        ua = (self.headers.get('X-UA') if self.headers.get('X-Conn') else self.headers.get('User-Agent')) or '-'
        proto = self.headers.get('X-Proto') or self.request_version
        with lock, open(log, 'a') as f:
            f.write('%s %s %d %s %s\n' % (conn, label, qid, ua.replace(' ', '_'), proto))
        status, body = 200, None
        if label.startswith('down'): status, body = 503, b'busy'
        elif label.startswith('junk'): body = b'not dns'
        else:
            r = bytearray(raw[:p + 5])
            r[0:2] = struct.pack('>H', 4242 if label.startswith('badid') else qid)
            r[2:12] = b'\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00'
            body = bytes(r) + b'\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04' + bytes([10, 9, 8, 7])
        self.send_response(status)
        self.send_header('Content-Type', 'application/dns-message')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        if label.startswith('bye'): self.close_connection = True
s = http.server.ThreadingHTTPServer(('127.0.0.1', port), H)
if len(sys.argv) > 4:
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    c.load_cert_chain(sys.argv[3], sys.argv[4])
    c.set_alpn_protocols(['http/1.1'])
    s.socket = c.wrap_socket(s.socket, server_side=True)
s.serve_forever()
)PY";

struct Logged {
  std::string conn, label, ua, proto;
  int id = -1;
};

std::vector<Logged> ReadLog(const std::string& path) {
  std::vector<Logged> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    Logged l;
    s >> l.conn >> l.label >> l.id >> l.ua >> l.proto;
    out.push_back(l);
  }
  return out;
}

// The A records dig gets for name from the DNS listener at port (one try, `seconds` long).
std::string Dig(int port, const std::string& name, int seconds = 5) {
  return ShellTrimmed("dig +short +tries=1 +time=" + std::to_string(seconds) + " -p " +
                      std::to_string(port) + " @127.0.0.1 " + name + " A");
}

const std::string kSecret = "doh-test-secret";

// The controller's DNS query for name: its body (the answer, or the error's text), with the
// JSON escapes of < and > undone.
std::string ControllerQuery(int api, const std::string& name) {
  std::string out = ShellOutput("curl -sS --max-time 15 -H 'Authorization: Bearer " + kSecret +
                                "' 'http://127.0.0.1:" + std::to_string(api) +
                                "/dns/query?name=" + name + "' 2>&1");
  for (const auto& [from, to] : {std::pair{"\\u003c", "<"}, std::pair{"\\u003e", ">"}}) {
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at)) {
      out.replace(at, std::string(from).size(), to);
    }
  }
  return out;
}

struct DohCore : ::testing::Test {
  void SetUp() override {
    for (const char* p : {"python3", "dig", "curl", "openssl", "nginx"}) {
      if (!HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    }
    ASSERT_TRUE(MakeCerts(certs));
  }
  // Starts the core with url as its only nameserver; "" when it started.
  std::string StartCore(const std::string& url, const std::string& extra = "") {
    dns_port = FreePort(Listen::kTcpAndUdp);
    api = FreePort();
    WriteFile(home / "config.yaml",
              "log-level: warning\nmode: rule\nipv6: false\n"
              "external-controller: 127.0.0.1:" + std::to_string(api) + "\nsecret: " + kSecret +
                  "\n" + extra +
                  "dns: {enable: true, ipv6: false, listen: '127.0.0.1:" +
                  std::to_string(dns_port) + "', nameserver: ['" + url +
                  "']}\nrules: ['MATCH,DIRECT']\n");
    core = std::make_unique<testing::CoreDriver>();
    return core->StartHome(home.path.string());
  }
  TempDir certs, home, work;
  int dns_port = 0, api = 0;
  std::unique_ptr<testing::CoreDriver> core;
};

// Every upstream kind: three questions travel over one connection without a User-Agent, a kept
// connection the server dropped is replaced without a failed question, and the Part's failures
// (status, body, id) fail the question with their texts and no answer.
TEST_F(DohCore, OneClientPerUpstreamKeepsItsConnectionAndChecksReplies) {
  const std::string log = work / "doh.log";
  int backend = 0;
  Child server = StartPeer(
      [&](int p) { return Child({"python3", "-c", kDohServer, std::to_string(p), log}); }, &backend);
  ASSERT_GT(backend, 0);
  int tls_backend = 0;
  Child tls_server = StartPeer(
      [&](int p) {
        return Child({"python3", "-c", kDohServer, std::to_string(p), log,
                      certs / "leaf.chain.pem", certs / "leaf.key"});
      },
      &tls_backend);
  ASSERT_GT(tls_backend, 0);
  int h2_port = 0;
  Child nginx = StartTlsNginx(
      certs, &h2_port, "TLSv1.2 TLSv1.3", /*http2=*/true,
      "  location /dns-query {\n   proxy_pass http://127.0.0.1:" + std::to_string(backend) +
          ";\n   proxy_set_header X-Conn nginx$connection;\n   proxy_set_header X-UA "
          "$http_user_agent;\n   proxy_set_header X-Proto $server_protocol;\n  }\n");
  ASSERT_GT(h2_port, 0) << Slurp(certs / "nginx.err");

  struct Case {
    const char* name;
    std::string url;      // as configured
    std::string shown;    // in error texts
    const char* proto;    // as the server saw it
    bool server_drops;    // whether "bye" reaches a server that drops the connection
  } cases[] = {
      {"plain http, h3 asked for", "http://127.0.0.1:" + std::to_string(backend) +
                                       "/dns-query#h3=true",
       "http://127.0.0.1:" + std::to_string(backend) + "/dns-query", "HTTP/1.1", true},
      {"https, HTTP/1.1", "https://127.0.0.1:" + std::to_string(tls_backend) +
                              "/dns-query#skip-cert-verify=true",
       "https://127.0.0.1:" + std::to_string(tls_backend) + "/dns-query", "HTTP/1.1", true},
      {"https, HTTP/2", "https://127.0.0.1:" + std::to_string(h2_port) +
                            "/dns-query#skip-cert-verify=true",
       "https://127.0.0.1:" + std::to_string(h2_port) + "/dns-query", "HTTP/2.0", false},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string r = std::to_string(round);
    ASSERT_EQ(StartCore(c.url), "");
    for (const char* n : {"one", "two", "three"}) {
      EXPECT_EQ(Dig(dns_port, std::string(n) + r + ".doh.test"), "10.9.8.7") << n;
    }
    // The requests of this round's questions (a failed question is asked again in the background,
    // so the log is read by label, not by count).
    auto of = [&](const std::string& label) {
      std::vector<Logged> out;
      for (auto& l : ReadLog(log)) {
        if (l.label == label + r) out.push_back(l);
      }
      return out;
    };
    const auto first = of("one");
    ASSERT_EQ(first.size(), 1u) << Slurp(log);
    for (const char* n : {"one", "two", "three"}) {
      const auto seen = of(n);
      ASSERT_EQ(seen.size(), 1u) << n << "\n" << Slurp(log);
      EXPECT_EQ(seen[0].conn, first[0].conn) << n << " came on a new connection";
      EXPECT_EQ(seen[0].ua, "-") << "a User-Agent was sent";
      EXPECT_EQ(seen[0].id, 0);
      EXPECT_EQ(seen[0].proto, c.proto);
    }
    if (c.server_drops) {
      // The server drops the connection after this answer; the next question finds it broken and
      // is still answered, over a new connection.
      EXPECT_EQ(Dig(dns_port, "bye" + r + ".doh.test"), "10.9.8.7");
      EXPECT_EQ(Dig(dns_port, "after" + r + ".doh.test"), "10.9.8.7");
      const auto bye = of("bye"), after = of("after");
      ASSERT_EQ(bye.size(), 1u) << Slurp(log);
      ASSERT_EQ(after.size(), 1u) << Slurp(log);
      EXPECT_EQ(bye[0].conn, first[0].conn);
      EXPECT_NE(after[0].conn, first[0].conn);
    }
    // Failures: no answer reaches dig, and the controller shows why.
    struct Bad {
      const char* label;
      std::string text;
    } bad[] = {
        {"badid", "dns: id mismatch (resErr:<nil>)"},
        {"down", "expected status 200, got 503 from " + c.shown + " (resErr:<nil>)"},
        {"junk", "unpacking response from " + c.shown + ": body is not dns: "},
    };
    for (const auto& b : bad) {
      SCOPED_TRACE(b.label);
      EXPECT_EQ(Dig(dns_port, std::string(b.label) + r + ".doh.test"), "");
      const std::string got = ControllerQuery(api, std::string(b.label) + r + "x.doh.test");
      EXPECT_NE(got.find(b.text), std::string::npos) << got;
    }
    core->Invoke("shutdown");
  }
}

// The host's resetConnections makes the resolvers drop their upstream connections: the question
// after it comes on a new connection, the ones before it shared one.
TEST_F(DohCore, ResetConnectionsMakesTheNextQuestionReconnect) {
  const std::string log = work / "doh.log";
  int backend = 0;
  Child server = StartPeer(
      [&](int p) { return Child({"python3", "-c", kDohServer, std::to_string(p), log}); }, &backend);
  ASSERT_GT(backend, 0);
  ASSERT_EQ(StartCore("http://127.0.0.1:" + std::to_string(backend) + "/dns-query"), "");
  auto conn_of = [&](const std::string& label) {
    std::vector<std::string> out;
    for (auto& l : ReadLog(log)) {
      if (l.label == label) out.push_back(l.conn);
    }
    return out;
  };
  EXPECT_EQ(Dig(dns_port, "first.doh.test"), "10.9.8.7");
  EXPECT_EQ(Dig(dns_port, "second.doh.test"), "10.9.8.7");
  const auto first = conn_of("first"), second = conn_of("second");
  ASSERT_EQ(first.size(), 1u) << Slurp(log);
  ASSERT_EQ(second.size(), 1u) << Slurp(log);
  EXPECT_EQ(second[0], first[0]) << "the connection was not kept";
  auto reset = core->Invoke("resetConnections");
  ASSERT_TRUE(reset.contains("result")) << boost::json::serialize(reset);
  EXPECT_EQ(reset.at("result"), boost::json::value(true));
  EXPECT_EQ(Dig(dns_port, "third.doh.test"), "10.9.8.7");
  const auto third = conn_of("third");
  ASSERT_EQ(third.size(), 1u) << Slurp(log);
  EXPECT_NE(third[0], first[0]) << "the question after the reset came on the old connection";
  core->Invoke("shutdown");
}

// openssl s_server in its interactive mode prints the protocols each client offers, but ends
// when its standard input does: this runs it (argv after the script) with a standard input that a
// helper process keeps open until s_server is gone.
constexpr const char* kKeepStdin = R"PY(
import os, sys, time
r, w = os.pipe()
me = os.getpid()
if os.fork() == 0:
    os.close(r)
    while os.getppid() == me: time.sleep(0.2)
    os._exit(0)
os.close(w)
os.dup2(r, 0)
os.execvp(sys.argv[1], sys.argv[1:])
)PY";

// The protocols the TLS handshakes to an https upstream offer: the configured ones in order, also
// in the handshake that races QUIC when HTTP/3 is preferred.
TEST_F(DohCore, TlsHandshakesOfferTheConfiguredProtocolsInOrder) {
  struct Case {
    const char* name;
    const char* dns_extra;
    const char* offered;
  } cases[] = {
      {"default", "", "http/1.1, h2"},
      {"prefer-h3", "prefer-h3: true, ", "http/1.1, h2, h3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir peer;
    int port = 0;
    Child server = StartPeer(
        [&](int p) {
          return Child({"python3", "-c", kKeepStdin, "openssl", "s_server", "-accept",
                        "127.0.0.1:" + std::to_string(p), "-cert", certs / "leaf.chain.pem",
                        "-key", certs / "leaf.key", "-alpn", "http/1.1"},
                       peer / "s_server.out");
        },
        &port);
    ASSERT_GT(port, 0);
    dns_port = FreePort(Listen::kTcpAndUdp);
    api = FreePort();
    WriteFile(home / "config.yaml",
              "log-level: warning\nmode: rule\nipv6: false\n"
              "dns: {enable: true, ipv6: false, " + std::string(c.dns_extra) +
                  "listen: '127.0.0.1:" + std::to_string(dns_port) +
                  "', nameserver: ['https://127.0.0.1:" + std::to_string(port) +
                  "/dns-query#skip-cert-verify=true']}\nrules: ['MATCH,DIRECT']\n");
    core = std::make_unique<testing::CoreDriver>();
    ASSERT_EQ(core->StartHome(home.path.string()), "");
    // s_server answers no HTTP: the question fails; what matters is the handshake.
    (void)Dig(dns_port, "alpn.doh.test", 1);
    const std::string prefix = "ALPN protocols advertised by the client: ";
    auto offers = [&] {
      std::vector<std::string> out;
      std::istringstream in(Slurp(peer / "s_server.out"));
      std::string line;
      while (std::getline(in, line)) {
        if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
      }
      return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return !offers().empty(); }, std::chrono::seconds(10)))
        << Slurp(peer / "s_server.out");
    for (const auto& o : offers()) EXPECT_EQ(o, c.offered);
    core->Invoke("shutdown");
    core.reset();
  }
}

}  // namespace
}  // namespace velora::e2e
