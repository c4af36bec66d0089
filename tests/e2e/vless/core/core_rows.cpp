// The vless outbound as the running engine uses it: profiles with vless proxies (plain TCP, TLS
// pinned to the server's certificate, websocket with TLS) applied to the real VeloraCore over its
// pipe; an HTTP fetch through the mixed port reaches a local web server through v2ray, with the
// Vision flow through the in-process Vision server of the tests, and with VLESS Encryption or
// network xhttp through the in-process VLESS servers of vless_server_testing.h.
#include "tests/e2e/seams/seams.h"
#include "tests/e2e/vless/v2ray_vless_testing.h"
#include "tests/e2e/vless/vision_server_testing.h"
#include "tests/e2e/vless/vless_server_testing.h"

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

// A vless proxy with the Vision flow, to the in-process Vision server of the tests (TLS pinned to
// its certificate, the browser-like hello): the fetch goes through a Vision connection.
SEAM_ROW(VlessVisionProxyCarriesFetches) {
  e2e::TempDir dir;
  ASSERT_TRUE(e2e::MakeCerts(dir));
  orvane::e2e::vision_testing::VisionServer v;
  ASSERT_TRUE(v.Start(dir));
  RecordingServer web(RecordingServer::Http("through vision"));
  ASSERT_EQ(f.Apply(Profile("{name: V, type: vless, server: 127.0.0.1, port: " +
                            std::to_string(v.port) + ", uuid: " +
                            orvane::e2e::vision_testing::kUser +
                            ", flow: xtls-rprx-vision, tls: true, servername: localhost,"
                            " client-fingerprint: chrome, fingerprint: " +
                            e2e::CertFingerprint(dir / "leaf.pem") + "}")),
            "");
  EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "through vision");
  std::lock_guard<std::mutex> l(v.sessions->mu);
  EXPECT_EQ(v.sessions->server.size(), 1u);
  EXPECT_TRUE(v.sessions->errors.empty());
}

// A vless proxy with VLESS Encryption (0-RTT, random xor mode): two fetches, the second one
// under the ticket of the first.
SEAM_ROW(VlessEncryptionProxyCarriesFetches) {
  namespace vt = orvane::e2e::vless_testing;
  const auto set = vt::NewEncryptionSettings("random", true);
  vt::TestServer srv;
  ASSERT_TRUE(srv.StartEncrypted(set.server));
  RecordingServer web(RecordingServer::Http("through encryption"));
  ASSERT_EQ(f.Apply(Profile("{name: V, type: vless, server: 127.0.0.1, port: " +
                            std::to_string(srv.port) + ", uuid: " +
                            orvane::e2e::vision_testing::kUser + ", encryption: " + set.client +
                            "}")),
            "");
  EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "through encryption");
  EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "through encryption");
  EXPECT_EQ(web.Connections(), 2);
  EXPECT_EQ(srv.Errors(), std::vector<std::string>{});
}

// A vless proxy with network xhttp over TLS (HTTP/2, pinned to the server's certificate), in
// the three modes: the first fetch of each profile goes through (its upload and its download
// share one TLS connection, read and written at the same time).
SEAM_ROW(VlessXhttpProxyCarriesFetches) {
  namespace vt = orvane::e2e::vless_testing;
  e2e::TempDir dir;
  ASSERT_TRUE(e2e::MakeCerts(dir));
  const std::string pin = e2e::CertFingerprint(dir / "leaf.pem");
  RecordingServer web(RecordingServer::Http("through xhttp"));
  for (const std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    orvane::transport::xhttp::Config cfg;
    cfg.Path = "/vx";
    vt::TestServer srv;
    ASSERT_TRUE(srv.StartXhttp(cfg, vt::LeafServerConfig(dir)));
    ASSERT_EQ(f.Apply(Profile("{name: V, type: vless, server: 127.0.0.1, port: " +
                              std::to_string(srv.port) + ", uuid: " +
                              orvane::e2e::vision_testing::kUser +
                              ", tls: true, servername: localhost, fingerprint: " + pin +
                              ", network: xhttp, xhttp-opts: {path: /vx, mode: " + mode + "}}")),
              "");
    EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "through xhttp");
    EXPECT_EQ(srv.Errors(), std::vector<std::string>{});
  }
  EXPECT_EQ(web.Connections(), 3);
}

// The same over HTTP/3 (alpn ["h3"]: QUIC to our XHTTP server on HTTP/3, pinned to its
// certificate), in the three modes, with the default reuse (one QUIC connection shared by the
// proxy connections): a small fetch, a fetch of several MiB with curl, and several MiB sent up
// (and echoed back while they go) over SOCKS5 on the mixed port.
SEAM_ROW(VlessXhttpH3ProxyCarriesFetches) {
  namespace vt = orvane::e2e::vless_testing;
  e2e::TempDir dir;
  ASSERT_TRUE(e2e::MakeCerts(dir));
  const std::string pin = e2e::CertFingerprint(dir / "leaf.pem");
  const std::string big(6 << 20, 'd');
  RecordingServer web(RecordingServer::Http("through xhttp h3"));
  RecordingServer large(RecordingServer::Http(big));
  RecordingServer sink(RecordingServer::Echo());
  for (const std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    orvane::transport::xhttp::Config cfg;
    cfg.Path = "/vx";
    vt::TestServer srv;
    ASSERT_TRUE(srv.StartXhttpH3(cfg, vt::LeafQuicServerConfig(dir)));
    ASSERT_EQ(f.Apply(Profile("{name: V, type: vless, server: 127.0.0.1, port: " +
                              std::to_string(srv.port) + ", uuid: " +
                              orvane::e2e::vision_testing::kUser +
                              ", tls: true, servername: localhost, fingerprint: " + pin +
                              ", alpn: [h3], network: xhttp, xhttp-opts: {path: /vx, mode: " +
                              mode + ", reuse-settings: {}}}")),
              "");
    EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "through xhttp h3");
    EXPECT_EQ(HttpGetVia(f.mixed, large.Url("/"), 60), big);
    EXPECT_TRUE(EchoesThroughSocks(f.mixed, sink.port(), 6 << 20));
    EXPECT_EQ(srv.Errors(), std::vector<std::string>{});
  }
  EXPECT_EQ(web.Connections(), 3);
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
