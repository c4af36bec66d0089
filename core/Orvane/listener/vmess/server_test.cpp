#include "listener/vmess/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "listener/listener_testing.h"

namespace orvane::listener::vmess {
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

constexpr const char* kUUID = "0b9c8d7e-6f5a-4b3c-9d2e-1f0a9b8c7d6e";

config::VmessServer WithMkcp(config::VmessServer v) {
  v.enable = true;
  v.users = {{"eve", kUUID, 0}};
  v.mkcp_config.enable = true;
  return v;
}

// With mkcp-config the server listens on UDP, one mKCP listener per address; what cannot ride
// mKCP is refused with the reason.
TEST(VmessServerMkcp, UdpSocketsAndRefusals) {
  runtime::WorkerPool workers{1};
  auto tunnel = std::make_shared<testing::RecordingTunnel>();
  Env env{.workers = &workers, .clock = clock::System()};
  struct Case {
    const char* name;
    config::VmessServer cfg;
    const char* error;
  };
  config::VmessServer stls;
  stls.shadow_tls.enable = true;
  config::VmessServer mekya;
  mekya.mekya_config.enable = true;
  const Case cases[] = {
      {"shadow-tls", WithMkcp(stls), "ShadowTLS only supports TCP transports"},
      {"mekya", WithMkcp(mekya), "mkcp-config is unavailable in mekya"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = c.cfg;
    cfg.listen = "127.0.0.1:0";
    adapter::inbound::ListenConfig lc(nullptr, clock::System());
    auto l = Listener::New(env, lc, cfg, tunnel, {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), c.error);
  }
  auto cfg = WithMkcp({});
  cfg.listen = "127.0.0.1:0,127.0.0.1:0";
  adapter::inbound::ListenConfig lc(nullptr, clock::System());
  auto l = Listener::New(env, lc, cfg, tunnel, {});
  ASSERT_TRUE(l) << l.error().Text();
  auto addrs = (*l)->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  for (const auto& a : addrs) {
    EXPECT_EQ(a->Network(), "udp");
    ASSERT_TRUE(a->GetAddrPort());
    EXPECT_NE(a->GetAddrPort()->port(), 0);
  }
  EXPECT_NE(addrs[0]->String(), addrs[1]->String());
  EXPECT_FALSE(UdpPortFree(addrs[0]->GetAddrPort()->port()));
  EXPECT_TRUE((*l)->Close());
  // Close returns with the sockets closed: a listener replacing this one may take the ports.
  for (const auto& a : addrs) EXPECT_TRUE(UdpPortFree(a->GetAddrPort()->port())) << a->String();
}

}  // namespace
}  // namespace orvane::listener::vmess
