// XHTTP over HTTP/3 through the running core: a vless proxy with network xhttp and alpn ["h3"]
// (QUIC to our XHTTP server on HTTP/3, pinned to its certificate, the default reuse: one QUIC
// connection shared by the proxy connections) in each mode; ten downloads at once of 3 MiB of
// random bytes through the mixed port, each checked by its SHA-256, then a page. The core's own
// vless listener serves XHTTP over TCP only, so the server side is the in-process XHTTP server of
// tests/e2e/vless.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "tests/driver/core_driver.h"
#include "tests/e2e/http3/concurrent_downloads.h"
#include "tests/e2e/peers.h"
#include "tests/e2e/vless/vless_server_testing.h"

namespace velora::e2e {
namespace {

namespace vt = orvane::e2e::vless_testing;

class XhttpH3Core : public ::testing::TestWithParam<std::string> {};

TEST_P(XhttpH3Core, ConcurrentDownloadsComeBackWhole) {
  for (const char* p : {"curl", "python3", "openssl", "sha256sum"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  const std::string& mode = GetParam();
  TempDir web, home, got;
  ASSERT_TRUE(MakeCerts(home));
  const std::string pin = CertFingerprint(home / "leaf.pem");
  const std::string want = Sha256Hex(WriteBlob(web, 3 << 20));
  WriteFile(web / "page.txt", "after the downloads\n");
  int web_port = 0;
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);
  orvane::transport::xhttp::Config cfg;
  cfg.Path = "/vx";
  vt::TestServer srv;
  ASSERT_TRUE(srv.StartXhttpH3(cfg, vt::LeafQuicServerConfig(home)));
  const int mixed = FreePort(Listen::kTcpAndUdp);
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nlog-level: info\n"
                "proxies:\n"
                "  - {name: V, type: vless, server: 127.0.0.1, port: " +
                std::to_string(srv.port) + ", uuid: " + orvane::e2e::vision_testing::kUser +
                ", tls: true, servername: localhost, fingerprint: " + pin +
                ", alpn: [h3], network: xhttp, xhttp-opts: {path: /vx, mode: " + mode +
                ", reuse-settings: {}}}\n"
                "rules: ['MATCH,V']\n");
  testing::CoreDriver core;
  ASSERT_EQ(core.StartHome(home.path.string()), "");

  ExpectTenWholeDownloads(mixed, web_port, want, got, std::string("xhttp h3 ") + mode);
  EXPECT_EQ(ShellOutput("curl -s -m 30 -x http://127.0.0.1:" + std::to_string(mixed) +
                        " http://127.0.0.1:" + std::to_string(web_port) + "/page.txt"),
            "after the downloads\n");
  EXPECT_EQ(srv.Errors(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Modes, XhttpH3Core,
                         ::testing::Values("stream-one", "stream-up", "packet-up"),
                         [](const auto& info) {
                           std::string n;
                           for (char c : info.param) {
                             if (c != '-') n += c;
                           }
                           return n;
                         });

}  // namespace
}  // namespace velora::e2e
