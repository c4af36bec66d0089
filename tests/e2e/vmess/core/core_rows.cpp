// The vmess and trojan outbounds as the running engine uses them: profiles with vmess proxies
// (TCP, and TLS pinned to the server's certificate with a browser-shaped hello) and a trojan proxy
// applied to the real VeloraCore over its pipe; an HTTP fetch through the mixed port reaches a
// local web server through v2ray or the trojan server.
#include "tests/e2e/seams/seams.h"
#include "tests/e2e/trojan/trojan_testing.h"
#include "tests/e2e/vmess/v2ray_testing.h"

namespace velora::seams {
namespace {

std::string Profile(const std::string& proxy) {
  return "mixed-port: {mixed}\nmode: rule\nproxies:\n  - " + proxy + "\nrules: ['MATCH,V']\n";
}

SEAM_ROW(VmessProxyCarriesFetchesThroughV2ray) {
  if (!e2e::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  e2e::V2rayServer v;
  ASSERT_TRUE(v.Start());
  RecordingServer web(RecordingServer::Http("through vmess"));
  const std::string common =
      std::string("name: V, type: vmess, server: 127.0.0.1, uuid: ") + e2e::kVmessUser;
  const std::string pin = e2e::CertFingerprint(v.dir / "leaf.pem");
  for (const std::string& proxy : {
           "{" + common + ", port: " + std::to_string(v.aead) + ", alterId: 0, cipher: aes-128-gcm}",
           "{" + common + ", port: " + std::to_string(v.legacy_tls) +
               ", alterId: 4, cipher: chacha20-poly1305, tls: true, servername: localhost,"
               " fingerprint: " + pin + ", client-fingerprint: chrome}",
       }) {
    SCOPED_TRACE(proxy);
    ASSERT_EQ(f.Apply(Profile(proxy)), "");
    EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "through vmess");
  }
  EXPECT_EQ(web.Connections(), 2);
}

// A vmess proxy whose server refuses its user: the fetch fails and nothing reaches the web server.
SEAM_ROW(VmessProxyWithAnotherUserReachesNothing) {
  if (!e2e::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  e2e::V2rayServer v;
  ASSERT_TRUE(v.Start());
  RecordingServer web(RecordingServer::Http("unreachable"));
  ASSERT_EQ(f.Apply(Profile("{name: V, type: vmess, server: 127.0.0.1, port: " +
                            std::to_string(v.aead) +
                            ", uuid: 00000000-0000-0000-0000-000000000001, alterId: 0,"
                            " cipher: aes-128-gcm}")),
            "");
  EXPECT_NE(HttpGetVia(f.mixed, web.Url("/"), 3), "unreachable");
  EXPECT_EQ(web.Connections(), 0);
}

SEAM_ROW(VmessOverMkcpCarriesFetchesThroughV2ray) {
  if (!e2e::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  e2e::V2rayMkcp v;
  ASSERT_TRUE(v.Start());
  RecordingServer web(RecordingServer::Http("through mkcp"));
  struct Case {
    const char* name;
    int port;
    std::string kcp_opts;
  } cases[] = {
      {"no header, no seed", v.plain, "{}"},
      {"video-call header and seed", v.seeded,
       std::string("{header: wechat-video, seed: ") + e2e::kV2rayMkcpSeed + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(f.Apply(Profile("{name: V, type: vmess, server: 127.0.0.1, port: " +
                              std::to_string(c.port) + ", uuid: " + e2e::kVmessUser +
                              ", alterId: 0, cipher: auto, udp: true, network: mkcp, mkcp-opts: " +
                              c.kcp_opts + "}")),
              "");
    EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "through mkcp");
  }
  EXPECT_EQ(web.Connections(), 2);
}

SEAM_ROW(TrojanProxyCarriesFetchesThroughTheTrojanServer) {
  if (!e2e::HaveProgram("trojan")) GTEST_SKIP() << "trojan is not installed";
  e2e::TrojanServer t;
  ASSERT_TRUE(t.Start());
  RecordingServer web(RecordingServer::Http("through trojan"));
  const std::string pin = e2e::CertFingerprint(t.dir / "leaf.pem");
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n"
                    "  - {name: T, type: trojan, server: 127.0.0.1, port: " +
                    std::to_string(t.port) + ", password: " + e2e::kTrojanPassword +
                    ", sni: localhost, fingerprint: " + pin + "}\nrules: ['MATCH,T']\n"),
            "");
  EXPECT_EQ(HttpGetVia(f.mixed, web.Url("/")), "through trojan");
  EXPECT_EQ(web.Connections(), 1);
}

}  // namespace
}  // namespace velora::seams
