#include "listener/shadowsocks/server.h"

#include <boost/asio/io_context.hpp>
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


// One datagram in memory, then the end: WriteTo keeps what is sent, with its address.
class OnePacketConn final : public net::PacketConn {
 public:
  OnePacketConn(net::Executor ex, std::vector<uint8_t> d) : ex_(std::move(ex)), d_(std::move(d)) {}
  net::Executor GetExecutor() const override { return ex_; }
  net::Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    if (d_.empty()) {
      ended = true;
      co_return Fail(net::ErrClosed());
    }
    const size_t n = std::min(b.size(), d_.size());
    std::copy_n(d_.begin(), n, b.begin());
    d_.clear();
    co_return net::ReadFromResult{n, client_};
  }
  net::Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& to) override {
    sent.emplace_back(std::vector<uint8_t>(b.begin(), b.end()), to.String());
    co_return b.size();
  }
  Status Close() override { return Ok(); }
  net::NetAddrPtr LocalAddr() const override { return client_; }
  Status SetReadDeadline(net::TimePoint) override { return Ok(); }
  Status SetWriteDeadline(net::TimePoint) override { return Ok(); }

  std::vector<std::pair<std::vector<uint8_t>, std::string>> sent;
  bool ended = false;

 private:
  net::Executor ex_;
  std::vector<uint8_t> d_;
  net::NetAddrPtr client_ = netip::UDPAddrFrom(netip::MustParseAddrPort("127.0.0.1:40000"));
};

class KeepTunnel final : public testing::RecordingTunnel {
 public:
  void ServePacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override {
    packets.push_back(std::move(packet));
  }
  std::vector<constant::UDPPacketPtr> packets;
};

// The tunnel answers a flow from a worker of its own: a run of replies is taken at once while
// the socket's worker is busy elsewhere (not one reply per round trip to that worker and back),
// then leaves that worker in order, each to the client with the address it came from in front.
// Both io contexts are polled on this thread, so nothing here depends on timing.
TEST(ShadowsocksServer, UdpRepliesDoNotWaitForTheSocketsWorker) {
  boost::asio::io_context socket_io, tunnel_io;
  // A datagram for 1.2.3.4:53 (IPv4 SOCKS address) with a payload of one byte.
  const std::vector<uint8_t> request = {1, 1, 2, 3, 4, 0, 53, 0x77};
  auto pc = std::make_shared<OnePacketConn>(socket_io.get_executor(), request);
  auto tunnel = std::make_shared<KeepTunnel>();
  runtime::Spawn(socket_io.get_executor(),
                 ServeDatagrams(pc, tunnel, {}, [pc] { return pc->ended; }));
  socket_io.run();
  socket_io.restart();
  ASSERT_EQ(tunnel->packets.size(), 1u);
  auto packet = tunnel->packets[0];
  EXPECT_EQ(std::vector<uint8_t>(packet->Data().begin(), packet->Data().end()),
            std::vector<uint8_t>{0x77});

  constexpr size_t kRun = 200;
  size_t taken = 0;
  runtime::Spawn(tunnel_io.get_executor(), [&]() -> net::Task<void> {
    auto from = netip::UDPAddrFrom(netip::MustParseAddrPort("1.2.3.4:53"));
    for (size_t i = 0; i < kRun; ++i) {
      const std::vector<uint8_t> reply = {uint8_t(i), uint8_t(i >> 8)};
      auto n = co_await packet->WriteBack(reply, from);
      if (!n || *n != reply.size()) co_return;
      ++taken;
    }
  });
  // The socket's worker runs nothing meanwhile.
  while (tunnel_io.poll() > 0) {
  }
  EXPECT_EQ(taken, kRun);
  EXPECT_TRUE(pc->sent.empty());
  socket_io.poll();
  ASSERT_EQ(pc->sent.size(), kRun);
  for (size_t i = 0; i < kRun; ++i) {
    const std::vector<uint8_t> want = {1, 1, 2, 3, 4, 0, 53, uint8_t(i), uint8_t(i >> 8)};
    EXPECT_EQ(pc->sent[i].first, want) << i;
    EXPECT_EQ(pc->sent[i].second, "127.0.0.1:40000") << i;
  }
}

}  // namespace
}  // namespace orvane::listener::shadowsocks
