// The sudoku outbound over the HTTP tunnel modes to the core's own sudoku listener, inside the
// real core: for each mode (stream, poll, auto, ws) curl through the mixed port downloads and uploads
// several MiB from a local web server, byte for byte, directly and with nginx as a reverse proxy
// between the outbound and the listener, and over TLS that nginx ends. A plain sudoku client
// reaching a tunnel listener is handed on to the ordinary handshake. With multiplex "auto" the dials
// share one tunnel client: many tunnels through nginx ride on far fewer connections than tunnels,
// the client outlives a restart of nginx, and closing the outbound closes its kept-alive ones.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <map>
#include <optional>
#include <set>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/servers/servers_e2e.h"
#include "tests/e2e/sum_web.h"

namespace velora::e2e::sudoku {
namespace {

using listen::Shell;
using namespace std::chrono_literals;
namespace json = boost::json;

// GET /down: 4 MiB of seeded bytes; GET /sum: their SHA-256; POST /up: the SHA-256 of the body.
constexpr const char* kWeb =
    "import hashlib,random,sys\n"
    "from http.server import BaseHTTPRequestHandler,ThreadingHTTPServer\n"
    "DATA=random.Random(7).randbytes(4<<20)\n"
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

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// nginx in front of the sudoku listener as a reverse proxy is set up for a streaming backend.
// tls: nginx ends TLS on port with the certificate in d; h2: it offers HTTP/2 there too.
// status: when not 0, a second server there answers with nginx's connection counters.
// Every request is logged to access.log as "<protocol> <connection number> <method> <status>".
std::string NginxConf(const TempDir& d, int port, int upstream, bool tls, int status = 0, bool h2 = false,
                      const std::string& log = "$server_protocol $connection $request_method $status") {
  const std::string p = d.path.string();
  return "daemon off; master_process off; worker_processes 1; pid " + p + "/nginx.pid;\n"
         "error_log " + p + "/error.log;\n"
         "events { worker_connections 256; }\n"
         "http {\n  log_format proto '" + log + "';\n"
         "  access_log " + p + "/access.log proto;\n"
         "  map $http_upgrade $connection_upgrade { default upgrade; '' ''; }\n"
         "  client_body_temp_path " + p + "/body; proxy_temp_path " + p + "/proxy;\n"
         "  fastcgi_temp_path " + p + "/fcgi; uwsgi_temp_path " + p + "/uwsgi; scgi_temp_path " + p + "/scgi;\n"
         "  server { listen 127.0.0.1:" + std::to_string(port) + (tls ? " ssl" : "") + (h2 ? " http2" : "") + ";\n" +
         (tls ? "    ssl_certificate " + p + "/cert.pem; ssl_certificate_key " + p + "/key.pem;\n" : "") +
         "    location / { proxy_pass http://127.0.0.1:" + std::to_string(upstream) +
         "; proxy_http_version 1.1; proxy_buffering off; proxy_request_buffering off;"
         " proxy_set_header Host $host; proxy_set_header Upgrade $http_upgrade;"
         " proxy_set_header Connection $connection_upgrade; proxy_read_timeout 60s;"
         " client_max_body_size 0; }\n  }\n" +
         (status ? "  server { listen 127.0.0.1:" + std::to_string(status) + "; access_log off; location / { stub_status; } }\n"
                 : "") +
         "}\n";
}

// What nginx's access log says about the tunnel's requests: how many were made in each protocol
// and over how many client connections.
struct Logged {
  std::map<std::string, int> requests;  // by protocol ("HTTP/1.1", "HTTP/2.0")
  std::map<std::string, int> connections;  // requests by connection number
  int total = 0;
};
Logged ReadAccessLog(const std::filesystem::path& f) {
  Logged l;
  std::ifstream in(f);
  std::string proto, conn, method, status;
  while (in >> proto >> conn >> method >> status) {
    ++l.requests[proto];
    ++l.connections[conn];
    ++l.total;
  }
  return l;
}

struct Case {
  const char* name;
  const char* client;  // the outbound's extra keys
  const char* server;  // the listener's extra keys
  bool nginx;
  bool tls = false;  // nginx ends TLS: the outbound sets http-mask-tls and names the certificate's host
  bool h2 = false;   // nginx offers HTTP/2 beside HTTP/1.1 on its TLS port
  // The protocol every tunnel request reached nginx in (checked when set).
  const char* proto = nullptr;
};

TEST(CoreSudokuTunnel, EveryModeCarriesMiBBothWaysDirectlyAndThroughNginx) {
  for (const char* p : {"curl", "python3", "sha256sum"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  const bool have_nginx = std::filesystem::exists("/usr/sbin/nginx");
  TempDir home;
  std::optional<Child> server;
  std::string url, want_down;
  ASSERT_NO_FATAL_FAILURE(StartSumWeb(home, kWeb, server, url, want_down));
  ASSERT_EQ(Shell("head -c 3145728 /dev/urandom > " + (home / "up.bin")).status, 0);
  const std::string want_up = Shell("sha256sum " + (home / "up.bin") + " | cut -c1-64").out;

  const std::vector<Case> cases = {
      {"stream", ", http-mask-mode: stream", ", http-mask-mode: stream", false},
      {"poll, packed downlink", ", http-mask-mode: poll, enable-pure-downlink: false",
       ", http-mask-mode: poll, enable-pure-downlink: false", false},
      {"auto", ", http-mask-mode: auto", ", http-mask-mode: auto", false},
      {"stream, multiplexed", ", http-mask-mode: stream, multiplex: 'on'", ", http-mask-mode: auto", false},
      {"plain client to a tunnel listener", ", http-mask: false", ", http-mask-mode: auto", false},
      {"stream through nginx", ", http-mask-mode: stream, path-root: edge", ", http-mask-mode: auto, path-root: edge",
       true},
      {"poll through nginx", ", http-mask-mode: poll, path-root: edge", ", http-mask-mode: auto, path-root: edge",
       true},
      {"auto through nginx", ", http-mask-mode: auto", ", http-mask-mode: auto", true},
      {"ws", ", http-mask-mode: ws", ", http-mask-mode: ws", false},
      {"ws, packed downlink, to an auto listener", ", http-mask-mode: WS, enable-pure-downlink: false",
       ", http-mask-mode: auto, enable-pure-downlink: false", false},
      {"ws through nginx", ", http-mask-mode: ws, path-root: edge", ", http-mask-mode: ws, path-root: edge", true},
      // nginx without HTTP/2 picks "http/1.1" from the offer: the tunnels fall back to it.
      {"stream over TLS through nginx", ", http-mask-mode: stream", ", http-mask-mode: auto", true, true, false,
       "HTTP/1.1"},
      {"poll over TLS through nginx", ", http-mask-mode: poll", ", http-mask-mode: auto", true, true, false,
       "HTTP/1.1"},
      {"ws over TLS through nginx", ", http-mask-mode: ws", ", http-mask-mode: auto", true, true},
      // nginx with HTTP/2 picks "h2": every request of a tunnel is a stream of one connection.
      {"stream over TLS and HTTP/2 through nginx", ", http-mask-mode: stream, path-root: edge",
       ", http-mask-mode: auto, path-root: edge", true, true, true, "HTTP/2.0"},
      {"poll over TLS and HTTP/2 through nginx", ", http-mask-mode: poll", ", http-mask-mode: auto", true, true,
       true, "HTTP/2.0"},
      {"auto over TLS and HTTP/2 through nginx", ", http-mask-mode: auto", ", http-mask-mode: auto", true, true,
       true, "HTTP/2.0"},
      {"stream, multiplexed, over TLS and HTTP/2 through nginx", ", http-mask-mode: stream, multiplex: 'on'",
       ", http-mask-mode: auto", true, true, true, "HTTP/2.0"},
      // The websocket form needs HTTP/1.1's upgrade and offers nothing else.
      {"ws over TLS through an HTTP/2 nginx", ", http-mask-mode: ws", ", http-mask-mode: auto", true, true, true,
       "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.nginx && !have_nginx) {
      ADD_FAILURE() << "nginx is not installed";
      continue;
    }
    const int mixed = FreePort(Listen::kTcpAndUdp), sd = FreePort();
    int target = sd;
    TempDir ngx;
    std::optional<Child> nginx;
    if (c.nginx) {
      target = FreePort();
      if (c.tls) {
        ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                        " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                        (ngx / "key.pem") + " -out " + (ngx / "cert.pem") + " 2>&1")
                      .status,
                  0);
      }
      WriteFile(ngx / "nginx.conf", NginxConf(ngx, target, sd, c.tls, 0, c.h2));
      nginx.emplace(std::vector<std::string>{"/usr/sbin/nginx", "-p", ngx.path.string(), "-c",
                                             (ngx / "nginx.conf")});
      ASSERT_TRUE(WaitListening(*nginx, {target}));
    }
    WriteFile(home / "config.yaml",
              "log-level: info\n"
              "mode: rule\n"
              "mixed-port: " + std::to_string(mixed) + "\n"
              "listeners:\n"
              "  - {name: sd-in, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(sd) +
              ", key: tunnel-e2e-key" + c.server + "}\n"
              "proxies:\n"
              "  - {name: sd, type: sudoku, server: 127.0.0.1, port: " + std::to_string(target) +
              ", key: tunnel-e2e-key" + c.client +
              (c.tls ? ", http-mask-tls: true, http-mask-host: localhost" : "") + "}\n"
              "rules:\n"
              "  - IN-NAME,sd-in,DIRECT\n"
              "  - MATCH,sd\n");
    // The outbound checks the certificate against the system's roots: the core is started with
    // nginx's self-signed certificate as its only root.
    std::optional<ScopedEnv> cert_file;
    if (c.tls) cert_file.emplace("SSL_CERT_FILE", ngx / "cert.pem");
    testing::CoreDriver d;
    ASSERT_EQ(d.StartHome(home.path.string()), "");
    cert_file.reset();
    const std::string via = "curl -sS --max-time 120 --socks5-hostname 127.0.0.1:" + std::to_string(mixed) + " ";
    EXPECT_EQ(Shell(via + url + "/down | sha256sum | cut -c1-64").out, want_down + "\n");
    EXPECT_EQ(Shell(via + "-H Expect: --data-binary @" + (home / "up.bin") + " " + url + "/up").out + "\n", want_up);
    // The fetches were served by the listener, not sent out directly.
    ASSERT_TRUE(d.WaitEvents("request", 4, 20s));
    const std::set<std::string> seen = servers::RequestHops(d);
    EXPECT_EQ(seen.count("Sudoku sd-in "), 1u) << [&] {
      std::string all;
      for (const auto& s : seen) all += s + "; ";
      return all;
    }();
    d.Invoke("shutdown");
    if (c.proto) {
      // nginx logs a request when it has ended.
      EXPECT_TRUE(e2e::WaitUntil([&] { return ReadAccessLog(ngx / "access.log").total > 0; }, 20s));
      Logged l = ReadAccessLog(ngx / "access.log");
      std::printf("%s: %d requests over %zu connections\n", c.name, l.total, l.connections.size());
      EXPECT_GT(l.total, 0);
      EXPECT_EQ(l.requests[c.proto], l.total) << "some requests came in another protocol";
      // Over HTTP/2 the authorize, download, upload and close requests of a tunnel share its one
      // connection (two transfers: two tunnels), where HTTP/1.1 needs one per request in flight.
      if (std::string(c.proto) == "HTTP/2.0") {
        EXPECT_LE(l.connections.size(), 2u);
        EXPECT_GE(l.total, 3 * static_cast<int>(l.connections.size()));
      }
    }
  }
}

// nginx's counters of client connections: accepted so far and open now (each reading of them is
// one connection, counted in both).
struct NginxCounters {
  long accepts = -1, active = -1;
};
NginxCounters ReadCounters(int status) {
  const std::string out = Shell("curl -sS --max-time 5 http://127.0.0.1:" + std::to_string(status) + "/").out;
  NginxCounters c;
  if (std::sscanf(out.c_str(), "Active connections: %ld", &c.active) != 1) return {};
  const size_t at = out.find("requests");
  if (at == std::string::npos || std::sscanf(out.c_str() + at + 8, "%ld", &c.accepts) != 1) return {};
  return c;
}

TEST(CoreSudokuTunnel, MultiplexAutoDialsShareOneTunnelClient) {
  for (const char* p : {"curl", "python3", "sha256sum"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  if (!std::filesystem::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx missing";
  TempDir home;
  std::optional<Child> server;
  std::string url, want_down;
  ASSERT_NO_FATAL_FAILURE(StartSumWeb(home, kWeb, server, url, want_down));
  ASSERT_EQ(Shell("head -c 1048576 /dev/urandom > " + (home / "up.bin")).status, 0);
  const std::string want_up = Trim(Shell("sha256sum " + (home / "up.bin") + " | cut -c1-64").out);

  constexpr int kParallel = 8, kRounds = 6, kDials = kParallel * kRounds;
  // multiplex "off": every dial a tunnel with connections of its own, so at least two (the long
  // download beside the authorize request and the uploads) per dial; "auto": the tunnels take
  // turns on the shared client's kept-alive connections; "auto" over TLS with HTTP/2: every
  // request of every tunnel is a stream of the shared client's one connection.
  struct Mode {
    const char* multiplex;
    bool shared;
    bool h2 = false;
  };
  for (const Mode& m : {Mode{"off", false}, Mode{"auto", true}, Mode{"auto", true, true}}) {
    SCOPED_TRACE(std::string(m.multiplex) + (m.h2 ? ", HTTP/2" : ""));
    const int mixed = FreePort(Listen::kTcpAndUdp), sd = FreePort(), front = FreePort(), status = FreePort();
    TempDir ngx;
    if (m.h2) {
      ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                      " -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
                      (ngx / "key.pem") + " -out " + (ngx / "cert.pem") + " 2>&1")
                    .status,
                0);
    }
    WriteFile(ngx / "nginx.conf", NginxConf(ngx, front, sd, m.h2, status, m.h2));
    auto start_nginx = [&] {
      auto n = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/nginx", "-p", ngx.path.string(), "-c",
                                                                (ngx / "nginx.conf")});
      EXPECT_TRUE(WaitListening(*n, {front, status}));
      return n;
    };
    auto nginx = start_nginx();
    long readings = 0;  // status readings so far, each one accepted connection
    auto tunnel_accepts = [&] {
      const NginxCounters c = ReadCounters(status);
      ++readings;
      return c.accepts - readings;
    };
    auto profile = [&](const std::string& name) {
      return "log-level: info\nmode: rule\nmixed-port: " + std::to_string(mixed) +
             "\nlisteners:\n"
             "  - {name: sd-in, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(sd) +
             ", key: tunnel-e2e-key, http-mask-mode: auto, path-root: edge}\n"
             "proxies:\n"
             "  - {name: " + name + ", type: sudoku, server: 127.0.0.1, port: " + std::to_string(front) +
             ", key: tunnel-e2e-key, http-mask-mode: stream, path-root: edge, multiplex: " + m.multiplex +
             (m.h2 ? ", http-mask-tls: true, http-mask-host: localhost" : "") + "}\n"
             "rules:\n  - IN-NAME,sd-in,DIRECT\n  - MATCH," + name + "\n";
    };
    WriteFile(home / "config.yaml", profile("sd"));
    std::optional<ScopedEnv> cert_file;
    if (m.h2) cert_file.emplace("SSL_CERT_FILE", ngx / "cert.pem");
    testing::CoreDriver d;
    ASSERT_EQ(d.StartHome(home.path.string()), "");
    cert_file.reset();
    const std::string via = "curl -sS --max-time 60 --socks5-hostname 127.0.0.1:" + std::to_string(mixed) + " ";
    // kParallel dials at once, half downloading 4 MiB and half uploading 1 MiB; each answer must
    // be the right digest. Returns how many were.
    auto round = [&] {
      std::string cmd;
      for (int i = 0; i < kParallel; ++i) {
        const std::string out = home / ("out." + std::to_string(i));
        cmd += i % 2 ? "(" + via + url + "/down | sha256sum | cut -c1-64 > " + out + ") & "
                     : "(" + via + "-H Expect: --data-binary @" + (home / "up.bin") + " " + url + "/up > " + out +
                           "; echo >> " + out + ") & ";
      }
      Shell(cmd + "wait");
      int good = 0;
      for (int i = 0; i < kParallel; ++i) {
        std::ifstream f(home / ("out." + std::to_string(i)));
        std::string got;
        std::getline(f, got);
        good += got == (i % 2 ? want_down : want_up);
      }
      return good;
    };
    for (int r = 0; r < kRounds; ++r) EXPECT_EQ(round(), kParallel) << "round " << r;
    const long accepts = tunnel_accepts();
    std::printf("multiplex %s: %d dials, %ld connections accepted by nginx\n", m.multiplex, kDials, accepts);
    if (!m.shared) {
      EXPECT_GE(accepts, 2 * kDials);
      d.Invoke("shutdown");
      continue;
    }
    EXPECT_LT(accepts, kDials);
    EXPECT_GT(accepts, 0);
    if (m.h2) {
      // nginx logs a request once it has ended: the tunnels of the last round have closed.
      EXPECT_TRUE(e2e::WaitUntil(
          [&] { return ReadAccessLog(ngx / "access.log").total >= 4 * kDials; }, 20s));
      Logged l = ReadAccessLog(ngx / "access.log");
      std::printf("HTTP/2: %d requests of %d dials over %zu connections:", l.total, kDials, l.connections.size());
      for (const auto& [conn, n] : l.connections) std::printf(" %d", n);
      std::printf("\n");
      EXPECT_EQ(l.requests["HTTP/2.0"], l.total);
      EXPECT_GE(l.total, 4 * kDials);  // authorize, download, upload, close at least
      // nginx sends GOAWAY after 1000 requests on a connection (its default http2_max_requests):
      // the client then goes on over a new one.
      EXPECT_LE(l.connections.size(), static_cast<size_t>(l.total / 1000 + 1));
    }

    // nginx goes away and comes back on the same port: the shared client's connections to the old
    // one are dead, and every dial after the restart still gets through whole.
    nginx.reset();
    nginx = start_nginx();
    readings = 0;
    EXPECT_EQ(round(), kParallel) << "after nginx restarted";
    EXPECT_GT(tunnel_accepts(), 0);

    // Past the 4 s of the prepared connections, the client still holds kept-alive ones; the
    // outbound's close (its profile replaced) closes them.
    std::this_thread::sleep_for(5s);
    EXPECT_GT(ReadCounters(status).active, 1);
    WriteFile(home / "config.yaml", profile("sd2"));
    auto setup = d.Invoke("setupConfig", json::object{});
    ASSERT_EQ(setup.at("result"), json::value("")) << json::serialize(setup);
    long active = -1;
    for (int i = 0; i < 50 && active != 1; ++i) {
      std::this_thread::sleep_for(100ms);
      active = ReadCounters(status).active;
    }
    EXPECT_EQ(active, 1) << "the closed outbound's kept-alive connections are still open";
    d.Invoke("shutdown");
  }
}

// The tunnel client's prepared connections, counted by nginx in front of the listener. A tunnel
// dial warms up three connections (four with multiplex "on") before its first request, so one
// small fetch leaves nginx with at least that many accepted. Without multiplexing the tunnel's
// requests ride on those prepared connections: fewer than three of the accepted ones end unused
// (were the pool's connections never taken, all three would, beside the ones dialed anew). With
// multiplex "on" the session stays open and the pool is kept topped up: a prepared connection
// unused for 4 seconds is closed and another is dialed in its place, with no traffic at all.
TEST(CoreSudokuTunnel, PreparedConnectionsAreOpenedAheadAndUsed) {
  if (!HaveProgram("curl") || !HaveProgram("python3")) GTEST_SKIP() << "curl or python3 missing";
  if (!std::filesystem::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx missing";
  TempDir home;
  std::optional<Child> server;
  std::string url, want;
  ASSERT_NO_FATAL_FAILURE(StartSumWeb(home, kWeb, server, url, want));
  struct Row {
    const char* multiplex;
    long warm_up;
  };
  for (const Row& r : {Row{"off", 3}, Row{"on", 4}}) {
    SCOPED_TRACE(r.multiplex);
    const int mixed = FreePort(Listen::kTcpAndUdp), sd = FreePort(), front = FreePort(), status = FreePort();
    TempDir ngx;
    WriteFile(ngx / "nginx.conf", NginxConf(ngx, front, sd, false, status));
    Child nginx(std::vector<std::string>{"/usr/sbin/nginx", "-p", ngx.path.string(), "-c", (ngx / "nginx.conf")});
    ASSERT_TRUE(WaitListening(nginx, {front, status}));
    long readings = 0;  // status readings so far, each one accepted connection
    const long before = ReadCounters(status).accepts;
    ++readings;
    ASSERT_GE(before, 1);
    auto tunnel_accepts = [&] {
      const NginxCounters c = ReadCounters(status);
      ++readings;
      return c.accepts - before - (readings - 1);
    };
    WriteFile(home / "config.yaml",
              "log-level: info\nmode: rule\nmixed-port: " + std::to_string(mixed) + "\nlisteners:\n"
              "  - {name: sd-in, type: sudoku, listen: 127.0.0.1, port: " + std::to_string(sd) +
              ", key: tunnel-e2e-key, http-mask-mode: auto, path-root: edge}\n"
              "proxies:\n"
              "  - {name: sd, type: sudoku, server: 127.0.0.1, port: " + std::to_string(front) +
              ", key: tunnel-e2e-key, http-mask-mode: stream, path-root: edge, multiplex: '" + r.multiplex + "'}\n"
              "rules:\n  - IN-NAME,sd-in,DIRECT\n  - MATCH,sd\n");
    testing::CoreDriver d;
    ASSERT_EQ(d.StartHome(home.path.string()), "");
    EXPECT_EQ(Trim(Shell("curl -sS --max-time 30 --socks5-hostname 127.0.0.1:" + std::to_string(mixed) + " " + url +
                         "/sum").out),
              want);
    const long accepted = tunnel_accepts();
    EXPECT_GE(accepted, r.warm_up);
    if (std::string(r.multiplex) == "off") {
      d.Invoke("shutdown");
      // nginx logs a request when it ends; wait until every accepted connection but the unused
      // ones has been seen, then count the unused.
      Logged l;
      const long now = tunnel_accepts();
      e2e::WaitUntil([&] {
        l = ReadAccessLog(ngx / "access.log");
        return static_cast<long>(l.connections.size()) + r.warm_up - 1 >= now;
      }, 10s, 100ms);
      EXPECT_GE(l.connections.size(), 2u);
      EXPECT_LT(now - static_cast<long>(l.connections.size()), r.warm_up)
          << now << " connections accepted, " << l.connections.size() << " carried requests";
      continue;
    }
    // The session lives on idle: the upkeep dials a new prepared connection once one expires.
    EXPECT_TRUE(e2e::WaitUntil([&] { return tunnel_accepts() > accepted; }, 15s, 200ms))
        << "no connection was prepared again after " << accepted;
    d.Invoke("shutdown");
  }
}

}  // namespace
}  // namespace velora::e2e::sudoku
