// TLSMirror connection enrolment through the running core: VMess proxies with
// tlsmirror-opts.connection-enrolment dial the core's own VMess listeners mirroring a local nginx.
// Every dial's control connection goes through the same proxy to the listener's pseudo host, and
// only a listener that registered the mirrored session confirms it:
// - a listener with connection-enrolment: a download of 4 MB and an upload of 3 MB arrive byte
//   for byte, over TCP and over mKCP;
// - primary-egress-outbound set: the control connection's nested dial is refused by the loopback
//   protection, so nothing gets through;
// - a listener without connection-enrolment (it mirrors, but registers nothing): its control
//   connection is routed on to an enrolling listener of the same key, which knows no such session:
//   "tlsmirror: connection enrollment failed".
// TLSMirror over the mKCP carrier, with and without enrolment, moves the same 4 MB down and 3 MB
// up: the web server sends the page faster than mKCP's window lets it out, so the listener closes
// its hidden connection while much of the page still waits in the mirror's queue.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "common/clock/clock.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tls_site.h"

namespace velora::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kUUID = "8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

bool Logged(testing::CoreDriver& core, const std::string& text) {
  for (int i = 0; i < 50; ++i) {
    for (const auto& f : core.Frames()) {
      if (f.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST(TLSMirrorEnrolmentCore, OnlyTheMirroringListenerConfirmsTheSession) {
  for (const char* p : {"curl", "python3", "nginx", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, home, site;
  ASSERT_TRUE(MakeCerts(site));
  std::filesystem::create_directories(site.path / "www");
  WriteFile(site / "www/index.html", "the genuine site behind the listener\n");
  std::string body;
  while (body.size() < 4'000'000) body += "row " + std::to_string(body.size()) + " of the page\n";
  WriteFile(web / "page.txt", body);
  std::string up;
  while (up.size() < 3'000'000) up += "up " + std::to_string(up.size() * 7) + "\n";
  WriteFile(home / "up.bin", up);
  int web_port = 0;
  Child http = StartPeer(
      [&](int p) { return Child({"python3", "-c", kUploadServer, std::to_string(p), web.path.string()}); },
      &web_port);
  ASSERT_GT(http.pid(), 0);
  int site_port = 0;
  Child nginx = StartTlsNginx(site, &site_port, "TLSv1.3");
  ASSERT_GT(site_port, 0) << Slurp(site / "nginx.err");

  // The server listeners: with enrolment or not, over TCP or mKCP.
  struct In {
    std::string name;
    bool enrol, kcp;
  };
  const In ins[] = {{"enrol", true, false}, {"plain", false, false}, {"kcpenrol", true, true}, {"kcp", false, true}};
  // The proxies: the listener each dials and its enrolment record ("" none).
  struct Out {
    std::string name, to, enrolment;
    bool kcp;
    std::string fails_with;  // empty: the bytes pass
  };
  const Out outs[] = {
      {"ok", "enrol", "{}", false, ""},
      {"egress", "enrol", "{primary-egress-outbound: DIRECT}", false,
       "tlsmirror: loopback protection refused dialing to self"},
      {"unreg", "plain", "{}", false, "tlsmirror: connection enrollment failed"},
      {"kcpok", "kcpenrol", "{}", true, ""},
      {"kcpbare", "kcp", "", true, ""},
  };
  std::map<std::string, int> in_port, via_port;
  std::string listeners, proxies, rules;
  const std::string dest = "dest: '127.0.0.1:" + std::to_string(site_port) + "'";
  for (const auto& in : ins) {
    in_port[in.name] = FreePort(in.kcp ? Listen::kUdp : Listen::kTcp);
    listeners += "  - {name: " + in.name + "-in, type: vmess, listen: 127.0.0.1, port: " +
                 std::to_string(in_port[in.name]) + ", users: [{username: eve, uuid: " + kUUID + "}], " +
                 (in.kcp ? "mkcp-config: {enable: true}, " : "") + "tlsmirror-config: {primary-key: '" +
                 kKey + "', " + dest + (in.enrol ? ", connection-enrolment: {}" : "") + "}}\n";
    rules += "  - IN-NAME," + in.name + "-in,DIRECT\n";
  }
  auto proxy = [&](const std::string& name, const std::string& to, const std::string& enrolment, bool kcp) {
    return "  - {name: " + name + ", type: vmess, server: 127.0.0.1, port: " + std::to_string(in_port[to]) +
           ", uuid: " + kUUID + ", alterId: 0, cipher: auto, tls: true, servername: localhost, "
           "skip-cert-verify: true" + (kcp ? ", network: mkcp, mkcp-opts: {}" : "") +
           ", tlsmirror-opts: {primary-key: '" + kKey + "'" +
           (enrolment.empty() ? "" : ", connection-enrolment: " + enrolment) + "}}\n";
  };
  for (const auto& o : outs) {
    via_port[o.name] = FreePort();
    listeners += "  - {name: via-" + o.name + ", type: mixed, listen: 127.0.0.1, port: " +
                 std::to_string(via_port[o.name]) + "}\n";
    proxies += proxy(o.name, o.to, o.enrolment, o.kcp);
    rules += "  - IN-NAME,via-" + o.name + "," + o.name + "\n";
  }
  // The listener without enrolment passes its control connections on, by the pseudo host, to
  // the enrolling listener of the same key.
  proxies += proxy("to-enrol", "enrol", "", false);
  WriteFile(home / "config.yaml", "mode: rule\nlog-level: info\nlisteners:\n" + listeners + "proxies:\n" +
                                      proxies + "rules:\n  - IN-TYPE,INNER,DIRECT\n"
                                      "  - DOMAIN-SUFFIX,velora-tls-mirror.arpa,to-enrol\n" + rules +
                                      "  - MATCH,DIRECT\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string(), true), "");

  for (const auto& o : outs) {
    SCOPED_TRACE(o.name);
    const std::string via = "curl -s -m 40 -x http://127.0.0.1:" + std::to_string(via_port[o.name]) +
                            " http://127.0.0.1:" + std::to_string(web_port);
    if (!o.fails_with.empty()) {
      const auto start = orvane::clock::System()->Now();
      const std::string code = ShellTrimmed(via + "/page.txt -o /dev/null -w '%{http_code}'");
      EXPECT_NE(code, "200");
      EXPECT_LT(orvane::clock::System()->Now() - start, 25s) << "the refusal waited for the check's time-out";
      EXPECT_TRUE(Logged(core, o.fails_with)) << "no log line says: " << o.fails_with;
      continue;
    }
    const std::string got = ShellOutput(via + "/page.txt");
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the page differs after the mirrored hop";
    EXPECT_EQ(ShellOutput(via + "/up --data-binary @" + (home / "up.bin")), Sha256Hex(up))
        << "the upload differs after the mirrored hop";
  }
  // The control connections reached the enrolment server and nothing else: none failed there,
  // and nginx saw no request in any mirrored session.
  EXPECT_FALSE(Logged(core, "tlsmirror enrollment control connection failed"));
  EXPECT_EQ(Slurp(site / "access.log"), "");
  // A plain TLS client pointed at the enrolling listener still talks to nginx.
  const std::string page = ShellOutput("curl -s -m 20 --cacert " + (site / "ca.pem") + " https://localhost:" +
                                       std::to_string(in_port["enrol"]) + "/index.html");
  EXPECT_EQ(page, "the genuine site behind the listener\n");
}

}  // namespace
}  // namespace velora::e2e
