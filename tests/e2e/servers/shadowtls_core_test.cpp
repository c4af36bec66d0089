// ShadowTLS inside the real core: a profile whose `listeners` hold Shadowsocks servers behind
// ShadowTLS v3 and v2 (handshake server: openssl s_server, reached through the tunnel) and whose
// `proxies` hold Shadowsocks outbounds with the shadow-tls plugin to them; fetches through the
// mixed port reach an origin by way of both, and a prober with plain TLS sees the genuine site.
#include <gtest/gtest.h>

#include <set>

#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::servers {
namespace {

using listen::Shell;
using namespace std::chrono_literals;
namespace json = boost::json;

Child SServer(const TempDir& d, int port, const std::string& version) {
  return Child({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                d / "leaf.chain.pem", "-key", d / "leaf.key", version, "-www", "-quiet"},
               d / ("s_server" + version + ".log"));
}

TEST(CoreShadowTLS, PluginThroughOwnServerReachesTheOrigin) {
  for (const char* p : {"curl", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir certs;
  ASSERT_TRUE(MakeCerts(certs));
  int hs13 = 0, hs12 = 0;
  Child s13 = StartPeer([&](int p) { return SServer(certs, p, "-tls1_3"); }, &hs13);
  Child s12 = StartPeer([&](int p) { return SServer(certs, p, "-tls1_2"); }, &hs12);
  ASSERT_GT(hs13, 0);
  ASSERT_GT(hs12, 0);

  runtime::WorkerPool workers{1};
  listen::Origin origin3(workers), origin2(workers);
  TempDir home;
  const int mixed = FreePort(Listen::kTcpAndUdp), v3 = FreePort(Listen::kTcpAndUdp),
            v2 = FreePort(Listen::kTcpAndUdp);
  const std::string p3 = std::to_string(v3), p2 = std::to_string(v2);
  WriteFile(home / "config.yaml",
            "log-level: info\n"
            "mode: rule\n"
            "mixed-port: " + std::to_string(mixed) + "\n"
            "listeners:\n"
            "  - {name: stls3-in, type: shadowsocks, listen: 127.0.0.1, port: " + p3 +
            ", cipher: aes-128-gcm, password: ss-secret, shadow-tls: {enable: true, version: 3,"
            " users: [{name: carol, password: stls-pw}], handshake: {dest: '127.0.0.1:" +
            std::to_string(hs13) + "', proxy: DIRECT}}}\n"
            "  - {name: stls2-in, type: shadowsocks, listen: 127.0.0.1, port: " + p2 +
            ", cipher: aes-128-gcm, password: ss-secret, shadow-tls: {enable: true, version: 2,"
            " password: v2-pw, handshake: {dest: '127.0.0.1:" + std::to_string(hs12) +
            "', proxy: DIRECT}}}\n"
            "proxies:\n"
            "  - {name: via3, type: ss, server: 127.0.0.1, port: " + p3 +
            ", cipher: aes-128-gcm, password: ss-secret, plugin: shadow-tls, plugin-opts:"
            " {host: localhost, password: stls-pw, version: 3, skip-cert-verify: true}}\n"
            "  - {name: via2, type: ss, server: 127.0.0.1, port: " + p2 +
            ", cipher: aes-128-gcm, password: ss-secret, plugin: shadow-tls, plugin-opts:"
            " {host: localhost, password: v2-pw, version: 2, skip-cert-verify: true}}\n"
            "rules:\n"
            "  - IN-NAME,stls3-in,DIRECT\n"
            "  - IN-NAME,stls2-in,DIRECT\n"
            "  - DST-PORT," + std::to_string(origin2.Port()) + ",via2\n"
            "  - MATCH,via3\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");

  for (int port : {origin3.Port(), origin2.Port()}) {
    auto got = Shell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(mixed) +
                     " http://127.0.0.1:" + std::to_string(port) + "/ok 2>&1")
                   .out;
    EXPECT_EQ(got, "hello") << "origin " << port;
  }

  // A prober that knows no password completes a TLS handshake with the handshake server's
  // certificate and gets its page, through the v3 listener.
  auto probe = Shell("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -connect "
                     "127.0.0.1:" + p3 + " -servername localhost -ign_eof 2>&1")
                   .out;
  EXPECT_NE(probe.find("CN = leaf"), std::string::npos) << probe;
  EXPECT_NE(probe.find("HTTP/1.0 200 ok"), std::string::npos) << probe;

  // The server side of each hop as the core reports it: v3 names the ShadowTLS user.
  ASSERT_TRUE(d.WaitEvents("request", 4, 20s));
  const std::set<std::string> seen = RequestHops(d);
  EXPECT_EQ(seen.count("ShadowSocks stls3-in carol"), 1u);
  EXPECT_EQ(seen.count("ShadowSocks stls2-in "), 1u);
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::servers
