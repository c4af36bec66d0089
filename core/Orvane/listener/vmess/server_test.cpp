#include "listener/vmess/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "constant/inbound_type.h"
#include "listener/listener_testing.h"

#include <boost/asio/this_coro.hpp>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "transport/tlsmirror/enrollment.h"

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

namespace orvane::listener::vmess {
namespace {

constexpr const char* kEnrolKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The route of tlsmirror-config: only with connection-enrolment and a key that decodes.
TEST(VmessServerEnrolment, RouteOfTheSettings) {
  config::TLSMirrorSettings s;
  s.primary_key = kEnrolKey;
  EXPECT_EQ(EnrolmentRouteOf(s), nullptr) << "a route without connection-enrolment";
  s.connection_enrolment = config::TLSMirrorConnectionEnrolment{};
  auto r = EnrolmentRouteOf(s);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->host, *transport::tlsmirror::ServerIdentifierHost(*transport::tlsmirror::DecodePrimaryKey(kEnrolKey)));
  s.primary_key = "not a key";
  EXPECT_EQ(EnrolmentRouteOf(s), nullptr);
}

// A VMess request to the pseudo host on port 80, whatever its letter case, is answered by the
// enrolment server over HTTP/2 and never reaches the tunnel; the same host on another port, and
// other hosts, go to the tunnel.
TEST(VmessServerEnrolment, PseudoHostOnPort80IsAnsweredHere) {
  config::TLSMirrorSettings s;
  s.primary_key = kEnrolKey;
  s.connection_enrolment = config::TLSMirrorConnectionEnrolment{};
  auto route = EnrolmentRouteOf(s);
  ASSERT_NE(route, nullptr);
  std::string upper = route->host;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string target;
    bool enrolment;
  } cases[] = {
      {route->host + ":80", true},
      {upper + ":80", true},
      {route->host + ":443", false},
      {"www.example.test:80", false},
      {"127.0.0.1:80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEnrolmentTarget(*route, netip::SocksAddr::Parse(c.target)), c.enrolment) << c.target;
  }
  auto tunnel = std::make_shared<testing::RecordingTunnel>();
  net::nettest::RunCo([&]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto server = *transport::vmess::Server::New({{.name = "eve", .uuid = kUUID, .alter_id = 0}},
                                                 [] { return clock::System()->WallNow(); });
    auto handler = *bridge::ListenerHandler::New(
        {.tunnel = tunnel, .type = constant::Type::kVmess, .clock = clock::System()});
    auto client = *transport::vmess::Client::New(kUUID, "aes-128-gcm", 0,
                                                 {.now = [] { return clock::System()->WallNow(); }});
    size_t tunnelled = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target);
      auto [near, far] = net::Pipe(ex, clock::System(), 1 << 16);
      runtime::Spawn(ex, HandleConn(far, server, "", handler, {}, clock::System(), std::chrono::seconds(5), route),
                     "vmess conn");
      auto conn = co_await client->StreamConn(near, netip::SocksAddr::Parse(c.target));
      CO_ASSERT(conn.has_value());
      if (c.enrolment) {
        transport::tlsmirror::EnrollmentConfirmationReq req{.client_random = transport::tlsmirror::Bytes(32, 1),
                                                           .server_random = transport::tlsmirror::Bytes(32, 2)};
        auto reply = co_await transport::tlsmirror::PostEnrollmentRequest(
            context::Background(), *conn, route->host, transport::tlsmirror::MarshalEnrollmentConfirmationReq(req));
        CO_ASSERT(reply.has_value());
        EXPECT_EQ(reply->status, 200);
        EXPECT_TRUE(reply->body.empty()) << "no such session is registered";
      } else {
        ++tunnelled;
        for (int i = 0; i < 400 && tunnel->Count() < tunnelled; ++i) {
          co_await net::nettest::Sleep(std::chrono::milliseconds(5));
        }
        CO_ASSERT_EQ(tunnel->Count(), tunnelled);
      }
      (void)(*conn)->Close();
    }
    EXPECT_EQ(tunnel->Count(), tunnelled) << "an enrolment request reached the tunnel";
  });
}

}  // namespace
}  // namespace orvane::listener::vmess
