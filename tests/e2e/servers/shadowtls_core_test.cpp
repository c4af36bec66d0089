// ShadowTLS inside the real core: a profile whose `listeners` hold Shadowsocks servers behind
// ShadowTLS v3 and v2 (handshake server: openssl s_server, reached through the tunnel) and whose
// `proxies` hold Shadowsocks outbounds with the shadow-tls plugin to them; fetches through the
// mixed port reach an origin by way of both, and a prober with plain TLS sees the genuine site.
// The same for a Snell server behind ShadowTLS v3 with the snell outbound's shadow-tls layer.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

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

// The stream TLS layer's shadow-tls-opts of the VMess, VLESS, Trojan and AnyTLS outbounds against
// the core's servers of those protocols behind ShadowTLS v3: each reaches the origin, the core reports
// the server's hop with its protocol user, and a prober still sees the handshake server.
TEST(CoreShadowTLS, VmessVlessTrojanAndAnytlsServersBehindShadowTLS) {
  for (const char* p : {"curl", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir certs;
  ASSERT_TRUE(MakeCerts(certs));
  int hs = 0;
  Child s13 = StartPeer([&](int p) { return SServer(certs, p, "-tls1_3"); }, &hs);
  ASSERT_GT(hs, 0);
  runtime::WorkerPool workers{1};
  listen::Origin origin(workers);
  constexpr const char* kUUID = "2b3c4d5e-6f70-4a81-9b2c-3d4e5f607182";
  const std::string layer = ", shadow-tls: {enable: true, version: 3, users: [{name: carol, password: stls-pw}],"
                            " handshake: {dest: '127.0.0.1:" + std::to_string(hs) + "', proxy: DIRECT}}}\n";
  const std::string opts = ", tls: true, servername: localhost, skip-cert-verify: true,"
                           " shadow-tls-opts: {password: stls-pw, version: 3}}\n";
  struct Hop {
    std::string in, via, proxy, server, client, seen;
  };
  const std::vector<Hop> hops = {
      {"vm-in", "via-vm", "VM", std::string("type: vmess, users: [{username: eve, uuid: ") + kUUID + "}]",
       std::string("type: vmess, uuid: ") + kUUID + ", alterId: 0, cipher: auto", "Vmess vm-in eve"},
      {"vl-in", "via-vl", "VL", std::string("type: vless, users: [{username: val, uuid: ") + kUUID + "}]",
       std::string("type: vless, uuid: ") + kUUID, "Vless vl-in val"},
      {"tj-in", "via-tj", "TJ", "type: trojan, users: [{username: tom, password: tj-pw}]",
       "type: trojan, password: tj-pw, sni: localhost", "Trojan tj-in tom"},
      {"at-in", "via-at", "AT", "type: anytls, users: {ann: at-pw}",
       "type: anytls, password: at-pw, sni: localhost", "AnyTLS at-in ann"},
  };
  std::string listeners, proxies, rules;
  std::map<std::string, int> port;
  for (const auto& h : hops) {
    port[h.in] = FreePort();
    port[h.via] = FreePort();
    listeners += "  - {name: " + h.in + ", listen: 127.0.0.1, port: " + std::to_string(port[h.in]) + ", " +
                 h.server + layer;
    listeners += "  - {name: " + h.via + ", type: mixed, listen: 127.0.0.1, port: " +
                 std::to_string(port[h.via]) + "}\n";
    proxies += "  - {name: " + h.proxy + ", server: 127.0.0.1, port: " + std::to_string(port[h.in]) + ", " +
               h.client + opts;
    rules += "  - IN-NAME," + h.in + ",DIRECT\n  - IN-NAME," + h.via + "," + h.proxy + "\n";
  }
  TempDir home;
  WriteFile(home / "config.yaml", "log-level: info\nmode: rule\nlisteners:\n" + listeners + "proxies:\n" +
                                      proxies + "rules:\n" + rules + "  - MATCH,DIRECT\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");
  for (const auto& h : hops) {
    SCOPED_TRACE(h.proxy);
    EXPECT_EQ(Shell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(port[h.via]) +
                    " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok 2>&1")
                  .out,
              "hello");
  }
  auto probe = Shell("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -connect "
                     "127.0.0.1:" + std::to_string(port["vm-in"]) + " -servername localhost -ign_eof 2>&1")
                   .out;
  EXPECT_NE(probe.find("HTTP/1.0 200 ok"), std::string::npos) << probe;
  ASSERT_TRUE(d.WaitEvents("request", 8, 20s));
  const std::set<std::string> seen = RequestHops(d);
  for (const auto& h : hops) EXPECT_EQ(seen.count(h.seen), 1u) << h.seen;
  d.Invoke("shutdown");
}

// Whether the core sent a log line holding needle.
bool Logged(testing::CoreDriver& core, const std::string& needle) {
  for (const auto& b : core.Batches()) {
    for (const auto& e : b) {
      const auto& o = e.as_object();
      if (o.at("type") != json::value("log")) continue;
      const auto* data = o.at("data").if_object();
      const auto* payload = data ? data->if_contains("Payload") : nullptr;
      if (payload && payload->is_string() &&
          std::string(payload->as_string()).find(needle) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// A Snell server behind ShadowTLS v3: the snell outbound's shadow-tls layer reaches the origin
// through it (the core names the ShadowTLS user as the hop's user), a prober sees the handshake
// server's site, and the inbound reports itself listening.
TEST(CoreShadowTLS, SnellServerBehindShadowTLS) {
  for (const char* p : {"curl", "openssl"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir certs;
  ASSERT_TRUE(MakeCerts(certs));
  int hs = 0;
  Child s13 = StartPeer([&](int p) { return SServer(certs, p, "-tls1_3"); }, &hs);
  ASSERT_GT(hs, 0);
  runtime::WorkerPool workers{1};
  listen::Origin origin(workers);
  TempDir home;
  const int mixed = FreePort(), sn = FreePort();
  const std::string psn = std::to_string(sn);
  WriteFile(home / "config.yaml",
            "log-level: info\nmode: rule\nmixed-port: " + std::to_string(mixed) + "\n"
            "listeners:\n"
            "  - {name: sn-in, type: snell, listen: 127.0.0.1, port: " + psn +
            ", psk: snell-psk, shadow-tls: {enable: true, version: 3, users: [{name: carol,"
            " password: stls-pw}], handshake: {dest: '127.0.0.1:" + std::to_string(hs) +
            "', proxy: DIRECT}}}\n"
            "proxies:\n"
            "  - {name: via-sn, type: snell, server: 127.0.0.1, port: " + psn +
            ", psk: snell-psk, version: 4, obfs-opts: {mode: shadow-tls, host: localhost,"
            " password: stls-pw, version: 3, skip-cert-verify: true}}\n"
            "rules:\n  - IN-NAME,sn-in,DIRECT\n  - MATCH,via-sn\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string(), true), "");
  EXPECT_EQ(Shell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(mixed) +
                  " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok 2>&1")
                .out,
            "hello");
  auto probe = Shell("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | timeout 20 openssl s_client -connect "
                     "127.0.0.1:" + psn + " -servername localhost -ign_eof 2>&1")
                   .out;
  EXPECT_NE(probe.find("HTTP/1.0 200 ok"), std::string::npos) << probe;
  ASSERT_TRUE(d.WaitEvents("request", 2, 20s));
  const std::set<std::string> seen = RequestHops(d);
  EXPECT_EQ(seen.count("Snell sn-in carol"), 1u) << [&] {
    std::string all;
    for (const auto& s : seen) all += s + "; ";
    return all;
  }();
  const std::string line = "Snell[sn-in] inbound listening at: 127.0.0.1:" + psn;
  ASSERT_TRUE(d.WaitEvents("log", 1, 20s));
  for (int i = 0; i < 200 && !Logged(d, line); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Logged(d, line));
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::servers
