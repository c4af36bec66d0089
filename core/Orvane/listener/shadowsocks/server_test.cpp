#include "listener/shadowsocks/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "listener/listener_testing.h"

namespace orvane::listener::shadowsocks {
namespace {

TEST(ShadowsocksServer, MethodRouting) {
  struct Case {
    const char* method;
    Route route;
  } cases[] = {
      {"none", Route::kNone},
      {"aes-128-gcm", Route::kAead},
      {"chacha20-ietf-poly1305", Route::kAead},
      {"xchacha20-ietf-poly1305", Route::kAead},
      {"aes-256-ccm", Route::kAead},
      {"aes-128-gcm-siv", Route::kAead},
      {"aegis-128l", Route::kAead},
      {"rabbit128-poly1305", Route::kAead},
      {"lea-192-gcm", Route::kAead},
      {"deoxys-ii-256-128", Route::kAead},
      {"aez-384", Route::kAead},
      {"2022-blake3-aes-128-gcm", Route::kSs2022},
      {"2022-blake3-chacha20-poly1305", Route::kSs2022},
      {"2022-blake3-aes-128-ccm", Route::kSs2022},
      {"2022-blake3-chacha8-poly1305", Route::kSs2022},
      // Exact, case-sensitive: capitals go to the legacy table, which accepts the alias.
      {"AES-128-GCM", Route::kFallback},
      {"None", Route::kFallback},
      {"aes-256-cfb", Route::kFallback},
      {"rc4-md5", Route::kFallback},
      {"no-such-method", Route::kFallback},
  };
  for (const auto& c : cases) EXPECT_EQ(RouteMethod(c.method), c.route) << c.method;
}

TEST(ShadowsocksServer, ParseSSURL) {
  auto u = ParseSSURL("ss://aes-128-gcm:secret@:8388");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->listen, ":8388");
  EXPECT_EQ(u->method, "aes-128-gcm");
  EXPECT_EQ(u->password, "secret");
  auto bare = ParseSSURL("ss://127.0.0.1:1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->method, "");
  EXPECT_FALSE(ParseSSURL("::not a url"));
  // A 2022 key is base64: its '+', '/' and '=' come URL-escaped.
  auto k = ParseSSURL("ss://2022-blake3-aes-128-gcm:AAECAwQFBgcICQoLDA0O%2B%2Fw%3D%3D@127.0.0.1:8388");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->password, "AAECAwQFBgcICQoLDA0O+/w==");
}

}  // namespace
}  // namespace orvane::listener::shadowsocks

namespace orvane::listener::shadowsocks {
namespace {

// Whether a UDP socket can be bound to 127.0.0.1:port right now.
bool UdpPortFree(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// With kcp-tun the server serves kcptun on a UDP socket per address and opens no TCP socket, even
// with udp off; a kcptun setting this build cannot carry out is refused when it starts.
TEST(ShadowsocksServer, KcpTunServesUdpOnly) {
  runtime::WorkerPool workers{1};
  auto tunnel = std::make_shared<testing::RecordingTunnel>();
  Env env{.workers = &workers, .clock = clock::System()};
  adapter::inbound::ListenConfig lc(nullptr, clock::System());
  config::ShadowsocksServer cfg{.enable = true,
                                .listen = "127.0.0.1:0,127.0.0.1:0",
                                .password = "pw",
                                .cipher = "aes-128-gcm",
                                .udp = false};
  cfg.kcp_tun.enable = true;
  auto l = Listener::New(env, lc, cfg, tunnel, {});
  ASSERT_TRUE(l) << l.error().Text();
  auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  for (const auto& a : addrs) EXPECT_EQ(a->Network(), "udp");
  // The record keeps its own udp value.
  EXPECT_FALSE((*l)->Record().udp);
  EXPECT_FALSE(UdpPortFree(addrs[0]->GetAddrPort()->port()));
  EXPECT_TRUE((*l)->Close());
  // Close returns with the sockets closed: a listener replacing this one may take the ports.
  for (const auto& a : addrs) EXPECT_TRUE(UdpPortFree(a->GetAddrPort()->port())) << a->String();

  cfg.kcp_tun.config.crypt = "aes-128-gcm";
  auto refused = Listener::New(env, lc, cfg, tunnel, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "kcptun: crypt \"aes-128-gcm\" is not built");
}

}  // namespace
}  // namespace orvane::listener::shadowsocks
