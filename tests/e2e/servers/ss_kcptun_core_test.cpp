// The Shadowsocks outbound's kcptun plugin through the real core: curl and SOCKS5 UDP through a
// mixed port, the ss outbound's streams inside KCP sessions to Debian's kcptun-server, which hands
// them to the core's own Shadowsocks listener, and DIRECT from there. UDP rides the kcptun stream
// (the plugin turns on UDP over TCP). Our packet ciphers' key derivation differs from the peer's,
// so the sessions run with the pass-through cipher.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::servers {
namespace {

using listen::Shell;

constexpr const char* kKey = "kcp-e2e-key";

std::string Curl(int mixed, int origin) {
  return Shell("curl -sS --max-time 20 -x http://127.0.0.1:" + std::to_string(mixed) +
               " http://127.0.0.1:" + std::to_string(origin) + "/ok 2>&1")
      .out;
}

// kcptun-server on a free UDP port handing its streams to 127.0.0.1:target; the port (0: none).
int StartKcptunServer(int target, const std::string& flags, Child* out) {
  std::vector<int> ports;
  *out = StartPeer(
      {Listen::kUdp},
      [&](const std::vector<int>& p) {
        std::vector<std::string> argv = {"kcptun-server", "-l", "127.0.0.1:" + std::to_string(p[0]),
                                         "-t", "127.0.0.1:" + std::to_string(target),
                                         "--key", kKey, "--quiet"};
        std::istringstream words(flags);
        for (std::string w; words >> w;) argv.push_back(w);
        return Child(argv);
      },
      &ports);
  return ports.empty() ? 0 : ports[0];
}

TEST(SsKcptunCore, StreamsAndDatagramsThroughKcptunServer) {
  for (const char* p : {"curl", "socat", "kcptun-server"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  struct Case {
    std::string name;
    std::string peer_flags;   // kcptun-server's words
    std::string plugin_opts;  // ours, for the same settings
    int uot_version;
  };
  const std::string key = std::string("key: ") + kKey + ", crypt: none";
  const std::vector<Case> cases = {
      {"fast, FEC 10/3, smux 1, compressed", "--crypt none --mode fast --smuxver 1",
       "{" + key + "}", 1},
      {"fast3, no FEC, smux 2, plain", "--crypt none --mode fast3 --nocomp --smuxver 2 --ds 0 --ps 0",
       "{" + key + ", mode: fast3, nocomp: true, smuxver: 2, datashard: -1, parityshard: -1}", 2},
  };
  TempDir home;
  const int ss = FreePort();
  std::vector<Child> peers(cases.size());
  std::map<std::string, int> mixed;
  std::string proxies, listeners;
  listeners += "  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: " +
               std::to_string(ss) + ", cipher: aes-128-gcm, password: kcp-pass}\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const int kcp = StartKcptunServer(ss, c.peer_flags, &peers[i]);
    ASSERT_GT(kcp, 0) << "kcptun-server did not start: " << c.name;
    const std::string name = "k" + std::to_string(i);
    proxies += "  - {name: " + name + ", type: ss, server: 127.0.0.1, port: " +
               std::to_string(kcp) +
               ", cipher: aes-128-gcm, password: kcp-pass, udp: true, plugin: kcptun, "
               "udp-over-tcp-version: " +
               std::to_string(c.uot_version) + ", plugin-opts: " + c.plugin_opts + "}\n";
    mixed[c.name] = FreePort(Listen::kTcpAndUdp);
    listeners += "  - {name: mx" + std::to_string(i) +
                 ", type: mixed, listen: 127.0.0.1, port: " + std::to_string(mixed[c.name]) +
                 ", udp: true, proxy: " + name + "}\n";
  }
  WriteFile(home / "config.yaml", "log-level: info\nmode: rule\nproxies:\n" + proxies +
                                      "listeners:\n" + listeners + "rules:\n  - MATCH,DIRECT\n");
  testing::CoreDriver d;
  ASSERT_EQ(d.StartHome(home.path.string()), "");

  orvane::runtime::WorkerPool workers{1};
  listen::Origin origin(workers);
  int echo = 0;
  Child echo_child = listen::StartUdpEcho(&echo);
  ASSERT_GT(echo, 0);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several requests share the plugin's one session.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Curl(mixed[c.name], origin.Port()), "hello");
    listen::Client ctl(mixed[c.name]);
    const int relay = SocksAssociate(ctl);
    ASSERT_GT(relay, 0);
    listen::Udp u;
    EXPECT_EQ(SocksUdpRoundTrip(u, relay, echo, "ping-" + c.name), "ping-" + c.name);
    EXPECT_EQ(SocksUdpRoundTrip(u, relay, echo, std::string(1200, 'u')), std::string(1200, 'u'));
  }
}

}  // namespace
}  // namespace velora::e2e::servers
