// The running core with a Shadowsocks and a Snell listener behind JLS (jls-config, posing as a
// local nginx with TLS), an ss proxy with the jls plugin and a snell proxy in jls mode pointing at
// them: a download and an upload of several MiB through the core's mixed ports travel our JLS
// client -> our JLS server -> a local web server and arrive byte for byte; a proxy with a wrong
// password gets nothing through; and
// plain TLS clients (curl, openssl s_client) pointed at the listener are relayed to nginx and get
// its certificate and its page.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tls_site.h"

namespace velora::e2e {
namespace {



TEST(JlsCore, SsAndSnellWithJlsThroughTheCoresJlsListeners) {
  for (const char* p : {"curl", "python3", "nginx", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, home, site;
  ASSERT_TRUE(MakeCerts(site));
  std::filesystem::create_directories(site.path / "www");
  WriteFile(site / "www/index.html", "the genuine site behind the listener\n");

  auto xfer = StartTransferWeb(web, home, 4'000'000, 3'000'000);
  ASSERT_GT(xfer.http.pid(), 0);
  const std::string& body = xfer.body;
  const std::string& up = xfer.up;
  const int web_port = xfer.web_port;
  int site_port = 0;
  Child nginx = StartTlsNginx(site, &site_port);
  ASSERT_GT(site_port, 0) << Slurp(site / "nginx.err");

  const int mixed = FreePort(), wrong_in = FreePort(), snell_in = FreePort(), ss = FreePort(), snell = FreePort();
  const std::string ss_port = std::to_string(ss), snell_port = std::to_string(snell);
  const std::string jls_layer = "jls-config: {enable: true, "
                                "users: [{username: alice, password: pw-alice}, {username: bob, password: pw-bob}], "
                                "sni: localhost, dest: '127.0.0.1:" + std::to_string(site_port) + "'}";
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nlog-level: info\n"
                "listeners:\n"
                "  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " + ss_port +
                ", cipher: aes-128-gcm, password: ss-pw, " + jls_layer + "}\n"
                "  - {name: snell-in, type: snell, listen: 127.0.0.1, port: " + snell_port +
                ", psk: snell-psk, version: 4, " + jls_layer + "}\n"
                "  - {name: wrong-in, type: mixed, listen: 127.0.0.1, port: " + std::to_string(wrong_in) + "}\n"
                "  - {name: via-snell, type: mixed, listen: 127.0.0.1, port: " + std::to_string(snell_in) + "}\n"
                "proxies:\n"
                "  - {name: J, type: ss, server: 127.0.0.1, port: " + ss_port +
                ", cipher: aes-128-gcm, password: ss-pw, plugin: jls, "
                "plugin-opts: {host: localhost, username: bob, password: pw-bob}}\n"
                "  - {name: W, type: ss, server: 127.0.0.1, port: " + ss_port +
                ", cipher: aes-128-gcm, password: ss-pw, plugin: jls, "
                "plugin-opts: {host: localhost, username: bob, password: pw-alice}}\n"
                "  - {name: N, type: snell, server: 127.0.0.1, port: " + snell_port +
                ", psk: snell-psk, version: 4, "
                "obfs-opts: {mode: jls, host: localhost, username: alice, password: pw-alice}}\n"
                "rules: ['IN-NAME,ss-in,DIRECT', 'IN-NAME,snell-in,DIRECT', 'IN-TYPE,INNER,DIRECT', "
                "'IN-NAME,wrong-in,W', 'IN-NAME,via-snell,N', 'MATCH,J']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  // Our client and server authenticate each other; the bytes come through whole both ways.
  const std::string via = "curl -s -m 60 -x http://127.0.0.1:" + std::to_string(mixed) +
                          " http://127.0.0.1:" + std::to_string(web_port);
  const std::string got = ShellOutput(via + "/page.txt");
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the page differs after the jls hop";
  const std::string digest = ShellOutput(via + "/up --data-binary @" + (home / "up.bin"));
  EXPECT_EQ(digest, Sha256Hex(up)) << "the upload differs after the jls hop";

  // The same through the snell outbound's jls mode and the core's snell listener behind JLS.
  const std::string via_snell = "curl -s -m 60 -x http://127.0.0.1:" + std::to_string(snell_in) +
                                " http://127.0.0.1:" + std::to_string(web_port);
  const std::string got_snell = ShellOutput(via_snell + "/page.txt");
  EXPECT_EQ(got_snell.size(), body.size());
  EXPECT_TRUE(got_snell == body) << "the page differs after the snell jls hop";
  EXPECT_EQ(ShellOutput(via_snell + "/up --data-binary @" + (home / "up.bin")), Sha256Hex(up));

  // A wrong password: the listener takes the client for a prober and hands it to nginx, whose
  // certificate our client does not take for a JLS server's; nothing reaches the web server.
  int rc = 0;
  const std::string wrong = ShellTrimmed("curl -s -m 20 -o /dev/null -w '%{http_code}' -x http://127.0.0.1:" +
                                             std::to_string(wrong_in) + " http://127.0.0.1:" +
                                             std::to_string(web_port) + "/page.txt",
                                         &rc);
  EXPECT_NE(wrong, "200");

  // Plain TLS clients pointed at the listener talk to nginx through it: curl checks nginx's
  // certificate for localhost and gets its page; openssl s_client sees nginx's leaf.
  const std::string page = ShellOutput("curl -s -m 20 --cacert " + (site / "ca.pem") + " https://localhost:" +
                                       ss_port + "/index.html");
  EXPECT_EQ(page, "the genuine site behind the listener\n");
  const std::string seen = ShellOutput("echo | openssl s_client -connect 127.0.0.1:" + ss_port +
                                       " -servername localhost -CAfile " + (site / "ca.pem") +
                                       " 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
  const std::string leaf = ShellOutput("openssl x509 -noout -fingerprint -sha256 -in " + (site / "leaf.pem"));
  EXPECT_FALSE(leaf.empty());
  EXPECT_EQ(seen, leaf) << "s_client did not see nginx's certificate";
  const std::string log = Slurp(site / "access.log");
  EXPECT_NE(log.find("GET /index.html HTTP/1.1"), std::string::npos) << log;
}

// The stream TLS layer of the VMess, VLESS, Trojan and AnyTLS outbounds with jls-opts, against
// the core's own servers of those protocols behind jls-config: a page of several MiB arrives whole
// through each, the core reports each hop with its server and user, and a plain TLS client
// pointed at a listener gets the site's page.
TEST(JlsCore, VmessVlessTrojanAndAnytlsBehindJls) {
  for (const char* p : {"curl", "python3", "nginx"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, home, site;
  ASSERT_TRUE(MakeCerts(site));
  std::filesystem::create_directories(site.path / "www");
  WriteFile(site / "www/index.html", "the genuine site behind the listener\n");
  std::string body;
  while (body.size() < 3'000'000) body += "line " + std::to_string(body.size()) + " of the page\n";
  WriteFile(web / "page.txt", body);
  int web_port = 0;
  Child http = StartPeer(
      [&](int p) { return Child({"python3", "-c", kUploadServer, std::to_string(p), web.path.string()}); },
      &web_port);
  ASSERT_GT(http.pid(), 0);
  int site_port = 0;
  Child nginx = StartTlsNginx(site, &site_port);
  ASSERT_GT(site_port, 0) << Slurp(site / "nginx.err");

  constexpr const char* kUUID = "8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string jls = "jls-config: {enable: true, users: [{username: alice, password: pw-alice}], "
                          "sni: localhost, dest: '127.0.0.1:" + std::to_string(site_port) + "'}";
  const std::string opts = "tls: true, servername: localhost, jls-opts: {username: alice, password: pw-alice}";
  struct Hop {
    const char* in;      // the server listener
    const char* via;     // the mixed port whose traffic takes the proxy
    const char* proxy;
    const char* server;  // the listener's entry, after name, listen and port
    const char* client;  // the proxy's entry, after name, server and port
    const char* seen;    // the server's hop as the core reports it
  };
  const std::string vm_user = std::string("users: [{username: eve, uuid: ") + kUUID + "}]";
  const Hop hops[] = {
      {"vm-in", "via-vm", "VM", "type: vmess", "type: vmess, alterId: 0, cipher: auto", "Vmess vm-in eve"},
      {"vl-in", "via-vl", "VL", "type: vless", "type: vless", "Vless vl-in val"},
      {"tj-in", "via-tj", "TJ", "type: trojan, users: [{username: tom, password: tj-pw}]",
       "type: trojan, password: tj-pw", "Trojan tj-in tom"},
      {"at-in", "via-at", "AT", "type: anytls, users: {ann: at-pw}", "type: anytls, password: at-pw",
       "AnyTLS at-in ann"},
  };
  std::string listeners, proxies, rules;
  std::map<std::string, int> via_port, in_port;
  for (const auto& h : hops) {
    in_port[h.in] = FreePort();
    via_port[h.via] = FreePort();
    std::string server = h.server;
    std::string client = h.client;
    if (std::string(h.in) == "vm-in") server += ", " + vm_user;
    if (std::string(h.in) == "vl-in") {
      server += std::string(", users: [{username: val, uuid: ") + kUUID + "}]";
      client += std::string(", uuid: ") + kUUID;
    }
    if (std::string(h.in) == "vm-in") client += std::string(", uuid: ") + kUUID;
    listeners += std::string("  - {name: ") + h.in + ", listen: 127.0.0.1, port: " +
                 std::to_string(in_port[h.in]) + ", " + server + ", " + jls + "}\n";
    listeners += std::string("  - {name: ") + h.via + ", type: mixed, listen: 127.0.0.1, port: " +
                 std::to_string(via_port[h.via]) + "}\n";
    proxies += std::string("  - {name: ") + h.proxy + ", server: 127.0.0.1, port: " +
               std::to_string(in_port[h.in]) + ", " + client + ", " + opts + "}\n";
    rules += std::string("  - IN-NAME,") + h.in + ",DIRECT\n  - IN-NAME," + h.via + "," + h.proxy + "\n";
  }
  WriteFile(home / "config.yaml", "mode: rule\nlog-level: info\nlisteners:\n" + listeners +
                                      "proxies:\n" + proxies + "rules:\n" + rules + "  - MATCH,DIRECT\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  for (const auto& h : hops) {
    SCOPED_TRACE(h.proxy);
    const std::string got = ShellOutput("curl -s -m 60 -x http://127.0.0.1:" + std::to_string(via_port[h.via]) +
                                        " http://127.0.0.1:" + std::to_string(web_port) + "/page.txt");
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the page differs after the jls hop";
  }
  ASSERT_TRUE(core.WaitEvents("request", 8, std::chrono::seconds(20)));
  std::set<std::string> seen;
  for (const auto& b : core.Batches()) {
    for (const auto& e : b) {
      if (e.as_object().at("type") != boost::json::value("request")) continue;
      const auto& m = e.as_object().at("data").as_object().at("metadata").as_object();
      seen.insert(std::string(m.at("type").as_string()) + " " + std::string(m.at("inboundName").as_string()) +
                  " " + std::string(m.at("inboundUser").as_string()));
    }
  }
  for (const auto& h : hops) EXPECT_EQ(seen.count(h.seen), 1u) << h.seen;
  // A plain TLS client at the VLESS listener is relayed to the site.
  const std::string page = ShellOutput("curl -s -m 20 --cacert " + (site / "ca.pem") + " https://localhost:" +
                                       std::to_string(in_port["vl-in"]) + "/index.html");
  EXPECT_EQ(page, "the genuine site behind the listener\n");
}

// A listener whose jls-config has a rate-limit relays the clients it hands to the site at that
// bit rate: a plain TLS download of 300,000 bytes through it at 800,000 bits per second takes at
// least its 3 seconds, while the same download through a listener without a limit is far quicker.
// Both arrive byte for byte.
TEST(JlsCore, TheFallbackRelayKeepsToTheRateLimit) {
  for (const char* p : {"curl", "nginx", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir home, site;
  ASSERT_TRUE(MakeCerts(site));
  std::filesystem::create_directories(site.path / "www");
  std::string body;
  while (body.size() < 300'000) body += "byte " + std::to_string(body.size()) + " of the site's file\n";
  body.resize(300'000);
  WriteFile(site / "www/big.txt", body);
  int site_port = 0;
  Child nginx = StartTlsNginx(site, &site_port);
  ASSERT_GT(site_port, 0) << Slurp(site / "nginx.err");

  const int limited = FreePort(), unlimited = FreePort();
  const std::string jls = "users: [{username: alice, password: pw-alice}], sni: localhost, dest: '127.0.0.1:" +
                          std::to_string(site_port) + "'";
  WriteFile(home / "config.yaml",
            "mode: rule\nlog-level: info\nlisteners:\n"
            "  - {name: slow, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(limited) +
                ", cipher: aes-128-gcm, password: ss-pw, jls-config: {enable: true, rate-limit: 800000, " + jls + "}}\n"
            "  - {name: fast, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(unlimited) +
                ", cipher: aes-128-gcm, password: ss-pw, jls-config: {enable: true, " + jls + "}}\n"
            "rules: ['MATCH,DIRECT']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  struct Row {
    const char* what;
    int port;
    double at_least, below;  // seconds the download takes
  };
  for (const Row& r : {Row{"limited to 800000 bit/s", limited, 2.9, 60},
                       Row{"without a limit", unlimited, 0, 2.5}}) {
    SCOPED_TRACE(r.what);
    const std::string out = home / (std::to_string(r.port) + ".txt");
    const std::string took = ShellOutput("curl -s -m 60 -o " + out + " -w '%{time_total}' --cacert " +
                                         (site / "ca.pem") + " https://localhost:" + std::to_string(r.port) +
                                         "/big.txt");
    const double seconds = std::atof(took.c_str());
    EXPECT_TRUE(Slurp(out) == body) << "the file differs after the relay";
    EXPECT_GE(seconds, r.at_least) << took;
    EXPECT_LT(seconds, r.below) << took;
  }
}

}  // namespace
}  // namespace velora::e2e
