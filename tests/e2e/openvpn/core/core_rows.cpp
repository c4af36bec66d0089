// The openvpn outbound as the running engine uses it: the real VeloraCore, started in the client's
// network namespace, applies a profile whose only proxy is an openvpn entry; curl fetches through
// the mixed port reach nginx on the server's tunnel address by way of Debian's openvpn server, over
// UDP and TCP. Twenty fetches started together make one handshake; a wrong password fetches
// nothing and the engine logs the server's AUTH_FAILED text.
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

TEST_F(OpenVPNCore, TwentyFirstFetchesTogetherMakeOneHandshake) {
  ASSERT_TRUE(net_.StartServer("udp", "tls-crypt " + net_.dir / "ta.key")) << net_.ServerLog();
  ASSERT_EQ(f_->Apply(Profile("udp", CertKeys() + "    tls-crypt: " + Block(net_.File("ta.key")))), "");
  std::vector<std::future<std::string>> fetches;
  for (int i = 0; i < 20; ++i)
    fetches.push_back(std::async(std::launch::async, [&] { return HttpGetVia(f_->mixed, kUrl, 20); }));
  for (auto& r : fetches) EXPECT_EQ(r.get(), "hello through openvpn");
  EXPECT_EQ(net_.ServerLogCount("Peer Connection Initiated"), 1u) << net_.ServerLog();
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

}  // namespace
}  // namespace velora::seams
