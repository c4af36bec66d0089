#include "listener/trojan/server.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "constant/inbound_type.h"
#include "listener/listener_testing.h"
#include "transport/mux/session.h"
#include "transport/trojan/trojan.h"

namespace orvane::listener::trojan {
namespace {

using net::Task;
using net::nettest::RunCo;
namespace tj = transport::trojan;
class KeepTunnel final : public testing::RecordingTunnel {
 public:
  std::vector<constant::UDPPacketPtr> packets;

 protected:
  void ServePacket(constant::UDPPacketPtr p, constant::MetadataPtr) override {
    packets.push_back(std::move(p));
  }
};

// Requests as a client sends them, and what reaches the tunnel.
TEST(TrojanServer, RequestsAndDatagramsReachTheTunnel) {
  struct Case {
    const char* name;
    std::string password;
    uint8_t command;
    std::vector<std::string> datagrams;  // UDP: their destinations
    size_t records;                      // what the tunnel sees
    const char* host;                    // of the first record
  } cases[] = {
      {"connect", "pw-b", tj::kCommandTCP, {}, 1, "example.com"},
      {"unknown key: nothing", "nope", tj::kCommandTCP, {}, 0, ""},
      {"udp to a name and an address", "pw-b", tj::kCommandUDP,
       {"dns.example:53", "1.2.3.4:53"}, 2, "dns.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tunnel = std::make_shared<KeepTunnel>();
    auto h = *bridge::ListenerHandler::New(
        {.tunnel = tunnel,
         .type = constant::Type::kTrojan,
         .additions = {adapter::inbound::WithInName("tj")}});
    auto keys = std::make_shared<Keys>();
    keys->users[tj::Key("pw-a")] = "alice";
    keys->users[tj::Key("pw-b")] = "bob";
    RunCo([&]() -> Task<void> {
      auto [a, b] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System(), 1 << 16);
      auto ex = co_await net::asio::this_coro::executor;
      runtime::Spawn(ex, HandleConn(b, keys, h, {}, clock::System(), std::chrono::seconds(5)),
                     "trojan conn");
      CO_ASSERT(co_await tj::WriteHeader(*a, tj::Key(c.password), c.command,
                                          netip::SocksAddr::Parse("example.com:443")));
      for (const auto& d : c.datagrams) {
        std::vector<uint8_t> payload = {'q'};
        CO_ASSERT(co_await tj::WritePacket(*a, netip::SocksAddr::Parse(d), payload));
      }
      // The server closes whatever it does not serve; a served stream ends when we close.
      std::vector<uint8_t> buf(16);
      if (c.records == 0) {
        auto n = co_await a->Read(buf);
        EXPECT_FALSE(n.has_value()) << "nothing is answered";
      }
      (void)a->Close();
    });
    EXPECT_EQ(tunnel->Count(), c.records);
    if (c.records == 0) continue;
    auto m = tunnel->Records()[0];
    EXPECT_EQ(m->host, c.host);
    EXPECT_EQ(m->in_user, "bob");
    EXPECT_EQ(m->in_name, "tj");
    EXPECT_EQ(m->type, constant::Type::kTrojan);
    if (c.command == tj::kCommandUDP) {
      ASSERT_EQ(tunnel->packets.size(), 2u);
      // One session: one key for both datagrams whatever their destinations.
      EXPECT_EQ(tunnel->packets[0]->LocalAddr()->String(),
                tunnel->packets[1]->LocalAddr()->String());
      EXPECT_EQ(tunnel->packets[0]->LocalAddr()->Network(), "Trojan");
    }
  }
}

// Command 0x7F: an smux session whose streams each carry one more command and address without a
// line end; a session inside a session is refused, the session itself goes on.
TEST(TrojanServer, MultiplexedSessionCarriesStreamsAndDatagrams) {
  auto tunnel = std::make_shared<KeepTunnel>();
  auto h = *bridge::ListenerHandler::New({.tunnel = tunnel,
                                          .type = constant::Type::kTrojan,
                                          .additions = {adapter::inbound::WithInName("tj")}});
  auto keys = std::make_shared<Keys>();
  keys->users[tj::Key("pw")] = "mo";
  RunCo([&]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    runtime::Spawn(ex, HandleConn(b, keys, h, {}, clock::System(), std::chrono::seconds(5)),
                   "trojan conn");
    CO_ASSERT(co_await tj::WriteHeader(*a, tj::Key("pw"), kCommandMux,
                                        netip::SocksAddr::Parse("ignored.example:1")));
    auto session = transport::mux::Session::New(a, transport::mux::Wire::kSmux1, true,
                                                {.clock = clock::System()});
    auto request = [](uint8_t cmd, const char* addr) {
      std::vector<uint8_t> r = {cmd};
      auto a = netip::SocksAddr::Parse(addr);
      r.insert(r.end(), a.Bytes().begin(), a.Bytes().end());
      return r;
    };
    // A nested session: that stream is closed.
    auto nested = co_await session->Open();
    CO_ASSERT(nested);
    const auto nreq = request(kCommandMux, "x.example:1");
    CO_ASSERT(co_await (*nested)->Write(nreq));
    std::vector<uint8_t> buf(16);
    EXPECT_FALSE(co_await (*nested)->Read(buf));
    auto tcp = co_await session->Open();
    CO_ASSERT(tcp);
    const auto treq = request(tj::kCommandTCP, "inner.example:443");
    CO_ASSERT(co_await (*tcp)->Write(treq));
    auto udp = co_await session->Open();
    CO_ASSERT(udp);
    const auto ureq = request(tj::kCommandUDP, "0.0.0.0:0");
    CO_ASSERT(co_await (*udp)->Write(ureq));
    std::vector<uint8_t> payload = {'q'};
    CO_ASSERT(co_await tj::WritePacket(**udp, netip::SocksAddr::Parse("dns.example:53"), payload));
    for (int i = 0; i < 200 && (tunnel->Count() < 1 || tunnel->packets.empty()); ++i) {
      co_await net::nettest::Sleep(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(session->IsClosed());
    (void)session->Close();
    (void)co_await session->Wait();
  });
  ASSERT_GE(tunnel->Count(), 1u);
  EXPECT_EQ(tunnel->Records()[0]->host, "inner.example");
  EXPECT_EQ(tunnel->Records()[0]->in_user, "mo");
  ASSERT_EQ(tunnel->packets.size(), 1u);
}

}  // namespace
}  // namespace orvane::listener::trojan
