// Our Shadowsocks server against ss-local (every method both sides have, TCP and UDP) and against
// ss-local with the obfs-local plugin (http and tls).
#include <gtest/gtest.h>

#include "listener/shadowsocks/server.h"
#include "constant/inbound_type.h"
#include "tests/e2e/servers/servers_e2e.h"

namespace velora::e2e::servers {
namespace {

using listen::Engine;
using listen::Origin;
using listen::Shell;

struct Server {
  Engine engine;
  listener::shadowsocks::ListenerPtr l;
  int port = 0;
  explicit Server(listener::config::ShadowsocksServer cfg) {
    port = OnFreePort([&](int p) {
      cfg.listen = "127.0.0.1:" + std::to_string(p);
      auto s = listener::shadowsocks::Listener::New(engine.Env(), engine.lc, cfg, engine.tunnel, {});
      if (!s) return false;
      l = *s;
      return true;
    });
  }
};

Child StartSsLocal(int server_port, const std::string& method, const std::string& password,
                   const std::vector<std::string>& extra, int* local_port) {
  return StartPeer(
      [&](int p) {
        std::vector<std::string> argv = {"ss-local", "-s", "127.0.0.1", "-p",
                                         std::to_string(server_port), "-b", "127.0.0.1", "-l",
                                         std::to_string(p), "-k", password, "-m", method, "-u"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return Child(argv);
      },
      local_port);
}

TEST(ShadowsocksServer, SsLocalEveryMethodTcpAndUdp) {
  if (!HaveProgram("ss-local") || !HaveProgram("socat") || !HaveProgram("curl")) {
    GTEST_SKIP() << "ss-local, socat or curl missing";
  }
  int echo_port = 0;
  Child echo = listen::StartUdpEcho(&echo_port);
  ASSERT_GT(echo_port, 0);
  for (const char* method :
       {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
        "xchacha20-ietf-poly1305", "rc4-md5", "aes-128-cfb", "aes-256-cfb", "aes-128-ctr",
        "aes-256-ctr", "chacha20", "chacha20-ietf"}) {
    SCOPED_TRACE(method);
    Server s({.enable = true, .password = "pw-" + std::string(method), .cipher = method, .udp = true});
    ASSERT_GT(s.port, 0);
    Origin origin(s.engine.workers);
    int local = 0;
    Child ss = StartSsLocal(s.port, method, "pw-" + std::string(method), {}, &local);
    ASSERT_GT(local, 0) << "ss-local did not start";
    auto r = Shell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(local) +
                   " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok 2>&1");
    EXPECT_EQ(r.out, "hello");
    ASSERT_TRUE(s.engine.tunnel->WaitFor(1));
    auto m = s.engine.tunnel->Records()[0];
    EXPECT_EQ(m->type, constant::Type::kShadowsocks);
    EXPECT_EQ(m->in_name, "DEFAULT-SHADOWSOCKS");
    EXPECT_EQ(m->dst_port, origin.Port());

    Client ctl(local);
    int relay = SocksAssociate(ctl);
    ASSERT_GT(relay, 0);
    Udp u;
    EXPECT_EQ(SocksUdpRoundTrip(u, relay, echo_port, "datagram through " + std::string(method)),
              "datagram through " + std::string(method));
  }
}

TEST(ShadowsocksServer, ObfsLocalHttpAndTls) {
  if (!HaveProgram("ss-local") || !HaveProgram("obfs-local") || !HaveProgram("curl")) {
    GTEST_SKIP() << "ss-local, obfs-local or curl missing";
  }
  for (const char* mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    Server s({.enable = true,
              .password = "obfs-pw",
              .cipher = "aes-256-gcm",
              .udp = false,
              .simple_obfs = {.enable = true, .mode = mode}});
    ASSERT_GT(s.port, 0);
    Origin origin(s.engine.workers);
    int local = 0;
    Child ss = StartSsLocal(s.port, "aes-256-gcm", "obfs-pw",
                            {"--plugin", "obfs-local", "--plugin-opts",
                             "obfs=" + std::string(mode) + ";obfs-host=cdn.example.net"},
                            &local);
    ASSERT_GT(local, 0) << "ss-local did not start";
    // Two requests on two connections: the server's obfs answers each handshake.
    for (int i = 0; i < 2; ++i) {
      auto r = Shell("curl -sS --max-time 20 --socks5 127.0.0.1:" + std::to_string(local) +
                     " http://127.0.0.1:" + std::to_string(origin.Port()) + "/ok 2>&1");
      EXPECT_EQ(r.out, "hello");
    }
  }
}

}  // namespace
}  // namespace velora::e2e::servers
