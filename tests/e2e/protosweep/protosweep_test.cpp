// Protocol and transport settings driven through the real VeloraCore: each test applies profiles
// over the pipe and sends patterned bytes through the mixed port (SOCKS5) to a loopback echo,
// checking that every byte came back unchanged:
//  - a vless listener with `decryption` in one core and a vless proxy with the matching
//    `encryption` in another (several key chains and modes; a client of another chain is refused);
//  - vmess and vless proxies with `network: h2` and `network: http` against v2ray;
//  - socks5 proxies against dante (TCP and UDP) and microsocks (TCP, with and without a password);
//  - hysteria2 and tuic proxies with a `bbr-profile` against the core's own listeners with one;
//  - the settings the core refuses as not built (kcptun's aes-128-gcm crypt on a proxy and on a
//    listener, AmneziaWG's first-generation controlled junk keys): a proxy's dials and a
//    listener's start are refused with the engine's text while the rest of the profile works.
#include "tests/e2e/seams/seams.h"
#include "tests/e2e/socks_udp_echo.h"
#include "transport/vless/encryption/encryption_testing.h"

namespace velora::protosweep {
namespace {

using seams::Fixture;
using seams::EchoesThroughSocks;
using seams::RecordingServer;

constexpr const char* kUUID = "9f6b1c2e-4d3a-4b5c-8e7f-0a1b2c3d4e5f";

class ProtoSweep : public ::testing::Test, public Fixture {
 protected:
  Fixture& f = *this;
};

std::string N(int v) { return std::to_string(v); }

// The "encryption" (client) and "decryption" (server) texts of one fresh key chain.
struct KeyChain {
  std::string encryption, decryption;
};
KeyChain NewKeyChain(const std::string& mode, bool zero_rtt) {
  namespace t = orvane::transport::vless::encryption::testing;
  const auto m = t::MlkemPair(), x = t::X25519Pair();
  const std::string pad = "100-35-120.75-0-5";
  return {"mlkem768x25519plus." + mode + (zero_rtt ? ".0rtt." : ".1rtt.") + pad + "." + m.client +
              "." + x.client,
          "mlkem768x25519plus." + mode + ".600s." + pad + "." + m.server + "." + x.server};
}

// A vless listener with decryption in one core and a vless proxy with the matching encryption in
// another: 1 MiB and a second connection go through byte for byte, in each mode of the layer; a
// proxy with another key chain's encryption reaches nothing behind the listener.
TEST_F(ProtoSweep, VlessDecryptionListenerServesAnEncryptingCoreClient) {
  Fixture server;
  RecordingServer echo;
  struct Case {
    const char* mode;
    bool zero_rtt;
  };
  const Case cases[] = {{"native", false}, {"xorpub", true}, {"random", true}};
  int reached = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.zero_rtt ? " 0-rtt" : " 1-rtt"));
    const KeyChain keys = NewKeyChain(c.mode, c.zero_rtt);
    const int port = e2e::FreePort();
    ASSERT_EQ(server.Apply("mixed-port: {mixed}\nmode: rule\nlisteners:\n"
                           "  - {name: vin, type: vless, listen: 127.0.0.1, port: " + N(port) +
                           ", users: [{username: u, uuid: " + kUUID + "}], decryption: " +
                           keys.decryption + "}\nrules: ['MATCH,DIRECT']\n"),
              "");
    EXPECT_EQ(server.CountLog("Vless[vin] proxy listening at: 127.0.0.1:" + N(port)), 1u);
    const std::string proxy = "{name: V, type: vless, server: 127.0.0.1, port: " + N(port) +
                              ", uuid: " + kUUID + ", encryption: ";
    ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n  - " + proxy + keys.encryption +
                      "}\nrules: ['MATCH,V']\n"),
              "");
    EXPECT_TRUE(EchoesThroughSocks(f.mixed, echo.port(), 1 << 20));
    EXPECT_TRUE(EchoesThroughSocks(f.mixed, echo.port(), 70000));
    reached += 2;
    EXPECT_TRUE(echo.WaitConnections(reached));

    // Another chain's public keys: the listener's handshake fails, nothing reaches the echo.
    const KeyChain other = NewKeyChain(c.mode, c.zero_rtt);
    ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n  - " + proxy + other.encryption +
                      "}\nrules: ['MATCH,V']\n"),
              "");
    EXPECT_FALSE(EchoesThroughSocks(f.mixed, echo.port(), 4096));
    EXPECT_EQ(echo.Connections(), reached);
  }
}

// v2ray (a black box) with vmess and vless inbounds over h2 (TLS with a leaf of the test's CA)
// and over TCP with the HTTP/1.1 request disguise.
struct V2rayH2Http {
  e2e::TempDir dir;
  e2e::Child child;
  int vmess_h2 = 0, vmess_http = 0, vless_h2 = 0, vless_http = 0;
  bool Start() {
    if (!e2e::MakeCerts(dir)) return false;
    std::vector<int> ports;
    using e2e::Listen;
    child = e2e::StartPeer(
        {Listen::kTcp, Listen::kTcp, Listen::kTcp, Listen::kTcp},
        [&](const std::vector<int>& p) {
          const std::string h2 =
              R"("network":"http","httpSettings":{"path":"/h2p","host":["localhost"]},)"
              R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" +
              dir / "leaf.chain.pem" + R"(","keyFile":")" + dir / "leaf.key" + R"("}]})";
          const std::string http =
              R"("network":"tcp","tcpSettings":{"header":{"type":"http","request":)"
              R"({"path":["/hp"]}}})";
          auto in = [&](int port, const std::string& protocol, const std::string& stream) {
            const std::string client = protocol == "vmess"
                                           ? std::string(R"({"id":")") + kUUID + R"(","alterId":0})"
                                           : std::string(R"({"id":")") + kUUID + R"("})";
            return R"({"listen":"127.0.0.1","port":)" + N(port) + R"(,"protocol":")" + protocol +
                   R"(","settings":{"clients":[)" + client + "]" +
                   (protocol == "vless" ? R"(,"decryption":"none")" : "") +
                   R"(},"streamSettings":{)" + stream + "}}";
          };
          e2e::WriteFile(dir / "v2ray.json",
                         R"({"log":{"loglevel":"warning"},"inbounds":[)" + in(p[0], "vmess", h2) +
                             "," + in(p[1], "vmess", http) + "," + in(p[2], "vless", h2) + "," +
                             in(p[3], "vless", http) + R"(],"outbounds":[{"protocol":"freedom"}]})");
          return e2e::Child({"v2ray", "-config", dir / "v2ray.json"}, dir / "v2ray.log");
        },
        &ports);
    if (ports.size() != 4) return false;
    vmess_h2 = ports[0], vmess_http = ports[1], vless_h2 = ports[2], vless_http = ports[3];
    return true;
  }
};

// vmess and vless proxies with network h2 (over TLS pinned to the server's certificate) and
// network http (the HTTP/1.1 request disguise) against v2ray's inbounds of those transports; an
// h2 path that v2ray does not serve carries nothing.
TEST_F(ProtoSweep, H2AndHttpNetworksAgainstV2ray) {
  if (!e2e::HaveProgram("v2ray")) GTEST_SKIP() << "v2ray is not installed";
  V2rayH2Http v;
  ASSERT_TRUE(v.Start());
  RecordingServer echo;
  const std::string vmess = std::string("name: V, type: vmess, server: 127.0.0.1, cipher: aes-128-gcm,"
                                        " alterId: 0, uuid: ") + kUUID;
  const std::string vless = std::string("name: V, type: vless, server: 127.0.0.1, uuid: ") + kUUID;
  const std::string tls =
      ", tls: true, servername: localhost, fingerprint: " + e2e::CertFingerprint(v.dir / "leaf.pem");
  const std::string h2 = ", network: h2, h2-opts: {host: [localhost], path: /h2p}}";
  const std::string http = ", network: http, http-opts: {method: GET, path: [/hp]}}";
  struct Case {
    const char* name;
    std::string proxy;
  };
  const Case cases[] = {
      {"vmess h2", "{" + vmess + ", port: " + N(v.vmess_h2) + tls + h2},
      {"vmess http", "{" + vmess + ", port: " + N(v.vmess_http) + http},
      {"vless h2", "{" + vless + ", port: " + N(v.vless_h2) + tls + h2},
      {"vless http", "{" + vless + ", port: " + N(v.vless_http) + http},
  };
  int reached = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n  - " + c.proxy +
                      "\nrules: ['MATCH,V']\n"),
              "");
    EXPECT_TRUE(EchoesThroughSocks(f.mixed, echo.port(), 1 << 20));
    EXPECT_TRUE(EchoesThroughSocks(f.mixed, echo.port(), 70000));
    reached += 2;
    EXPECT_TRUE(echo.WaitConnections(reached));
  }
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n  - {" + vmess + ", port: " +
                    N(v.vmess_h2) + tls + ", network: h2, h2-opts: {host: [localhost], path: /elsewhere}}\n"
                    "rules: ['MATCH,V']\n"),
            "");
  EXPECT_FALSE(EchoesThroughSocks(f.mixed, echo.port(), 4096));
  EXPECT_EQ(echo.Connections(), reached);
}

// socks5 proxies against dante, TCP and UDP (datagrams of several sizes through the mixed port's
// UDP association), and against microsocks with and without a password (TCP; a wrong password is
// refused, its text in the core's log).
TEST_F(ProtoSweep, Socks5OutboundAgainstDanteAndMicrosocks) {
  if (!e2e::HaveProgram("danted") || !e2e::HaveProgram("microsocks"))
    GTEST_SKIP() << "danted or microsocks is not installed";
  RecordingServer echo;
  e2e::TempDir d;
  int dante = 0;
  e2e::Child dante_peer = e2e::StartPeer(
      [&](int p) {
        e2e::WriteFile(d / "sockd.conf",
                       "logoutput: " + d / "sockd.log" + "\ninternal: 127.0.0.1 port = " + N(p) +
                           "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                           "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 "
                           "command: connect udpassociate udpreply }\n");
        return e2e::Child({"danted", "-f", d / "sockd.conf", "-N", "1"}, d / "sockd.out");
      },
      &dante);
  ASSERT_GT(dante, 0) << "danted did not start";
  ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n"
                    "  - {name: S, type: socks5, server: 127.0.0.1, port: " + N(dante) +
                    ", udp: true}\nrules: ['MATCH,S']\n"),
            "");
  EXPECT_TRUE(EchoesThroughSocks(f.mixed, echo.port(), 1 << 20));
  EXPECT_TRUE(echo.WaitConnections(1));
  const std::string udp = e2e::SocksUdpEchoSizes(f.mixed, "64,1100,8000");
  for (const char* n : {"ok 64\n", "ok 1100\n", "ok 8000\n"})
    EXPECT_NE(udp.find(n), std::string::npos) << n << " missing from: " << udp;

  int reached = 1;
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "microsocks with a password" : "microsocks without one");
    int port = 0;
    e2e::Child peer = e2e::StartPeer(
        [&](int p) {
          std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", N(p)};
          if (auth) argv.insert(argv.end(), {"-u", "user", "-P", "secret"});
          return e2e::Child(argv);
        },
        &port);
    ASSERT_GT(port, 0);
    const std::string proxy =
        "{name: S, type: socks5, server: 127.0.0.1, port: " + N(port) +
        (auth ? ", username: user, password: secret}" : "}");
    ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n  - " + proxy +
                      "\nrules: ['MATCH,S']\n"),
              "");
    EXPECT_TRUE(EchoesThroughSocks(f.mixed, echo.port(), 1 << 20));
    ++reached;
    EXPECT_TRUE(echo.WaitConnections(reached));
    if (!auth) continue;
    ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nproxies:\n"
                      "  - {name: S, type: socks5, server: 127.0.0.1, port: " + N(port) +
                      ", username: user, password: wrong}\nrules: ['MATCH,S']\n"),
              "");
    EXPECT_FALSE(EchoesThroughSocks(f.mixed, echo.port(), 4096));
    EXPECT_TRUE(f.WaitLog("rejected username/password"));
    EXPECT_EQ(echo.Connections(), reached);
  }
}

// hysteria2 (always BBR) and tuic (congestion-controller bbr) proxies with a bbr-profile against
// the core's own listeners with the same profile: 4 MiB and UDP datagrams go through with each.
TEST_F(ProtoSweep, BbrProfilesCarryTraffic) {
  ASSERT_TRUE(e2e::MakeCerts(f.home));
  RecordingServer echo;
  struct Case {
    const char* name;
    std::string listener, proxy;  // with "{port}" and "{profile}"
  };
  const std::string cert = "listen: 127.0.0.1, port: {port}, certificate: leaf.chain.pem, private-key: leaf.key";
  const Case cases[] = {
      {"hysteria2", "{name: q-in, type: hysteria2, " + cert + ", users: {u: pw}, bbr-profile: {profile}}",
       "{name: Q, type: hysteria2, server: 127.0.0.1, port: {port}, password: pw, sni: localhost,"
       " skip-cert-verify: true, bbr-profile: {profile}}"},
      {"tuic", "{name: q-in, type: tuic, " + cert + ", users: {" + std::string(kUUID) +
                   ": pw}, congestion-controller: bbr, bbr-profile: {profile}}",
       "{name: Q, type: tuic, server: 127.0.0.1, port: {port}, uuid: " + std::string(kUUID) +
           ", password: pw, sni: localhost, skip-cert-verify: true, udp-relay-mode: native,"
           " congestion-controller: bbr, bbr-profile: {profile}}"},
  };
  auto fill = [](std::string s, int port, const std::string& profile) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{port}", N(port)},
                                   std::pair<std::string, std::string>{"{profile}", profile}})
      for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
  };
  int reached = 0;
  for (const Case& c : cases) {
    for (const std::string profile : {"aggressive", "conservative", "standard"}) {
      SCOPED_TRACE(std::string(c.name) + " " + profile);
      const int port = e2e::FreePort(e2e::Listen::kUdp);
      ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nlisteners:\n  - " +
                        fill(c.listener, port, profile) + "\nproxies:\n  - " +
                        fill(c.proxy, port, profile) +
                        "\nrules: ['IN-NAME,q-in,DIRECT', 'IN-TYPE,INNER,DIRECT', 'MATCH,Q']\n"),
                "");
      EXPECT_TRUE(EchoesThroughSocks(f.mixed, echo.port(), 4 << 20));
      ++reached;
      EXPECT_TRUE(echo.WaitConnections(reached));
      const std::string udp = e2e::SocksUdpEchoSizes(f.mixed, "64,1100,3000");
      for (const char* n : {"ok 64\n", "ok 1100\n", "ok 3000\n"})
        EXPECT_NE(udp.find(n), std::string::npos) << n << " missing from: " << udp;
    }
  }
}


// The settings the core refuses as not built. A proxy that names one is applied with the rest of
// the profile; each of its dials is refused with the engine's text, while the other routes of the
// same profile carry traffic. A listener that names one fails the start of the listeners with the
// engine's text, and the profile's other listener serves.
TEST_F(ProtoSweep, NotBuiltSettingsAreRefusedWithTheirText) {
  RecordingServer echo;
  const std::string key(43, 'A');
  const std::string wg =
      "{name: X, type: wireguard, server: 127.0.0.1, port: 9, ip: 10.77.0.2, private-key: '" + key +
      "=', public-key: '" + key + "=', udp: true, amnezia-wg-option: {jc: 4, jmin: 40, jmax: 90, ";
  struct Row {
    const char* name;
    std::string proxy, refusal;
  };
  const Row rows[] = {
      {"kcptun aes-128-gcm",
       "{name: X, type: ss, server: 127.0.0.1, port: 9, cipher: aes-128-gcm, password: p,"
       " plugin: kcptun, plugin-opts: {crypt: aes-128-gcm, key: k}}",
       "127.0.0.1:9 connect error: kcptun: crypt \"aes-128-gcm\" is not built"},
      {"amneziawg j1", wg + "j1: '<b 0x01>'}}",
       "setup wireguard: failed to set j1: controlled junk packets are not built yet"},
      {"amneziawg j2", wg + "j2: '<b 0x02>'}}",
       "setup wireguard: failed to set j2: controlled junk packets are not built yet"},
      {"amneziawg j3", wg + "j3: '<b 0x03>'}}",
       "setup wireguard: failed to set j3: controlled junk packets are not built yet"},
      {"amneziawg itime", wg + "itime: 60}}",
       "setup wireguard: failed to set itime: controlled junk packets are not built yet"},
  };
  int reached = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const int via = e2e::FreePort(e2e::Listen::kTcpAndUdp);
    ASSERT_EQ(f.Apply("mixed-port: {mixed}\nmode: rule\nlog-level: info\nlisteners:\n"
                      "  - {name: via-x, type: socks, listen: 127.0.0.1, port: " + N(via) +
                      "}\nproxies:\n  - " + r.proxy +
                      "\nrules: ['IN-NAME,via-x,X', 'MATCH,DIRECT']\n"),
              "");
    EXPECT_FALSE(EchoesThroughSocks(via, echo.port(), 4096));
    EXPECT_TRUE(f.WaitLog("dial X (match InName/via-x) "));
    EXPECT_GE(f.CountLog("error: " + r.refusal), 1u);
    EXPECT_EQ(echo.Connections(), reached);
    EXPECT_TRUE(EchoesThroughSocks(f.mixed, echo.port(), 70000));
    ++reached;
    EXPECT_TRUE(echo.WaitConnections(reached));
  }

  const int ss = e2e::FreePort(e2e::Listen::kTcpAndUdp), socks = e2e::FreePort(e2e::Listen::kTcpAndUdp);
  const std::string started = f.Apply(
      "mixed-port: {mixed}\nmode: rule\nlisteners:\n"
      "  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " + N(ss) +
          ", cipher: aes-128-gcm, password: p, kcp-tun: {enable: true, crypt: aes-128-gcm, key: k}}\n"
          "  - {name: so, type: socks, listen: 127.0.0.1, port: " + N(socks) +
          "}\nrules: ['MATCH,DIRECT']\n",
      {}, Fixture::Listeners::kOneFails);
  EXPECT_NE(started.find("listeners not started: ss-in 127.0.0.1:" + N(ss) +
                         ": kcptun: crypt \\\"aes-128-gcm\\\" is not built"),
            std::string::npos)
      << started;
  EXPECT_TRUE(EchoesThroughSocks(socks, echo.port(), 70000));
  EXPECT_TRUE(echo.WaitConnections(reached + 1));
}

}  // namespace
}  // namespace velora::protosweep
