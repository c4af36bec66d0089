// The carrier traffic generator through the running core: VMess proxies whose tlsmirror-opts carry
// an embedded-traffic-generator reach the core's own TLSMirror listeners, which mirror a local
// nginx. The generator's steps fetch real pages from nginx inside the carrier session, over HTTP/2
// and over HTTP/1.1 (nginx's access log shows them with their headers), the dial returns only
// after the step that declares the hidden connection ready, and the hidden VMess stream still
// carries a download and an upload byte for byte. A generator that stops before its ready step
// gets no hidden connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tls_site.h"

namespace velora::e2e {
namespace {

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kUUID = "8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// nginx over TLS 1.3 (HTTP/2 too when http2), logging each request with the headers the
// generator's steps set.
Child StartLoggingNginx(const TempDir& d, int* port, bool http2) {
  return StartPeer(
      [&](int p) {
        std::ofstream(d / "nginx.conf")
            << "daemon off; master_process off; worker_processes 1; pid " << (d / "nginx.pid") << ";\n"
            << "error_log " << (d / "nginx.err") << ";\n"
            << "events { worker_connections 64; }\n"
            << "http {\n log_format gen '$request|$http_host|$host|$http_user_agent|$http_x_generator|"
               "$http_accept';\n access_log "
            << (d / "access.log") << " gen;\n client_body_temp_path " << (d / "body") << ";\n"
            << " proxy_temp_path " << (d / "px") << "; fastcgi_temp_path " << (d / "fc") << ";\n"
            << " uwsgi_temp_path " << (d / "uw") << "; scgi_temp_path " << (d / "sc") << ";\n"
            << " server {\n  listen 127.0.0.1:" << p << (http2 ? " ssl http2;\n" : " ssl;\n")
            << "  ssl_certificate " << (d / "leaf.chain.pem") << ";\n"
            << "  ssl_certificate_key " << (d / "leaf.key") << ";\n"
            << "  ssl_protocols TLSv1.3;\n"
            << "  root " << d.path.string() << "/www;\n }\n}\n";
        return Child({"nginx", "-c", d / "nginx.conf", "-p", d.path.string()}, d / "nginx.out");
      },
      port);
}

// A generator in the profile's flow style: a ready step (with a wait time), then a step that
// repeats itself until the hidden connection has closed (over h2 without waiting for its
// download, which then overlaps the following steps).
std::string Generator(const std::string& tag, int ready_wait_ms, bool no_wait = false) {
  return "embedded-traffic-generator: {steps: ["
         "{name: first, host: 'localhost', path: /ready.html, "
         "headers: [{name: x-generator, value: " + tag + "-ready, values: [" + tag + "-second]}, "
         "{name: accept, values: [text/html]}], connection-ready: true, "
         "wait-time: {base-nanoseconds: " + std::to_string(ready_wait_ms * 1'000'000LL) + "}}, "
         "{name: loop, host: 'localhost:443', path: /loop.html, method: GET, "
         "headers: [{name: X-GENERATOR, value: " + tag + "-loop}], "
         "next-step: [{weight: 1, goto-location: 1}], connection-recall-exit: true, " +
         std::string(no_wait ? "h2-do-not-wait-for-download-finish: true, " : "") +
         "wait-time: {base-nanoseconds: 100000000, uniform-random-multiplier-nanoseconds: 50000000}}]}";
}

TEST(TLSMirrorCore, CarrierTrafficGeneratorFetchesRealPagesAroundTheHiddenStream) {
  for (const char* p : {"curl", "python3", "nginx", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, home, site2, site1;
  ASSERT_TRUE(MakeCerts(site2));
  ASSERT_TRUE(MakeCerts(site1));
  for (const TempDir* s : {&site2, &site1}) {
    std::filesystem::create_directories(s->path / "www");
    WriteFile(*s / "www/ready.html", "the page the carrier opens with\n");
    std::string loop;
    while (loop.size() < 200'000) loop += "a longer page the carrier keeps reading\n";
    WriteFile(*s / "www/loop.html", loop);
  }
  auto xfer = StartTransferWeb(web, home, 3'000'000, 2'000'000);
  ASSERT_GT(xfer.http.pid(), 0);
  const std::string& body = xfer.body;
  const std::string& up = xfer.up;
  const int web_port = xfer.web_port;
  int port2 = 0, port1 = 0;
  Child nginx2 = StartLoggingNginx(site2, &port2, true);
  ASSERT_GT(port2, 0) << Slurp(site2 / "nginx.err");
  Child nginx1 = StartLoggingNginx(site1, &port1, false);
  ASSERT_GT(port1, 0) << Slurp(site1 / "nginx.err");

  struct Hop {
    std::string name;
    int site;
    std::string alpn;       // offered by the carrier's TLS client
    std::string generator;  // the proxy's embedded-traffic-generator
  };
  const std::string no_ready =
      "embedded-traffic-generator: {steps: ["
      "{host: localhost, path: /stops.html, next-step: [{weight: 0, goto-location: 1}, {weight: 0, goto-location: 1}]}, "
      "{host: localhost, path: /never.html, connection-ready: true}]}";
  const Hop hops[] = {
      {"gen2", port2, "[h2]", Generator("h2", 1500, true)},
      {"gen1", port1, "[http/1.1]", Generator("h1", 1500)},
      {"noready", port1, "[http/1.1]", no_ready},
  };
  std::string listeners, proxies, rules;
  std::map<std::string, int> in_port, via_port;
  for (const auto& h : hops) {
    in_port[h.name] = FreePort();
    via_port[h.name] = FreePort();
    listeners += "  - {name: " + h.name + "-in, type: vmess, listen: 127.0.0.1, port: " +
                 std::to_string(in_port[h.name]) + ", users: [{username: eve, uuid: " + kUUID +
                 "}], tlsmirror-config: {primary-key: '" + kKey + "', dest: '127.0.0.1:" +
                 std::to_string(h.site) + "'}}\n";
    listeners += "  - {name: via-" + h.name + ", type: mixed, listen: 127.0.0.1, port: " +
                 std::to_string(via_port[h.name]) + "}\n";
    proxies += "  - {name: " + h.name + ", type: vmess, server: 127.0.0.1, port: " +
               std::to_string(in_port[h.name]) + ", uuid: " + kUUID +
               ", alterId: 0, cipher: auto, tls: true, servername: localhost, skip-cert-verify: true, "
               "alpn: " + h.alpn + ", tlsmirror-opts: {primary-key: '" + kKey + "', " + h.generator + "}}\n";
    rules += "  - IN-NAME," + h.name + "-in,DIRECT\n  - IN-NAME,via-" + h.name + "," + h.name + "\n";
  }
  WriteFile(home / "config.yaml", "mode: rule\nlog-level: info\nlisteners:\n" + listeners + "proxies:\n" +
                                      proxies + "rules:\n  - IN-TYPE,INNER,DIRECT\n" + rules +
                                      "  - MATCH,DIRECT\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  struct Want {
    std::string hop;
    const TempDir* site;
    std::string proto;  // as nginx writes it in $request
    std::string tag;
    std::string agent;
  };
  const Want wants[] = {
      {"gen2", &site2, "HTTP/2.0", "h2", "Go-http-client/2.0"},
      {"gen1", &site1, "HTTP/1.1", "h1", "Go-http-client/1.1"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.hop);
    const std::string via = "curl -s -m 60 -x http://127.0.0.1:" + std::to_string(via_port[w.hop]) +
                            " http://127.0.0.1:" + std::to_string(web_port);
    // The dial waits for the ready step: its answer and its 1.5 s wait time come before the
    // hidden stream carries the request.
    const std::string timed = ShellOutput(via + "/page.txt -o " + (home / (w.hop + ".got")) +
                                          " -w '%{time_starttransfer}'");
    EXPECT_GE(std::atof(timed.c_str()), 1.5) << timed;
    const std::string got = Slurp(home / (w.hop + ".got"));
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the page differs after the mirrored hop";
    EXPECT_EQ(ShellOutput(via + "/up --data-binary @" + (home / "up.bin")), Sha256Hex(up))
        << "the upload differs after the mirrored hop";
  }
  // Each carrier session carried the generator's own requests: the ready step with the header's
  // value first (nginx shows the first of repeated fields) and its Accept from values, then the
  // loop step, Host without the port, and the HTTP layer's User-Agent.
  for (const auto& w : wants) {
    SCOPED_TRACE(w.hop);
    const std::string log = Slurp(*w.site / "access.log");
    // Fields: request line, Host as sent (or the HTTP/2 authority), the host nginx took, agent,
    // the first X-Generator, Accept.
    const std::string ready = "GET /ready.html " + w.proto + "|localhost|localhost|" + w.agent + "|" +
                              w.tag + "-ready|text/html\n";
    const std::string loop =
        "GET /loop.html " + w.proto + "|localhost|localhost|" + w.agent + "|" + w.tag + "-loop|-\n";
    EXPECT_NE(log.find(ready), std::string::npos) << log;
    EXPECT_NE(log.find(loop), std::string::npos) << log;
    EXPECT_LT(log.find(ready), log.find(loop)) << log;
    // Two dials (download, upload), each opening with its ready step.
    EXPECT_GE(CountLines(*w.site / "access.log", "GET /ready.html"), 2) << log;
    EXPECT_EQ(log.find("GET /stops.html"), std::string::npos) << log;
  }

  // Once the hidden connections have closed, each generator ends with them: the loop step's
  // requests stop, where a generator left running would repeat them every 100 to 150 ms.
  // nginx writes a request's line before it closes the connection: once it holds no open
  // connection on either site, every request of the generators is in the logs.
  const std::string open_conns = "ss -Htn state established state close-wait state syn-recv '( sport = :" +
                                 std::to_string(port1) + " or sport = :" + std::to_string(port2) + " )'";
  ASSERT_TRUE(e2e::WaitUntil([&] { return ShellOutput(open_conns).empty(); }, std::chrono::seconds(20),
                             std::chrono::milliseconds(20)))
      << "the carriers to the web servers stay open: " << ShellOutput(open_conns);
  const int loops2 = CountLines(site2 / "access.log", "GET /loop.html");
  const int loops1 = CountLines(site1 / "access.log", "GET /loop.html");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(CountLines(site2 / "access.log", "GET /loop.html"), loops2);
  EXPECT_EQ(CountLines(site1 / "access.log", "GET /loop.html"), loops1);

  // A generator that stops before its ready step: the dial fails, nothing reaches the web server,
  // and nginx saw the step that ran but never the ready one.
  const std::string code = ShellTrimmed("curl -s -m 20 -o /dev/null -w '%{http_code}' -x http://127.0.0.1:" +
                                        std::to_string(via_port["noready"]) + " http://127.0.0.1:" +
                                        std::to_string(web_port) + "/page.txt");
  EXPECT_NE(code, "200");
  const std::string log1 = Slurp(site1 / "access.log");
  EXPECT_NE(log1.find("GET /stops.html HTTP/1.1"), std::string::npos) << log1;
  EXPECT_EQ(log1.find("/never.html"), std::string::npos) << log1;
}

}  // namespace
}  // namespace velora::e2e
