// The vless outbound as the running engine uses it: profiles with vless proxies (plain TCP, TLS
// pinned to the server's certificate, websocket with TLS) applied to the real VeloraCore over its
// pipe; an HTTP fetch through the mixed port reaches a local web server through v2ray.
#include "tests/e2e/seams/seams.h"
#include "tests/e2e/vless/v2ray_vless_testing.h"

namespace velora::seams {
namespace {

std::string Profile(const std::string& proxy) {
  return "mixed-port: {mixed}\nmode: rule\nproxies:\n  - " + proxy + "\nrules: ['MATCH,V']\n";
}

SEAM_ROW(VlessProxyCarriesFetchesThroughV2ray) {
  if (!e2e::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  e2e::V2rayVless v;
  ASSERT_TRUE(v.Start());
  RecordingServer web(RecordingServer::Http("through vless"));
  const std::string common =
      std::string("name: V, type: vless, server: 127.0.0.1, uuid: ") + e2e::kVlessUser;
  const std::string pin = e2e::CertFingerprint(v.dir / "leaf.pem");
  const std::vector<std::string> proxies = {
      "{" + common + ", port: " + std::to_string(v.tcp) + "}",
      "{" + common + ", port: " + std::to_string(v.tls) +
          ", tls: true, servername: localhost, fingerprint: " + pin + "}",
      "{" + common + ", port: " + std::to_string(v.wss) +
          ", tls: true, servername: localhost, fingerprint: " + pin +
          ", network: ws, ws-opts: {path: /vls}}",
  };
  for (const std::string& proxy : proxies) {
    SCOPED_TRACE(proxy);
    ASSERT_EQ(f.Apply(Profile(proxy)), "");
    EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "through vless");
  }
  EXPECT_EQ(web.Connections(), static_cast<int>(proxies.size()));
}

// A vless proxy whose server does not know its user: the fetch fails and nothing reaches the web
// server.
SEAM_ROW(VlessProxyWithAnotherUserReachesNothing) {
  if (!e2e::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  e2e::V2rayVless v;
  ASSERT_TRUE(v.Start());
  RecordingServer web(RecordingServer::Http("unreachable"));
  ASSERT_EQ(f.Apply(Profile("{name: V, type: vless, server: 127.0.0.1, port: " +
                            std::to_string(v.tcp) +
                            ", uuid: 00000000-0000-0000-0000-000000000001}")),
            "");
  EXPECT_NE(HttpGetVia(f.mixed, web.Url("/"), 3), "unreachable");
  EXPECT_EQ(web.Connections(), 0);
}

}  // namespace
}  // namespace velora::seams
