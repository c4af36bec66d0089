// The early handshake carried by the HTTP tunnel and the binding of the tunnel to the protocol:
// the payloads both ways for every downlink form and a server with several tables, the refusals
// with their texts, replay across the early and the plain paths, and whole tunnels (stream, poll,
// auto, ws) from DialHTTPMaskTunnel to a listener that sorts its connections with
// HTTPMaskTunnelServer, with and without the early handshake.
#include <gtest/gtest.h>

#include <thread>

#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "transport/sudoku/early.h"
#include "transport/sudoku/tunnel.h"

namespace orvane::transport::sudoku {
namespace {

namespace asio = boost::asio;
using net::nettest::AsBytes;
using net::nettest::LoopbackTcpPair;
using net::nettest::RunCo;

ProtocolConfig Config(std::string key, std::vector<std::string> patterns, bool server, bool pure = true) {
  ProtocolConfig c;
  c.key = key;
  c.aead_method = "chacha20-poly1305";
  c.padding_min = 10;
  c.padding_max = 30;
  c.enable_pure_downlink = pure;
  c.server_address = "127.0.0.1:1";
  c.target_address = "example.com:443";
  auto t = server ? NewServerTablesWithCustomPatterns(ServerAEADSeed(key), "prefer_entropy", "", patterns)
                  : NewTablesWithCustomPatterns(ClientAEADSeed(key), "prefer_entropy", "", patterns);
  EXPECT_TRUE(t) << t.error().Text();
  if (t->size() == 1) {
    c.table = t->front();
  } else {
    c.tables = *t;
  }
  return c;
}

EarlyCodecConfig Codec(const ProtocolConfig& c, bool server) {
  return {server ? ServerAEADSeed(c.key) : ClientAEADSeed(c.key), c.aead_method, c.enable_pure_downlink,
          c.padding_min, c.padding_max};
}

ReplayAllowFunc AllowOf(const ReplayProtectorPtr& p) {
  return [p](const std::string& u, const std::array<uint8_t, 16>& n, clock::WallTime t) { return p->Allow(u, n, t); };
}

Task<Result<httpmask::ClientEarlyHandshake>> NewClient(const ProtocolConfig& cc) {
  auto pick = PickClientTable(cc);
  EXPECT_TRUE(pick);
  co_return co_await NewHTTPMaskClientEarlyHandshake(Codec(cc, false), pick->table, pick->hint, pick->send_hint,
                                                     KIPUserHashFromKey(cc.key), kKIPFeatureMask, clock::System());
}

TEST(SudokuEarly, PayloadsBothWaysThenASessionOverFreshStacks) {
  struct Case {
    const char* name;
    std::vector<std::string> client, server;
    bool pure;
  };
  const std::vector<Case> cases = {
      {"one table, pure", {}, {}, true},
      {"one table, packed", {}, {}, false},
      // The server tries the default layout and xpxvvpvv before the table the client used.
      {"third of three server tables, packed", {"vxpvxvvp"}, {"xpxvvpvv", "vxpvxvvp"}, false},
      {"two client tables with hint", {"xpxvvpvv", "vxpvxvvp"}, {"xpxvvpvv", "vxpvxvvp"}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      const auto cc = Config("early-key", tc.client, false, tc.pure);
      const auto sc = Config("early-key", tc.server, true, tc.pure);
      auto client = co_await NewClient(cc);
      CO_ASSERT(client.has_value());
      EXPECT_FALSE(client->ready());
      auto wrong = client->wrap_conn(nullptr);
      CO_ASSERT(!(wrong.has_value()));
      EXPECT_EQ(wrong.error().Text(), "early handshake not completed");
      auto server = NewHTTPMaskServerEarlyHandshake(Codec(sc, true), sc.CandidateTables(),
                                                    AllowOf(std::make_shared<ReplayProtector>()), clock::System());
      auto prepared = co_await server.prepare(client->request_payload);
      CO_ASSERT(prepared.has_value());
      EXPECT_EQ(prepared->user_hash, UserHashText(KIPUserHashFromKey("early-key")));
      CO_ASSERT((co_await client->handle_response(prepared->response_payload)).has_value());
      EXPECT_TRUE(client->ready());
      auto pair = co_await LoopbackTcpPair();
      auto c = client->wrap_conn(pair.client);
      auto s = prepared->wrap_conn(pair.server);
      CO_ASSERT(c.has_value() && s.has_value());
      EXPECT_TRUE(co_await (*c)->Write(AsBytes("upward")));
      auto up = co_await net::nettest::ReadFull(**s, 6);
      if (!up) ADD_FAILURE() << up.error().Text();
      CO_ASSERT(up.has_value());
      EXPECT_EQ(std::string(up->begin(), up->end()), "upward");
      // The server's close-write flushes a packed downlink, so the client reads all of it.
      const auto down = net::nettest::Pattern(100001, 3);
      EXPECT_TRUE(co_await (*s)->Write(down));
      EXPECT_TRUE(co_await CloseWriteOf(*s));
      auto got = co_await net::nettest::ReadFull(**c, down.size(), 777);
      CO_ASSERT(got.has_value());
      EXPECT_TRUE(*got == down);
      (void)(*c)->Close();
      (void)(*s)->Close();
    });
  }
}

TEST(SudokuEarly, Refusals) {
  RunCo([&]() -> Task<void> {
    const auto cc = Config("early-key", {}, false);
    const auto sc = Config("early-key", {"xpxvvpvv", "vxpvxvvp"}, true);
    auto replay = std::make_shared<ReplayProtector>();
    auto server = NewHTTPMaskServerEarlyHandshake(Codec(sc, true), sc.CandidateTables(), AllowOf(replay),
                                                  clock::System());
    auto a = co_await NewClient(cc);
    auto b = co_await NewClient(cc);
    CO_ASSERT(a.has_value() && b.has_value());

    std::vector<uint8_t> nothing;
    auto empty = co_await server.prepare(nothing);
    CO_ASSERT(!(empty.has_value()));
    EXPECT_EQ(empty.error().Text(), "empty early payload");
    const auto codec = Codec(sc, true);
    const std::vector<TablePtr> no_tables;
    auto none = co_await ProcessEarlyClientPayload(codec, nullptr, no_tables, a->request_payload, clock::System());
    CO_ASSERT(!(none.has_value()));
    EXPECT_EQ(none.error().Text(), "no tables configured");

    // A payload under another key decodes with no table: the first table's failure comes back.
    const auto other = Config("other-key", {}, false);
    auto o = co_await NewClient(other);
    CO_ASSERT(o.has_value());
    auto bad = co_await server.prepare(o->request_payload);
    CO_ASSERT(!(bad.has_value()));
    const std::vector<TablePtr> only_first(1, sc.CandidateTables().front());
    auto first = co_await ProcessEarlyClientPayload(codec, nullptr, only_first, o->request_payload, clock::System());
    CO_ASSERT(!(first.has_value()));
    EXPECT_EQ(bad.error().Text(), first.error().Text());

    // The same payload twice within the window.
    auto p1 = co_await server.prepare(a->request_payload);
    CO_ASSERT(p1.has_value());
    auto p2 = co_await server.prepare(a->request_payload);
    CO_ASSERT(!(p2.has_value()));
    EXPECT_EQ(p2.error().Text(), "replay detected");

    // An answer for b's hello given to a: its nonce is not a's.
    auto pb = co_await server.prepare(b->request_payload);
    CO_ASSERT(pb.has_value());
    auto mismatch = co_await a->handle_response(pb->response_payload);
    CO_ASSERT(!(mismatch.has_value()));
    EXPECT_EQ(mismatch.error().Text(), "early handshake nonce mismatch");
    EXPECT_FALSE(a->ready());
    // A failed answer can be followed by the right one.
    EXPECT_TRUE(co_await a->handle_response(p1->response_payload));
    EXPECT_TRUE(a->ready());
  });
}

// Reads pass through and are kept.
class TeeConn final : public net::ForwardingConn {
 public:
  explicit TeeConn(net::ConnPtr c) : net::ForwardingConn(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await next_->Read(b);
    if (n) seen.insert(seen.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
    co_return n;
  }
  std::vector<uint8_t> seen;
};

TEST(SudokuEarly, ReplayIsRefusedAcrossThePlainAndTheEarlyPath) {
  RunCo([&]() -> Task<void> {
    auto cc = Config("early-key", {}, false);
    cc.disable_http_mask = true;
    auto sc = Config("early-key", {}, true);
    sc.disable_http_mask = true;
    const auto ex = co_await asio::this_coro::executor;

    // Early first: the very bytes of the early hello, sent on a raw connection, are a valid
    // hello (a server with its own protector takes them), yet refused by the protector that saw
    // them in the tunnel.
    for (bool shared : {false, true}) {
      SCOPED_TRACE(shared ? "shared protector" : "fresh protector");
      auto early_seen = std::make_shared<ReplayProtector>();
      auto server = NewHTTPMaskServerEarlyHandshake(Codec(sc, true), sc.CandidateTables(), AllowOf(early_seen),
                                                    clock::System());
      auto client = co_await NewClient(cc);
      CO_ASSERT(client.has_value());
      CO_ASSERT((co_await server.prepare(client->request_payload)).has_value());
      auto pair = co_await LoopbackTcpPair();
      EXPECT_TRUE(co_await pair.client->Write(client->request_payload));
      HandshakeEnv env{clock::System(), shared ? early_seen : std::make_shared<ReplayProtector>()};
      auto hs = co_await ServerHandshake(pair.server, &sc, env);
      if (shared) {
        EXPECT_FALSE(hs.ok());
        EXPECT_EQ(hs.err.Text(), "replay");
      } else {
        EXPECT_TRUE(hs.ok()) << hs.err.Text();
      }
      (void)pair.client->Close();
      (void)pair.server->Close();
    }

    // Plain first: what a client sends on a raw connection, presented as early data.
    auto plain_seen = std::make_shared<ReplayProtector>();
    auto pair = co_await LoopbackTcpPair();
    auto tee = std::make_shared<TeeConn>(pair.server);
    auto done = std::make_shared<async::Channel<bool>>(1);
    runtime::Spawn(ex, [tee, &sc, plain_seen, done]() -> Task<void> {
      const HandshakeEnv env{clock::System(), plain_seen};
      auto hs = co_await ServerHandshake(tee, &sc, env);
      EXPECT_TRUE(hs.ok()) << hs.err.Text();
      (void)co_await done->Send(true);
    }, "plain server");
    const HandshakeEnv cenv{clock::System(), nullptr};
    auto c = co_await ClientHandshake(pair.client, &cc, cenv);
    CO_ASSERT(c.has_value());
    (void)co_await done->Receive();
    const auto codec = Codec(sc, true);
    const auto allow = AllowOf(plain_seen);
    auto again = co_await ProcessEarlyClientPayload(codec, allow, sc.CandidateTables(), tee->seen, clock::System());
    CO_ASSERT(!(again.has_value()));
    EXPECT_EQ(again.error().Text(), "replay detected");
    (void)(*c)->Close();
    (void)pair.server->Close();
  });
}

TEST(SudokuTunnelBinding, ModesAndRefusals) {
  EXPECT_TRUE(IsHTTPTunnelMode(" WS "));
  EXPECT_TRUE(IsHTTPTunnelMode("Poll"));
  EXPECT_FALSE(IsHTTPTunnelMode("legacy"));
  EXPECT_FALSE(IsHTTPTunnelMode(""));
  for (const char* mode : {"legacy", ""}) {
    auto c = Config("k", {}, true);
    c.http_mask_mode = mode;
    HTTPMaskTunnelServer s(c, false, nullptr, clock::System());
    EXPECT_FALSE(s.HasTunnel()) << mode;
  }
  RunCo([&]() -> Task<void> {
    auto c = Config("k", {}, false);
    c.http_mask_mode = "legacy";
    httpmask::DialFunc dial;
    auto r = co_await DialHTTPMaskTunnel(context::Background(), "127.0.0.1:1", &c, dial, nullptr, clock::System(), nullptr);
    CO_ASSERT(!(r.has_value()));
    EXPECT_EQ(r.error().Text(), "http-mask-mode=\"legacy\" does not use http tunnel");
    c.http_mask_mode = "stream";
    c.disable_http_mask = true;
    r = co_await DialHTTPMaskTunnel(context::Background(), "127.0.0.1:1", &c, dial, nullptr, clock::System(), nullptr);
    CO_ASSERT(!(r.has_value()));
    EXPECT_EQ(r.error().Text(), "http mask is disabled");
    r = co_await DialHTTPMaskTunnel(context::Background(), "127.0.0.1:1", nullptr, dial, nullptr, clock::System(), nullptr);
    CO_ASSERT(!(r.has_value()));
    EXPECT_EQ(r.error().Text(), "config is required");
  });
}

// A sudoku listener on its own thread: every accepted connection goes through the tunnel server,
// the handshake and the first session message, then the session is echoed.
class Listener {
 public:
  explicit Listener(ProtocolConfig cfg) : cfg_(std::move(cfg)) {
    replay_ = std::make_shared<ReplayProtector>();
    tunnel_ = std::make_shared<HTTPMaskTunnelServer>(cfg_, false, replay_, clock::System());
    auto l = net::TCPListener::Listen(io_.get_executor(), netip::MustParseAddrPort("127.0.0.1:0"), clock::System());
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    port_ = listener_->AddrPort().port();
    runtime::Spawn(io_.get_executor(), Accept(), "accept");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Listener() {
    asio::post(io_, [this] { (void)listener_->Close(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::mutex mu;
  std::vector<int64_t> timeouts;  // handshake limit of each tunnel connection
  std::vector<bool> early;        // whether it arrived handshaken

 private:
  Task<void> Accept() {
    for (;;) {
      auto c = co_await listener_->Accept(io_.get_executor());
      if (!c) co_return;
      runtime::Spawn(io_.get_executor(), Handle(*c), "conn");
    }
  }
  Task<void> Handle(net::ConnPtr raw) {
    auto w = co_await tunnel_->WrapConn(raw);
    if (w.done) co_return;
    {
      std::lock_guard lk(mu);
      timeouts.push_back(w.cfg.handshake_timeout_seconds);
      early.push_back(httpmask::EarlyHandshakeUserHash(w.conn).has_value());
    }
    const HandshakeEnv env{clock::System(), replay_};
    auto hs = co_await ServerHandshake(w.conn, &w.cfg, env);
    if (!hs.ok()) {
      ADD_FAILURE() << hs.err.Text();
      (void)w.conn->Close();
      co_return;
    }
    auto sess = co_await ReadServerSession(hs.conn, hs.user_hash);
    if (!sess || sess->target != "example.com:443") {
      ADD_FAILURE() << (sess ? sess->target : sess.error().Text());
      co_return;
    }
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto n = co_await hs.conn->Read(buf);
      if (!n) break;
      if (!co_await hs.conn->Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    (void)hs.conn->Close();
  }

  ProtocolConfig cfg_;
  ReplayProtectorPtr replay_;
  std::shared_ptr<HTTPMaskTunnelServer> tunnel_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<net::TCPListener> listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(SudokuTunnelBinding, TunnelsCarryASessionWithAndWithoutTheEarlyHandshake) {
  struct Case {
    const char* client_mode;
    const char* server_mode;
    bool upgrade;  // with an upgrade step the early handshake is sent
    int64_t timeout;
    bool pure;
  };
  const std::vector<Case> cases = {
      {"stream", "stream", true, 5, true},  {"poll", "poll", true, 30, false},
      {"auto", "auto", true, 5, false},     {"stream", "auto", false, 5, true},
      {"poll", "auto", false, 5, false},    {"ws", "ws", true, 20, false},
      {"WS", "auto", false, 5, true},
      // auto falls back to poll; the fallback runs the full handshake (the stream attempt may
      // have spent the early hello).
      {"auto", "poll", true, 5, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.client_mode) + " to " + tc.server_mode + (tc.upgrade ? ", early" : ", upgrade later"));
    auto sc = Config("tunnel-key", {}, true, tc.pure);
    sc.http_mask_mode = tc.server_mode;
    sc.handshake_timeout_seconds = tc.timeout;
    Listener l(sc);
    RunCo([&]() -> Task<void> {
      auto cc = Config("tunnel-key", {}, false, tc.pure);
      cc.http_mask_mode = tc.client_mode;
      auto hc = std::make_shared<ProtocolConfig>(cc);
      hc->disable_http_mask = true;
      TunnelUpgradeFunc upgrade;
      if (tc.upgrade) {
        upgrade = [hc](net::ConnPtr c) -> Task<Result<net::ConnPtr>> {
          const HandshakeEnv env{clock::System(), nullptr};
          co_return co_await ClientHandshake(std::move(c), hc.get(), env);
        };
      }
      httpmask::DialFunc dial = [](const context::Context& ctx, std::string, std::string addr) -> Task<Result<net::ConnPtr>> {
        co_return co_await net::DialTCP(ctx, netip::MustParseAddrPort(addr));
      };
      auto t = co_await DialHTTPMaskTunnel(context::Background(), l.address(), &cc, dial, upgrade, clock::System(), nullptr);
      if (!t) ADD_FAILURE() << t.error().Text();
      CO_ASSERT(t.has_value());
      net::ConnPtr c = *t;
      if (!tc.upgrade) {
        const HandshakeEnv env{clock::System(), nullptr};
        auto h = co_await ClientHandshake(c, hc.get(), env);
        CO_ASSERT(h.has_value());
        c = *h;
      }
      auto addr = EncodeAddress("example.com:443");
      EXPECT_TRUE(co_await WriteKIPMessage(c.get(), kKIPTypeOpenTCP, *addr));
      const auto sent = net::nettest::Pattern(700000, 5);
      const auto ex = co_await asio::this_coro::executor;
      runtime::Spawn(ex, [c, &sent]() -> Task<void> {
        for (size_t at = 0; at < sent.size(); at += 50000) {
          if (!co_await c->Write(std::span<const uint8_t>(sent).subspan(at, std::min<size_t>(50000, sent.size() - at)))) {
            co_return;
          }
        }
      }, "writer");
      auto got = co_await net::nettest::ReadFull(*c, sent.size());
      CO_ASSERT(got.has_value());
      EXPECT_TRUE(*got == sent);
      (void)c->Close();
    });
    std::lock_guard lk(l.mu);
    ASSERT_EQ(l.early.size(), 1u);
    const bool fallback = std::string(tc.client_mode) == "auto" && std::string(tc.server_mode) == "poll";
    EXPECT_EQ(l.early[0], tc.upgrade && !fallback);
    EXPECT_EQ(l.timeouts[0], std::max<int64_t>(15, tc.timeout));
  }
}

}  // namespace
}  // namespace orvane::transport::sudoku
