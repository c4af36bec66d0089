#include "transport/mieru/session_udp.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "common/net/io.h"
#include "common/net/net_testing.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "transport/socks5/socks5.h"

namespace orvane::transport::mieru {
namespace {

using net::nettest::RunCo;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             clock::System()->WallNow().time_since_epoch())
      .count();
}

// A UDP socket that drops the first `first` datagrams it is asked to send, and then every nth.
class Dropping final : public net::PacketConn {
 public:
  Dropping(net::PacketConnPtr under, int nth, int first = 0)
      : under_(std::move(under)), nth_(nth), first_(first) {}
  net::Executor GetExecutor() const override { return under_->GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(std::span<uint8_t> b) override {
    co_return co_await under_->ReadFrom(b);
  }
  Task<Result<size_t>> WriteTo(std::span<const uint8_t> b, const net::NetAddr& a) override {
    ++count_;
    if (count_ <= first_ || (nth_ > 0 && count_ % nth_ == 0)) {
      ++dropped_;
      co_return b.size();
    }
    co_return co_await under_->WriteTo(b, a);
  }
  Status Close() override { return under_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return under_->LocalAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return under_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return under_->SetWriteDeadline(t); }
  int dropped_ = 0;

 private:
  net::PacketConnPtr under_;
  int nth_;
  int first_;
  int count_ = 0;
};

Task<void> Sleep(int ms) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms));
  co_await t.async_wait(boost::asio::use_awaitable);
}

struct Loopback {
  std::shared_ptr<Dropping> server_sock, client_sock;
  std::shared_ptr<UDPServer> server;
  net::NetAddrPtr server_addr;
};

Loopback Make(const net::Executor& ex, int drop_nth, std::shared_ptr<const ServerOptions> opts,
              UDPServer::OnRequest on_request, int client_drops_first = 0,
              int server_drops_first = 0) {
  auto clk = clock::System();
  auto any = netip::MustParseAddrPort("127.0.0.1:0");
  Loopback l;
  auto s = net::UDPConn::Listen(ex, any, clk);
  auto c = net::UDPConn::Listen(ex, any, clk);
  l.server_sock = std::make_shared<Dropping>(*s, drop_nth, server_drops_first);
  l.client_sock = std::make_shared<Dropping>(*c, drop_nth, client_drops_first);
  l.server_addr = std::make_shared<netip::SockAddr>("udp", (*s)->LocalAddrPort());
  l.server = UDPServer::Start(l.server_sock, clk, std::move(opts), std::move(on_request));
  return l;
}

// Both directions of one session with every 13th datagram lost on each side: the data arrives
// whole and in order, the loss is repaired by resending, each side sees the other's end of
// stream, and the server forgets the session once both sides closed.
TEST(MieruUDPSession, TransfersThroughLossBothWaysAndCloses) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<uint8_t> up(300000), down(200000);
    for (size_t i = 0; i < up.size(); ++i) up[i] = uint8_t(i * 7 + i / 1000);
    for (size_t i = 0; i < down.size(); ++i) down[i] = uint8_t(i * 13 + i / 999);
    auto opts = std::make_shared<const ServerOptions>(
        MakeServerOptions({{"bob", "other"}, {"alice", "secret"}}, true));
    auto server_done = std::make_shared<int>(0);
    auto served_user = std::make_shared<std::string>();
    UDPServer::OnRequest on_request = [&, server_done, served_user](UDPRequest r) {
      *served_user = r.user + " " + r.request.target.String();
      runtime::Spawn(
          r.session->GetExecutor(),
          [s = r.session, up, down, server_done]() -> Task<void> {
            const netip::SocksAddr unbound;
            EXPECT_TRUE(co_await s->Reply(0, unbound));
            std::vector<uint8_t> got(up.size());
            auto rd = co_await net::ReadFull(*s, got);
            EXPECT_TRUE(rd) << rd.error().Text();
            EXPECT_TRUE(got == up);
            EXPECT_TRUE(co_await s->Write(down));
            std::array<uint8_t, 8> more;
            auto end = co_await s->Read(more);
            EXPECT_FALSE(end);
            if (!end) {
              EXPECT_EQ(end.error().Text(), net::ErrEOF().Text());
            }
            (void)s->Close();
            *server_done = 1;
          },
          "test server session");
    };
    Loopback l = Make(ex, 13, opts, on_request);
    auto s = co_await DialUDP(l.client_sock, l.server_addr, clock::System(), "alice", "secret",
                              kCommandConnect, netip::SocksAddr::Parse("example.com:443"), Now());
    CO_ASSERT(s);
    EXPECT_EQ(*served_user, "alice example.com:443");
    CO_ASSERT(co_await (*s)->Write(up));
    std::vector<uint8_t> got(down.size());
    auto rd = co_await net::ReadFull(**s, got);
    CO_ASSERT(rd);
    EXPECT_TRUE(got == down);
    (void)(*s)->Close();
    // The close goes through the same lossy path, resent on real time: up to 30 s on a loaded
    // machine, where it takes well under one on an idle one.
    for (int i = 0; i < 3000 && (!*server_done || l.server->Sessions() != 0 || !(*s)->Ended()); ++i)
      co_await Sleep(10);
    EXPECT_EQ(*server_done, 1);
    EXPECT_EQ(l.server->Sessions(), 0u);
    EXPECT_TRUE((*s)->Ended());
    EXPECT_GT(l.client_sock->dropped_, 0);
    EXPECT_GT(l.server_sock->dropped_, 0);
    EXPECT_GT((*s)->Resent(), 0u);
    l.server->Close();
  });
}

// Refusals: a wrong password and an unknown user under a mandatory hint get no answer at all
// (the client gives up when its context closes the session) and leave no session behind; a
// reply code other than success fails the client's open with that SOCKS error.
TEST(MieruUDPSession, Refusals) {
  struct Case {
    const char* user;
    const char* password;
    uint8_t reply;
    const char* client_error;
  } cases[] = {
      {"alice", "wrong", 0, "use of closed network connection"},
      {"carol", "secret", 0, "use of closed network connection"},
      {"alice", "secret", socks5::kErrCommandNotSupported, "SOCKS error: 7"},
  };
  for (const auto& k : cases) {
    RunCo([&k]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto opts = std::make_shared<const ServerOptions>(MakeServerOptions({{"alice", "secret"}}, true));
      int requests = 0;
      UDPServer::OnRequest on_request = [&](UDPRequest r) {
        ++requests;
        runtime::Spawn(
            r.session->GetExecutor(),
            [s = r.session, code = k.reply]() -> Task<void> {
              const netip::SocksAddr unbound;
              (void)co_await s->Reply(code, unbound);
              (void)s->Close();
            },
            "test refusal");
      };
      Loopback l = Make(ex, 0, opts, on_request);
      auto s = NewClientUDPSession(l.client_sock, l.server_addr, clock::System(), k.user,
                                   k.password, Now());
      CO_ASSERT(s);
      auto session = *s;
      // Stands in for the dial's context: the session is closed after a second.
      runtime::Spawn(
          ex,
          [session]() -> Task<void> {
            co_await Sleep(1000);
            (void)session->Close();
          },
          "test deadline");
      std::vector<uint8_t> request =
          EncodeRequest(kCommandConnect, netip::SocksAddr::Parse("1.2.3.4:80"));
      auto st = co_await session->Open(request);
      EXPECT_FALSE(st);
      if (!st) { EXPECT_EQ(st.error().Text(), std::string(k.client_error)) << k.user; }
      EXPECT_EQ(requests, k.reply ? 1 : 0);
      for (int i = 0; i < 100 && l.server->Sessions() != 0; ++i) co_await Sleep(10);
      EXPECT_EQ(l.server->Sessions(), 0u);
      l.server->Close();
    });
  }
}

// A lost open-session request and a lost response: the client sends the request again, the
// server answers the repeat with the response it kept and hands the session on only once; the
// session then carries data both ways.
TEST(MieruUDPSession, OpenSurvivesLostRequestAndResponse) {
  struct Case {
    int client_first, server_first;
  } cases[] = {{1, 0}, {0, 1}, {2, 2}};
  for (const auto& k : cases) {
    RunCo([&k]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto opts =
          std::make_shared<const ServerOptions>(MakeServerOptions({{"alice", "secret"}}, false));
      int requests = 0;
      UDPServer::OnRequest on_request = [&](UDPRequest r) {
        ++requests;
        runtime::Spawn(
            r.session->GetExecutor(),
            [s = r.session]() -> Task<void> {
              const netip::SocksAddr unbound;
              if (!co_await s->Reply(0, unbound)) co_return;
              std::array<uint8_t, 5> b;
              if (co_await net::ReadFull(*s, b)) (void)co_await s->Write(b);
              (void)s->Close();
            },
            "test echo");
      };
      Loopback l = Make(ex, 0, opts, on_request, k.client_first, k.server_first);
      auto s = co_await DialUDP(l.client_sock, l.server_addr, clock::System(), "alice", "secret",
                                kCommandConnect, netip::SocksAddr::Parse("1.2.3.4:80"), Now());
      CO_ASSERT(s);
      const std::string hello = "hello";
      std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
      CO_ASSERT(co_await (*s)->Write(out));
      std::array<uint8_t, 5> back;
      CO_ASSERT(co_await net::ReadFull(**s, back));
      EXPECT_EQ(std::string(back.begin(), back.end()), hello);
      EXPECT_EQ(requests, 1);
      EXPECT_EQ(l.client_sock->dropped_, k.client_first);
      EXPECT_EQ(l.server_sock->dropped_, k.server_first);
      (void)(*s)->Close();
      for (int i = 0; i < 3000 && (!(*s)->Ended() || l.server->Sessions() != 0); ++i)
        co_await Sleep(10);
      EXPECT_TRUE((*s)->Ended());
      EXPECT_EQ(l.server->Sessions(), 0u);
      l.server->Close();
    });
  }
}

// Datagram segments: a sealed datagram opens exactly, with the user hint in its nonce; one
// changed byte anywhere, a cut or an extra byte fails; each datagram has a nonce of its own.
TEST(MieruUDPSegment, SealsAndOpensOneDatagram) {
  const Key key = DeriveKey(HashedPassword("alice", "secret"), 1700000000);
  auto c = *Cipher::New(key, Nonce{});
  Metadata m{.type = kDataClientToServer, .session_id = 5, .seq = 3, .unack_seq = 2,
             .window = 100};
  std::vector<uint8_t> payload(kUDPMaxPayload, 0x5a), a, b;
  ASSERT_TRUE(SealDatagram(c, "alice", m, payload, a, 3, 4));
  ASSERT_TRUE(SealDatagram(c, "alice", m, payload, b, 3, 4));
  EXPECT_NE(*DatagramNonce(a), *DatagramNonce(b));
  EXPECT_TRUE(MatchesUserHint(*DatagramNonce(a), "alice"));
  EXPECT_EQ(a.size(), 24 + 48 + 3 + payload.size() + 16 + 4);
  auto got = OpenDatagram(c, a);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->payload, payload);
  EXPECT_EQ(got->meta.seq, 3u);
  EXPECT_EQ(got->meta.unack_seq, 2u);
  for (size_t at : {size_t(0), size_t(30), size_t(24 + 48 + 10), a.size() - 5}) {
    auto bad = a;
    bad[at] ^= 1;
    EXPECT_FALSE(OpenDatagram(c, bad)) << at;
  }
  auto cut = a;
  cut.pop_back();
  EXPECT_FALSE(OpenDatagram(c, cut));
  auto longer = a;
  longer.push_back(0);
  EXPECT_FALSE(OpenDatagram(c, longer));
  std::vector<uint8_t> big(kUDPMaxPayload + 1), out;
  EXPECT_FALSE(SealDatagram(c, "alice", m, big, out));
}

}  // namespace
}  // namespace orvane::transport::mieru
