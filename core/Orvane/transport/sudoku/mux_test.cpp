// Session multiplexing over the real handshake on loopback: streams of one shared session reach
// the server's acceptor with their targets, creation is single-flight, an ended session is
// replaced, and a failing base dial is retried on the back-off sequence of the manual clock.
#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "transport/sudoku/handshake.h"
#include "transport/sudoku/mux.h"
#include "transport/sudoku/kip.h"
#include "transport/sudoku/obfs/httpmask/tunnel_client.h"

namespace orvane::transport::sudoku {
namespace {

using namespace std::chrono_literals;
using net::nettest::AsBytes;
using net::nettest::RunCo;
using net::nettest::Settle;

ProtocolConfig Conf() {
  ProtocolConfig c;
  c.key = "mux-key";
  c.aead_method = "aes-128-gcm";
  c.padding_min = 5;
  c.padding_max = 15;
  c.server_address = "127.0.0.1:1";
  c.table = *obfs::NewTableWithCustom("mux-key", "prefer_entropy", "");
  return c;
}

// A sudoku server on loopback: each multiplexed stream echoes its target, then its bytes.
struct Server {
  std::shared_ptr<net::TCPListener> l;
  ProtocolConfig conf = Conf();
  HandshakeEnv env{clock::System(), std::make_shared<ReplayProtector>()};
  std::shared_ptr<std::vector<std::shared_ptr<MultiplexServer>>> sessions =
      std::make_shared<std::vector<std::shared_ptr<MultiplexServer>>>();
  int accepted = 0;

  // The accept loop holds the listener; closing it here ends the loop before this goes.
  ~Server() {
    if (l) (void)l->Close();
  }
  void Start(const net::Executor& ex) {
    l = std::shared_ptr<net::TCPListener>(
        std::move(*net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), clock::System())));
    runtime::Spawn(ex, Loop(), "server");
  }
  Task<void> Loop() {
    const std::shared_ptr<net::TCPListener> listener = l;
    for (;;) {
      auto c = co_await listener->Accept();
      if (!c) co_return;
      ++accepted;
      auto ex = co_await net::asio::this_coro::executor;
      runtime::Spawn(ex, Serve(*c), "conn");
    }
  }
  Task<void> Serve(ConnPtr raw) {
    auto hs = co_await ServerHandshake(raw, &conf, env);
    if (!hs.ok()) co_return;
    auto s = co_await ReadServerSession(hs.conn, hs.user_hash);
    if (!s || s->type != SessionType::kMultiplex) co_return;
    auto m = MultiplexServer::Accept(hs.conn, clock::System());
    sessions->push_back(*m);
    for (;;) {
      auto st = co_await (*m)->AcceptTCP();
      if (!st) co_return;
      auto ex = co_await net::asio::this_coro::executor;
      runtime::Spawn(
          ex,
          [st = *st]() -> Task<void> {
            (void)co_await st.conn->Write(AsBytes(st.target + "|"));
            std::array<uint8_t, 4096> b{};
            for (;;) {
              auto n = co_await st.conn->Read(b);
              if (!n) break;
              if (!co_await st.conn->Write(std::span(b).first(*n))) break;
            }
            (void)st.conn->Close();
          },
          "echo");
    }
  }
};

MultiplexBaseDialer BaseDialer(netip::AddrPort at, int* dials) {
  return [at, dials](const context::Context& ctx) -> Task<Result<ConnPtr>> {
    ++*dials;
    auto c = co_await net::DialTCP(ctx, at);
    if (!c) co_return Fail(c.error());
    ProtocolConfig conf = Conf();
    conf.disable_http_mask = false;
    HandshakeEnv env{clock::System(), nullptr};
    auto r = co_await ClientHandshake(*c, &conf, env);
    if (!r) co_return Fail(r.error());
    co_return *r;
  };
}

// A tunnel stream that says when it can carry the session: ready once the gate opens, or failing.
class WarmingConn final : public net::ForwardingConn, public httpmask::HTTPMaskReadyWaiter {
 public:
  WarmingConn(net::ConnPtr next, Error fail)
      : ForwardingConn(std::move(next)), fail_(std::move(fail)) {}
  Task<Status> WaitHTTPMaskReady(const context::Context&) override {
    ++waits;
    if (fail_) co_return Fail(fail_);
    co_return co_await gate->Wait();
  }
  std::shared_ptr<async::Latch> gate = std::make_shared<async::Latch>(1);
  int waits = 0;

 private:
  Error fail_;
};

// The session starts only once a tunnel stream still opening is ready, after the start message;
// a tunnel that cannot get ready fails the start with its cause.
TEST(SudokuSessionMux, StartWaitsForAWarmingTunnel) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "tunnel fails" : "tunnel gets ready");
    RunCo([fails]() -> Task<void> {
      auto ex = co_await net::asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, clock::System(), 1 << 16);
      auto conn = std::make_shared<WarmingConn>(a, fails ? Error::New("tunnel closed") : Error());
      std::optional<Result<MultiplexClientPtr>> got;
      runtime::Spawn(ex, [](std::shared_ptr<WarmingConn> c,
                            std::optional<Result<MultiplexClientPtr>>* got) -> Task<void> {
        *got = co_await MultiplexClient::Start(context::Background(), c, clock::System());
      }(conn, &got), "start");
      auto start = co_await net::nettest::ReadFull(*b, 6);  // the start message came first
      CO_ASSERT(start.has_value());
      EXPECT_EQ((*start)[3], kKIPTypeStartMux);
      co_await Settle();
      EXPECT_EQ(conn->waits, 1);
      if (fails) {
        CO_ASSERT(got.has_value());
        CO_ASSERT(!got->has_value());
        EXPECT_EQ(got->error().Text(), "warm mux tunnel failed: tunnel closed");
      } else {
        EXPECT_FALSE(got.has_value()) << "the session started before the tunnel was ready";
        conn->gate->CountDown();
        co_await Settle();
        CO_ASSERT(got.has_value());
        CO_ASSERT(got->has_value());
        (void)(**got)->Close();
      }
      (void)b->Close();
      co_await Settle();
    });
  }
}

TEST(SudokuSessionMux, StreamsShareOneSessionAndASessionThatEndsIsReplaced) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    Server srv;
    srv.Start(ex);
    int dials = 0;
    auto d = MultiplexDialer::New(BaseDialer(srv.l->AddrPort(), &dials), clock::System());
    EXPECT_TRUE(d);
    auto ctx = context::Background();
    // Two dials at once: one session.
    auto ch = std::make_shared<async::Channel<Result<ConnPtr>>>(2);
    for (const char* t : {"a.example:80", "b.example:81"}) {
      auto dd = *d;
      runtime::Spawn(ex, [dd, ch, ctx, t = std::string(t)]() -> Task<void> {
        auto r = co_await dd->Dial(ctx, t);
        (void)co_await ch->Send(std::move(r));
      }, "dial");
    }
    std::vector<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      auto s = *co_await ch->Receive();
      EXPECT_TRUE(s);
      if (!s) co_return;
      EXPECT_TRUE(co_await (*s)->Write(AsBytes("hi")));
      auto got = co_await net::nettest::ReadFull(**s, 15);
      seen.emplace_back(got->begin(), got->end());
      (void)(*s)->Close();
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a.example:80|hi", "b.example:81|hi"}));
    EXPECT_EQ(dials, 1);
    // The server ends the session: the next dial makes a new one.
    (void)srv.sessions->front()->Close();
    co_await Settle();
    auto again = co_await (*d)->Dial(ctx, "c.example:82");
    EXPECT_TRUE(again) << again.error().Text();
    EXPECT_EQ(dials, 2);
    if (again) {
      auto got = co_await (*again)->Read(std::span<uint8_t>(std::vector<uint8_t>(13).data(), 13));
      EXPECT_TRUE(got);
    }
    (void)(*d)->Close();
    auto after = co_await (*d)->Dial(ctx, "d.example:83");
    EXPECT_FALSE(after);
    if (!after) {
      EXPECT_TRUE(Is(after.error(), net::ErrClosed()));
    }
    (void)srv.l->Close();
    for (auto& m : *srv.sessions) (void)m->Close();
  });
}

TEST(SudokuSessionMux, MaintenanceRetriesOnTheBackOffSequenceOfTheManualClock) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    Server srv;
    srv.Start(ex);
    auto clk = std::make_shared<clock::ManualClock>();
    int dials = 0;
    auto real = BaseDialer(srv.l->AddrPort(), &dials);
    bool fail = false;
    MultiplexBaseDialer base = [&](const context::Context& ctx) -> Task<Result<ConnPtr>> {
      if (fail) {
        ++dials;
        co_return Fail(Error::New("refused"));
      }
      co_return co_await real(ctx);
    };
    auto d = MultiplexDialer::New(base, clk);
    auto s = co_await (*d)->Dial(context::Background(), "a.example:1");
    EXPECT_TRUE(s);
    fail = true;
    (void)srv.sessions->front()->Close();
    for (int i = 0; i < 40; ++i) {
      co_await Settle();
      clk->Advance(250ms);
    }
    co_await Settle();
    using ms = std::chrono::milliseconds;
    const std::vector<ms> want = {ms(250), ms(250), ms(500), ms(1000), ms(2000), ms(4000), ms(5000)};
    auto got = (*d)->RetryDelays();
    EXPECT_GE(got.size(), want.size());
    got.resize(std::min(got.size(), want.size()));
    EXPECT_EQ(got, want);
    (void)(*d)->Close();
    co_await Settle();
    (void)srv.l->Close();
    for (auto& m : *srv.sessions) (void)m->Close();
  });
}

}  // namespace
}  // namespace orvane::transport::sudoku
