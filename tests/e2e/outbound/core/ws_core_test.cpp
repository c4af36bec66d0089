// The running core uses the websocket transport: a profile whose only proxy is an ss outbound
// with v2ray-plugin over TLS (mux session, pinned certificate) to the real plugin server in front
// of ss-server; a download through the core's mixed port arrives whole.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "tests/driver/core_driver.h"
#include "tests/e2e/peers.h"

namespace velora::e2e {
namespace {

namespace json = boost::json;

// Traffic goes from curl to the core's mixed port, through the plugin's TLS websocket to
// ss-server, and from there to the web server. Each peer is started before the one that needs its
// port.
TEST(WebsocketPluginCore, DownloadThroughTheCoreOverWss) {
  for (const char* p : {"ss-server", "ss-v2ray-plugin", "openssl", "curl", "python3"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir certs, web, home;
  ASSERT_TRUE(MakeCerts(certs));
  std::string body;
  // Numbered lines make lost or reordered data visible. The 20000 lines come to 448890 bytes, far
  // more than one read or record carries.
  for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + " of the page\n";
  WriteFile(web / "page.txt", body);
  int ss_port = 0, wss_port = 0, web_port = 0;
  Child ss = StartPeer(
      [](int p) {
        // Password and cipher must match those in the profile below.
        return Child({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p), "-k", "core-secret",
                      "-m", "chacha20-ietf-poly1305"});
      },
      &ss_port);
  ASSERT_GT(ss.pid(), 0);
  Child plugin = StartPeer(
      [&](int p) {
        // The ss_port value is already filled in by the start above. The path and host here are
        // repeated in the profile's plugin-opts.
        return Child({"ss-v2ray-plugin", "-server", "-localAddr", "127.0.0.1", "-localPort",
                      std::to_string(p), "-remoteAddr", "127.0.0.1", "-remotePort",
                      std::to_string(ss_port), "-path", "/core-ws", "-tls", "-host", "localhost",
                      "-cert", certs / "leaf.chain.pem", "-key", certs / "leaf.key", "-loglevel",
                      "none"});
      },
      &wss_port);
  ASSERT_GT(plugin.pid(), 0);
  Child http = StartWebServer(web.path, &web_port);
  ASSERT_GT(http.pid(), 0);

  const int mixed = FreePort(Listen::kTcpAndUdp);
  // The fingerprint pins the leaf certificate, which was made for this test and is signed by no
  // public authority.
  WriteFile(home / "config.yaml",
            "mixed-port: " + std::to_string(mixed) +
                "\nmode: rule\nproxies:\n"
                "  - {name: W, type: ss, server: 127.0.0.1, port: " +
                std::to_string(wss_port) +
                ", cipher: chacha20-ietf-poly1305, password: core-secret, plugin: v2ray-plugin,"
                " plugin-opts: {mode: websocket, tls: true, host: localhost, path: /core-ws,"
                " fingerprint: " +
                CertFingerprint(certs / "leaf.pem") + "}}\nrules: ['MATCH,W']\n");
  testing::CoreDriver core;
  // StartHome returns an error text, empty on success.
  ASSERT_EQ(core.StartHome(home.path.string(), true), "");

  const std::string got =
      ShellOutput("curl -s -m 20 -x http://127.0.0.1:" + std::to_string(mixed) +
                  " http://127.0.0.1:" + std::to_string(web_port) + "/page.txt");
  // The sizes are compared first so that a failure shows two numbers; the content check yields
  // only a bool and keeps the whole page out of the output.
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the page differs after the core's websocket hop";
}

}  // namespace
}  // namespace velora::e2e
