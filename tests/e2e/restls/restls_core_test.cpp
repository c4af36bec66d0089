// The running core with a Shadowsocks and a Snell listener behind restls (res-tls, whose real site
// is a local nginx with TLS 1.3), an ss proxy with the restls plugin and a snell proxy in restls
// mode pointing at them: a download and an upload of several MiB through the core's mixed ports
// travel our restls client -> nginx's handshake through our restls server -> a local web server
// and arrive byte for byte; a proxy with a wrong password gets nothing through; plain TLS clients
// (curl, openssl s_client) pointed at the listener are relayed to nginx and get its certificate
// and its page. The same with TLS 1.2 sites. Then the stream TLS layer of the VMess, VLESS, Trojan and AnyTLS outbounds with
// restls-opts against the core's own servers of those protocols behind res-tls.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/tls_site.h"

namespace velora::e2e {
namespace {



// Whether a log event the core sent within limit holds text.
bool WaitLog(testing::CoreDriver& core, const std::string& text, std::chrono::seconds limit) {
  return WaitUntil([&] {
    for (const auto& b : core.Batches()) {
      for (const auto& e : b) {
        if (e.as_object().at("type") != boost::json::value("log")) continue;
        const auto& d = e.as_object().at("data").as_object();
        if (std::string(d.at("Payload").as_string()).find(text) != std::string::npos) return true;
      }
    }
    return false;
  }, limit, std::chrono::milliseconds(100));
}

// The SHA-256 of the leaf's DER in hex: the pin the ss proxy checks nginx's certificate with.
std::string LeafPin(const TempDir& site) {
  return ShellTrimmed("openssl x509 -in " + (site / "leaf.pem") + " -outform der | sha256sum | cut -d' ' -f1");
}

TEST(RestlsCore, SsAndSnellWithRestlsThroughTheCoresRestlsListeners) {
  for (const char* p : {"curl", "python3", "nginx", "openssl", "sha256sum"}) {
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
  Child nginx = StartTlsNginx(site, &site_port, "TLSv1.3");
  ASSERT_GT(site_port, 0) << Slurp(site / "nginx.err");
  const std::string pin = LeafPin(site);
  ASSERT_EQ(pin.size(), 64u);

  const int mixed = FreePort(), wrong_in = FreePort(), snell_in = FreePort(), ss = FreePort(), snell = FreePort();
  const std::string ss_port = std::to_string(ss), snell_port = std::to_string(snell);
  const std::string layer = "res-tls: {enable: true, password: rs-pw, dest: '127.0.0.1:" + std::to_string(site_port) +
                            "', restls-script: '300?100<1,400~100<2,200~50', min-record-len: 64}";
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nlog-level: info\n"
                "listeners:\n"
                "  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " + ss_port +
                ", cipher: aes-128-gcm, password: ss-pw, " + layer + "}\n"
                "  - {name: snell-in, type: snell, listen: 127.0.0.1, port: " + snell_port +
                ", psk: snell-psk, version: 4, " + layer + "}\n"
                "  - {name: wrong-in, type: mixed, listen: 127.0.0.1, port: " + std::to_string(wrong_in) + "}\n"
                "  - {name: via-snell, type: mixed, listen: 127.0.0.1, port: " + std::to_string(snell_in) + "}\n"
                "proxies:\n"
                "  - {name: R, type: ss, server: 127.0.0.1, port: " + ss_port +
                ", cipher: aes-128-gcm, password: ss-pw, plugin: restls, client-fingerprint: firefox, "
                "plugin-opts: {host: localhost, password: rs-pw, version-hint: tls13, fingerprint: " + pin + "}}\n"
                "  - {name: W, type: ss, server: 127.0.0.1, port: " + ss_port +
                ", cipher: aes-128-gcm, password: ss-pw, plugin: restls, "
                "plugin-opts: {host: localhost, password: not-rs-pw, version-hint: tls13, skip-cert-verify: true}}\n"
                "  - {name: N, type: snell, server: 127.0.0.1, port: " + snell_port +
                ", psk: snell-psk, version: 4, "
                "obfs-opts: {mode: restls, host: localhost, password: rs-pw, version-hint: TLS13, "
                "restls-script: '100~20<1,50', skip-cert-verify: true}}\n"
                "rules: ['IN-NAME,ss-in,DIRECT', 'IN-NAME,snell-in,DIRECT', 'IN-TYPE,INNER,DIRECT', "
                "'IN-NAME,wrong-in,W', 'IN-NAME,via-snell,N', 'MATCH,R']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string(), true), "");

  // Our client and server authenticate each other; the bytes come through whole both ways.
  const std::string via = "curl -s -m 60 -x http://127.0.0.1:" + std::to_string(mixed) +
                          " http://127.0.0.1:" + std::to_string(web_port);
  const std::string got = ShellOutput(via + "/page.txt");
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the page differs after the restls hop";
  const std::string digest = ShellOutput(via + "/up --data-binary @" + (home / "up.bin"));
  EXPECT_EQ(digest, Sha256Hex(up)) << "the upload differs after the restls hop";

  // The same through the snell outbound's restls mode and the core's snell listener behind it.
  const std::string via_snell = "curl -s -m 60 -x http://127.0.0.1:" + std::to_string(snell_in) +
                                " http://127.0.0.1:" + std::to_string(web_port);
  const std::string got_snell = ShellOutput(via_snell + "/page.txt");
  EXPECT_EQ(got_snell.size(), body.size());
  EXPECT_TRUE(got_snell == body) << "the page differs after the snell restls hop";
  EXPECT_EQ(ShellOutput(via_snell + "/up --data-binary @" + (home / "up.bin")), Sha256Hex(up));

  // A wrong password: the listener relays the client to nginx, whose first record carries no
  // mark, and our client refuses the server; nothing reaches the web server.
  int rc = 0;
  const std::string wrong = ShellTrimmed("curl -s -m 20 -o /dev/null -w '%{http_code}' -x http://127.0.0.1:" +
                                             std::to_string(wrong_in) + " http://127.0.0.1:" +
                                             std::to_string(web_port) + "/page.txt",
                                         &rc);
  EXPECT_NE(wrong, "200");
  EXPECT_TRUE(WaitLog(core, "restls: server authentication failed", std::chrono::seconds(10)));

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

// The TLS 1.2 form through the running core: three nginx sites held to TLS 1.2, each to one suite
// and one curve (AES-128-GCM with X25519, AES-256-GCM with P-384, ChaCha20-Poly1305 with P-256),
// and a gnutls-serv site (AES-256-GCM with P-256; its explicit nonces count from zero, so the
// server's mark follows the nonce), each behind a Shadowsocks listener with res-tls; an ss proxy with the restls plugin and version
// hint tls12 for each carries a 4 MB download and a 3 MB upload whole; a snell proxy in restls
// mode with force-tls12 does the same; a wrong password gets nothing through; curl and openssl
// s_client held to TLS 1.2 at a listener get nginx's certificate and page.
TEST(RestlsCore, Tls12SitesThroughTheCoresRestlsListeners) {
  for (const char* p : {"curl", "python3", "nginx", "openssl", "sha256sum", "gnutls-serv"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir web, home, site;
  ASSERT_TRUE(MakeCerts(site));
  auto xfer = StartTransferWeb(web, home, 4'000'000, 3'000'000);
  ASSERT_GT(xfer.http.pid(), 0);
  const std::string& body = xfer.body;
  const std::string& up = xfer.up;
  const int web_port = xfer.web_port;

  struct Tls12Site {
    const char* name;
    const char* ciphers;  // nginx's; for gnutls-serv its priority string
    const char* curve;
    bool gnutls = false;
  };
  const Tls12Site sites[] = {
      {"aes128-x25519", "ECDHE-RSA-AES128-GCM-SHA256", "X25519"},
      {"aes256-p384", "ECDHE-RSA-AES256-GCM-SHA384", "secp384r1"},
      {"chacha-p256", "ECDHE-RSA-CHACHA20-POLY1305", "prime256v1"},
      {"gnutls-aes256-p256", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-256-GCM:-GROUP-ALL:+GROUP-SECP256R1", "",
       true},
  };
  // One folder per nginx (its config, logs and pid), all serving the same leaf and page.
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<Child> nginx;
  std::vector<int> site_ports;
  for (const auto& st : sites) {
    dirs.push_back(std::make_unique<TempDir>());
    TempDir& d = *dirs.back();
    for (const char* f : {"leaf.chain.pem", "leaf.key"}) std::filesystem::copy_file(site.path / f, d.path / f);
    std::filesystem::create_directories(d.path / "www");
    WriteFile(d / "www/index.html", "the genuine TLS 1.2 site behind the listener\n");
    int port = 0;
    if (st.gnutls) {
      nginx.push_back(StartPeer(
          [&](int p) {
            return Child({"gnutls-serv", "--http", "--x509certfile", d / "leaf.chain.pem", "--x509keyfile",
                          d / "leaf.key", "--priority", st.ciphers, "-p", std::to_string(p)},
                         d / "nginx.err");
          },
          &port));
    } else {
      nginx.push_back(StartTlsNginx(d, &port, "TLSv1.2", false,
                                    std::string("  ssl_ciphers ") + st.ciphers + ";\n  ssl_ecdh_curve " + st.curve +
                                        ";\n  ssl_prefer_server_ciphers on;\n"));
    }
    ASSERT_GT(port, 0) << st.name << ": " << Slurp(d / "nginx.err");
    site_ports.push_back(port);
  }
  const std::string pin = LeafPin(site);
  ASSERT_EQ(pin.size(), 64u);

  std::string listeners, proxies, rules;
  std::vector<int> ss_ports, via_ports;
  for (size_t i = 0; i < std::size(sites); ++i) {
    ss_ports.push_back(FreePort());
    via_ports.push_back(FreePort());
    const std::string n = std::to_string(i);
    listeners += "  - {name: ss-in" + n + ", type: shadowsocks, listen: 127.0.0.1, port: " +
                 std::to_string(ss_ports[i]) + ", cipher: aes-128-gcm, password: ss-pw, res-tls: {enable: true, "
                 "password: rs-pw, dest: '127.0.0.1:" + std::to_string(site_ports[i]) +
                 "', restls-script: '300?100<1,400~100<2,200~50', min-record-len: 64}}\n"
                 "  - {name: via" + n + ", type: mixed, listen: 127.0.0.1, port: " + std::to_string(via_ports[i]) + "}\n";
    proxies += "  - {name: R" + n + ", type: ss, server: 127.0.0.1, port: " + std::to_string(ss_ports[i]) +
               ", cipher: aes-128-gcm, password: ss-pw, plugin: restls, plugin-opts: {host: localhost, "
               "password: rs-pw, version-hint: tls12, fingerprint: " + pin + "}}\n";
    rules += "'IN-NAME,ss-in" + n + ",DIRECT', 'IN-NAME,via" + n + ",R" + n + "', ";
  }
  const int wrong_in = FreePort(), snell_in = FreePort(), snell = FreePort();
  listeners += "  - {name: wrong-in, type: mixed, listen: 127.0.0.1, port: " + std::to_string(wrong_in) + "}\n"
               "  - {name: via-snell, type: mixed, listen: 127.0.0.1, port: " + std::to_string(snell_in) + "}\n"
               "  - {name: snell-in, type: snell, listen: 127.0.0.1, port: " + std::to_string(snell) +
               ", psk: snell-psk, version: 4, res-tls: {enable: true, password: rs-pw, dest: '127.0.0.1:" +
               std::to_string(site_ports[2]) + "'}}\n";
  proxies += "  - {name: W, type: ss, server: 127.0.0.1, port: " + std::to_string(ss_ports[0]) +
             ", cipher: aes-128-gcm, password: ss-pw, plugin: restls, "
             "plugin-opts: {host: localhost, password: not-rs-pw, version-hint: tls12, skip-cert-verify: true}}\n"
             "  - {name: N, type: snell, server: 127.0.0.1, port: " + std::to_string(snell) +
             ", psk: snell-psk, version: 4, obfs-opts: {mode: restls, host: localhost, password: rs-pw, "
             "version-hint: tls13, force-tls12: true, restls-script: '100~20<1,50', skip-cert-verify: true}}\n";
  rules += "'IN-NAME,snell-in,DIRECT', 'IN-TYPE,INNER,DIRECT', 'IN-NAME,wrong-in,W', 'IN-NAME,via-snell,N', "
           "'MATCH,DIRECT'";
  WriteFile(home / "config.yaml", "mode: rule\nlog-level: info\nlisteners:\n" + listeners + "proxies:\n" + proxies +
                                      "rules: [" + rules + "]\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string(), true), "");

  auto through = [&](int port) {
    return "curl -s -m 60 -x http://127.0.0.1:" + std::to_string(port) + " http://127.0.0.1:" +
           std::to_string(web_port);
  };
  for (size_t i = 0; i < std::size(sites); ++i) {
    SCOPED_TRACE(sites[i].name);
    const std::string got = ShellOutput(through(via_ports[i]) + "/page.txt");
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the page differs after the restls hop";
    EXPECT_EQ(ShellOutput(through(via_ports[i]) + "/up --data-binary @" + (home / "up.bin")), Sha256Hex(up))
        << "the upload differs after the restls hop";
  }
  {
    SCOPED_TRACE("snell, force-tls12");
    const std::string got = ShellOutput(through(snell_in) + "/page.txt");
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the page differs after the snell restls hop";
    EXPECT_EQ(ShellOutput(through(snell_in) + "/up --data-binary @" + (home / "up.bin")), Sha256Hex(up));
  }

  // A wrong password: nginx's Finished comes unmarked, our client refuses the server.
  int rc = 0;
  const std::string wrong = ShellTrimmed("curl -s -m 20 -o /dev/null -w '%{http_code}' -x http://127.0.0.1:" +
                                             std::to_string(wrong_in) + " http://127.0.0.1:" +
                                             std::to_string(web_port) + "/page.txt",
                                         &rc);
  EXPECT_NE(wrong, "200");
  EXPECT_TRUE(WaitLog(core, "restls: server authentication failed", std::chrono::seconds(10)));

  // Plain TLS 1.2 clients at each listener are nginx's.
  const std::string leaf = ShellOutput("openssl x509 -noout -fingerprint -sha256 -in " + (site / "leaf.pem"));
  ASSERT_FALSE(leaf.empty());
  for (size_t i = 0; i < std::size(sites); ++i) {
    SCOPED_TRACE(sites[i].name);
    if (sites[i].gnutls) continue;
    const std::string port = std::to_string(ss_ports[i]);
    EXPECT_EQ(ShellOutput("curl -s -m 20 --tlsv1.2 --tls-max 1.2 --cacert " + (site / "ca.pem") +
                          " https://localhost:" + port + "/index.html"),
              "the genuine TLS 1.2 site behind the listener\n");
    const std::string session = ShellOutput("echo | openssl s_client -tls1_2 -connect 127.0.0.1:" + port +
                                            " -servername localhost -CAfile " + (site / "ca.pem") + " 2>/dev/null");
    EXPECT_NE(session.find("Protocol  : TLSv1.2"), std::string::npos) << session;
    EXPECT_NE(session.find(std::string("Cipher    : ") + sites[i].ciphers), std::string::npos) << session;
    const std::string seen = ShellOutput("echo | openssl s_client -tls1_2 -connect 127.0.0.1:" + port +
                                         " -servername localhost -CAfile " + (site / "ca.pem") +
                                         " 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
    EXPECT_EQ(seen, leaf) << "s_client did not see nginx's certificate";
    const std::string log = Slurp(*dirs[i] / "access.log");
    EXPECT_NE(log.find("GET /index.html HTTP/1.1"), std::string::npos) << log;
    EXPECT_EQ(log.find("page.txt"), std::string::npos) << "the proxied stream reached the site";
  }
}

// The stream TLS layer of the VMess, VLESS, Trojan and AnyTLS outbounds with restls-opts, against
// the core's own servers of those protocols behind res-tls: a page of several MiB arrives whole
// through each, and a plain TLS client pointed at a listener gets the site's page.
TEST(RestlsCore, VmessVlessTrojanAndAnytlsBehindRestls) {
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
  Child nginx = StartTlsNginx(site, &site_port, "TLSv1.3");
  ASSERT_GT(site_port, 0) << Slurp(site / "nginx.err");

  constexpr const char* kUUID = "8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string layer = "res-tls: {enable: true, password: rs-pw, dest: '127.0.0.1:" + std::to_string(site_port) + "'}";
  const std::string opts = "tls: true, servername: localhost, skip-cert-verify: true, "
                           "restls-opts: {password: rs-pw, version-hint: tls13}";
  struct Hop {
    const char* in;
    const char* via;
    const char* proxy;
    std::string server;
    std::string client;
  };
  const Hop hops[] = {
      {"vm-in", "via-vm", "VM", std::string("type: vmess, users: [{username: eve, uuid: ") + kUUID + "}]",
       std::string("type: vmess, alterId: 0, cipher: auto, uuid: ") + kUUID},
      {"vl-in", "via-vl", "VL", std::string("type: vless, users: [{username: val, uuid: ") + kUUID + "}]",
       std::string("type: vless, uuid: ") + kUUID},
      {"tj-in", "via-tj", "TJ", "type: trojan, users: [{username: tom, password: tj-pw}]",
       "type: trojan, password: tj-pw"},
      {"at-in", "via-at", "AT", "type: anytls, users: {ann: at-pw}", "type: anytls, password: at-pw"},
  };
  std::string listeners, proxies, rules;
  std::map<std::string, int> via_port, in_port;
  for (const auto& h : hops) {
    in_port[h.in] = FreePort();
    via_port[h.via] = FreePort();
    listeners += std::string("  - {name: ") + h.in + ", listen: 127.0.0.1, port: " + std::to_string(in_port[h.in]) +
                 ", " + h.server + ", " + layer + "}\n";
    listeners += std::string("  - {name: ") + h.via + ", type: mixed, listen: 127.0.0.1, port: " +
                 std::to_string(via_port[h.via]) + "}\n";
    proxies += std::string("  - {name: ") + h.proxy + ", server: 127.0.0.1, port: " + std::to_string(in_port[h.in]) +
               ", " + h.client + ", " + opts + "}\n";
    rules += std::string("  - IN-NAME,") + h.in + ",DIRECT\n  - IN-NAME," + h.via + "," + h.proxy + "\n";
  }
  WriteFile(home / "config.yaml", "mode: rule\nlog-level: info\nlisteners:\n" + listeners + "proxies:\n" + proxies +
                                      "rules:\n" + rules + "  - MATCH,DIRECT\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");
  for (const auto& h : hops) {
    SCOPED_TRACE(h.proxy);
    const std::string got = ShellOutput("curl -s -m 60 -x http://127.0.0.1:" + std::to_string(via_port[h.via]) +
                                        " http://127.0.0.1:" + std::to_string(web_port) + "/page.txt");
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body) << "the page differs after the restls hop";
  }
  const std::string page = ShellOutput("curl -s -m 20 --cacert " + (site / "ca.pem") + " https://localhost:" +
                                       std::to_string(in_port["tj-in"]) + "/index.html");
  EXPECT_EQ(page, "the genuine site behind the listener\n");
}

}  // namespace
}  // namespace velora::e2e
