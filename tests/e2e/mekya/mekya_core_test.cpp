// The vmess outbound over mekya and the vmess server inbound with mekya together inside the real
// core: a profile whose `listeners` hold a vmess server (certificate TLS, mekya-config) and whose
// `proxies` hold a vmess outbound with network mekya to it. curl through the mixed port downloads
// and uploads several MiB from a local web server by way of both, once over HTTP/2 and once over
// HTTP/1.1 (the outbound's ALPN).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "component/ca/ca.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"
#include "tests/e2e/sum_web.h"

namespace velora::e2e::mekya {
namespace {

using listen::Shell;
using namespace std::chrono_literals;

constexpr const char* kUUID = "6a7b8c9d-0e1f-4a2b-9c3d-4e5f60718293";

// GET /down: 4 MiB of seeded bytes; GET /sum: their SHA-256; POST /up: the SHA-256 of the body.
constexpr const char* kWeb =
    "import hashlib,random,sys\n"
    "from http.server import BaseHTTPRequestHandler,ThreadingHTTPServer\n"
    "DATA=random.Random(11).randbytes(4<<20)\n"
    "class H(BaseHTTPRequestHandler):\n"
    "  protocol_version='HTTP/1.1'\n"
    "  def log_message(self,*a): pass\n"
    "  def reply(self,body):\n"
    "    self.send_response(200)\n"
    "    self.send_header('Content-Length',str(len(body)))\n"
    "    self.end_headers()\n"
    "    self.wfile.write(body)\n"
    "  def do_GET(self):\n"
    "    self.reply(DATA if self.path=='/down' else hashlib.sha256(DATA).hexdigest().encode())\n"
    "  def do_POST(self):\n"
    "    n=int(self.headers['Content-Length'])\n"
    "    body=self.rfile.read(n)\n"
    "    self.reply(hashlib.sha256(body).hexdigest().encode())\n"
    "ThreadingHTTPServer(('127.0.0.1',int(sys.argv[1])),H).serve_forever()\n";

// A fresh P-256 certificate and its key in home/cert.pem and home/key.pem.
void WriteCertAndKey(const TempDir& home) {
  auto gen = orvane::component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(gen);
  WriteFile(home / "cert.pem", gen->cert_pem);
  WriteFile(home / "key.pem", gen->key_pem);
}

TEST(CoreMekya, DownloadAndUploadThroughOwnServerOverBothHTTPVersions) {
  for (const char* p : {"curl", "python3", "sha256sum"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir home;
  ASSERT_NO_FATAL_FAILURE(WriteCertAndKey(home));
  std::optional<Child> server;
  std::string url, want_down;
  ASSERT_NO_FATAL_FAILURE(StartSumWeb(home, kWeb, server, url, want_down));
  ASSERT_EQ(Shell("head -c 3145728 /dev/urandom > " + (home / "up.bin")).status, 0);
  const std::string want_up =
      Shell("sha256sum " + (home / "up.bin") + " | cut -c1-64").out;

  struct Case {
    const char* name;
    const char* alpn;
  };
  for (const Case& c : {Case{"HTTP/2", "[h2]"}, Case{"HTTP/1.1", "[http/1.1]"}}) {
    SCOPED_TRACE(c.name);
    const int mixed = FreePort(Listen::kTcpAndUdp), vm = FreePort();
    WriteFile(home / "config.yaml",
              "log-level: info\n"
              "mode: rule\n"
              "mixed-port: " + std::to_string(mixed) + "\n"
              "listeners:\n"
              "  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: " + std::to_string(vm) +
              ", certificate: cert.pem, private-key: key.pem, users: [{username: eve, uuid: " +
              kUUID + "}], mekya-config: {enable: true, max-write-duration-ms: 2000,"
              " max-simultaneous-write-connection: 8, packet-writing-buffer: 1024}}\n"
              "proxies:\n"
              "  - {name: v, type: vmess, server: 127.0.0.1, port: " + std::to_string(vm) +
              ", uuid: " + kUUID + ", alterId: 0, cipher: auto, tls: true, skip-cert-verify: "
              "true, alpn: " + c.alpn + ", network: mekya, mekya-opts: {"
              "polling-interval-initial: 50, max-write-delay: 2, max-request-size: 262144}}\n"
              "rules:\n"
              "  - IN-NAME,vm-in,DIRECT\n"
              "  - MATCH,v\n");
    testing::CoreDriver d;
    ASSERT_EQ(d.StartHome(home.path.string()), "");
    const std::string via = "curl -sS --max-time 120 --socks5-hostname 127.0.0.1:" +
                            std::to_string(mixed) + " ";
    auto down = Shell(via + url + "/down | sha256sum | cut -c1-64");
    EXPECT_EQ(down.out, want_down + "\n");
    auto up = Shell(via + "-H Expect: --data-binary @" + (home / "up.bin") + " " + url + "/up");
    EXPECT_EQ(up.out + "\n", want_up);
    // The server's hop carries its inbound name and user: the fetches went through vm-in.
    ASSERT_TRUE(d.WaitEvents("request", 4, 20s));
    const std::set<std::string> seen = servers::RequestHops(d);
    EXPECT_EQ(seen.count("Vmess vm-in eve"), 1u) << [&] {
      std::string all;
      for (const auto& s : seen) all += s + "; ";
      return all;
    }();
    d.Invoke("shutdown");
  }
}

// nginx ends TLS in front of the core's vmess listener (plain mekya behind it), once as an
// HTTP/1.1-only server and once offering h2; the outbound offers both protocols. Against the
// HTTP/1.1-only server the first request's HTTP/2 dial gets http/1.1: that connection is parked
// and taken by the HTTP/1.1 side, so every connection nginx accepted carries requests, all in
// HTTP/1.1. Against the h2 server every request is HTTP/2. The fetch arrives whole either way.
TEST(CoreMekya, AConnectionOfTheOtherProtocolIsParkedAndUsedNotRedialed) {
  for (const char* p : {"curl", "python3", "sha256sum", "nginx"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir home;
  ASSERT_NO_FATAL_FAILURE(WriteCertAndKey(home));
  std::optional<Child> server;
  std::string url, want_down;
  ASSERT_NO_FATAL_FAILURE(StartSumWeb(home, kWeb, server, url, want_down));

  struct Case {
    const char* name;
    bool h2;            // nginx offers h2 beside http/1.1
    const char* proto;  // the protocol every tunnel request reaches nginx in
  };
  for (const Case& c : {Case{"HTTP/1.1-only server", false, "HTTP/1.1"}, Case{"h2 server", true, "HTTP/2.0"}}) {
    SCOPED_TRACE(c.name);
    TempDir nd;
    const int mixed = FreePort(Listen::kTcpAndUdp), vm = FreePort();
    // Each request is logged as "<protocol> <connection number>"; /status answers the counters.
    int front = 0;
    Child nginx = StartPeer(
        [&](int port) {
          const std::string d = nd.path.string();
          WriteFile(nd / "nginx.conf",
                    "daemon off; master_process off; worker_processes 1; pid " + d + "/nginx.pid;\n"
                    "error_log " + d + "/error.log;\nevents { worker_connections 256; }\n"
                    "http {\n  log_format conn '$server_protocol $connection';\n"
                    "  client_body_temp_path " + d + "/body; proxy_temp_path " + d + "/proxy;\n"
                    "  fastcgi_temp_path " + d + "/fcgi; uwsgi_temp_path " + d + "/uwsgi; scgi_temp_path " + d + "/scgi;\n"
                    "  server { listen 127.0.0.1:" + std::to_string(port) + " ssl" + (c.h2 ? " http2" : "") + ";\n"
                    "    ssl_certificate " + (home / "cert.pem") + "; ssl_certificate_key " + (home / "key.pem") + ";\n"
                    "    location = /status { access_log off; stub_status; }\n"
                    "    location / { access_log " + d + "/access.log conn; proxy_pass http://127.0.0.1:" +
                        std::to_string(vm) + "; proxy_http_version 1.1; proxy_buffering off;"
                    " proxy_request_buffering off; proxy_set_header Connection \"\"; proxy_read_timeout 60s;"
                    " client_max_body_size 0; }\n  }\n}\n");
          return Child({"nginx", "-c", nd / "nginx.conf", "-p", d}, nd / "nginx.out");
        },
        &front);
    ASSERT_GT(front, 0) << Shell("cat " + (nd / "error.log")).out;
    WriteFile(home / "config.yaml",
              "log-level: info\nmode: rule\nmixed-port: " + std::to_string(mixed) + "\n"
              "listeners:\n"
              "  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: " + std::to_string(vm) +
              ", users: [{username: eve, uuid: " + kUUID + "}], mekya-config: {enable: true,"
              " max-write-duration-ms: 500, max-simultaneous-write-connection: 8, packet-writing-buffer: 1024}}\n"
              "proxies:\n"
              "  - {name: v, type: vmess, server: 127.0.0.1, port: " + std::to_string(front) +
              ", uuid: " + kUUID + ", alterId: 0, cipher: auto, tls: true, servername: localhost,"
              " skip-cert-verify: true, alpn: [h2, http/1.1], network: mekya, mekya-opts: {"
              "polling-interval-initial: 50, max-write-delay: 2, max-request-size: 262144}}\n"
              "rules:\n  - IN-NAME,vm-in,DIRECT\n  - MATCH,v\n");
    // nginx's count of accepted connections, less the one that asks.
    const std::string status = "curl -sk --max-time 10 https://127.0.0.1:" + std::to_string(front) + "/status";
    auto accepts = [&] {
      const std::string out = Shell(status).out;  // "... server accepts handled requests\n A H R\n..."
      const size_t at = out.find("requests\n");
      return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 9);
    };
    const int before = accepts();
    ASSERT_GE(before, 1);
    testing::CoreDriver d;
    ASSERT_EQ(d.StartHome(home.path.string()), "");
    auto down = Shell("curl -sS --max-time 120 --socks5-hostname 127.0.0.1:" + std::to_string(mixed) + " " +
                      url + "/down | sha256sum | cut -c1-64");
    EXPECT_EQ(down.out, want_down + "\n");
    d.Invoke("shutdown");
    const int tunnel = accepts() - before - 1;
    EXPECT_GE(tunnel, 1);
    // Every connection the tunnel opened shows up in the log with requests.
    std::map<std::string, int> by_conn, by_proto;
    EXPECT_TRUE(WaitUntil([&] {
      by_conn.clear();
      by_proto.clear();
      std::ifstream in(nd / "access.log");
      std::string proto, conn;
      while (in >> proto >> conn) {
        ++by_conn[conn];
        ++by_proto[proto];
      }
      return static_cast<int>(by_conn.size()) >= tunnel;
    }, 10s, 100ms)) << tunnel << " connections accepted, " << by_conn.size() << " carried requests";
    EXPECT_EQ(static_cast<int>(by_conn.size()), tunnel);
    EXPECT_EQ(by_proto.size(), 1u);
    EXPECT_GT(by_proto[c.proto], 0);
  }
}

}  // namespace
}  // namespace velora::e2e::mekya
