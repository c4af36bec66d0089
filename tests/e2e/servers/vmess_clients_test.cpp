// Our VMess server against the v2ray program as client (a SOCKS5 inbound in front of a VMess
// outbound): the AEAD header and alter ids, every security v2ray sends, over TCP, websocket and
// websocket with TLS (v2ray checks our certificate against the test's CA), TCP and UDP.
#include <gtest/gtest.h>

#include <cstdlib>

#include "listener/vmess/server.h"
#include "constant/inbound_type.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::servers {
namespace {

using listen::Engine;
using listen::Origin;
using listen::Shell;

constexpr const char* kUser = "3f1c4a4e-9d1b-4c53-8b7d-2a61f0c1d9e2";

struct Case {
  const char* name;
  int alter_id;
  const char* security;
  const char* network;  // "tcp" or "ws"
  bool tls;
  // The server's alter id for the user when it differs from the client's; a legacy header then
  // finds no id to match, which shows that the client did send one.
  int server_alter_id = -1;
};

Child StartV2rayClient(const TempDir& dir, int server_port, const Case& c, int* socks) {
  return StartPeer(
      [&](int p) {
        std::string stream = std::string(R"("network":")") + c.network + "\"";
        if (std::string(c.network) == "ws") stream += R"(,"wsSettings":{"path":"/vm"})";
        if (c.tls) stream += R"(,"security":"tls","tlsSettings":{"serverName":"localhost"})";
        WriteFile(dir / "client.json",
                  R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" +
                      std::to_string(p) +
                      R"(,"protocol":"socks","settings":{"udp":true,"ip":"127.0.0.1"}}],)"
                      R"("outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":)"
                      R"("127.0.0.1","port":)" +
                      std::to_string(server_port) + R"(,"users":[{"id":")" + kUser +
                      R"(","alterId":)" + std::to_string(c.alter_id) + R"(,"security":")" +
                      c.security + R"("}]}]},"streamSettings":{)" + stream + "}}]}");
        return Child({"v2ray", "-config", dir / "client.json"}, dir / "client.log");
      },
      socks);
}

TEST(VmessServer, V2rayClientEveryHeaderSecurityAndTransport) {
  if (!HaveProgram("v2ray") || !HaveProgram("curl") || !HaveProgram("socat") ||
      !HaveProgram("openssl")) {
    GTEST_SKIP() << "v2ray, curl, socat or openssl missing";
  }
  TempDir dir;
  ASSERT_TRUE(MakeCerts(dir));
  // Go's TLS stack takes its roots from here: v2ray verifies our leaf against the test's CA.
  const ScopedEnv cert_file("SSL_CERT_FILE", dir / "ca.pem");
  int echo_port = 0;
  Child echo = listen::StartUdpEcho(&echo_port);
  ASSERT_GT(echo_port, 0);
  const Case cases[] = {
      {"aead tcp auto", 0, "auto", "tcp", false},
      {"alter id tcp auto", 4, "auto", "tcp", false},
      {"aead tcp chacha20", 0, "chacha20-poly1305", "tcp", false},
      {"aead tcp none", 0, "none", "tcp", false},
      {"aead tcp zero", 0, "zero", "tcp", false},
      {"aead ws", 0, "auto", "ws", false},
      {"aead ws tls", 0, "auto", "ws", true},
      {"alter id ws tls", 4, "auto", "ws", true},
      {"alter id client, aead-only user: refused", 4, "auto", "tcp", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    listener::config::VmessServer cfg{
        .enable = true,
        .users = {{"carol", kUser, c.server_alter_id >= 0 ? c.server_alter_id : c.alter_id}}};
    if (std::string(c.network) == "ws") cfg.ws_path = "/vm";
    if (c.tls) {
      cfg.certificate = listen::ReadFile(dir / "leaf.chain.pem");
      cfg.private_key = listen::ReadFile(dir / "leaf.key");
    }
    listener::vmess::ListenerPtr l;
    int port = OnFreePort([&](int p) {
      cfg.listen = "127.0.0.1:" + std::to_string(p);
      auto s = listener::vmess::Listener::New(engine.Env(), engine.lc, cfg, engine.tunnel, {});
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
    if (c.server_alter_id >= 0) {
      EXPECT_NE(r.out, "hello");
      EXPECT_EQ(engine.tunnel->Count(), 0u);
      continue;
    }
    EXPECT_EQ(r.out, "hello") << listen::ReadFile(dir / "client.log");
    ASSERT_TRUE(engine.tunnel->WaitFor(1));
    auto m = engine.tunnel->Records()[0];
    EXPECT_EQ(m->type, constant::Type::kVmess);
    EXPECT_EQ(m->in_name, "DEFAULT-VMESS");
    EXPECT_EQ(m->in_user, "carol");
    EXPECT_EQ(m->dst_port, origin.Port());
    if (std::string(c.security) == "auto" && !c.tls) {
      Client ctl(socks);
      int relay = SocksAssociate(ctl);
      ASSERT_GT(relay, 0);
      Udp u;
      EXPECT_EQ(SocksUdpRoundTrip(u, relay, echo_port, "vmess datagram"), "vmess datagram");
    }
  }
}

}  // namespace
}  // namespace velora::e2e::servers
