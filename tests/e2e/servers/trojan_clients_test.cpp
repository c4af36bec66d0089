// Our Trojan server against the trojan program's client (TCP through its SOCKS5 port, and UDP
// through its SOCKS5 UDP relay), with certificate TLS.
#include <gtest/gtest.h>

#include "listener/trojan/server.h"
#include "constant/inbound_type.h"
#include "tests/e2e/servers/servers_e2e.h"
#include "tests/e2e/trojan/trojan_testing.h"

namespace velora::e2e::servers {
namespace {

using listen::Engine;
using listen::Origin;
using listen::Shell;

TEST(TrojanServer, TrojanClientTcpAndUdp) {
  if (!HaveProgram("trojan") || !HaveProgram("socat") || !HaveProgram("curl") ||
      !HaveProgram("openssl")) {
    GTEST_SKIP() << "trojan, socat, curl or openssl missing";
  }
  Engine engine;
  TrojanServer peer_dirs;  // only its directory and certificates: our server takes its place
  ASSERT_TRUE(MakeCerts(peer_dirs.dir));
  listener::trojan::ListenerPtr l;
  listener::config::TrojanServer cfg{
      .enable = true,
      .users = {{"alice", "other-secret"}, {"bob", kTrojanPassword}},
      .certificate = listen::ReadFile(peer_dirs.dir / "leaf.chain.pem"),
      .private_key = listen::ReadFile(peer_dirs.dir / "leaf.key")};
  peer_dirs.port = OnFreePort([&](int p) {
    cfg.listen = "127.0.0.1:" + std::to_string(p);
    auto s = listener::trojan::Listener::New(engine.Env(), engine.lc, cfg, engine.tunnel, {});
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      return false;
    }
    l = *s;
    return true;
  });
  ASSERT_GT(peer_dirs.port, 0);
  int socks = 0;
  Child client = StartTrojanClient(peer_dirs, &socks);
  ASSERT_GT(socks, 0) << "trojan client did not start";

  Origin origin(engine.workers);
  auto r = Shell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(socks) +
                 " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok 2>&1");
  EXPECT_EQ(r.out, "hello");
  ASSERT_TRUE(engine.tunnel->WaitFor(1));
  auto m = engine.tunnel->Records()[0];
  EXPECT_EQ(m->type, constant::Type::kTrojan);
  EXPECT_EQ(m->in_name, "DEFAULT-TROJAN");
  EXPECT_EQ(m->in_user, "bob");
  EXPECT_EQ(m->dst_port, origin.Port());

  int echo_port = 0;
  Child echo = listen::StartUdpEcho(&echo_port);
  ASSERT_GT(echo_port, 0);
  Client ctl(socks);
  int relay = SocksAssociate(ctl);
  ASSERT_GT(relay, 0);
  Udp u;
  EXPECT_EQ(SocksUdpRoundTrip(u, relay, echo_port, "trojan datagram"), "trojan datagram");
  EXPECT_EQ(SocksUdpRoundTrip(u, relay, echo_port, "second datagram"), "second datagram");
  size_t udp = 0;
  for (const auto& rec : engine.tunnel->Records()) {
    if (rec->net_work != constant::NetWork::kUDP) continue;
    EXPECT_EQ(rec->in_user, "bob");
    EXPECT_EQ(rec->dst_port, echo_port);
    udp++;
  }
  EXPECT_GE(udp, 2u);
}

}  // namespace
}  // namespace velora::e2e::servers
