// The running core with VMess listeners behind TLSMirror (tlsmirror-config mirroring a local
// nginx) and VMess proxies with tlsmirror-opts pointing at them: a download of 4 MB and an upload
// of 3 MB through the core's mixed ports travel our client -> the mirrored TLS session -> our
// server -> a local web server and arrive byte for byte, over TLS 1.3, over TLS 1.2 with AES-GCM
// (explicit nonces) and with the length trailer, the sequence watermark and a deferred first
// write; a proxy with another primary key gets nothing through; plain TLS clients (curl, openssl
// s_client) pointed at a listener talk to nginx and get its certificate and page.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tls_site.h"

namespace velora::e2e {
namespace {



constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* kOtherKey = "HxscGxoZGBcWFRQTEhEQDw4NDAsKCQgHBgUEAwIBAAA=";
constexpr const char* kUUID = "8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
// The TLS 1.2 AES-GCM suites (RSA and ECDSA, 128 and 256): their records carry explicit nonces.
constexpr const char* kGcmSuites = "[49195, 49196, 49199, 49200]";

TEST(TLSMirrorCore, VmessThroughTheCoresTLSMirrorListener) {
  for (const char* p : {"curl", "python3", "nginx", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, home, site13, site12;
  ASSERT_TRUE(MakeCerts(site13));
  ASSERT_TRUE(MakeCerts(site12));
  for (const TempDir* s : {&site13, &site12}) {
    std::filesystem::create_directories(s->path / "www");
    WriteFile(*s / "www/index.html", "the genuine site behind the listener\n");
  }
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
  int port13 = 0, port12 = 0;
  Child nginx13 = StartTlsNginx(site13, &port13, "TLSv1.3");
  ASSERT_GT(port13, 0) << Slurp(site13 / "nginx.err");
  Child nginx12 = StartTlsNginx(site12, &port12, "TLSv1.2");
  ASSERT_GT(port12, 0) << Slurp(site12 / "nginx.err");

  struct Hop {
    std::string name;    // the listener is name-in, its mixed port via-name, the proxy name
    int site;            // nginx's port
    std::string extra;   // TLSMirror keys both ends share
    std::string key;     // the proxy's primary key
    bool passes;
  };
  const std::string shaped = "transport-layer-padding: {enabled: true}, sequence-watermarking-enabled: true, "
                             "defer-instance-derived-write-time: {base-nanoseconds: 2000000, "
                             "uniform-random-multiplier-nanoseconds: 3000000}";
  const Hop hops[] = {
      {"t13", port13, "", kKey, true},
      {"t12", port12, std::string("explicit-nonce-ciphersuites: ") + kGcmSuites, kKey, true},
      {"shaped", port13, shaped, kKey, true},
      {"wrong", port13, "", kOtherKey, false},
  };
  std::string listeners, proxies, rules;
  std::map<std::string, int> in_port, via_port;
  for (const auto& h : hops) {
    in_port[h.name] = FreePort();
    via_port[h.name] = FreePort();
    const std::string shared = h.extra.empty() ? "" : ", " + h.extra;
    listeners += "  - {name: " + h.name + "-in, type: vmess, listen: 127.0.0.1, port: " +
                 std::to_string(in_port[h.name]) + ", users: [{username: eve, uuid: " + kUUID +
                 "}], tlsmirror-config: {primary-key: '" + kKey + "', dest: '127.0.0.1:" +
                 std::to_string(h.site) + "'" + shared + "}}\n";
    listeners += "  - {name: via-" + h.name + ", type: mixed, listen: 127.0.0.1, port: " +
                 std::to_string(via_port[h.name]) + "}\n";
    proxies += "  - {name: " + h.name + ", type: vmess, server: 127.0.0.1, port: " +
               std::to_string(in_port[h.name]) + ", uuid: " + kUUID +
               ", alterId: 0, cipher: auto, tls: true, servername: localhost, skip-cert-verify: true, "
               "tlsmirror-opts: {primary-key: '" + h.key + "'" + shared + "}}\n";
    rules += "  - IN-NAME," + h.name + "-in,DIRECT\n  - IN-NAME,via-" + h.name + "," + h.name + "\n";
  }
  WriteFile(home / "config.yaml", "mode: rule\nlog-level: info\nlisteners:\n" + listeners + "proxies:\n" +
                                      proxies + "rules:\n  - IN-TYPE,INNER,DIRECT\n" + rules +
                                      "  - MATCH,DIRECT\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  for (const auto& h : hops) {
    if (!h.passes) continue;
    SCOPED_TRACE(h.name);
    const std::string via = "curl -s -m 60 -x http://127.0.0.1:" + std::to_string(via_port[h.name]) +
                            " http://127.0.0.1:" + std::to_string(web_port);
    const std::string got = ShellOutput(via + "/page.txt");
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the page differs after the mirrored hop";
    EXPECT_EQ(ShellOutput(via + "/up --data-binary @" + (home / "up.bin")), Sha256Hex(up))
        << "the upload differs after the mirrored hop";
  }
  // The carrier sessions were genuine TLS sessions with nginx, which saw no request in them.
  EXPECT_EQ(Slurp(site13 / "access.log"), "");
  EXPECT_EQ(Slurp(site12 / "access.log"), "");

  // Another key: the listener never opens a hidden record, so it stays a relay to nginx and the
  // proxy's request reaches nobody.
  int rc = 0;
  const std::string wrong = ShellTrimmed("curl -s -m 15 -o /dev/null -w '%{http_code}' -x http://127.0.0.1:" +
                                             std::to_string(via_port["wrong"]) + " http://127.0.0.1:" +
                                             std::to_string(web_port) + "/page.txt",
                                         &rc);
  EXPECT_NE(wrong, "200");

  // Plain TLS clients pointed at a listener talk to nginx through it: curl checks nginx's
  // certificate for localhost and gets its page; openssl s_client sees nginx's leaf.
  for (const auto& [name, site] : {std::pair<std::string, const TempDir*>{"t13", &site13}, {"t12", &site12}}) {
    SCOPED_TRACE(name);
    const std::string port = std::to_string(in_port[name]);
    const std::string page = ShellOutput("curl -s -m 20 --cacert " + (*site / "ca.pem") + " https://localhost:" +
                                         port + "/index.html");
    EXPECT_EQ(page, "the genuine site behind the listener\n");
    const std::string seen = ShellOutput("echo | openssl s_client -connect 127.0.0.1:" + port +
                                         " -servername localhost -CAfile " + (*site / "ca.pem") +
                                         " 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
    const std::string leaf = ShellOutput("openssl x509 -noout -fingerprint -sha256 -in " + (*site / "leaf.pem"));
    EXPECT_FALSE(leaf.empty());
    EXPECT_EQ(seen, leaf) << "s_client did not see nginx's certificate";
    const std::string log = Slurp(*site / "access.log");
    EXPECT_NE(log.find("GET /index.html HTTP/1.1"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace velora::e2e
