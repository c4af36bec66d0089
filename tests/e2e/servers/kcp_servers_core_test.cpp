// The KCP-carried server inbounds inside the real core: the vmess listener with mkcp-config and
// the shadowsocks listener with kcp-tun. Each profile holds the listener and an outbound of ours
// that reaches it (the vmess outbound with network mkcp, also with certificate TLS inside the
// mKCP sessions; the ss outbound with the kcptun plugin), and the Debian peers reach the same
// listeners too (v2ray as VMess client over mKCP; kcptun-client carrying the core's plain ss
// outbound). curl through the mixed port downloads and uploads several MiB from a local web
// server by way of each, checked by SHA-256; datagrams through the mixed port's UDP relay come
// back by way of the kcp-tun listener too.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "component/ca/ca.h"
#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::servers {
namespace {

using listen::Shell;
using namespace std::chrono_literals;

constexpr const char* kUUID = "0b9c8d7e-6f5a-4b3c-9d2e-1f0a9b8c7d6e";
constexpr const char* kSeed = "kcp-servers-seed";
constexpr const char* kKcpKey = "kcp-servers-key";

bool HaveAll(std::initializer_list<const char*> programs, std::string* missing) {
  for (const char* p : programs) {
    if (!HaveProgram(p)) {
      *missing = p;
      return false;
    }
  }
  return true;
}

std::string Hops(const std::set<std::string>& seen) {
  std::string all;
  for (const auto& s : seen) all += s + "; ";
  return all;
}

// v2ray as a VMess client over mKCP to 127.0.0.1:server, with a SOCKS5 inbound; its port.
Child StartV2rayMkcpClient(const TempDir& dir, int server, const std::string& kcp, int* socks) {
  return StartPeer(
      [&](int p) {
        WriteFile(dir / "v2ray-client.json",
                  R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                      std::to_string(p) +
                      R"(,"protocol":"socks","settings":{"udp":true,"ip":"127.0.0.1"}}],)"
                      R"("outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":)"
                      R"("127.0.0.1","port":)" +
                      std::to_string(server) + R"(,"users":[{"id":")" + kUUID +
                      R"(","alterId":0,"security":"auto"}]}]},"streamSettings":{"network":"kcp",)"
                      R"("kcpSettings":)" + kcp + "}}]}");
        return Child({"v2ray", "-config", dir / "v2ray-client.json"}, dir / "v2ray-client.log");
      },
      socks);
}

TEST(CoreKcpServers, VmessOverMkcpToOwnListenerFromOurOutboundAndV2ray) {
  std::string missing;
  if (!HaveAll({"curl", "python3", "sha256sum"}, &missing)) GTEST_SKIP() << missing << " missing";
  TempDir home;
  Web web(home);
  ASSERT_TRUE(web.Start());
  auto gen = orvane::component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(gen);
  WriteFile(home / "cert.pem", gen->cert_pem);
  WriteFile(home / "key.pem", gen->key_pem);
  struct Case {
    const char* name;
    std::string server_kcp;  // the listener's mkcp-config keys
    std::string client_kcp;  // our outbound's mkcp-opts
    std::string v2ray_kcp;   // v2ray's kcpSettings; empty: no v2ray run for this case
    bool tls = false;        // certificate TLS inside the mKCP sessions
  };
  const Case cases[] = {
      {"no header, no seed", "", "{}", R"({"header":{"type":"none"}})"},
      {"video-call header and seed", std::string(", header: wechat-video, seed: ") + kSeed,
       std::string("{header: wechat-video, seed: ") + kSeed + "}",
       std::string(R"({"header":{"type":"wechat-video"},"seed":")") + kSeed + R"("})"},
      {"certificate TLS over mKCP, seed", std::string(", seed: ") + kSeed,
       std::string("{seed: ") + kSeed + "}", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int mixed = FreePort(Listen::kTcpAndUdp), vm = FreePort(Listen::kUdp);
    WriteFile(home / "config.yaml",
              "log-level: info\n"
              "mode: rule\n"
              "mixed-port: " + std::to_string(mixed) + "\n"
              "listeners:\n"
              "  - {name: vm-in, type: vmess, listen: 127.0.0.1, port: " + std::to_string(vm) +
              ", users: [{username: eve, uuid: " + kUUID + "}], mkcp-config: {enable: true" +
              c.server_kcp + "}" +
              (c.tls ? ", certificate: cert.pem, private-key: key.pem" : "") + "}\n"
              "proxies:\n"
              "  - {name: v, type: vmess, server: 127.0.0.1, port: " + std::to_string(vm) +
              ", uuid: " + kUUID + ", alterId: 0, cipher: auto, network: mkcp, mkcp-opts: " +
              c.client_kcp + (c.tls ? ", tls: true, skip-cert-verify: true" : "") + "}\n"
              "rules:\n"
              "  - IN-NAME,vm-in,DIRECT\n"
              "  - MATCH,v\n");
    testing::CoreDriver d;
    ASSERT_EQ(d.StartHome(home.path.string()), "");
    web.CheckVia(mixed);
    if (!c.v2ray_kcp.empty() && HaveProgram("v2ray")) {
      int socks = 0;
      Child v2 = StartV2rayMkcpClient(home, vm, c.v2ray_kcp, &socks);
      ASSERT_GT(socks, 0);
      web.CheckVia(socks);
    }
    // The server's hop carries its inbound name and user: the fetches went through vm-in.
    ASSERT_TRUE(d.WaitEvents("request", 2, 20s));
    const std::set<std::string> seen = RequestHops(d);
    EXPECT_EQ(seen.count("Vmess vm-in eve"), 1u) << Hops(seen);
    d.Invoke("shutdown");
  }
}

// kcptun-client on a free TCP port carrying its streams over KCP to 127.0.0.1:server; the port.
Child StartKcptunClient(const TempDir& dir, int server, const std::string& flags, int* port) {
  return StartPeer(
      [&](int p) {
        std::vector<std::string> argv = {"kcptun-client", "-l", "127.0.0.1:" + std::to_string(p),
                                         "-r", "127.0.0.1:" + std::to_string(server),
                                         "--key", kKcpKey, "--quiet"};
        std::istringstream words(flags);
        for (std::string w; words >> w;) argv.push_back(w);
        return Child(argv, dir / "kcptun-client.log");
      },
      port);
}

TEST(CoreKcpServers, SsKcpTunListenerFromOurPluginAndKcptunClient) {
  std::string missing;
  if (!HaveAll({"curl", "python3", "sha256sum"}, &missing)) GTEST_SKIP() << missing << " missing";
  TempDir home;
  Web web(home);
  ASSERT_TRUE(web.Start());
  int echo = 0;
  Child echo_child = listen::StartUdpEcho(&echo);
  ASSERT_GT(echo, 0);
  struct Case {
    const char* name;
    std::string server_kcp;  // the listener's kcp-tun keys (after enable)
    std::string plugin;      // our plugin-opts for the same settings
    std::string peer_flags;  // kcptun-client's words; empty: no peer run for this case
  };
  const std::string key = std::string("key: ") + kKcpKey;
  const Case cases[] = {
      {"aes, FEC 10/3, smux 1, compressed", ", " + key, "{" + key + "}", ""},
      {"none, FEC 10/3, smux 1, compressed", ", " + key + ", crypt: none",
       "{" + key + ", crypt: none}", "--crypt none --mode fast --smuxver 1"},
      {"none, no FEC, smux 2, plain, fast3",
       ", " + key + ", crypt: none, mode: fast3, nocomp: true, smuxver: 2, datashard: -1,"
                    " parityshard: -1",
       "{" + key + ", crypt: none, mode: fast3, nocomp: true, smuxver: 2, datashard: -1,"
                   " parityshard: -1}",
       "--crypt none --mode fast3 --nocomp --smuxver 2 --ds 0 --ps 0"},
      {"salsa20, both ends paced at 8 MB/s", ", " + key + ", crypt: salsa20, ratelimit: 8000000",
       "{" + key + ", crypt: salsa20, ratelimit: 8000000}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int mixed = FreePort(Listen::kTcpAndUdp), peer_mixed = FreePort(Listen::kTcpAndUdp);
    const int ss = FreePort(Listen::kUdp);
    Child kc;
    int kc_port = 0;
    const bool peer = !c.peer_flags.empty() && HaveProgram("kcptun-client");
    if (peer) {
      kc = StartKcptunClient(home, ss, c.peer_flags, &kc_port);
      ASSERT_GT(kc_port, 0) << "kcptun-client did not start";
    }
    std::string config =
        "log-level: info\n"
        "mode: rule\n"
        "mixed-port: " + std::to_string(mixed) + "\n"
        "listeners:\n"
        "  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " + std::to_string(ss) +
        ", cipher: aes-128-gcm, password: kcp-pass, kcp-tun: {enable: true" + c.server_kcp +
        "}}\n";
    if (peer) {
      config += "  - {name: mx-peer, type: mixed, listen: 127.0.0.1, port: " +
                std::to_string(peer_mixed) + ", proxy: via-peer}\n";
    }
    config += "proxies:\n"
              "  - {name: k, type: ss, server: 127.0.0.1, port: " + std::to_string(ss) +
              ", cipher: aes-128-gcm, password: kcp-pass, udp: true, plugin: kcptun, "
              "plugin-opts: " + c.plugin + "}\n";
    if (peer) {
      config += "  - {name: via-peer, type: ss, server: 127.0.0.1, port: " +
                std::to_string(kc_port) + ", cipher: aes-128-gcm, password: kcp-pass}\n";
    }
    config += "rules:\n"
              "  - IN-NAME,ss-in,DIRECT\n"
              "  - MATCH,k\n";
    WriteFile(home / "config.yaml", config);
    testing::CoreDriver d;
    ASSERT_EQ(d.StartHome(home.path.string()), "");
    web.CheckVia(mixed);
    if (peer) web.CheckVia(peer_mixed);
    {
      // Datagrams ride the kcptun stream as UDP over TCP to the listener, and come back.
      listen::Client ctl(mixed);
      const int relay = SocksAssociate(ctl);
      ASSERT_GT(relay, 0);
      listen::Udp u;
      EXPECT_EQ(SocksUdpRoundTrip(u, relay, echo, "kcp-tun datagram"), "kcp-tun datagram");
      EXPECT_EQ(SocksUdpRoundTrip(u, relay, echo, std::string(1200, 'k')), std::string(1200, 'k'));
    }
    ASSERT_TRUE(d.WaitEvents("request", 2, 20s));
    const std::set<std::string> seen = RequestHops(d);
    EXPECT_EQ(seen.count("ShadowSocks ss-in "), 1u) << Hops(seen);
    d.Invoke("shutdown");
  }
}

}  // namespace
}  // namespace velora::e2e::servers
