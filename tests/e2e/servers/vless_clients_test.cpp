// Our VLESS server against the v2ray program as client (a SOCKS5 inbound in front of a VLESS
// outbound) over TCP, TLS (v2ray checks our certificate against the test's CA) and websocket,
// TCP and UDP; a client whose id is not configured gets nothing through.
#include <gtest/gtest.h>

#include <cstdlib>

#include "listener/vless/server.h"
#include "constant/inbound_type.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::servers {
namespace {

using listen::Engine;
using listen::Origin;
using listen::Shell;

constexpr const char* kUser = "6a1f0e2d-3c4b-4a59-8e7f-90a1b2c3d4e5";
constexpr const char* kOther = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

struct Case {
  const char* name;
  const char* network;  // "tcp" or "ws"
  bool tls;
  const char* client_id = kUser;
};

Child StartV2rayClient(const TempDir& dir, int server_port, const Case& c, int* socks) {
  return StartPeer(
      [&](int p) {
        std::string stream = std::string(R"("network":")") + c.network + "\"";
        if (std::string(c.network) == "ws") stream += R"(,"wsSettings":{"path":"/vl"})";
        if (c.tls) stream += R"(,"security":"tls","tlsSettings":{"serverName":"localhost"})";
        WriteFile(dir / "client.json",
                  R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                      std::to_string(p) +
                      R"(,"protocol":"socks","settings":{"udp":true,"ip":"127.0.0.1"}}],)"
                      R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":)"
                      R"("127.0.0.1","port":)" +
                      std::to_string(server_port) + R"(,"users":[{"id":")" + c.client_id +
                      R"(","encryption":"none"}]}]},"streamSettings":{)" + stream + "}}]}");
        return Child({"v2ray", "-config", dir / "client.json"}, dir / "client.log");
      },
      socks);
}

TEST(VlessServer, V2rayClientOverTcpTlsAndWebsocket) {
  if (!HaveProgram("v2ray") || !HaveProgram("curl") || !HaveProgram("socat") ||
      !HaveProgram("openssl")) {
    GTEST_SKIP() << "v2ray, curl, socat or openssl missing";
  }
  TempDir dir;
  ASSERT_TRUE(MakeCerts(dir));
  const ScopedEnv cert_file("SSL_CERT_FILE", dir / "ca.pem");
  int echo_port = 0;
  Child echo = listen::StartUdpEcho(&echo_port);
  ASSERT_GT(echo_port, 0);
  const Case cases[] = {
      {"tcp", "tcp", false},
      {"tls", "tcp", true},
      {"ws", "ws", false},
      {"ws tls", "ws", true},
      {"unknown id: refused", "tcp", false, kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    listener::config::VlessServer cfg{.enable = true, .users = {{"vic", kUser, ""}}};
    if (std::string(c.network) == "ws") cfg.ws_path = "/vl";
    if (c.tls) {
      cfg.certificate = listen::ReadFile(dir / "leaf.chain.pem");
      cfg.private_key = listen::ReadFile(dir / "leaf.key");
    } else {
      cfg.allow_insecure = true;
    }
    listener::vless::ListenerPtr l;
    int port = OnFreePort([&](int p) {
      cfg.listen = "127.0.0.1:" + std::to_string(p);
      auto s = listener::vless::Listener::New(engine.Env(), engine.lc, cfg, engine.tunnel, {});
      if (!s) return false;
      l = *s;
      return true;
    });
    ASSERT_GT(port, 0);
    int socks = 0;
    Child client = StartV2rayClient(dir, port, c, &socks);
    ASSERT_GT(socks, 0) << "v2ray did not start";
    Origin origin(engine.workers);
    auto r = Shell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(socks) +
                   " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok 2>&1");
    if (c.client_id != kUser) {
      EXPECT_NE(r.out, "hello");
      EXPECT_EQ(engine.tunnel->Count(), 0u);
      continue;
    }
    EXPECT_EQ(r.out, "hello") << listen::ReadFile(dir / "client.log");
    ASSERT_TRUE(engine.tunnel->WaitFor(1));
    auto m = engine.tunnel->Records()[0];
    EXPECT_EQ(m->type, constant::Type::kVless);
    EXPECT_EQ(m->in_name, "DEFAULT-VLESS");
    EXPECT_EQ(m->in_user, "vic");
    EXPECT_EQ(m->dst_port, origin.Port());
    Client ctl(socks);
    int relay = SocksAssociate(ctl);
    ASSERT_GT(relay, 0);
    Udp u;
    EXPECT_EQ(SocksUdpRoundTrip(u, relay, echo_port, "vless datagram"), "vless datagram");
    EXPECT_EQ(SocksUdpRoundTrip(u, relay, echo_port, "second datagram"), "second datagram");
  }
}

}  // namespace
}  // namespace velora::e2e::servers
