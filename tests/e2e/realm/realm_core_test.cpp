// The running core with two hysteria2-realm listeners (plain HTTP, and HTTPS with the test
// certificate): curl plays a Hysteria 2 server behind NAT (register, event stream, heartbeat,
// answer to a punch, deregister) and a client that wants to reach it (connect), and gets the
// refusals a wrong token, a taken name and the per-address limit bring, and those of malformed
// names, address lists and connect fields.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// curl's answer to one API call: the body, then the status on a line of its own.
struct Answer {
  int status = 0;
  std::string body;
};

Answer Api(const std::string& base, const std::string& method, const std::string& path,
           const std::string& bearer, const std::string& body, const std::string& extra = "") {
  std::string cmd = "curl -s -m 20 " + extra + " -X " + method + " -w '\\n%{http_code}' ";
  if (!bearer.empty()) cmd += "-H 'Authorization: Bearer " + bearer + "' ";
  if (!body.empty()) cmd += "-H 'Content-Type: application/json' --data-raw '" + body + "' ";
  cmd += "'" + base + path + "'";
  std::string out = ShellOutput(cmd);
  Answer a;
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.status = std::atoi(out.c_str() + nl + 1);
  a.body = out.substr(0, nl);
  return a;
}

std::string Error(const std::string& code, const std::string& message) {
  return R"({"error":")" + code + R"(","message":")" + message + "\"}\n";
}

bool WaitFor(const std::string& file, const std::string& text) {
  return WaitUntil(
      [&] { return ShellOutput("cat " + file + " 2>/dev/null").find(text) != std::string::npos; },
      10s, 50ms);
}

TEST(RealmCore, RendezvousThroughTheCoresRealmListener) {
  for (const char* p : {"curl", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir home;
  ASSERT_TRUE(MakeCerts(home));
  const int plain = FreePort(), tls = FreePort();
  WriteFile(home / "config.yaml",
            "mode: rule\nlog-level: debug\nlisteners:\n"
            "  - {name: rv, type: hysteria2-realm, listen: 127.0.0.1, port: " +
                std::to_string(plain) + ", token: realm-tok, max-realms-per-ip: 2}\n"
            "  - {name: rvs, type: hysteria2-realm, listen: 127.0.0.1, port: " +
                std::to_string(tls) +
                ", token: other-tok, certificate: leaf.chain.pem, private-key: leaf.key}\n"
            "rules: ['MATCH,DIRECT']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  const std::string base = "http://127.0.0.1:" + std::to_string(plain);

  // The server behind NAT registers and opens its event stream.
  auto reg = Api(base, "POST", "/v1/home", "realm-tok", R"({"addresses":["198.51.100.4:443"]})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string session(json::parse(reg.body).at("session_id").as_string());
  EXPECT_EQ(reg.body, R"({"session_id":")" + session + R"(","ttl":60})" "\n");
  const std::string events = home / "events.txt";
  Child stream({"curl", "-s", "-N", "-m", "60", "-H", "Authorization: Bearer " + session, "-H",
                "Accept: text/event-stream", base + "/v1/home/events"},
               events);
  ASSERT_GT(stream.pid(), 0);
  // A heartbeat is acknowledged on the stream once the stream is open: heartbeats go out until
  // one is.
  const std::string ack = "event: heartbeat_ack\ndata: {\"ttl\":60}\n\n";
  ASSERT_TRUE(WaitUntil([&] {
    auto hb = Api(base, "POST", "/v1/home/heartbeat", session, "");
    EXPECT_EQ(hb.status, 200);
    EXPECT_EQ(hb.body, "{\"ttl\":60}\n");
    return ShellOutput("cat " + events + " 2>/dev/null").find(ack) != std::string::npos;
  }, 10s, 100ms)) << ShellOutput("cat " + events);

  // A client connects; the punch reaches the stream; the server answers with fresh addresses
  // and the client gets them.
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const std::string obfs(64, 'f');
  const std::string answer_file = home / "connect.txt";
  Child client({"curl", "-s", "-m", "30", "-w", "\n%{http_code}", "-H",
                "Authorization: Bearer realm-tok", "--data-raw",
                "{\"addresses\":[\"203.0.113.5:40000\"],\"nonce\":\"" + nonce +
                    "\",\"obfs\":\"" + obfs + "\"}",
                base + "/v1/home/connect"},
               answer_file);
  ASSERT_GT(client.pid(), 0);
  ASSERT_TRUE(WaitFor(events, "event: punch\ndata: {\"addresses\":[\"203.0.113.5:40000\"],"
                              "\"nonce\":\"" + nonce + "\",\"obfs\":\"" + obfs + "\"}\n\n"))
      << ShellOutput("cat " + events);
  auto punched = Api(base, "POST", "/v1/home/connects/" + nonce, session,
                     R"({"addresses":["198.51.100.4:8443"]})");
  EXPECT_EQ(punched.status, 204) << punched.body;
  ASSERT_TRUE(WaitFor(answer_file, "\n200"));
  EXPECT_EQ(ShellOutput("cat " + answer_file),
            R"({"addresses":["198.51.100.4:8443"],"nonce":")" + nonce + R"(","obfs":")" + obfs +
                "\"}\n\n200");

  // Refusals: a wrong token, the taken name, the second address of this client's two, a third.
  EXPECT_EQ(Api(base, "POST", "/v1/away", "wrong", R"({"addresses":["1.2.3.4:5"]})").body,
            Error("invalid_token", "invalid realm token"));
  auto taken = Api(base, "POST", "/v1/home", "realm-tok", R"({"addresses":["1.2.3.4:5"]})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(Api(base, "POST", "/v1/second", "realm-tok", R"({"addresses":["1.2.3.4:5"]})").status,
            200);
  auto third = Api(base, "POST", "/v1/third", "realm-tok", R"({"addresses":["1.2.3.4:5"]})");
  EXPECT_EQ(third.status, 429);
  EXPECT_EQ(third.body, Error("ip_limit_reached", "per-ip realm limit reached"));

  // Deregistering ends the stream; the realm is gone for clients.
  EXPECT_EQ(Api(base, "DELETE", "/v1/home", session, "").status, 204);
  for (int i = 0; i < 100 && stream.Running(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stream.Running()) << "the event stream outlived its session";
  auto gone = Api(base, "POST", "/v1/home/connect", "realm-tok",
                  R"({"addresses":["203.0.113.5:40000"],"nonce":")" + nonce + R"(","obfs":")" +
                      obfs + "\"}");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, Error("realm_not_found", "realm not registered"));

  // The HTTPS listener: the certificate checks out against the test CA, its own token counts.
  const std::string tbase = "https://localhost:" + std::to_string(tls);
  const std::string ca = "--cacert " + (home / "ca.pem");
  EXPECT_EQ(Api(tbase, "POST", "/v1/home", "realm-tok", R"({"addresses":["1.2.3.4:5"]})", ca).body,
            Error("invalid_token", "invalid realm token"));
  EXPECT_EQ(Api(tbase, "POST", "/v1/home", "other-tok", R"({"addresses":["1.2.3.4:5"]})", ca)
                .status,
            200);
  EXPECT_EQ(Api(tbase, "GET", "/v1/home/nothing", "", "", ca).body,
            Error("not_found", "unknown path"));
}

// Starts the core in home with one realm listener rv (token "tok") on a free port of 127.0.0.1;
// base is its address.
void StartRealmListener(const TempDir& home, testing::CoreDriver& core, std::string& base) {
  const int port = FreePort();
  WriteFile(home / "config.yaml",
            "mode: rule\nlisteners:\n"
            "  - {name: rv, type: hysteria2-realm, listen: 127.0.0.1, port: " +
                std::to_string(port) + ", token: tok}\n"
            "rules: ['MATCH,DIRECT']\n");
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  base = "http://127.0.0.1:" + std::to_string(port);
}

// Requests the realm listener refuses, with the status and message a caller relies on: the name
// is checked before the token, a lower-case scheme word gives no token, and the address lists and
// the hex fields of a connect are checked for their form.
TEST(RealmCore, MalformedRequestsAreRefusedWithTheirReasons) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl missing";
  TempDir home;
  testing::CoreDriver core;
  std::string base;
  ASSERT_NO_FATAL_FAILURE(StartRealmListener(home, core, base));
  auto many = std::string(R"({"addresses":[)");
  for (int i = 0; i < 9; ++i) many += std::string(i ? "," : "") + "\"198.51.100." + std::to_string(i + 1) + ":443\"";
  many += "]}";
  const std::string hex32(32, 'a'), hex64(64, 'b');
  const std::string addr = R"("addresses":["203.0.113.9:5000"])";
  struct Row {
    std::string what, path, bearer, body, extra;
    int status;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"long name, no token", "/v1/" + std::string(65, 'n'), "", R"({"addresses":["198.51.100.1:1"]})", "", 400, "invalid realm name"},
      {"underscore name", "/v1/_home", "tok", R"({"addresses":["198.51.100.1:1"]})", "", 400, "invalid realm name"},
      {"lower-case scheme", "/v1/home", "", R"({"addresses":["198.51.100.1:1"]})",
       "-H 'Authorization: bearer tok'", 401, "invalid realm token"},
      {"nine addresses", "/v1/home", "tok", many, "", 400, "too many addresses (max 8)"},
      {"a host name", "/v1/home", "tok", R"({"addresses":["example.com:443"]})", "", 400,
       "invalid address: example.com:443"},
      {"no address", "/v1/home", "tok", R"({"addresses":[]})", "", 400, "at least one address required"},
      {"short nonce", "/v1/home/connect", "tok",
       "{" + addr + R"(,"nonce":")" + hex32.substr(1) + R"(","obfs":")" + hex64 + "\"}", "", 400,
       "nonce must be 32 hex characters"},
      {"nonce not hex", "/v1/home/connect", "tok",
       "{" + addr + R"(,"nonce":")" + hex32.substr(1) + "z" + R"(","obfs":")" + hex64 + "\"}", "", 400,
       "nonce must be valid hex"},
      {"short obfs", "/v1/home/connect", "tok",
       "{" + addr + R"(,"nonce":")" + hex32 + R"(","obfs":")" + hex64.substr(1) + "\"}", "", 400,
       "obfs must be 64 hex characters"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto a = Api(base, "POST", r.path, r.bearer, r.body, r.extra);
    EXPECT_EQ(a.status, r.status) << a.body;
    EXPECT_NE(a.body.find(R"("message":")" + r.message + "\""), std::string::npos) << a.body;
  }
  core.Invoke("shutdown");
}

// A profile whose realm name pattern does not compile leaves that listener unbound with the
// server's error, and so does a hysteria2 listener that asks to register with a realm but names
// no STUN servers (its realm client cannot learn its public address without one); the rest of
// the profile runs.
TEST(RealmCore, BadNamePatternIsReported) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl missing";
  TempDir home;
  const int bad = FreePort(), good = FreePort();
  WriteFile(home / "config.yaml",
            "mode: rule\nlisteners:\n"
            "  - {name: bad, type: hysteria2-realm, listen: 127.0.0.1, port: " +
                std::to_string(bad) + ", token: t, realm-name-pattern: '([a-z'}\n"
            "  - {name: good, type: hysteria2-realm, listen: 127.0.0.1, port: " +
                std::to_string(good) + ", token: t}\n"
            "  - {name: hy, type: hysteria2, listen: 127.0.0.1, port: " +
                std::to_string(FreePort(Listen::kTcpAndUdp)) +
                ", certificate: '', private-key: '', users: {u: p}, realm-opts: {enable: true, server-url: 'http://127.0.0.1:" +
                std::to_string(good) + "', token: t, realm-id: home}}\n"
            "rules: ['MATCH,DIRECT']\n");
  testing::CoreDriver core;
  // The two that cannot start are the answer of startListener; the good one serves.
  const std::string started = core.StartHome(home.path.string(), true);
  EXPECT_EQ(started.find("startListener: "), 0u) << started;
  EXPECT_NE(started.find("listeners not started: bad 127.0.0.1:" + std::to_string(bad) +
                         R"(: invalid realm name pattern \"([a-z\")"),
            std::string::npos)
      << started;
  EXPECT_NE(started.find("; hy 127.0.0.1:"), std::string::npos) << started;
  const std::string good_base = "http://127.0.0.1:" + std::to_string(good);
  EXPECT_EQ(Api(good_base, "POST", "/v1/x", "t", R"({"addresses":["1.2.3.4:5"]})").status, 200);
  EXPECT_EQ(Api("http://127.0.0.1:" + std::to_string(bad), "POST", "/v1/x", "t", "{}").status, 0);
  for (const std::string text : {R"(invalid realm name pattern \"([a-z\")",
                                 "create realm server: realm: no STUN servers given"}) {
    bool logged = false;
    for (int i = 0; i < 50 && !logged; ++i) {
      for (const auto& f : core.Frames()) {
        if (f.find(text) != std::string::npos) logged = true;
      }
      if (!logged) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(logged) << "no log line says: " << text;
  }
}

// The credential is checked before the body is read: a wrong token with a body past the
// 4096-byte limit is refused 401, on register and on connect, as is a session route with an
// unknown session; a right token with the same body is "invalid json". The event stream's head
// carries its three headers, Connection once.
TEST(RealmCore, TokenBeforeBodyAndTheEventStreamsHead) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl missing";
  TempDir home;
  testing::CoreDriver core;
  std::string base;
  ASSERT_NO_FATAL_FAILURE(StartRealmListener(home, core, base));
  // A JSON object that does not end within the first 4096 bytes.
  const std::string big = R"({"addresses":["198.51.100.1:1"],"pad":")" + std::string(6000, 'x') + "\"}";
  const std::string unknown(32, '0');
  struct Row {
    std::string what, path, bearer;
    int status;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"register, wrong token", "/v1/home", "wrong", 401, Error("invalid_token", "invalid realm token")},
      {"register, no token", "/v1/home", "", 401, Error("invalid_token", "invalid realm token")},
      {"connect, wrong token", "/v1/home/connect", "wrong", 401,
       Error("invalid_token", "invalid realm token")},
      {"heartbeat, unknown session", "/v1/home/heartbeat", unknown, 401,
       Error("invalid_token", "invalid session token")},
      {"connect answer, unknown session", "/v1/home/connects/" + std::string(32, 'a'), unknown, 401,
       Error("invalid_token", "invalid session token")},
      {"register, right token", "/v1/home", "tok", 400, Error("bad_request", "invalid json")},
  };
  WriteFile(home / "big.json", big);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::string cmd = "curl -s -m 20 -X POST -w '\\n%{http_code}' -H 'Content-Type: application/json' "
                      "--data-binary @" + (home / "big.json") + " ";
    if (!r.bearer.empty()) cmd += "-H 'Authorization: Bearer " + r.bearer + "' ";
    const std::string out = ShellOutput(cmd + "'" + base + r.path + "'");
    const size_t nl = out.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    EXPECT_EQ(std::atoi(out.c_str() + nl + 1), r.status) << out;
    EXPECT_EQ(out.substr(0, nl), r.body);
  }

  // The event stream of a registered session: its head, as curl received it.
  auto reg = Api(base, "POST", "/v1/home", "tok", R"({"addresses":["198.51.100.4:443"]})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string session(json::parse(reg.body).at("session_id").as_string());
  const std::string head = home / "head.txt";
  Child stream({"curl", "-s", "-N", "-m", "60", "-D", head, "-o", "/dev/null", "-H",
                "Authorization: Bearer " + session, base + "/v1/home/events"},
               home / "stream.out");
  ASSERT_GT(stream.pid(), 0);
  ASSERT_TRUE(WaitFor(head, "\r\n\r\n")) << ShellOutput("cat " + head);
  std::string text = ShellOutput("cat " + head);
  for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(text.rfind("http/1.1 200", 0), 0u) << text;
  size_t connection = 0;
  for (size_t at = text.find("\r\nconnection:"); at != std::string::npos; at = text.find("\r\nconnection:", at + 1))
    ++connection;
  EXPECT_EQ(connection, 1u) << text;
  for (const std::string h : {"\r\nconnection: keep-alive\r\n", "\r\ncontent-type: text/event-stream\r\n",
                              "\r\ncache-control: no-cache\r\n"})
    EXPECT_NE(text.find(h), std::string::npos) << h << " missing in\n" << text;
  EXPECT_EQ(Api(base, "DELETE", "/v1/home", session, "").status, 204);
  EXPECT_TRUE(WaitUntil([&] { return !stream.Running(); }, 10s, 50ms)) << "the event stream outlived its session";
}

}  // namespace
}  // namespace velora::e2e
