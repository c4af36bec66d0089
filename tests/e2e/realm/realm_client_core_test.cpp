// The realm client through three running cores on loopback: one core runs the rendezvous (a
// hysteria2-realm listener), one a hysteria2 listener behind a realm (it finds its address with
// the STUN fixture, registers, keeps its event stream and punches when asked), one a hysteria2
// proxy that reaches that listener through the realm. curl through the third core's mixed port
// gets a page from a web server, so the path is curl -> client core -> rendezvous + punch ->
// server core -> web server. Then our outbound, pointed at the same rendezvous, reports a wrong
// token, an unregistered realm, a rendezvous that is down and a server that never punches back.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "adapter/outbound/hysteria2/hysteria2.h"
#include "adapter/outbound/outbound_testing.h"
#include "common/net/net_testing.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/realm/stun_fixture.h"

namespace velora::e2e {
namespace {

namespace json = boost::json;
namespace ob = orvane::adapter::outbound;
using namespace std::chrono_literals;
using orvane::net::Task;
using orvane::net::nettest::RunCo;

std::string RealmOpts(int realm_port, const std::string& token, const std::string& id,
                      int stun_port) {
  return "{enable: true, server-url: 'http://127.0.0.1:" + std::to_string(realm_port) +
         "', token: " + token + ", realm-id: " + id + ", stun-servers: ['127.0.0.1:" +
         std::to_string(stun_port) + "']}";
}

struct Mode {
  const char* name;
  std::string extra;  // keys added to both the listener and the proxy
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class RealmClientCorePage : public ::testing::TestWithParam<Mode> {};

// With Salamander the STUN and punch datagrams still go in the clear, beneath the obfuscation,
// on the socket that then carries the obfuscated QUIC.
TEST_P(RealmClientCorePage, PageThroughARealmBetweenThreeCores) {
  const Mode& mode = GetParam();
  for (const char* p : {"curl", "python3", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, rhome, shome, chome;
  ASSERT_TRUE(MakeCerts(shome));
  std::string body;
  while (body.size() < 1'000'000) body += "line " + std::to_string(body.size()) + " of the page\n";
  WriteFile(web / "page.txt", body);
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  StunFixture stun(FreePort(Listen::kUdp));
  ASSERT_GT(stun.Port(), 0);

  const int realm_port = FreePort(), hy = FreePort(Listen::kTcpAndUdp),
            mixed = FreePort(Listen::kTcpAndUdp);
  WriteFile(rhome / "config.yaml",
            "mode: rule\nlog-level: debug\nlisteners:\n"
            "  - {name: rv, type: hysteria2-realm, listen: 127.0.0.1, port: " +
                std::to_string(realm_port) + ", token: realm-tok}\n"
            "rules: ['MATCH,DIRECT']\n");
  WriteFile(shome / "config.yaml",
            "mode: rule\nlog-level: debug\nlisteners:\n"
            "  - {name: hy-in, type: hysteria2, listen: 127.0.0.1, port: " + std::to_string(hy) +
                ", certificate: leaf.chain.pem, private-key: leaf.key, users: {alice: pw-alice}, "
                "realm-opts: " + RealmOpts(realm_port, "realm-tok", "home", stun.Port()) +
                mode.extra + "}\n"
            "rules: ['MATCH,DIRECT']\n");
  // The proxy's server and port are never dialled: the realm gives the address.
  WriteFile(chome / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nlog-level: debug\n"
                "proxies:\n"
                "  - {name: H, type: hysteria2, server: nowhere.invalid, port: 443, "
                "password: pw-alice, sni: localhost, skip-cert-verify: true, realm-opts: " +
                RealmOpts(realm_port, "realm-tok", "home", stun.Port()) + mode.extra + "}\n"
                "rules: ['MATCH,H']\n");
  testing::CoreDriver rcore, score, ccore;
  ASSERT_EQ(rcore.StartHome(rhome.path.string()), "");
  ASSERT_EQ(score.StartHome(shome.path.string()), "");
  ASSERT_EQ(ccore.StartHome(chome.path.string()), "");

  const std::string via = "curl -s -m 30 -x http://127.0.0.1:" + std::to_string(mixed) +
                          " http://127.0.0.1:" + std::to_string(web_port) + "/page.txt";
  std::string got;
  // The server core registers a moment after it starts.
  for (int i = 0; i < 20 && got != body; ++i) {
    got = ShellOutput(via);
    if (got != body) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the page differs after the realm hop";
  // Both realm clients asked the STUN server: the server at registration and for the punch,
  // the client before connecting.
  EXPECT_GE(stun.Answered(), 3);
  // A second page rides the same QUIC connection.
  EXPECT_TRUE(ShellOutput(via) == body);
}

INSTANTIATE_TEST_SUITE_P(Modes, RealmClientCorePage,
                         ::testing::Values(Mode{"Plain", ""},
                                           Mode{"Salamander",
                                                ", obfs: salamander, obfs-password: ob-secret"}),
                         [](const auto& info) { return std::string(info.param.name); });

// What our outbound reports when the realm does not lead to a server.
TEST(RealmClientCore, WrongTokenUnknownRealmRealmDownAndNoPunch) {
  if (!HaveProgram("curl")) GTEST_SKIP() << "curl missing";
  TempDir home;
  StunFixture stun(FreePort(Listen::kUdp));
  ASSERT_GT(stun.Port(), 0);
  const int realm_port = FreePort(), down = FreePort(), dead_udp = FreePort(Listen::kUdp);
  WriteFile(home / "config.yaml",
            "mode: rule\nlisteners:\n"
            "  - {name: rv, type: hysteria2-realm, listen: 127.0.0.1, port: " +
                std::to_string(realm_port) + ", token: realm-tok}\n"
            "rules: ['MATCH,DIRECT']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  // A registration whose server never punches: the address it names has no socket behind it.
  const std::string reg = ShellOutput(
      "curl -s -m 5 -X POST -H 'Authorization: Bearer realm-tok' --data-raw "
      "'{\"addresses\":[\"127.0.0.1:" + std::to_string(dead_udp) + "\"]}' "
      "http://127.0.0.1:" + std::to_string(realm_port) + "/v1/ghost");
  ASSERT_NE(reg.find("session_id"), std::string::npos) << reg;

  struct Case {
    const char* name;
    int port;
    std::string token, realm;
    std::chrono::seconds limit;
    std::string want;
  } cases[] = {
      {"wrong token", realm_port, "other-tok", "ghost", 5s,
       "realm connect: invalid realm token (401 invalid_token)"},
      {"unknown realm", realm_port, "realm-tok", "nobody", 5s,
       "realm connect: realm not registered (404 realm_not_found)"},
      {"realm down", down, "realm-tok", "ghost", 5s, "realm connect: "},
      // The rendezvous waits 10 s for the silent server, then names its registered address.
      {"no punch", realm_port, "realm-tok", "ghost", 40s,
       "realm: hole punching timed out after 10s (server addresses 127.0.0.1:" +
           std::to_string(dead_udp) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object o = {{"name", "h"}, {"server", "127.0.0.1"}, {"port", 443},
                      {"password", "pw"}, {"skip-cert-verify", true}};
    json::object r = {{"enable", true},
                      {"server-url", "http://127.0.0.1:" + std::to_string(c.port)},
                      {"token", c.token},
                      {"realm-id", c.realm},
                      {"stun-servers", json::array{"127.0.0.1:" + std::to_string(stun.Port())}}};
    o["realm-opts"] = r;
    auto opt = ob::DecodeOption<ob::Hysteria2Option>(o, {});
    ASSERT_TRUE(opt) << opt.error().Text();
    auto out = ob::NewHysteria2(std::move(*opt), ob::testing::TestEnvironment());
    ASSERT_TRUE(out) << out.error().Text();
    std::string err;
    RunCo([&]() -> Task<void> {
      auto [ctx, cancel] = orvane::context::WithTimeout(orvane::context::Background(), c.limit);
      orvane::constant::Metadata m;
      m.host = "127.0.0.1";
      m.dst_port = 9;
      auto conn = co_await (*out)->DialContext(ctx, m);
      if (!conn) err = conn.error().Text();
      if (conn) (void)(*conn)->Close();
      cancel();
      (void)(*out)->Close();
    });
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace velora::e2e
