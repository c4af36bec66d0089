// The running core with a masque proxy pointing at our CONNECT-IP test server: a multi-MiB
// download from a web server on the loopback and a multi-MiB upload to an upload sink travel curl
// -> the core's mixed port -> our IP stack -> the tunnel (HTTP/3 datagrams, or DATAGRAM capsules
// over HTTP/2) -> the server's stack -> the loopback, and a SOCKS5 UDP echo comes back whole
// through the same tunnel. The server sees the client's certificate, the route advertisement of
// the whole address space and the service's SETTINGS. The layer-4 mode carries the download over
// one CONNECT stream per connection and refuses UDP. Several downloads at once come back with
// the file's SHA-256 in every mode.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/driver/core_driver.h"
#include "tests/e2e/masque/masque_server.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/socks_udp_echo.h"
#include "transport/masque/tunnel.h"

namespace velora::e2e {
namespace {

// Takes a POST body and answers with its length and SHA-256.
constexpr const char* kUploadSink = R"PY(
import hashlib, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
class H(BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers['Content-Length']); h = hashlib.sha256(); left = n
        while left > 0:
            b = self.rfile.read(min(left, 65536))
            if not b: break
            h.update(b); left -= len(b)
        out = ('%d %s' % (n - left, h.hexdigest())).encode()
        self.send_response(200); self.send_header('Content-Length', str(len(out))); self.end_headers()
        self.wfile.write(out)
    def log_message(self, *a): pass
HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()
)PY";

struct Mode {
  const char* name;
  const char* network;  // the proxy's network key
  bool h2;              // dials the server's HTTP/2 port
  bool l4;
};
void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

// A profile with the mixed port and one masque proxy M to 127.0.0.1:port of the server, with a
// fresh client key, carrying every request; proxy_extra is more of the proxy's keys (", udp: true").
std::string MasqueProfile(int mixed, const char* log_level, int port, const MasqueServer& server,
                          const std::string& proxy_extra) {
  auto client = mq::NewEcKey();
  return "mixed-port: " + std::to_string(mixed) + "\nmode: rule\nlog-level: " + log_level +
         "\nproxies:\n"
         "  - {name: M, type: masque, server: 127.0.0.1, port: " +
         std::to_string(port) + ", private-key: '" + mq::PrivateKeyText(client.get()) +
         "', public-key: '" + server.PublicKeyText() +
         "', ip: 172.16.0.2, uri: 'https://tunnel.masque.test/', sni: masque.test" + proxy_extra +
         "}\nrules: ['MATCH,M']\n";
}

class MasqueCore : public ::testing::TestWithParam<Mode> {};

TEST_P(MasqueCore, DownloadUploadAndUdpThroughTheTunnel) {
  for (const char* p : {"curl", "python3", "sha256sum"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  const Mode& mode = GetParam();
  MasqueServer server;
  ASSERT_GT(server.h3_port(), 0);
  TempDir web, home;
  std::string body;
  while (body.size() < 4 * 1024 * 1024) body += "line " + std::to_string(body.size()) + " of the download\n";
  WriteFile(web / "page.txt", body);
  std::string up;
  while (up.size() < 3 * 1024 * 1024) up += "upload " + std::to_string(up.size()) + "\n";
  WriteFile(home / "up.bin", up);
  int web_port = 0, sink_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  Child sink = StartPeer([&](int p) { return Child({"python3", "-c", kUploadSink, std::to_string(p)}); }, &sink_port);
  ASSERT_GT(sink.pid(), 0);

  const int mixed = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            MasqueProfile(mixed, "info", mode.h2 ? server.h2_port() : server.h3_port(), server,
                          ", udp: true, network: '" + std::string(mode.network) + "'"));
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  const std::string proxy = " -x http://127.0.0.1:" + std::to_string(mixed);
  const std::string got = ShellOutput("curl -s -m 60" + proxy + " http://127.0.0.1:" + std::to_string(web_port) + "/page.txt");
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the download differs after the tunnel";
  const std::string want_up = std::to_string(up.size()) + " " +
                              ShellOutput("sha256sum " + (home / "up.bin") + " | cut -d' ' -f1");
  const std::string sent = ShellOutput("curl -s -m 60" + proxy + " -H 'Expect:' --data-binary @" + (home / "up.bin") +
                                       " http://127.0.0.1:" + std::to_string(sink_port) + "/");
  EXPECT_EQ(sent + "\n", want_up);

  if (mode.l4) {
    // Every connection was one CONNECT stream; no tunnel was opened (UDP is not offered in this
    // mode, which the client test checks).
    EXPECT_EQ(server.tunnels(), 0);
    EXPECT_GE(server.l4_streams(), 2);
  } else {
    const std::string udp = SocksUdpEchoSizes(mixed, "64,1000,1200");
    for (const char* n : {"ok 64", "ok 1000", "ok 1200"}) {
      EXPECT_NE(udp.find(n), std::string::npos) << n << " missing from: " << udp;
    }
    // One tunnel carried everything; it asked for the service's protocol at the URI's authority
    // and advertised all of IPv4 and IPv6 in one capsule.
    EXPECT_EQ(server.tunnels(), 1);
    auto reqs = server.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].first, "cf-connect-ip");
    EXPECT_EQ(reqs[0].second, mode.h2 ? "tunnel.masque.test:443" : "tunnel.masque.test");
    auto routes = server.RouteCapsules();
    // Only the HTTP/3 tunnel advertises routes.
    ASSERT_EQ(routes.size(), mode.h2 ? 0u : 1u);
    if (!mode.h2) {
    const std::vector<uint8_t> want_routes = {
        4, 0, 0, 0, 0, 255, 255, 255, 255, 0,
        6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0};
      EXPECT_EQ(routes[0], want_routes);
    }
  }
  if (!mode.h2) {
    auto settings = server.ClientSettings();
    ASSERT_FALSE(settings.empty());
    if (!mode.l4) {
      EXPECT_EQ(settings[0].Get(orvane::transport::masque::kSettingServiceTunnel), 1u);
      EXPECT_EQ(settings[0].Get(0x33), 1u);  // HTTP datagrams
    }
  }
  // The client proved itself with its one self-issued certificate.
  auto certs = server.ClientCerts();
  ASSERT_FALSE(certs.empty());
  EXPECT_EQ(certs[0], 1u);
}

// Several multi-MiB downloads at once through one tunnel (and, in the layer-4 mode, one QUIC
// connection with a stream each): every one comes back with the file's SHA-256, so no stream's
// bytes reach another, come twice or go missing while the others run.
TEST_P(MasqueCore, ConcurrentDownloadsComeBackWhole) {
  for (const char* p : {"curl", "python3", "sha256sum"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  const Mode& mode = GetParam();
  MasqueServer server;
  ASSERT_GT(server.h3_port(), 0);
  TempDir web, home;
  std::string body;
  body.reserve(6u << 20);
  for (uint32_t i = 0; body.size() < (6u << 20); ++i) body.push_back(char((i * 2654435761u) >> 13));
  WriteFile(web / "big.bin", body);
  const std::string want = ShellTrimmed("sha256sum " + (web / "big.bin") + " | cut -d' ' -f1");
  ASSERT_EQ(want.size(), 64u);
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  const int mixed = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            MasqueProfile(mixed, "warning", mode.h2 ? server.h2_port() : server.h3_port(), server,
                          ", udp: true, network: '" + std::string(mode.network) + "'"));
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  constexpr int kDownloads = 6;
  // Each download's digest into a file of its own, all running at once.
  const std::string fetch = "curl -s -m 120 -x http://127.0.0.1:" + std::to_string(mixed) +
                            " http://127.0.0.1:" + std::to_string(web_port) + "/big.bin";
  std::string script;
  for (int i = 0; i < kDownloads; ++i) {
    script += "(" + fetch + " | sha256sum | cut -d' ' -f1 > " + (home / ("d" + std::to_string(i))) +
              ") & ";
  }
  ShellOutput(script + "wait");
  for (int i = 0; i < kDownloads; ++i) {
    EXPECT_EQ(ShellTrimmed("cat " + (home / ("d" + std::to_string(i)))), want) << "download " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MasqueCore,
                         ::testing::Values(Mode{"ConnectIpH3", "", false, false},
                                           Mode{"ConnectIpH2", "h2", true, false},
                                           Mode{"Layer4", "h3-l4proxy", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An idle tunnel stays up: the server asks for a 2 s QUIC idle timeout, the core's outbound
// pings within it, and a request 5 s after the first goes through the same QUIC connection and
// tunnel (a connection that timed out would make the next request open a second one).
TEST(MasqueCoreKeepAlive, AnIdleTunnelOutlivesTheIdleTimeout) {
  for (const char* p : {"curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  MasqueServer server(MasqueServer::Options{.idle_timeout_ms = 2000});
  ASSERT_GT(server.h3_port(), 0);
  TempDir web, home;
  WriteFile(web / "a.txt", "still here\n");
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  const int mixed = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml", MasqueProfile(mixed, "info", server.h3_port(), server, ""));
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  const std::string fetch = "curl -s -m 20 -x http://127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                            std::to_string(web_port) + "/a.txt";
  EXPECT_EQ(ShellOutput(fetch), "still here\n");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(ShellOutput(fetch), "still here\n");
  EXPECT_EQ(server.ClientCerts().size(), 1u) << "one QUIC handshake";
  EXPECT_EQ(server.tunnels(), 1);
}

// A server that answers the tunnel request with another status than 200: the fetch through the
// core fails, and the log the core forwards ends with the status. A 2xx answer other than 200 is
// named with its reason phrase (the code alone where the code has none); any other answer gives
// the dial's own text with the bare code. Over HTTP/3 and over HTTP/2.
TEST(MasqueCoreRefused, TheLogNamesTheAnswersStatus) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl missing";
  TempDir web;
  WriteFile(web / "a.txt", "never\n");
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  struct Row {
    const char* what;
    int status;
    bool h2;
    std::string text;  // the end of the log line
  };
  for (const Row& r : {Row{"202 over HTTP/3", 202, false, "failed to dial connect-ip: 202 Accepted"},
                       Row{"206 over HTTP/2", 206, true, "failed to dial connect-ip: 206 Partial Content"},
                       Row{"a 2xx code without a phrase", 299, false, "failed to dial connect-ip: 299"},
                       Row{"403 over HTTP/3", 403, false,
                           "failed to dial connect-ip: connect-ip: server responded with 403"},
                       Row{"403 over HTTP/2", 403, true,
                           "failed to dial connect-ip over HTTP/2: connect-ip: server responded with 403"}}) {
    SCOPED_TRACE(r.what);
    MasqueServer server(MasqueServer::Options{.status = r.status});
    ASSERT_GT(server.h3_port(), 0);
    TempDir home;
    const int mixed = FreePort(Listen::kTcpAndUdp);
    WriteFile(home / "config.yaml",
              MasqueProfile(mixed, "info", r.h2 ? server.h2_port() : server.h3_port(), server,
                            std::string(", network: '") + (r.h2 ? "h2" : "") + "'"));
    testing::CoreDriver core;
    ASSERT_EQ(core.StartHome(home.path.string(), true), "");
    EXPECT_EQ(ShellOutput("curl -s -m 20 -x http://127.0.0.1:" + std::to_string(mixed) + " http://127.0.0.1:" +
                          std::to_string(web_port) + "/a.txt"),
              "");
    const std::string want = "error: " + r.text + "\"";
    std::string seen;
    EXPECT_TRUE(WaitUntil([&] {
      for (const auto& f : core.Frames()) {
        if (f.find("failed to dial connect-ip") != std::string::npos) seen = f;
        if (f.find(want) != std::string::npos) return true;
      }
      return false;
    }, std::chrono::seconds(15), std::chrono::milliseconds(100))) << "no log line ends with: " << want << "\nlast seen: " << seen;
  }
}

// The tunnel ends in a TUN device inside a network namespace the test makes, where nginx serves
// the page: curl -> the core's mixed port -> masque (HTTP/3 datagrams or HTTP/2 capsules) -> our
// test server -> the TUN device -> the namespace's kernel -> nginx, and the answer back the same
// way. Needs root, /dev/net/tun, ip(8), nginx and curl.
std::string TunSkipReason() {
  if (geteuid() != 0) return "needs root for network namespaces and /dev/net/tun";
  if (access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
  for (const char* p : {"ip", "curl", "sha256sum"})
    if (!HaveProgram(p)) return std::string(p) + " missing";
  if (!HaveProgram("nginx") && !std::filesystem::exists("/usr/sbin/nginx")) return "nginx missing";
  const std::string probe = "velora-mq-probe-" + std::to_string(getpid());
  if (system(("ip netns add " + probe + " >/dev/null 2>&1 && ip netns del " + probe).c_str()) != 0)
    return "cannot create network namespaces";
  return "";
}

class MasqueCoreTun : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (auto why = TunSkipReason(); !why.empty()) GTEST_SKIP() << why;
    ns_ = "vmq-srv-" + std::to_string(getpid());
    ASSERT_EQ(Sh("ip netns add " + ns_), 0);
  }
  void TearDown() override {
    nginx_ = Child();
    if (!ns_.empty()) Sh("ip netns del " + ns_ + " >/dev/null 2>&1");
  }
  int Sh(const std::string& c) { return system(c.c_str()); }
  // The server's TUN device in the namespace, with 10.203.0.1 and a route back to our
  // 172.16.0.2, and nginx on that address serving `dir`. False when a step failed.
  bool ServeInNamespace(MasqueServer::Options* so, const std::string& dir) {
    const std::string dev = "vmq" + std::to_string(getpid());
    so->tun = mq::OpenTunIn(ns_, dev);
    if (so->tun < 0) return false;
    for (const std::string& c : {"ip -n " + ns_ + " link set lo up", "ip -n " + ns_ + " addr add 10.203.0.1/24 dev " + dev,
                                "ip -n " + ns_ + " link set " + dev + " mtu 1280 up",
                                "ip -n " + ns_ + " route add 172.16.0.0/24 dev " + dev}) {
      if (Sh(c) != 0) return false;
    }
    const std::string& d = dir;
    WriteFile(d + "/nginx.conf",
              "daemon off; master_process off; worker_processes 1; pid " + d + "/nginx.pid;\n"
              "error_log " + d + "/error.log;\n"
              "events { worker_connections 256; }\n"
              "http {\n access_log off;\n client_body_temp_path " + d + "/body; proxy_temp_path " + d + "/proxy;\n"
              " fastcgi_temp_path " + d + "/fcgi; uwsgi_temp_path " + d + "/uwsgi; scgi_temp_path " + d + "/scgi;\n"
              " server {\n  listen 10.203.0.1:8080;\n  root " + d + ";\n"
              "  location = /hello { return 200 \"hello from $server_addr\"; }\n }\n}\n");
    nginx_ = Child({"ip", "netns", "exec", ns_, "nginx", "-c", d + "/nginx.conf", "-p", d}, d + "/nginx.out");
    for (int i = 0; i < 50; ++i) {
      if (ShellOutput("ip netns exec " + ns_ + " curl -s http://10.203.0.1:8080/hello") == "hello from 10.203.0.1")
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The core with one masque proxy to `server` in `mode`, plus `extra` keys; gives the mixed port.
  int StartCore(testing::CoreDriver& core, const TempDir& home, MasqueServer& server, const Mode& mode,
                const std::string& extra = "") {
    const int mixed = FreePort(Listen::kTcpAndUdp);
    WriteFile(home / "config.yaml",
              MasqueProfile(mixed, "info", mode.h2 ? server.h2_port() : server.h3_port(), server,
                            ", network: '" + std::string(mode.network) + "'" + extra));
    EXPECT_EQ(core.StartHome(home.path.string()), "");
    return mixed;
  }
  std::string ns_;
  Child nginx_;
};

TEST_P(MasqueCoreTun, NginxInTheServersNamespaceAnswersThroughTheTunnel) {
  const Mode& mode = GetParam();
  TempDir web, home;
  const std::string d = web.path.string();
  ASSERT_EQ(Sh("head -c 3000000 /dev/urandom > " + d + "/big.bin"), 0);
  const std::string want = ShellTrimmed("sha256sum " + d + "/big.bin | cut -d' ' -f1");
  MasqueServer::Options so;
  ASSERT_TRUE(ServeInNamespace(&so, d)) << "no TUN device or nginx in " << ns_;
  MasqueServer server(so);
  ASSERT_GT(server.h3_port(), 0);
  testing::CoreDriver core;
  const int mixed = StartCore(core, home, server, mode);
  const std::string via = "curl -s -m 60 -x http://127.0.0.1:" + std::to_string(mixed) + " http://10.203.0.1:8080";
  EXPECT_EQ(ShellOutput(via + "/hello"), "hello from 10.203.0.1");
  EXPECT_EQ(ShellTrimmed(via + "/big.bin | sha256sum | cut -d' ' -f1"), want);
  EXPECT_EQ(server.tunnels(), 1);
  EXPECT_GT(server.tun_in(), 100);
  EXPECT_GT(server.tun_out(), 100);
}

// remote-dns-resolve with `dns`: dnsmasq in the server's namespace knows a name nothing on this
// side resolves; the question reaches it through the tunnel from our tunnel address, the fetch
// by that name reaches nginx, and the cached answer serves the second fetch.
TEST_P(MasqueCoreTun, NamesResolveThroughTheTunnel) {
  if (!HaveProgram("dig")) GTEST_SKIP() << "dig missing";
  if (!HaveProgram("dnsmasq") && access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq missing";
  const Mode& mode = GetParam();
  TempDir web, home;
  MasqueServer::Options so;
  ASSERT_TRUE(ServeInNamespace(&so, web.path.string())) << "no TUN device or nginx in " << ns_;
  MasqueServer server(so);
  ASSERT_GT(server.h3_port(), 0);
  const std::string log = web / "dnsmasq.log";
  Child dns = StartDnsmasq(ns_, "10.203.0.1", {"web.tunnel.test,10.203.0.1"}, log);
  ASSERT_GT(dns.pid(), 0) << "dnsmasq did not answer";
  testing::CoreDriver core;
  const int mixed = StartCore(core, home, server, mode, ", remote-dns-resolve: true, dns: [10.203.0.1]");
  const std::string fetch = "curl -s -m 20 -x http://127.0.0.1:" + std::to_string(mixed) + " http://web.tunnel.test:8080/hello";
  EXPECT_EQ(ShellOutput(fetch), "hello from 10.203.0.1");
  EXPECT_EQ(ShellOutput(fetch), "hello from 10.203.0.1");
  EXPECT_EQ(CountLines(log, "query[A] web.tunnel.test from 172.16.0.2"), 1) << "asked once through the tunnel";
  EXPECT_EQ(server.tunnels(), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, MasqueCoreTun,
                         ::testing::Values(Mode{"ConnectIpH3", "", false, false},
                                           Mode{"ConnectIpH2", "h2", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velora::e2e
