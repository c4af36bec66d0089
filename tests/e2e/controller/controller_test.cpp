// The external controller through the real VeloraCore: a profile with `external-controller` is
// applied over the pipe, then curl, dig and a websocket client talk to the API from outside.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <array>
#include <boost/json.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using e2e::ShellOutput;

const std::string kSecret = "s3cret-for-tests";

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

struct Answer {
  int status = 0;
  std::string head, body;
  std::vector<std::string> Headers(const std::string& name) const {
    std::vector<std::string> out;
    std::string lname;
    for (char c : name) lname += static_cast<char>(std::tolower(c));
    size_t pos = 0;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      size_t c = line.find(':');
      if (c == std::string::npos) continue;
      std::string k = line.substr(0, c);
      for (auto& ch : k) ch = static_cast<char>(std::tolower(ch));
      if (k != lname) continue;
      std::string v = line.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      out.push_back(v);
    }
    return out;
  }
  std::string Header(const std::string& name) const {
    auto h = Headers(name);
    return h.empty() ? "" : h.front();
  }
};

// curl with the given arguments (already quoted), headers and body split apart.
Answer Curl(const std::string& args) {
  std::string out = ShellOutput("curl -sS -i --max-time 10 -H 'Expect:' " + args + " 2>&1");
  Answer a;
  size_t sep = out.find("\r\n\r\n");
  a.head = out.substr(0, sep);
  a.body = sep == std::string::npos ? "" : out.substr(sep + 4);
  if (out.starts_with("HTTP/")) a.status = std::atoi(out.substr(out.find(' ') + 1, 3).c_str());
  return a;
}

std::string Bearer() { return " -H " + Quote("Authorization: Bearer " + kSecret) + " "; }

class Core {
 public:
  explicit Core(const e2e::TempDir& home) : home_(home) {}
  // Writes the profile and applies it; "" when it was applied.
  std::string Apply(const std::string& profile) {
    e2e::WriteFile(home_ / "config.yaml", profile);
    core.Invoke("startLog");
    core.Invoke("initBrannoc", json::object{{"home-dir", home_.path.string()}});
    auto a = core.Invoke("setupConfig", json::object{});
    core.Invoke("startListener");
    auto r = a.contains("result") ? a.at("result") : a;
    return r.is_string() ? std::string(r.as_string()) : json::serialize(r);
  }
  testing::CoreDriver core;

 private:
  const e2e::TempDir& home_;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  return e2e::WaitUntil(done, limit, 50ms);
}

std::string SourceDir() {
  const char* d = std::getenv("VELORA_SOURCE_DIR");
  return d ? d : ".";
}

std::string Profile(int api, int mixed, int dns, const std::string& extra = "") {
  return "mixed-port: " + std::to_string(mixed) +
         "\n"
         "external-controller: 127.0.0.1:" +
         std::to_string(api) +
         "\n"
         "external-controller-unix: run/api.sock\n"
         "external-doh-server: /dns-query\n"
         "secret: " +
         kSecret +
         "\n"
         "profile: {store-selected: true}\n"
         "hosts: {doh.test: 10.1.2.3}\n"
         "dns: {enable: true, ipv6: false, nameserver: ['127.0.0.1:" +
         std::to_string(dns) +
         "']}\n"
         "proxies:\n"
         "  - {name: A, type: socks5, server: 127.0.0.1, port: 1}\n"
         "  - {name: B, type: socks5, server: 127.0.0.1, port: 2}\n"
         "  - {name: 'x/y', type: socks5, server: 127.0.0.1, port: 3}\n"
         "proxy-groups:\n"
         "  - {name: G1, type: select, proxies: [A, B]}\n"
         "  - {name: U1, type: url-test, proxies: [A, B], url: 'http://127.0.0.1:1/', "
         "interval: 3600}\n"
         "rules:\n"
         "  - DOMAIN-SUFFIX,example.test,G1\n"
         "  - MATCH,DIRECT\n" +
         extra;
}

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_server = e2e::StartPeer(
        {e2e::Listen::kTcpAndUdp},
        [&](const std::vector<int>& p) {
          return e2e::Child({"/usr/bin/python3", SourceDir() + "/tests/e2e/controller/dns_server.py",
                             std::to_string(p[0])});
        },
        &dns_ports);
    ASSERT_EQ(dns_ports.size(), 1u);
    // A free port can be taken by another test before the core binds it: then the profile is
    // applied again with other ports.
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      api = e2e::FreePort();
      tls = e2e::FreePort();
      mixed = e2e::FreePort();
      ASSERT_EQ(core.Apply(Profile(api, mixed, dns_ports[0],
                                   "external-controller-tls: 127.0.0.1:" + std::to_string(tls) +
                                       "\n")),
                "");
      up = WaitFor([&] { return Curl(Url("/") + Bearer()).status == 200; }) &&
           WaitFor([&] {
             return Curl("-k " + Quote("https://127.0.0.1:" + std::to_string(tls) + "/") +
                         Bearer())
                        .status == 200;
           });
    }
    ASSERT_TRUE(up) << "the controllers did not come up";
  }
  std::string Url(const std::string& path) const {
    return Quote("http://127.0.0.1:" + std::to_string(api) + path);
  }

  e2e::Child dns_server;
  std::vector<int> dns_ports;
  e2e::TempDir home;
  Core core{home};
  int api = 0, tls = 0, mixed = 0;
};

struct Row {
  std::string what;
  std::string args;  // curl arguments after the URL
  std::string method, path;
  int status;
  std::string body_has;  // "" = no check
};

TEST_F(ControllerTest, RoutesAnswerAsTheirTable) {
  const std::string json_h = " -H 'Content-Type: application/json' ";
  std::vector<Row> rows = {
      {"hello", Bearer(), "GET", "/", 200, "{\"hello\":\"orvane\"}\n"},
      {"cleartext HTTP/2", Bearer() + "--http2-prior-knowledge", "GET", "/", 200,
       "{\"hello\":\"orvane\"}\n"},
      {"cleartext HTTP/2 without secret", "--http2-prior-knowledge", "GET", "/", 401,
       "Unauthorized"},
      {"no secret", "", "GET", "/", 401, "{\"message\":\"Unauthorized\"}"},
      {"lower-case scheme", " -H " + Quote("Authorization: bearer " + kSecret), "GET", "/", 401,
       "Unauthorized"},
      {"scheme without value", " -H 'Authorization: Bearer'", "GET", "/", 401, "Unauthorized"},
      {"wrong secret", " -H 'Authorization: Bearer nope'", "GET", "/", 401, "Unauthorized"},
      {"token outside websocket", "", "GET", "/?token=" + kSecret, 401, "Unauthorized"},
      {"version", Bearer(), "GET", "/version", 200, "{\"orvane\":true,\"version\":\"1.10.0\"}"},
      {"unknown path", Bearer(), "GET", "/nope", 404, "404 page not found\n"},
      {"trailing slash", Bearer(), "GET", "/configs/", 200, "\"mixed-port\""},
      {"proxies", Bearer(), "GET", "/proxies", 200, "\"G1\""},
      {"encoded slash", Bearer(), "GET", "/proxies/x%2Fy", 200, "\"name\":\"x/y\""},
      {"missing proxy", Bearer(), "GET", "/proxies/none", 404, "Resource not found"},
      {"choose member", Bearer() + json_h + "-X PUT -d '{\"name\":\"B\"}'", "PUT", "/proxies/G1",
       204, ""},
      {"choice shows", Bearer(), "GET", "/proxies/G1", 200, "\"now\":\"B\""},
      {"not a selector", Bearer() + "-X PUT -d '{\"name\":\"A\"}'", "PUT", "/proxies/DIRECT", 400,
       "Must be a Selector"},
      {"no such member", Bearer() + "-X PUT -d '{\"name\":\"zz\"}'", "PUT", "/proxies/G1", 400,
       "Selector update error: proxy not exist"},
      {"bad body", Bearer() + "-X PUT -d 'nope'", "PUT", "/proxies/G1", 400, "Body invalid"},
      {"unfix a select group", Bearer() + "-X DELETE", "DELETE", "/proxies/G1", 400,
       "Body invalid"},
      {"unfix a url-test group", Bearer() + "-X DELETE", "DELETE", "/proxies/U1", 204, ""},
      {"delay time-out too big", Bearer(), "GET", "/proxies/A/delay?timeout=40000", 400,
       "Body invalid"},
      {"delay time-out zero", Bearer(), "GET", "/proxies/A/delay?timeout=0&url=http://127.0.0.1:1/",
       504, "Timeout"},
      {"groups", Bearer(), "GET", "/group", 200, "\"G1\""},
      {"not a group", Bearer(), "GET", "/group/DIRECT", 404, "Resource not found"},
      {"providers", Bearer(), "GET", "/providers/proxies", 200, "\"providers\""},
      {"rule providers", Bearer(), "GET", "/providers/rules", 200, "{\"providers\":{}}"},
      {"rules", Bearer(), "GET", "/rules", 200,
       "{\"index\":0,\"type\":\"DomainSuffix\",\"payload\":\"example.test\",\"proxy\":\"G1\","
       "\"size\":-1"},
      {"chunked body", Bearer() + "-X PATCH -H 'Transfer-Encoding: chunked' -d '{\"mode\":\"rule\"}'",
       "PATCH", "/configs", 204, ""},
      {"chunked body, bad value",
       Bearer() + "-X PATCH -H 'Transfer-Encoding: chunked' -d '{\"mode\":\"bogus\"}'", "PATCH",
       "/configs", 400, "Body invalid"},
      {"rule switch bad key", Bearer() + "-X PATCH -d '{\"x\":true}'", "PATCH", "/rules/disable",
       400, "Body invalid"},
      {"rule switch out of range", Bearer() + "-X PATCH -d '{\"99\":true}'", "PATCH",
       "/rules/disable", 204, ""},
      {"rule switch", Bearer() + "-X PATCH -d '{\"0\":true}'", "PATCH", "/rules/disable", 204,
       ""},
      {"rule switched", Bearer(), "GET", "/rules", 200, "\"extra\":{\"disabled\":true"},
      {"connections", Bearer(), "GET", "/connections", 200, "\"connections\":"},
      {"websocket in other case is a snapshot",
       Bearer() + "-H 'Upgrade: WebSocket' -H 'Connection: Upgrade'", "GET", "/connections", 200,
       "\"connections\":"},
      {"close unknown", Bearer() + "-X DELETE", "DELETE", "/connections/nope", 204, ""},
      {"close all", Bearer() + "-X DELETE", "DELETE", "/connections", 204, ""},
      {"flush fake-ip", Bearer() + "-X POST", "POST", "/cache/fakeip/flush", 204, ""},
      {"flush dns", Bearer() + "-X POST", "POST", "/cache/dns/flush", 204, ""},
      {"dns query", Bearer(), "GET", "/dns/query?name=doh.test", 200, "\"data\":\"10.1.2.3\""},
      {"dns type words are upper case", Bearer(), "GET", "/dns/query?name=doh.test&type=aaaa", 400,
       "invalid query type"},
      {"storage missing", Bearer(), "GET", "/storage/k", 200, "null"},
      {"storage not json", Bearer() + "-X PUT -d 'nope'", "PUT", "/storage/k", 400,
       "Body invalid"},
      {"storage put", Bearer() + "-X PUT -d '{\"a\":[1,2]}'", "PUT", "/storage/k", 204, ""},
      {"storage get", Bearer(), "GET", "/storage/k", 200, "{\"a\":[1,2]}"},
      {"storage delete", Bearer() + "-X DELETE", "DELETE", "/storage/k", 204, ""},
      {"storage gone", Bearer(), "GET", "/storage/k", 200, "null"},
      {"restart refused", Bearer() + "-X POST", "POST", "/restart", 501, "helper"},
      {"upgrade refused", Bearer() + "-X POST", "POST", "/upgrade", 501, "helper"},
      {"no dashboard", Bearer(), "GET", "/ui", 404, "404 page not found"},
      {"put configs relative", Bearer() + "-X PUT -d '{\"path\":\"a.yaml\"}'", "PUT", "/configs",
       400, "path is not a absolute path"},
      {"put configs outside", Bearer() + "-X PUT -d '{\"path\":\"/etc/passwd\"}'", "PUT",
       "/configs", 400, "path is not subpath of home directory or SAFE_PATHS: /etc/passwd \\n allowed paths: ["},
      {"rebinding host", Bearer() + "-H 'Host: evil.example:80'", "GET", "/", 403,
       "Host not allowed"},
      {"debug is not mounted without debug level", Bearer() + "-X PUT", "PUT", "/debug/gc", 404,
       ""},
      {"doh without secret", "", "GET", "/dns-query?dns=AAAA", 401, "Unauthorized"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    Answer a = Curl(Url(r.path) + " " + r.args);
    EXPECT_EQ(a.status, r.status) << a.head << "\n" << a.body;
    ASSERT_EQ(::kill(core.core.pid(), 0), 0) << "the core has gone";
    if (!r.body_has.empty()) { EXPECT_NE(a.body.find(r.body_has), std::string::npos) << a.body; }
    if (r.status == 204) { EXPECT_EQ(a.body, ""); }
    if (r.status == 200 && r.body_has.starts_with("{")) {
      EXPECT_EQ(a.Header("Content-Type"), "application/json");
    }
  }
}

TEST_F(ControllerTest, WrongMethodAnswers405WithAllow) {
  struct M {
    std::string method, path;
    std::vector<std::string> allow;
  };
  for (const auto& m : std::vector<M>{{"POST", "/proxies", {"GET"}},
                                      {"GET", "/providers/rules/x", {"PUT"}},
                                      {"POST", "/storage/k", {"GET", "PUT", "DELETE"}},
                                      {"POST", "/configs", {"GET", "PUT", "PATCH"}}}) {
    SCOPED_TRACE(m.method + " " + m.path);
    Answer a = Curl(Url(m.path) + Bearer() + "-X " + m.method);
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.Headers("Allow"), m.allow);
  }
}

TEST_F(ControllerTest, CorsPreflightsAllowOnlyLocalPagesByDefault) {
  auto preflight = [&](const std::string& origin, const std::string& extra) {
    return Curl(Url("/proxies/G1") + " -X OPTIONS -H " + Quote("Origin: " + origin) +
                " -H 'Access-Control-Request-Method: PUT'"
                " -H 'Access-Control-Request-Headers: authorization, content-type' " +
                extra);
  };
  // A page on this machine is allowed, without the secret: preflights carry none.
  Answer local = preflight("http://127.0.0.1:8080", "");
  EXPECT_EQ(local.status, 204);
  EXPECT_EQ(local.Header("Access-Control-Allow-Origin"), "http://127.0.0.1:8080");
  EXPECT_EQ(local.Header("Access-Control-Allow-Methods"), "PUT");
  EXPECT_EQ(local.Header("Access-Control-Max-Age"), "300");
  // Any other site gets no grant.
  Answer remote = preflight("https://evil.example", "");
  EXPECT_EQ(remote.status, 204);
  EXPECT_EQ(remote.Header("Access-Control-Allow-Origin"), "");
  // Private-network access is not granted by default.
  Answer pna = preflight("http://localhost:3000", "-H 'Access-Control-Request-Private-Network: true'");
  EXPECT_EQ(pna.Header("Access-Control-Allow-Private-Network"), "");
  EXPECT_EQ(pna.Header("Access-Control-Allow-Origin"), "");
  // A simple request from a local page gets the origin back; the secret is still required.
  Answer get = Curl(Url("/version") + Bearer() + " -H 'Origin: http://localhost:3000'");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.Header("Access-Control-Allow-Origin"), "http://localhost:3000");
  Answer no_secret = Curl(Url("/version") + " -H 'Origin: http://localhost:3000'");
  EXPECT_EQ(no_secret.status, 401);
}

TEST_F(ControllerTest, PatchChangesNothingWhenAValueIsBad) {
  int moved = e2e::FreePort();
  Answer bad = Curl(Url("/configs") + Bearer() + "-X PATCH -d " +
                    Quote("{\"mixed-port\":" + std::to_string(moved) + ",\"mode\":\"bogus\"}"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("Body invalid"), std::string::npos);
  Answer cfg = Curl(Url("/configs") + Bearer());
  auto g = json::parse(cfg.body).as_object();
  EXPECT_EQ(g.at("mixed-port").as_int64(), mixed);
  EXPECT_EQ(g.at("mode"), json::value("rule"));
  std::string ss = ShellOutput("ss -ltnH");
  EXPECT_EQ(ss.find(":" + std::to_string(moved) + " "), std::string::npos);

  // A good patch moves the mixed listener (seen by ss) and switches the mode.
  Answer good = Curl(Url("/configs") + Bearer() + "-X PATCH -d " +
                     Quote("{\"mixed-port\":" + std::to_string(moved) + ",\"mode\":\"global\"}"));
  EXPECT_EQ(good.status, 204) << good.body;
  EXPECT_TRUE(WaitFor([&] {
    std::string s = ShellOutput("ss -ltnH");
    return s.find("127.0.0.1:" + std::to_string(moved) + " ") != std::string::npos ||
           s.find(":" + std::to_string(moved) + " ") != std::string::npos;
  })) << ShellOutput("ss -ltnH");
  EXPECT_TRUE(WaitFor([&] {
    return ShellOutput("ss -ltnH").find(":" + std::to_string(mixed) + " ") == std::string::npos;
  }));
  g = json::parse(Curl(Url("/configs") + Bearer()).body).as_object();
  EXPECT_EQ(g.at("mixed-port").as_int64(), moved);
  EXPECT_EQ(g.at("mode"), json::value("global"));

  // "tun": given keys over the last settings; the switch reads back off while no TUN adapter
  // runs (this device name is too long for the system, so none starts), the other keys as
  // patched, and the record as the listeners keep it (its order-free lists sorted).
  Answer tun = Curl(Url("/configs") + Bearer() + "-X PATCH -d " +
                    Quote("{\"tun\":{\"enable\":true,\"device\":\"velora-test-tun-x\",\"mtu\":1400,"
                          "\"dns-hijack\":[\"udp://9.9.9.9:53\",\"0.0.0.0:53\"]}}"));
  EXPECT_EQ(tun.status, 204) << tun.body;
  auto t = json::parse(Curl(Url("/configs") + Bearer()).body).as_object().at("tun").as_object();
  EXPECT_EQ(t.at("device"), json::value("velora-test-tun-x"));
  EXPECT_EQ(t.at("mtu").as_int64(), 1400);
  EXPECT_EQ(t.at("enable"), json::value(false));
  EXPECT_EQ(t.at("dns-hijack"), json::parse(R"(["0.0.0.0:53","udp://9.9.9.9:53"])"));
  Answer keep = Curl(Url("/configs") + Bearer() + "-X PATCH -d " + Quote("{\"tun\":{}}"));
  EXPECT_EQ(keep.status, 204);
  t = json::parse(Curl(Url("/configs") + Bearer()).body).as_object().at("tun").as_object();
  EXPECT_EQ(t.at("device"), json::value("velora-test-tun-x"));
  Answer bad_tun = Curl(Url("/configs") + Bearer() + "-X PATCH -d " +
                        Quote("{\"tun\":{\"stack\":\"nope\"}}"));
  EXPECT_EQ(bad_tun.status, 400);
}

TEST_F(ControllerTest, PutConfigsAppliesAPayloadOrTheHomeFile) {
  // A payload wins over a path; the controller itself is not re-created by this route.
  Answer put = Curl(Url("/configs") + Bearer() + "-X PUT -d " +
                    Quote("{\"path\":\"/etc/passwd\",\"payload\":\"mode: direct\\nmixed-port: " +
                          std::to_string(mixed) + "\\n\"}"));
  EXPECT_EQ(put.status, 204) << put.body;
  Answer after = Curl(Url("/configs") + Bearer());
  ASSERT_EQ(::kill(core.core.pid(), 0), 0) << "the core has gone";
  ASSERT_EQ(after.status, 200) << after.head << after.body;
  auto g = json::parse(after.body).as_object();
  EXPECT_EQ(g.at("mode"), json::value("direct"));
  EXPECT_EQ(Curl(Url("/proxies/G1") + Bearer()).status, 404);  // the payload has no groups
  Answer bad = Curl(Url("/configs") + Bearer() + "-X PUT -d " +
                    Quote("{\"payload\":\"mode: [\"}"));
  EXPECT_EQ(bad.status, 400);
  // {} reloads config.yaml of the home directory.
  EXPECT_EQ(Curl(Url("/configs") + Bearer() + "-X PUT -d '{}'").status, 204);
  g = json::parse(Curl(Url("/configs") + Bearer()).body).as_object();
  EXPECT_EQ(g.at("mode"), json::value("rule"));
  EXPECT_EQ(Curl(Url("/proxies/G1") + Bearer()).status, 200);
}

TEST_F(ControllerTest, StorageBodyLimitIsCheckedWhileReading) {
  std::string big = home / "big.json";
  {
    std::ofstream f(big);
    f << '"' << std::string(1048575, 'a') << '"';  // 1,048,577 bytes of valid JSON
  }
  Answer a = Curl(Url("/storage/k") + Bearer() + "-X PUT --data-binary @" + Quote(big));
  EXPECT_EQ(a.status, 413);
  EXPECT_NE(a.body.find("payload exceeds 1MB limit"), std::string::npos);
  EXPECT_EQ(Curl(Url("/storage/k") + Bearer()).body, "null");
}

TEST_F(ControllerTest, UnixSocketServesWithoutSecretAndOnlyToItsUser) {
  std::string sock = home / "run/api.sock";
  ASSERT_TRUE(WaitFor([&] {
    struct stat st{};
    return ::stat(sock.c_str(), &st) == 0;
  }));
  struct stat st{};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Answer a = Curl("--unix-socket " + Quote(sock) + " http://localhost/version");
  EXPECT_EQ(a.status, 200) << a.head;
  EXPECT_NE(a.body.find("\"version\""), std::string::npos);
  // Any Host is fine on the socket: only this user can reach it.
  Answer b = Curl("--unix-socket " + Quote(sock) + " -H 'Host: anything.example' http://x/");
  EXPECT_EQ(b.status, 200);
}

TEST_F(ControllerTest, DnsOverHttpsAnswersDigAndCurl) {
  // dig sends neither headers nor a query of its own: the secret is the path's last segment.
  std::string path = "/dns-query/" + kSecret;
  std::string plain =
      ShellOutput("dig +short +tries=1 +time=3 @127.0.0.1 -p " + std::to_string(api) +
                  " +http-plain=" + path + " doh.test A 2>&1");
  EXPECT_EQ(plain, "10.1.2.3\n");
  std::string https = ShellOutput("dig +short +tries=1 +time=3 @127.0.0.1 -p " +
                                  std::to_string(tls) + " +https=" + path + " doh.test A 2>&1");
  EXPECT_EQ(https, "10.1.2.3\n");
  std::string get = ShellOutput("dig +short +tries=1 +time=3 @127.0.0.1 -p " + std::to_string(api) +
                                " +http-plain-get=" + path + " doh.test A 2>&1");
  EXPECT_EQ(get, "10.1.2.3\n");
  // Without the secret nothing is answered.
  std::string refused =
      ShellOutput("dig +short +tries=1 +time=3 @127.0.0.1 -p " + std::to_string(api) +
                  " +http-plain=/dns-query doh.test A 2>&1");
  EXPECT_EQ(refused.find("10.1.2.3"), std::string::npos) << refused;
  // curl resolves the name through the controller's DoH (over TLS, as curl requires), then
  // connects to the address it got (nothing listens there).
  std::string c = ShellOutput(
      "curl -sS -v --max-time 5 --doh-insecure --doh-url " +
      Quote("https://127.0.0.1:" + std::to_string(tls) + "/dns-query?token=" + kSecret) +
      " http://doh.test:9/ 2>&1");
  EXPECT_NE(c.find("10.1.2.3"), std::string::npos) << c;
  // Failures of the DoH endpoint are plain text.
  Answer ct = Curl(Url(path) + " -X POST -H 'Content-Type: application/dns-message; x=1' -d x");
  EXPECT_EQ(ct.status, 500);
  EXPECT_EQ(ct.body, "invalid content-type");
  Answer put = Curl(Url(path) + " -X PUT");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "method not allowed");
  Answer empty = Curl(Url(path));
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.Header("Content-Type"), "text/plain; charset=utf-8");
}

// Lines of the websocket client's output.
std::vector<json::object> WsRead(const std::string& url, int count,
                                 const std::string& extra = "") {
  std::string script = SourceDir() + "/tests/e2e/controller/ws_client.py";
  std::string out = ShellOutput("/usr/bin/python3 " + Quote(script) + " " + Quote(url) + " " +
                                std::to_string(count) + " " + extra + " 2>&1");
  std::vector<json::object> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t e = out.find('\n', pos);
    std::string line = out.substr(pos, e - pos);
    pos = e == std::string::npos ? out.size() : e + 1;
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    if (!ec && v.is_object()) {
      lines.push_back(v.as_object());
    } else if (!line.empty()) {
      ADD_FAILURE() << "ws client: " << line;
    }
  }
  return lines;
}

TEST_F(ControllerTest, WebsocketStreamsKeepTheirTiming) {
  std::string base = "ws://127.0.0.1:" + std::to_string(api);
  // Wrong token: refused even with the right header.
  auto refused = WsRead(base + "/traffic?token=nope", 1,
                        Quote("Authorization=Bearer " + kSecret));
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0].at("status").as_int64(), 401);

  // Traffic: nothing in the first second, then one message a second.
  auto traffic = WsRead(base + "/traffic?token=" + kSecret, 2);
  ASSERT_GE(traffic.size(), 2u);
  double t0 = traffic[0].at("t").to_number<double>(), t1 = traffic[1].at("t").to_number<double>();
  EXPECT_GE(t0, 0.9);
  EXPECT_LE(t0, 1.6);
  EXPECT_NEAR(t1 - t0, 1.0, 0.3);
  auto tj = json::parse(traffic[0].at("msg").as_string()).as_object();
  for (const char* k : {"up", "down", "upTotal", "downTotal"}) EXPECT_TRUE(tj.contains(k)) << k;

  // Memory: the first message carries 0.
  auto memory = WsRead(base + "/memory", 2, Quote("Authorization=Bearer " + kSecret));
  ASSERT_GE(memory.size(), 2u);
  EXPECT_EQ(memory[0].at("msg").as_string(), "{\"inuse\":0,\"oslimit\":0}\n");
  auto m1 = json::parse(memory[1].at("msg").as_string()).as_object();
  EXPECT_GT(m1.at("inuse").to_number<uint64_t>(), 0u);

  // Connections: the first snapshot at once, the next after the interval.
  auto conns = WsRead(base + "/connections?interval=300&token=" + kSecret, 2);
  ASSERT_GE(conns.size(), 2u);
  EXPECT_LT(conns[0].at("t").to_number<double>(), 0.5);
  EXPECT_NEAR(conns[1].at("t").to_number<double>() - conns[0].at("t").to_number<double>(), 0.3,
              0.15);
  EXPECT_NE(std::string(conns[0].at("msg").as_string()).find("\"connections\""),
            std::string::npos);
  // An interval of zero or below would spin: the stream keeps to at least 100 ms.
  for (const char* iv : {"0", "-5"}) {
    auto fast = WsRead(base + "/connections?interval=" + iv + "&token=" + kSecret, 3);
    ASSERT_GE(fast.size(), 3u) << iv;
    double gap = fast[2].at("t").to_number<double>() - fast[1].at("t").to_number<double>();
    EXPECT_GE(gap, 0.08) << iv;
    EXPECT_LE(gap, 0.3) << iv;
  }
  // A bad interval is refused before the upgrade.
  Answer bad = Curl(Url("/connections?interval=x&token=" + kSecret) +
                    " -H 'Upgrade: websocket' -H 'Connection: Upgrade'"
                    " -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -H 'Sec-WebSocket-Version: 13'");
  EXPECT_EQ(bad.status, 400);
  // Handshake checks: a wrong version answers 426 with the version the server speaks.
  Answer v8 = Curl(Url("/traffic?token=" + kSecret) +
                   " -H 'Upgrade: websocket' -H 'Connection: Upgrade'"
                   " -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' -H 'Sec-WebSocket-Version: 8'");
  EXPECT_EQ(v8.status, 426);
  EXPECT_EQ(v8.Header("Sec-Websocket-Version"), "13");
  EXPECT_EQ(v8.body, "handshake error: bad Sec-WebSocket-Version header");

  // Logs: a warning line from the engine reaches a warning-level stream, structured.
  // The listener error of a taken port logs at error level. The stream sees only what is logged
  // once it is open, so the error is provoked again until the stream has taken a line.
  std::atomic<bool> read{false};
  std::thread provoke([&] {
    while (!read.load()) {
      (void)Curl(Url("/configs") + Bearer() + "-X PATCH -d " +
                 Quote("{\"socks-port\":" + std::to_string(api) + "}"));
      std::this_thread::sleep_for(200ms);
    }
  });
  auto logs = WsRead(base + "/logs?level=warning&format=structured&token=" + kSecret, 1);
  read = true;
  provoke.join();
  ASSERT_FALSE(logs.empty());
  ASSERT_TRUE(logs[0].contains("msg")) << json::serialize(logs[0]);
  auto lj = json::parse(logs[0].at("msg").as_string()).as_object();
  EXPECT_EQ(lj.at("level"), json::value("error"));
  EXPECT_EQ(lj.at("fields"), json::array{});
  EXPECT_EQ(std::string(lj.at("time").as_string()).size(), 8u);
}

TEST_F(ControllerTest, ChunkedStreamsAndLevelChecks) {
  Answer bad = Curl(Url("/logs?level=Warning") + Bearer());
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("Body invalid"), std::string::npos);
  auto start = std::chrono::steady_clock::now();
  std::string out =
      ShellOutput("curl -sS -N --max-time 2.5 " + Bearer() + Url("/traffic") + " 2>/dev/null");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  // Two ticks in 2.5 s, one JSON line each.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_TRUE(out.starts_with("{\"up\":")) << out;
}

// The server side of a stream that sends nothing (logs at level silent) is closed once its
// client has gone: no connection of the controller port is left half-closed.
TEST_F(ControllerTest, SilentStreamEndsWhenItsClientGoes) {
  auto silent = WsRead("ws://127.0.0.1:" + std::to_string(api) + "/logs?level=silent&token=" +
                           kSecret,
                       1);
  ASSERT_FALSE(silent.empty());
  EXPECT_EQ(silent.back().at("end"), json::value("timeout"));  // nothing was sent
  // The client went away after its time-out; the server must not keep the socket.
  std::string port = ":" + std::to_string(api);
  EXPECT_TRUE(WaitFor(
      [&] {
        std::string s = ShellOutput("ss -tanH state close-wait");
        return s.find(port + " ") == std::string::npos;
      },
      3s))
      << ShellOutput("ss -tanH state close-wait");
  // The same for a chunked stream.
  (void)ShellOutput("curl -sS -N --max-time 1 " + Bearer() + Url("/logs?level=silent") +
                    " 2>/dev/null");
  EXPECT_TRUE(WaitFor(
      [&] {
        return ShellOutput("ss -tanH state close-wait").find(port + " ") == std::string::npos;
      },
      3s));
}

// A real browser: a dashboard page served by nginx from another origin (a loopback page on its
// own port), run by headless chromium, chooses a proxy (a preflight with Authorization, then the
// PUT) and reads traffic and logs over websockets. Without the secret the page gets nothing.
std::string UrlDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<json::object> BrowserReport(const e2e::TempDir& dir, int web, int api,
                                          const std::string& secret) {
  std::string log = dir / "access.log";
  auto reports = [&] {
    std::vector<std::string> out;
    std::ifstream f(log);
    std::string line;
    while (std::getline(f, line)) {
      size_t at = line.find("/report?r=");
      if (at == std::string::npos) continue;
      size_t end = line.find(' ', at);
      out.push_back(UrlDecode(line.substr(at + 10, end - at - 10)));
    }
    return out;
  };
  size_t before = reports().size();
  std::string profile = dir / ("chromium-" + std::to_string(secret.size()));
  e2e::Child browser({"chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                      "--no-first-run", "--user-data-dir=" + profile,
                      "http://127.0.0.1:" + std::to_string(web) + "/index.html#api=" +
                          std::to_string(api) + "&secret=" + secret},
                     dir / "chromium.log");
  std::optional<json::object> report;
  WaitFor(
      [&] {
        auto r = reports();
        if (r.size() <= before) return false;
        report = json::parse(r.back()).as_object();
        return true;
      },
      30s);
  return report;
}

TEST_F(ControllerTest, ABrowserPageUsesTheApiOnlyWithTheSecret) {
  if (!e2e::HaveProgram("chromium") || !e2e::HaveProgram("nginx")) GTEST_SKIP() << "no browser";
  e2e::TempDir web_dir;
  int web = 0;
  auto nginx = e2e::StartPeer(
      [&](int port) {
        e2e::WriteFile(web_dir / "nginx.conf",
                       "worker_processes 1;\npid " + (web_dir / "nginx.pid") +
                           ";\nerror_log " + (web_dir / "error.log") +
                           ";\nevents {}\nhttp {\n  access_log " + (web_dir / "access.log") +
                           ";\n  client_body_temp_path " + web_dir.path.string() +
                           ";\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                           ";\n    root " + SourceDir() +
                           "/tests/e2e/controller/dashboard;\n    location /report { return 204; }\n"
                           "  }\n}\n");
        return e2e::Child({"nginx", "-p", web_dir.path.string(), "-c", web_dir / "nginx.conf",
                           "-g", "daemon off;"},
                          web_dir / "nginx.out");
      },
      &web);
  ASSERT_GT(web, 0);

  auto with = BrowserReport(web_dir, web, api, kSecret);
  ASSERT_TRUE(with) << ShellOutput("cat " + Quote(web_dir / "access.log") + " " +
                                   Quote(web_dir / "error.log") + "; grep -v dbus " +
                                   Quote(web_dir / "chromium.log") + " | tail -20");
  EXPECT_EQ(with->at("put"), json::value(204)) << json::serialize(*with);
  EXPECT_EQ(with->at("get"), json::value(200));
  EXPECT_EQ(with->at("now"), json::value("B"));
  EXPECT_EQ(with->at("traffic"), json::value("ok"));
  EXPECT_EQ(with->at("log"), json::value("error"));

  // Back to A from outside, then the page without the secret: every answer is refused.
  ASSERT_EQ(Curl(Url("/proxies/G1") + Bearer() + "-X PUT -d '{\"name\":\"A\"}'").status, 204);
  auto without = BrowserReport(web_dir, web, api, "");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->at("put"), json::value(401)) << json::serialize(*without);
  EXPECT_EQ(without->at("get"), json::value(401));
  EXPECT_FALSE(without->contains("now"));
  EXPECT_EQ(without->at("traffic"), json::value("error"));
  EXPECT_EQ(without->at("log"), json::value("error"));
  EXPECT_NE(Curl(Url("/proxies/G1") + Bearer()).body.find("\"now\":\"A\""), std::string::npos);
}

TEST(ControllerDashboard, ServesOnlyFilesInsideItsFolder) {
  e2e::TempDir home;
  std::filesystem::create_directories(home.path / "dash" / "sub");
  e2e::WriteFile(home / "dash/index.html", "<p>dashboard</p>");
  e2e::WriteFile(home / "dash/sub/app.js", "let x = 1;");
  e2e::WriteFile(home / "secret.txt", "not for the dashboard");
  std::filesystem::create_symlink(home.path / "secret.txt", home.path / "dash" / "link.txt");
  int api = e2e::FreePort();
  Core core(home);
  ASSERT_EQ(core.Apply("external-controller: 127.0.0.1:" + std::to_string(api) +
                       "\nsecret: " + kSecret + "\nexternal-ui: dash\n"),
            "");
  std::string base = "http://127.0.0.1:" + std::to_string(api);
  ASSERT_TRUE(WaitFor([&] { return Curl(Quote(base + "/") + Bearer()).status == 200; }));
  struct Row {
    std::string path;
    int status;
    std::string body;
  };
  for (const auto& r : std::vector<Row>{{"/ui", 307, ""},
                                        {"/ui/", 200, "<p>dashboard</p>"},
                                        {"/ui/sub/app.js", 200, "let x = 1;"},
                                        {"/ui/sub", 301, ""},
                                        {"/ui/../secret.txt", 404, ""},
                                        {"/ui/%2e%2e/secret.txt", 404, ""},
                                        {"/ui/sub/..%2f..%2fsecret.txt", 404, ""},
                                        {"/ui/link.txt", 404, ""},
                                        {"/ui/missing", 404, ""}}) {
    SCOPED_TRACE(r.path);
    // The dashboard files need no secret; --path-as-is keeps the dots for the server to judge.
    Answer a = Curl("--path-as-is " + Quote(base + r.path));
    EXPECT_EQ(a.status, r.status) << a.head;
    if (!r.body.empty()) { EXPECT_EQ(a.body, r.body); }
    EXPECT_EQ(a.body.find("not for the dashboard"), std::string::npos);
  }
  EXPECT_EQ(Curl(Quote(base + "/ui")).Header("Location"), "/ui/");
  EXPECT_EQ(Curl(Quote(base + "/ui/sub/app.js")).Header("Content-Type"),
            "text/javascript; charset=utf-8");
  Answer range = Curl("-H 'Range: bytes=4-8' " + Quote(base + "/ui/sub/app.js"));
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "x = 1");

  // Conditional requests against the file's time and entity tag, as a browser revalidates.
  Answer plain = Curl(Quote(base + "/ui/sub/app.js"));
  const std::string etag = plain.Header("ETag"), modified = plain.Header("Last-Modified");
  ASSERT_FALSE(etag.empty()) << plain.head;
  ASSERT_FALSE(modified.empty()) << plain.head;
  const struct Conditional {
    const char* what;
    std::string header;
    int status;
    std::string body;
  } conditionals[] = {
      {"not modified since its own time", "If-Modified-Since: " + modified, 304, ""},
      {"not modified since 2100", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT", 304, ""},
      {"modified since 2000", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT", 200,
       "let x = 1;"},
      {"its tag", "If-None-Match: " + etag, 304, ""},
      {"its tag among others, weak", "If-None-Match: \"other\", W/" + etag, 304, ""},
      {"another tag wins over the date",
       "If-None-Match: \"other\"' -H 'If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT", 200,
       "let x = 1;"},
      {"unmodified since 2000", "If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT", 412, ""},
      {"range of another version", "Range: bytes=4-8' -H 'If-Range: \"other\"", 200,
       "let x = 1;"},
      {"range of this version", "Range: bytes=4-8' -H 'If-Range: " + etag, 206, "x = 1"},
  };
  for (const auto& c : conditionals) {
    SCOPED_TRACE(c.what);
    Answer a = Curl("-H '" + c.header + "' " + Quote(base + "/ui/sub/app.js"));
    EXPECT_EQ(a.status, c.status) << a.head;
    EXPECT_EQ(a.body, c.body);
  }

  // A dashboard folder outside the home directory is refused with the profile.
  e2e::TempDir other;
  Core refused(other);
  EXPECT_NE(refused.Apply("external-controller: 127.0.0.1:" + std::to_string(e2e::FreePort()) +
                          "\nexternal-ui: /etc\n"),
            "");
}

// Re-applying the profile again and again keeps the controller answering after every apply, and
// a websocket stream opened before them runs on through all of them, and through a move of the
// controller to another port.
TEST_F(ControllerTest, ReappliesKeepTheControllerAndItsWebsocketStreams) {
  std::string log = home / "ws.log";
  e2e::Child ws({"/usr/bin/python3", SourceDir() + "/tests/e2e/controller/ws_client.py",
                 "ws://127.0.0.1:" + std::to_string(api) + "/connections?interval=100&token=" +
                     kSecret,
                 "1000000"},
                log);
  auto messages = [&] { return e2e::CountLines(log, "\"msg\""); };
  ASSERT_TRUE(WaitFor([&] { return messages() >= 2; })) << ShellOutput("cat " + Quote(log));
  std::string profile = Profile(api, mixed, dns_ports[0],
                                "external-controller-tls: 127.0.0.1:" + std::to_string(tls) + "\n");
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE("re-apply " + std::to_string(i));
    auto a = core.core.Invoke("setupConfig", json::object{});
    ASSERT_FALSE(a.contains("error")) << json::serialize(a);
    ASSERT_TRUE(WaitFor([&] { return Curl(Url("/version") + Bearer()).status == 200; }, 5s))
        << ShellOutput("ss -ltnp | grep " + std::to_string(api));
    ASSERT_TRUE(ws.Running()) << ShellOutput("cat " + Quote(log));
  }
  // The controller moves: the old port closes, the new one answers, the stream goes on.
  int moved = e2e::FreePort();
  e2e::WriteFile(home / "config.yaml", Profile(moved, mixed, dns_ports[0]));
  ASSERT_FALSE(core.core.Invoke("setupConfig", json::object{}).contains("error"));
  std::string moved_url = Quote("http://127.0.0.1:" + std::to_string(moved) + "/version");
  EXPECT_TRUE(WaitFor([&] { return Curl(moved_url + Bearer()).status == 200; }, 5s));
  EXPECT_TRUE(WaitFor([&] { return Curl(Url("/version") + Bearer()).status == 0; }, 5s));
  int before = messages();
  EXPECT_TRUE(WaitFor([&] { return messages() >= before + 5; }))
      << ShellOutput("cat " + Quote(log));
  EXPECT_TRUE(ws.Running()) << ShellOutput("cat " + Quote(log));
}

// A raw loopback connection to a port; -1 when it cannot be made.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

// What arrives on fd within the limit, until the peer closes.
std::string ReadFor(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Whether the peer has closed fd (what it sent before is read and dropped).
bool PeerClosed(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

long ResidentKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Strangers without the secret: refused on the head (401, Connection: close) before a byte of
// their body is read, so bodies of the largest route's size make the core hold nothing.
TEST_F(ControllerTest, StrangersAreRefusedOnTheHeadAndHoldNoMemory) {
  const int pid = core.core.pid();
  const long before = ResidentKiB(pid);
  constexpr size_t kBody = 32u << 20;
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    int fd = Connect(api);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    SendAll(fd, "PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: " + std::to_string(kBody) + "\r\n\r\n");
  }
  for (int fd : fds) {
    std::string answer = ReadFor(fd, 3s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Unauthorized"), std::string::npos) << answer;
  }
  for (int fd : fds) ::close(fd);
  fds.clear();
  // The same with the body sent (held back by its last byte): nothing of it stays in the core.
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 8; ++i) {
    int fd = Connect(api);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    SendAll(fd, "PUT /configs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(kBody) + "\r\n\r\n");
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    for (size_t sent = 0; sent + chunk.size() < kBody; sent += chunk.size()) {
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    }
  }
  const long during = ResidentKiB(pid);
  for (int fd : fds) ::close(fd);
  EXPECT_LT(during - before, 64 * 1024) << "resident before " << before << " KiB, with the bodies "
                                        << during << " KiB";
  // The secret still works.
  EXPECT_EQ(Curl(Url("/version") + Bearer()).status, 200);
}

// One HTTP/2 frame: 24-bit length, type, flags, stream id.
std::string H2Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string f;
  f.push_back(static_cast<char>(payload.size() >> 16));
  f.push_back(static_cast<char>(payload.size() >> 8));
  f.push_back(static_cast<char>(payload.size()));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<char>(stream >> shift));
  return f + payload;
}

// The same over cleartext HTTP/2: a PUT /configs head without the secret, its body announced
// and never sent, is answered at once on its stream and the stranger's connection is ended
// (GOAWAY), instead of waiting for a body of up to 32 MiB.
TEST_F(ControllerTest, HttpTwoStrangersAreRefusedOnTheHead) {
  int fd = Connect(api);
  ASSERT_GE(fd, 0);
  // HPACK, literal fields without indexing: :method PUT, :path /configs, :authority, then
  // :scheme http (indexed) and content-length.
  auto literal = [](uint8_t index, const std::string& v) {
    return std::string(1, static_cast<char>(index)) + static_cast<char>(v.size()) + v;
  };
  // content-length is static entry 28: index 15 and more takes a second byte (28 - 15).
  std::string block = literal(2, "PUT") + literal(4, "/configs") + literal(1, "127.0.0.1") +
                      std::string("\x86") + std::string("\x0f\x0d\x08", 3) + "33554432";
  SendAll(fd, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + H2Frame(4, 0, 0, "") +
                  H2Frame(1, 0x4, 1, block));
  std::string in = ReadFor(fd, 3s);
  bool answered = false, goaway = false;
  for (size_t at = 0; at + 9 <= in.size();) {
    size_t len = (static_cast<uint8_t>(in[at]) << 16) | (static_cast<uint8_t>(in[at + 1]) << 8) |
                 static_cast<uint8_t>(in[at + 2]);
    uint8_t type = static_cast<uint8_t>(in[at + 3]);
    uint32_t stream = static_cast<uint32_t>(static_cast<uint8_t>(in[at + 8])) & 0x7f;
    if (type == 1 && stream == 1) answered = true;
    if (type == 7) goaway = true;
    at += 9 + len;
  }
  EXPECT_TRUE(answered) << in.size() << " bytes came";
  EXPECT_TRUE(goaway);
  ::close(fd);
}

// Connections that send nothing, over HTTP/1.1 or as cleartext HTTP/2, cannot pile up: beyond
// the controller's bound the oldest strangers are closed, a client with the secret is served,
// and an idle HTTP/2 connection is closed at the head deadline.
TEST_F(ControllerTest, IdleConnectionsAreBoundedAndTimeOut) {
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int fd = Connect(api);
    ASSERT_GE(fd, 0) << i;
    if (i % 2 == 0) SendAll(fd, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    idle.push_back(fd);
  }
  auto open_count = [&] {
    return std::count_if(idle.begin(), idle.end(), [](int fd) { return !PeerClosed(fd); });
  };
  EXPECT_TRUE(WaitFor([&] { return open_count() <= 128; }, 5s)) << open_count() << " still open";
  EXPECT_EQ(Curl(Url("/version") + Bearer()).status, 200);
  EXPECT_EQ(Curl(Url("/version") + Bearer() + " --http2-prior-knowledge").status, 200);
  for (int fd : idle) ::close(fd);
  // Alone, an HTTP/2 connection that sends the preface and an empty SETTINGS frame, then
  // nothing, is closed at the head deadline (10 s).
  int h2 = Connect(api);
  ASSERT_GE(h2, 0);
  SendAll(h2, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9));
  EXPECT_TRUE(WaitFor([&] { return PeerClosed(h2); }, 15s));
  ::close(h2);
}

// POST /upgrade/ui through the real core, with archives from a loopback HTTP server: a dashboard
// folder that is a link to another folder, an archive that unpacks to far more than it weighs,
// and the home itself are refused with every file around kept; a good archive is swapped in.
TEST(ControllerDashboard, UpdatesNeverEmptyAnotherFolder) {
  e2e::TempDir web;
  ShellOutput("cd " + Quote(web.path.string()) +
              " && /usr/bin/python3 -c \"import zipfile\n"
              "z = zipfile.ZipFile('good.zip', 'w', zipfile.ZIP_DEFLATED)\n"
              "z.writestr('dist/index.html', '<p>new</p>')\n"
              "z.writestr('dist/app.js', 'let y = 2;')\n"
              "z.close()\n"
              "z = zipfile.ZipFile('bomb.zip', 'w', zipfile.ZIP_DEFLATED)\n"
              "w = z.open('index.html', 'w', force_zip64=True)\n"
              "for _ in range(300): w.write(bytes(1 << 20))\n"
              "w.close()\n"
              "z.close()\"");
  ASSERT_TRUE(std::filesystem::exists(web.path / "bomb.zip"));
  ASSERT_LT(std::filesystem::file_size(web.path / "bomb.zip"), 2u << 20);
  int web_port = 0;
  auto server = e2e::StartPeer(
      [&](int port) {
        return e2e::Child({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                           std::to_string(port), "--directory", web.path.string()});
      },
      &web_port);
  ASSERT_GT(web_port, 0);

  e2e::TempDir home;
  namespace fs = std::filesystem;
  fs::create_directories(home.path / "victim" / "sub");
  e2e::WriteFile(home / "victim/important.txt", "mine");
  e2e::WriteFile(home / "victim/sub/x.txt", "mine too");
  fs::create_directory_symlink(home.path / "victim", home.path / "victimlink");
  fs::create_directories(home.path / "dash");
  e2e::WriteFile(home / "dash/index.html", "current");
  int api = e2e::FreePort();
  auto profile = [&](const std::string& ui, const std::string& archive) {
    return "external-controller: 127.0.0.1:" + std::to_string(api) + "\nsecret: " + kSecret +
           "\nexternal-ui: " + ui + "\nexternal-ui-url: 'http://127.0.0.1:" +
           std::to_string(web_port) + "/" + archive + "'\n";
  };
  Core core(home);
  ASSERT_EQ(core.Apply(profile("dash", "good.zip")), "");
  std::string base = "http://127.0.0.1:" + std::to_string(api);
  ASSERT_TRUE(WaitFor([&] { return Curl(Quote(base + "/") + Bearer()).status == 200; }));
  auto read = [](const std::string& p) {
    std::ifstream f(p);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };

  struct Row {
    std::string what, ui, archive;
    int status;
    std::string body_has;
  };
  const Row rows[] = {
      {"a link to another folder", "victimlink", "good.zip", 500, "victimlink is a symbolic link"},
      {"a link on the way", "victimlink/sub", "good.zip", 500, "victimlink is a symbolic link"},
      {"an archive past the unpacking limit", "dash", "bomb.zip", 500,
       "archive unpacks to more than 268435456 bytes"},
      {"a good archive", "dash", "good.zip", 200, "{\"status\":\"ok\"}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string before_dash = read(home / "dash/index.html");
    e2e::WriteFile(home / "config.yaml", profile(r.ui, r.archive));
    ASSERT_FALSE(core.core.Invoke("setupConfig", json::object{}).contains("error"));
    Answer a = Curl(Quote(base + "/upgrade/ui") + Bearer() + "-X POST --max-time 60");
    EXPECT_EQ(a.status, r.status) << a.head << a.body;
    EXPECT_NE(a.body.find(r.body_has), std::string::npos) << a.body;
    EXPECT_EQ(read(home / "victim/important.txt"), "mine");
    EXPECT_EQ(read(home / "victim/sub/x.txt"), "mine too");
    EXPECT_TRUE(fs::exists(home.path / "config.yaml"));
    if (r.status != 200) { EXPECT_EQ(read(home / "dash/index.html"), before_dash); }
    // Nothing of an unpacking is left beside the folders.
    for (const auto& e : fs::directory_iterator(home.path)) {
      EXPECT_FALSE(e.path().filename().string().ends_with(".download")) << e.path();
    }
  }
  EXPECT_EQ(read(home / "dash/index.html"), "<p>new</p>");
  EXPECT_EQ(read(home / "dash/app.js"), "let y = 2;");
  EXPECT_EQ(Curl(Quote(base + "/ui/")).body, "<p>new</p>");

  // The home itself as the dashboard folder: the profile is refused (the core falls back to its
  // default settings), nothing is removed.
  e2e::WriteFile(home / "config.yaml", profile(".", "good.zip"));
  auto refused = core.core.Invoke("setupConfig", json::object{});
  EXPECT_NE(json::serialize(refused).find("home directory or holds it"), std::string::npos)
      << json::serialize(refused);
  EXPECT_TRUE(fs::exists(home.path / "config.yaml"));
  EXPECT_EQ(read(home / "victim/important.txt"), "mine");
  EXPECT_EQ(read(home / "dash/index.html"), "<p>new</p>");
}

// A subscription link's token never reaches a log line: the provider's failed pull is logged
// with the query value masked, in the lines the application receives and on the stream of
// /logs.
TEST(ControllerLogs, ProviderTokensAreMasked) {
  e2e::TempDir home;
  const std::string token = "tok-" + std::to_string(::getpid()) + "-Zq8";
  int api = e2e::FreePort();
  int dead = e2e::FreePort();  // nothing listens there: the pull fails and is logged
  Core core(home);
  ASSERT_EQ(core.Apply("external-controller: 127.0.0.1:" + std::to_string(api) +
                       "\nsecret: " + kSecret +
                       "\nproxy-providers:\n  sub:\n    type: http\n    url: 'http://127.0.0.1:" +
                       std::to_string(dead) + "/subscribe?token=" + token +
                       "&flag=on'\n    path: ./providers/sub.yaml\n    interval: 3600\n"
                       "proxy-groups:\n  - {name: G, type: select, use: [sub]}\n"),
            "");
  std::string base = "http://127.0.0.1:" + std::to_string(api);
  ASSERT_TRUE(WaitFor([&] { return Curl(Quote(base + "/") + Bearer()).status == 200; }));
  auto frames = [&] {
    std::string all;
    for (const auto& f : core.core.Frames()) all += f + "\n";
    return all;
  };
  ASSERT_TRUE(WaitFor([&] { return frames().find("subscribe?token=***") != std::string::npos; }))
      << frames();
  // The pull again, while a /logs stream listens: its failure comes back as the answer.
  std::string stream_log = home / "logs.txt";
  e2e::Child stream({"curl", "-sS", "-N", "--max-time", "30", "-H",
                     "Authorization: Bearer " + kSecret, base + "/logs?level=debug"},
                    stream_log);
  auto stream_has = [&](const std::string& what) {
    return e2e::CountLines(stream_log, what) > 0;
  };
  ASSERT_TRUE(WaitFor([&] {
    (void)Curl(Quote(base + "/version") + Bearer());  // a request the stream shows
    return std::filesystem::file_size(stream_log) > 0;
  })) << "the log stream did not start";
  Answer update = Curl(Quote(base + "/providers/proxies/sub") + Bearer() + "-X PUT --max-time 30");
  EXPECT_EQ(update.status, 503) << update.head << update.body;
  EXPECT_EQ(update.body.find(token), std::string::npos) << update.body;
  EXPECT_TRUE(WaitFor([&] { return stream_has("subscribe?token=***&flag=***"); }))
      << ShellOutput("cat " + Quote(stream_log));
  stream.Stop();
  EXPECT_FALSE(stream_has(token)) << ShellOutput("cat " + Quote(stream_log));
  EXPECT_EQ(frames().find(token), std::string::npos) << frames();
}

TEST(ControllerRestart, SelectionSurvivesThroughTheCacheFile) {
  e2e::TempDir home;
  int api = e2e::FreePort(), mixed = e2e::FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(api);
  {
    Core core(home);
    ASSERT_EQ(core.Apply(Profile(api, mixed, 1)), "");
    ASSERT_TRUE(WaitFor([&] { return Curl(Quote(url + "/") + Bearer()).status == 200; }));
    EXPECT_EQ(Curl(Quote(url + "/proxies/G1") + Bearer() + "-X PUT -d '{\"name\":\"B\"}'").status,
              204);
    core.core.Invoke("shutdown");
  }
  Core again(home);
  ASSERT_EQ(again.Apply(Profile(api, mixed, 1)), "");
  ASSERT_TRUE(WaitFor([&] { return Curl(Quote(url + "/") + Bearer()).status == 200; }));
  Answer g = Curl(Quote(url + "/proxies/G1") + Bearer());
  EXPECT_NE(g.body.find("\"now\":\"B\""), std::string::npos) << g.body;
}

TEST(ControllerSecret, ATcpControllerWithoutSecretGetsAGeneratedOne) {
  e2e::TempDir home;
  int api = e2e::FreePort();
  Core core(home);
  ASSERT_EQ(core.Apply("external-controller: 127.0.0.1:" + std::to_string(api) + "\n"), "");
  std::string file = home / "controller-secret";
  ASSERT_TRUE(WaitFor([&] {
    struct stat st{};
    return ::stat(file.c_str(), &st) == 0;
  }));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(file);
  std::string secret;
  std::getline(f, secret);
  EXPECT_EQ(secret.size(), 64u);
  std::string url = Quote("http://127.0.0.1:" + std::to_string(api) + "/");
  ASSERT_TRUE(WaitFor([&] { return Curl(url).status == 401; }));
  EXPECT_EQ(Curl(url + " -H " + Quote("Authorization: Bearer " + secret)).status, 200);
}

TEST(ControllerPipe, ServesThisUserWithoutTheSecret) {
  e2e::TempDir home;
  std::string pipe = "\\\\.\\pipe\\velora-controller-" + std::to_string(::getpid());
  Core core(home);
  ASSERT_EQ(core.Apply("secret: " + kSecret + "\nexternal-controller-pipe: '" + pipe + "'\n"), "");
  std::string curl = "--abstract-unix-socket " + Quote(pipe) + " http://localhost/version";
  ASSERT_TRUE(WaitFor([&] { return Curl(curl).status == 200; })) << Curl(curl).head;
  EXPECT_NE(Curl(curl).body.find("\"version\""), std::string::npos);
  // Another user is turned away before a byte is read.
  std::string other = ShellOutput(
      "setpriv --reuid=65534 --regid=65534 --clear-groups curl -sS "
      "--max-time 3 " +
      curl + " 2>&1");
  EXPECT_EQ(other.find("\"version\""), std::string::npos) << other;
  EXPECT_NE(other.find("curl: ("), std::string::npos) << other;  // curl ran and was cut off
}

TEST(ControllerPipe, APathWithoutThePrefixIsRefused) {
  e2e::TempDir home;
  Core core(home);
  ASSERT_EQ(core.Apply("external-controller-pipe: '\\\\.\\pipe'\n"), "");
  // The refusal is logged once the controller has looked at the path.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& b : core.core.Batches())
      for (const auto& e : b)
        if (json::serialize(e).find("windows namedpipe must start with") != std::string::npos) return true;
    return false;
  }));
  EXPECT_NE(Curl("--abstract-unix-socket " + Quote("\\\\.\\pipe") + " http://localhost/").status,
            200);
}

TEST(ControllerTls, ServesHttpsWithAGeneratedCertificate) {
  e2e::TempDir home;
  int tls = e2e::FreePort();
  Core core(home);
  ASSERT_EQ(core.Apply("external-controller-tls: 127.0.0.1:" + std::to_string(tls) +
                       "\nsecret: " + kSecret + "\n"),
            "");
  std::string url = Quote("https://127.0.0.1:" + std::to_string(tls) + "/version");
  ASSERT_TRUE(WaitFor([&] { return Curl("-k " + url + Bearer()).status == 200; }));
  // HTTP/2 through ALPN, with the same answers and authentication.
  Answer h2 = Curl("-k --http2 " + url + Bearer());
  EXPECT_EQ(h2.status, 200);
  EXPECT_TRUE(h2.head.starts_with("HTTP/2 200")) << h2.head;
  EXPECT_NE(h2.body.find("\"version\""), std::string::npos);
  Answer h2_401 = Curl("-k --http2 " + url);
  EXPECT_EQ(h2_401.status, 401);
  EXPECT_TRUE(h2_401.head.starts_with("HTTP/2 401")) << h2_401.head;
  // A stream over HTTP/2: two traffic lines in 2.5 s.
  std::string traffic =
      ShellOutput("curl -sS -k --http2 -N --max-time 2.5 " + Bearer() +
                  Quote("https://127.0.0.1:" + std::to_string(tls) + "/traffic") + " 2>/dev/null");
  EXPECT_EQ(std::count(traffic.begin(), traffic.end(), '\n'), 2) << traffic;
  Answer plain = Curl("-k --http1.1 " + url + Bearer());
  EXPECT_TRUE(plain.head.starts_with("HTTP/1.1 200")) << plain.head;
  EXPECT_EQ(Curl("-k " + url).status, 401);
}

}  // namespace
}  // namespace velora
