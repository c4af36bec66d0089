// Snell v1 to v4 through the real core: one profile holds a snell server listener per version
// (one of them with our own tls obfuscation), Debian's obfs-server (http and tls) in front of the
// v4 server, a snell outbound per case and a mixed port per outbound (its `proxy` key picks the
// outbound). curl reaches an origin through each; UDP datagrams reach a socat echo through the
// versions that carry UDP; the reused v2 and v4 streams serve request after request.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tests/driver/core_driver.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::snell {
namespace {

using listen::Shell;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace servers = velora::e2e::servers;

std::string Curl(int socks, int origin) {
  return Shell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(socks) +
               " http://127.0.0.1:" + std::to_string(origin) + "/ok 2>&1")
      .out;
}

struct Case {
  std::string name;     // outbound and mixed-port name
  std::string server;   // the listener it reaches ("" for the obfs-server ports)
  int64_t version;
  std::string extra;    // more outbound keys
  bool udp;
};

TEST(SnellCore, OurClientThroughOurServerInsideTheCore) {
  for (const char* p : {"curl", "socat", "obfs-server"}) {
    if (!HaveProgram(p)) GTEST_SKIP() << p << " missing";
  }
  TempDir home;
  std::map<std::string, int> port;
  for (const char* n : {"sn1", "sn2", "sn3", "sn4", "sn4t"}) port[n] = FreePort();
  // obfs-server takes the disguise off and hands the plain stream to the v4 server.
  int obfs_http = 0, obfs_tls = 0;
  Child oh = StartPeer(
      [&](int p) {
        return Child({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(p), "--obfs", "http",
                      "-r", "127.0.0.1:" + std::to_string(port["sn4"])});
      },
      &obfs_http);
  Child ot = StartPeer(
      [&](int p) {
        return Child({"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(p), "--obfs", "tls",
                      "-r", "127.0.0.1:" + std::to_string(port["sn4"])});
      },
      &obfs_tls);
  ASSERT_GT(obfs_http, 0);
  ASSERT_GT(obfs_tls, 0);

  const std::vector<Case> cases = {
      {"v1", "sn1", 1, "", false},
      {"v2", "sn2", 2, "", false},
      {"v3", "sn3", 3, ", udp: true", true},
      {"v4", "sn4", 4, ", udp: true, reuse: true", true},
      {"v4plain", "sn4", 5, ", udp: true", true},
      {"v4ourtls", "sn4t", 4, ", obfs-opts: {mode: tls, host: cdn.velora.test}", false},
      {"v4http", "", 4, ", reuse: true, obfs-opts: {mode: http, host: cdn.velora.test}", false},
      {"v4tls", "", 4, ", obfs-opts: {mode: tls, host: cdn.velora.test}", false},
  };
  std::string listeners, proxies;
  for (int v = 1; v <= 4; ++v) {
    const std::string n = "sn" + std::to_string(v);
    listeners += "  - {name: " + n + ", type: snell, listen: 127.0.0.1, port: " +
                 std::to_string(port[n]) + ", psk: psk-" + n + ", version: " + std::to_string(v) +
                 "}\n";
  }
  listeners += "  - {name: sn4t, type: snell, listen: 127.0.0.1, port: " +
               std::to_string(port["sn4t"]) + ", psk: psk-sn4t, obfs-opts: {mode: tls}}\n";
  std::map<std::string, int> mixed;
  for (const auto& c : cases) {
    const int target = c.name == "v4http" ? obfs_http
                       : c.name == "v4tls" ? obfs_tls
                                           : port[c.server];
    const std::string psk = c.server.empty() ? "psk-sn4" : "psk-" + c.server;
    proxies += "  - {name: " + c.name + ", type: snell, server: 127.0.0.1, port: " +
               std::to_string(target) + ", psk: " + psk + ", version: " +
               std::to_string(c.version) + c.extra + "}\n";
    mixed[c.name] = FreePort(Listen::kTcpAndUdp);
    listeners += "  - {name: mx-" + c.name + ", type: mixed, listen: 127.0.0.1, port: " +
                 std::to_string(mixed[c.name]) + ", udp: true, proxy: " + c.name + "}\n";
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

  size_t streams = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Curl(mixed[c.name], origin.Port()), "hello");
    ++streams;
    if (c.udp) {
      listen::Client ctl(mixed[c.name]);
      const int relay = servers::SocksAssociate(ctl);
      ASSERT_GT(relay, 0);
      listen::Udp u;
      EXPECT_EQ(servers::SocksUdpRoundTrip(u, relay, echo, "ping-" + c.name), "ping-" + c.name);
      EXPECT_EQ(servers::SocksUdpRoundTrip(u, relay, echo, std::string(1200, 'u')),
                std::string(1200, 'u'));
    }
  }
  // Reused streams: request after request over the same carriers (the server sees the requests
  // come from fewer client ports than there are requests).
  for (const char* name : {"v2", "v4"}) {
    SCOPED_TRACE(name);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Curl(mixed[name], origin.Port()), "hello");
      ++streams;
    }
  }
  // A target that refuses: the server's error reply ends the request without an answer.
  EXPECT_NE(Curl(mixed["v4"], FreePort()), "hello");
  EXPECT_EQ(Curl(mixed["v4"], origin.Port()), "hello");
  streams += 1;

  // The connections as the core reports them: the server side names its listener.
  ASSERT_TRUE(d.WaitEvents("request", streams, 20s));
  std::set<std::string> seen;
  std::map<std::string, std::vector<std::string>> carriers;  // inbound -> client ports, TCP
  for (const auto& b : d.Batches()) {
    for (const auto& e : b) {
      if (e.as_object().at("type") != json::value("request")) continue;
      const auto& m = e.as_object().at("data").as_object().at("metadata").as_object();
      const std::string in = std::string(m.at("inboundName").as_string());
      const std::string net = std::string(m.at("network").as_string());
      seen.insert(std::string(m.at("type").as_string()) + " " + in + " " + net);
      if (net == "tcp") carriers[in].push_back(std::string(m.at("sourcePort").as_string()));
    }
  }
  // v2 always reuses; sn4 serves the reusing v4 client (and the non-reusing v4plain).
  for (const char* in : {"sn2", "sn4"}) {
    const auto& ports = carriers[in];
    const std::set<std::string> distinct(ports.begin(), ports.end());
    EXPECT_GE(ports.size(), 5u) << in;
    EXPECT_LT(distinct.size() + 2, ports.size()) << in;
  }
  for (const char* want : {"Snell sn1 tcp", "Snell sn2 tcp", "Snell sn3 tcp", "Snell sn4 tcp",
                           "Snell sn4t tcp", "Snell sn3 udp", "Snell sn4 udp"}) {
    EXPECT_EQ(seen.count(want), 1u) << want;
  }
  d.Invoke("shutdown");
}

}  // namespace
}  // namespace velora::e2e::snell
