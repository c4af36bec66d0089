// The openvpn outbound as the running engine uses it: the real VeloraCore, started in the client's
// network namespace, applies a profile whose only proxy is an openvpn entry; curl fetches through
// the mixed port reach nginx on the server's tunnel address by way of Debian's openvpn server, over
// UDP and TCP. Twenty fetches started together make one handshake; a wrong password fetches
// nothing and the engine logs the server's AUTH_FAILED text. With remote-dns-resolve and `dns`, a
// name only a DNS server inside the VPN knows is resolved through the tunnel.
#include <future>

#include "tests/e2e/openvpn/openvpn_testing.h"
#include "tests/e2e/seams/seams.h"

namespace velora::seams {
namespace {

using e2e::OpenVPNNet;

std::string Block(const std::string& pem) {
  std::string out = "|\n";
  size_t pos = 0;
  while (pos < pem.size()) {
    size_t nl = pem.find('\n', pos);
    if (nl == std::string::npos) nl = pem.size();
    if (nl > pos) out += "      " + pem.substr(pos, nl - pos) + "\n";
    pos = nl + 1;
  }
  return out;
}

class OpenVPNCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = OpenVPNNet::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    if (!e2e::HaveProgram("nginx") && access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx missing";
    ASSERT_TRUE(net_.Setup());
    f_ = std::make_unique<Fixture>();  // the engine is born in the client's namespace
    ASSERT_TRUE(net_.StartWeb("hello through openvpn"));
  }

  std::string Profile(const std::string& proto, const std::string& extra) {
    return "mixed-port: {mixed}\nmode: rule\nlog-level: debug\nproxies:\n"
           "  - name: V\n    type: openvpn\n    server: " + std::string(OpenVPNNet::kServerAddr) +
           "\n    port: 1194\n    proto: " + proto + "\n    ca: " + Block(net_.File("ca.crt")) + extra +
           "rules: ['MATCH,V']\n";
  }
  std::string CertKeys() {
    return "    cert: " + Block(net_.File("client.crt")) + "    key: " + Block(net_.File("client.key"));
  }

  OpenVPNNet net_;
  std::unique_ptr<Fixture> f_;
};

const std::string kUrl = std::string("http://") + OpenVPNNet::kTunnelServer + ":8080/hello";

TEST_F(OpenVPNCore, FetchesReachNginxBehindTheServerOverUdpAndTcp) {
  for (const std::string proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    ASSERT_TRUE(net_.StartServer(proto, "")) << net_.ServerLog();
    ASSERT_EQ(f_->Apply(Profile(proto, CertKeys())), "");
    EXPECT_EQ(HttpGetVia(f_->mixed, kUrl, 20), "hello through openvpn") << net_.ServerLog();
    EXPECT_EQ(HttpGetVia(f_->mixed, kUrl), "hello through openvpn");
    EXPECT_EQ(net_.ServerLogCount("Peer Connection Initiated"), 1u);
  }
}

// The `ip-stack` options are read: a mode the outbound does not know refuses the profile, and
// the "mips" stack with BBR carries the fetch.
TEST_F(OpenVPNCore, StackOptionsAreReadAndBbrCarriesTheFetch) {
  ASSERT_TRUE(net_.StartServer("udp", "")) << net_.ServerLog();
  const std::string refused = f_->Apply(Profile("udp", CertKeys() + "    ip-stack: {mode: system}\n"));
  EXPECT_NE(refused.find("invalid IP stack mode \"system\"; expected auto, gvisor, or mips"), std::string::npos)
      << refused;
  ASSERT_EQ(f_->Apply(Profile("udp", CertKeys() + "    ip-stack: {mode: mips, congestion-controller: bbr}\n")), "");
  EXPECT_EQ(HttpGetVia(f_->mixed, kUrl, 20), "hello through openvpn") << net_.ServerLog();
}

TEST_F(OpenVPNCore, TwentyFirstFetchesTogetherMakeOneHandshake) {
  ASSERT_TRUE(net_.StartServer("udp", "tls-crypt " + net_.dir / "ta.key")) << net_.ServerLog();
  ASSERT_EQ(f_->Apply(Profile("udp", CertKeys() + "    tls-crypt: " + Block(net_.File("ta.key")))), "");
  std::vector<std::future<std::string>> fetches;
  for (int i = 0; i < 20; ++i)
    fetches.push_back(std::async(std::launch::async, [&] { return HttpGetVia(f_->mixed, kUrl, 20); }));
  for (auto& r : fetches) EXPECT_EQ(r.get(), "hello through openvpn");
  EXPECT_EQ(net_.ServerLogCount("Peer Connection Initiated"), 1u) << net_.ServerLog();
}

// Each control-channel protection the profile can name, against the server configured for it:
// the fetch goes through with one handshake; a tls-auth key used in the server's own direction
// is refused by the server and fetches nothing.
TEST_F(OpenVPNCore, EachControlChannelProtectionCarriesTheFetch) {
  const std::string dir = net_.dir.path.string();
  struct Row {
    std::string what, proto, server, client;
    bool fetches;
  };
  const std::vector<Row> rows = {
      {"tls-auth, key-direction 1 against 0", "udp", "tls-auth " + dir + "/ta.key 0",
       "    tls-auth: " + Block(net_.File("ta.key")) + "    key-direction: 1\n", true},
      {"tls-auth over tcp, key-direction 0 against 1", "tcp", "tls-auth " + dir + "/ta.key 1",
       "    tls-auth: " + Block(net_.File("ta.key")) + "    key-direction: 0\n", true},
      {"tls-auth without direction on either side", "udp", "tls-auth " + dir + "/ta.key",
       "    tls-auth: " + Block(net_.File("ta.key")), true},
      {"tls-crypt-v2 with the client key the server key wrapped", "udp",
       "tls-crypt-v2 " + dir + "/v2s.key", "    tls-crypt-v2: " + Block(net_.File("v2c.key")), true},
      {"tls-auth in the server's own direction", "udp", "tls-auth " + dir + "/ta.key 0",
       "    tls-auth: " + Block(net_.File("ta.key")) + "    key-direction: 0\n", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(net_.StartServer(r.proto, r.server)) << net_.ServerLog();
    ASSERT_EQ(f_->Apply(Profile(r.proto, CertKeys() + r.client)), "");
    if (!r.fetches) {
      EXPECT_EQ(HttpGetVia(f_->mixed, kUrl, 8), "");
      EXPECT_EQ(net_.ServerLogCount("Peer Connection Initiated"), 0u) << net_.ServerLog();
      EXPECT_GE(net_.ServerLogCount("HMAC"), 1u) << "the server did not refuse the packet's HMAC\n"
                                                 << net_.ServerLog();
      continue;
    }
    EXPECT_EQ(HttpGetVia(f_->mixed, kUrl, 20), "hello through openvpn") << net_.ServerLog();
    EXPECT_EQ(HttpGetVia(f_->mixed, kUrl), "hello through openvpn");
    EXPECT_EQ(net_.ServerLogCount("Peer Connection Initiated"), 1u) << net_.ServerLog();
  }
}

// The server renegotiates every 3 seconds: the session the engine opened lives through the
// rekeys (under tls-crypt and plain), and fetches after them still go through, with no new
// session.
TEST_F(OpenVPNCore, FetchesGoOnThroughTheServersRenegotiations) {
  for (const std::string& extra : {std::string(), "tls-crypt " + (net_.dir / "ta.key")}) {
    SCOPED_TRACE(extra);
    ASSERT_TRUE(net_.StartServer("udp", "reneg-sec 3\n" + extra)) << net_.ServerLog();
    const std::string client = extra.empty() ? "" : "    tls-crypt: " + Block(net_.File("ta.key"));
    ASSERT_EQ(f_->Apply(Profile("udp", CertKeys() + client)), "");
    ASSERT_EQ(HttpGetVia(f_->mixed, kUrl, 20), "hello through openvpn") << net_.ServerLog();
    const std::string keyed = "Incoming Data Channel: Cipher";
    ASSERT_EQ(net_.ServerLogCount(keyed), 1u) << net_.ServerLog();
    // Fetch while the server rekeys, until two rekeys have put new keys in place.
    ASSERT_TRUE(WaitUntil([&] {
      EXPECT_EQ(HttpGetVia(f_->mixed, kUrl, 10), "hello through openvpn");
      return net_.ServerLogCount(keyed) >= 3;
    }, 40s, 200ms)) << net_.ServerLog();
    EXPECT_GE(net_.ServerLogCount("TLS: soft reset"), 2u) << net_.ServerLog();
    EXPECT_EQ(HttpGetVia(f_->mixed, kUrl, 10), "hello through openvpn") << net_.ServerLog();
    EXPECT_EQ(net_.ServerLogCount("Peer Connection Initiated"), 1u) << net_.ServerLog();
    EXPECT_EQ(net_.ServerLogCount("TLS Error"), 0u) << net_.ServerLog();
  }
}

TEST_F(OpenVPNCore, AWrongPasswordFetchesNothingAndLogsTheServersText) {
  ASSERT_TRUE(net_.StartServer("udp", "verify-client-cert none\nauth-user-pass-verify " +
                                          net_.dir / "check.sh via-file")) << net_.ServerLog();
  ASSERT_EQ(f_->Apply(Profile("udp", "    username: alice\n    password: wrong\n")), "");
  EXPECT_EQ(HttpGetVia(f_->mixed, kUrl, 10), "");
  EXPECT_TRUE(f_->WaitLog("openvpn authentication failed: AUTH_FAILED"));
  ASSERT_EQ(f_->Apply(Profile("udp", "    username: alice\n    password: secret\n")), "");
  EXPECT_EQ(HttpGetVia(f_->mixed, kUrl, 20), "hello through openvpn");
}

// remote-dns-resolve with `dns`: dnsmasq on the server's tunnel address knows a name nothing in
// the client's namespace can resolve; the query goes through the VPN (dnsmasq sees our pushed
// address ask), the fetch by name reaches nginx, and the answer is cached. The server also
// pushes that address as its DNS server, but pushed DNS servers are not used: with
// remote-dns-resolve and no `dns`, the name is looked up outside the VPN and the fetch fails.
TEST_F(OpenVPNCore, NamesResolveThroughTheDnsServerInsideTheVpn) {
  if (!e2e::HaveProgram("dig")) GTEST_SKIP() << "dig missing";
  if (!e2e::HaveProgram("dnsmasq") && access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "dnsmasq missing";
  ASSERT_TRUE(net_.StartServer("udp", "")) << net_.ServerLog();
  const std::string log = net_.dir / "dnsmasq.log";
  e2e::Child dns = e2e::StartDnsmasq(net_.ServerNS(), OpenVPNNet::kTunnelServer,
                                     {"web.tunnel.test," + std::string(OpenVPNNet::kTunnelServer)}, log);
  ASSERT_GT(dns.pid(), 0) << "dnsmasq did not answer";
  const std::string query = "query[A] web.tunnel.test from ";
  const int probes = e2e::CountLines(log, query);
  const std::string url = "http://web.tunnel.test:8080/hello";

  ASSERT_EQ(f_->Apply(Profile("udp", CertKeys() + "    remote-dns-resolve: true\n    dns: [" +
                                         std::string(OpenVPNNet::kTunnelServer) + "]\n")), "");
  EXPECT_EQ(HttpGetVia(f_->mixed, url, 20), "hello through openvpn") << net_.ServerLog();
  EXPECT_EQ(HttpGetVia(f_->mixed, url, 20), "hello through openvpn");
  EXPECT_EQ(e2e::CountLines(log, query) - probes, 1) << "asked once, then cached";
  EXPECT_EQ(e2e::CountLines(log, query + "10.8.0.2"), 1) << "asked from our address in the VPN";
  EXPECT_EQ(e2e::CountLines(log, "query[AAAA]"), 0) << "no IPv6 address was pushed";

  ASSERT_EQ(f_->Apply(Profile("udp", CertKeys() + "    remote-dns-resolve: true\n")), "");
  EXPECT_EQ(HttpGetVia(f_->mixed, url, 15), "");
  EXPECT_EQ(e2e::CountLines(log, query) - probes, 1) << "the pushed server was not asked";
}

}  // namespace
}  // namespace velora::seams
