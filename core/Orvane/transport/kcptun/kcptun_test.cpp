#include "transport/kcptun/kcptun.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <cstring>

#include "common/net/net_testing.h"
#include "common/net/udp.h"
#include "common/runtime/runtime.h"
#include "log/log_testing.h"
#include "transport/kcptun/comp_stream.h"

namespace orvane::transport::kcptun {
namespace {

namespace asio = boost::asio;

using net::nettest::Pattern;

// Runs one coroutine on a fresh io_context and stops the context when it ends (the sessions'
// background tasks are left behind with it), failing after a time limit.
template <class F>
void RunCo(F f) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await f();
        finished = true;
        io.stop();
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(std::chrono::seconds(60));
  ASSERT_TRUE(finished) << "coroutine did not finish";
}

TEST(KcptunConfig, Defaults) {
  Config c;
  c.FillDefaults();
  EXPECT_EQ(c.key, "we'd a lantern");
  EXPECT_EQ(c.crypt, "aes");
  EXPECT_EQ(c.mode, "fast");
  EXPECT_EQ(c.conn, 1);
  EXPECT_EQ(c.scavenge_ttl, 600);
  EXPECT_EQ(c.mtu, 1350);
  EXPECT_EQ(c.snd_wnd, 128);
  EXPECT_EQ(c.rcv_wnd, 512);
  EXPECT_EQ(c.data_shard, 10);
  EXPECT_EQ(c.parity_shard, 3);
  EXPECT_EQ(c.no_delay, 0);
  EXPECT_EQ(c.interval, 30);
  EXPECT_EQ(c.resend, 2);
  EXPECT_EQ(c.no_congestion, 1);
  EXPECT_EQ(c.sock_buf, 4194304);
  EXPECT_EQ(c.smux_ver, 1);
  EXPECT_EQ(c.smux_buf, 4194304);
  EXPECT_EQ(c.frame_size, 8192);
  EXPECT_EQ(c.stream_buf, 2097152);
  EXPECT_EQ(c.keep_alive, 10);
}

TEST(KcptunConfig, PresetsAndWarnings) {
  log::testing::LogRecorder rec;
  struct Case {
    std::string mode;
    int64_t nodelay, interval, resend, nc;  // configured
    int64_t want_nodelay, want_interval, want_resend, want_nc;
  };
  for (const Case& c : std::vector<Case>{{"normal", 1, 99, 0, 0, 0, 40, 2, 1},
                                         {"fast2", 0, 0, 0, 0, 1, 20, 2, 1},
                                         {"fast3", 0, 0, 0, 0, 1, 10, 2, 1},
                                         {"manual", 1, 0, 5, 0, 1, 50, 5, 0},
                                         {"Fast", 0, 7, 0, 0, 0, 7, 0, 0}}) {
    Config k;
    k.mode = c.mode;
    k.no_delay = c.nodelay;
    k.interval = c.interval;
    k.resend = c.resend;
    k.no_congestion = c.nc;
    k.FillDefaults();
    EXPECT_EQ(std::tuple(k.no_delay, k.interval, k.resend, k.no_congestion),
              std::tuple(c.want_nodelay, c.want_interval, c.want_resend, c.want_nc))
        << c.mode;
  }
  rec.Sync();
  Config v3;
  v3.smux_ver = 3;
  v3.FillDefaults();
  EXPECT_EQ(v3.smux_ver, 2);
  Config v2;
  v2.smux_ver = 2;
  v2.FillDefaults();
  EXPECT_EQ(v2.smux_ver, 2);
  auto lines = rec.Sync();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "unsupported smux version: 3"), 1);

  Config exp;
  exp.auto_expire = 60;
  exp.FillDefaults();
  lines = rec.Sync();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "WARNING: scavengettl is bigger than autoexpire, connections may race hard "
                      "to use bandwidth."),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Try limiting scavengettl to a smaller value."),
            lines.end());
  Config never;
  never.FillDefaults();
  lines = rec.Sync();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("scavengettl") != l.npos; }),
            0);
}

TEST(KcptunConfig, CipherWordsAndKey) {
  for (std::string w : {"aes-256", "AES", "chacha"}) {
    Config c;
    c.crypt = w;
    c.FillDefaults();
    EXPECT_TRUE(c.NewBlock()) << w;
    EXPECT_EQ(c.crypt, "aes") << w;
  }
  Config n;
  n.crypt = "null";
  EXPECT_FALSE(n.NewBlock());
  for (std::string w : {"blowfish", "cast5", "twofish"}) {
    Config c;
    c.crypt = w;
    EXPECT_TRUE(CheckSupported(c)) << w;
    EXPECT_TRUE(c.NewBlock()) << w;
    EXPECT_EQ(c.crypt, w);
  }
  for (std::string w : {"aes-128-gcm"}) {
    Config c;
    c.crypt = w;
    auto st = CheckSupported(c);
    ASSERT_FALSE(st) << w;
    EXPECT_EQ(st.error().Text(), "kcptun: crypt \"" + w + "\" is not built");
  }
  EXPECT_EQ(DeriveKey("k1"), DeriveKey("k1"));
  EXPECT_NE(DeriveKey("k1"), DeriveKey("k2"));
  EXPECT_EQ(DeriveKey("k1").size(), 32u);
}

TEST(KcptunConfig, KeepAliveAndMuxChecks) {
  for (auto [ka, interval, timeout] : {std::tuple{10, 10, 30}, {30, 30, 90}, {40, 40, 120}}) {
    Config c;
    c.keep_alive = ka;
    c.FillDefaults();
    auto m = MuxConfig(c, clock::System());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->session.keep_alive_interval, std::chrono::seconds(interval));
    EXPECT_EQ(m->session.keep_alive_timeout, std::chrono::seconds(timeout));
  }
  Config big;
  big.frame_size = 70000;
  big.FillDefaults();
  auto m = MuxConfig(big, clock::System());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "max frame size must not be larger than 65535");
  Config sb;
  sb.stream_buf = 8 << 20;
  sb.FillDefaults();
  EXPECT_FALSE(MuxConfig(sb, clock::System()));
}

TEST(KcptunConfig, ParseJson) {
  auto o = boost::json::parse(R"({"key":"k","crypt":"none","conn":3,"nocomp":true,"smuxver":2,
                                  "datashard":0,"parityshard":0})")
               .as_object();
  auto c = ParseConfig(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->key, "k");
  EXPECT_EQ(c->conn, 3);
  EXPECT_TRUE(c->no_comp);
  EXPECT_EQ(c->smux_ver, 2);
  for (const char* bad : {R"({"conn":70000})", R"({"conn":-1})", R"({"mtu":"x"})",
                          R"({"nocomp":1})", R"({"conn":1e300})", R"({"conn":2.5})"}) {
    EXPECT_FALSE(ParseConfig(boost::json::parse(bad).as_object())) << bad;
  }
}

TEST(Snappy, RoundTripAnySplit) {
  std::vector<std::vector<uint8_t>> inputs = {
      std::vector<uint8_t>(200000, 'a'),  // compresses, spans several chunks
      Pattern(70000, 3),                  // incompressible: stored chunks
      {'x'}};
  for (const auto& in : inputs) {
    auto framed = SnappyFrame(in, true);
    auto more = SnappyFrame(in, false);
    framed.insert(framed.end(), more.begin(), more.end());
    for (size_t step : {size_t(1), size_t(7), size_t(4096), framed.size()}) {
      if (step == 1 && framed.size() > 20000) continue;
      SnappyReader r;
      for (size_t off = 0; off < framed.size(); off += step) {
        ASSERT_TRUE(r.Feed(std::span(framed).subspan(off, std::min(step, framed.size() - off))));
      }
      EXPECT_FALSE(r.Partial());
      ASSERT_EQ(r.Out().size(), 2 * in.size());
      EXPECT_TRUE(std::equal(in.begin(), in.end(), r.Out().begin()));
    }
  }
  EXPECT_LT(SnappyFrame(std::vector<uint8_t>(65536, 'a'), false).size(), 10000u);
}

TEST(Snappy, MalformedInput) {
  auto good = SnappyFrame(std::vector<uint8_t>(1000, 'b'), true);
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    const Error* err;
  };
  auto bad_crc = good;
  bad_crc[14] ^= 1;
  std::vector<uint8_t> no_id(good.begin() + 10, good.end());
  auto unsupported = good;
  unsupported.insert(unsupported.end(), {0x05, 0x01, 0x00, 0x00, 0x00});
  auto skippable = good;
  skippable.insert(skippable.end(), {0x90, 0x02, 0x00, 0x00, 0x00, 0x00});
  std::vector<Case> cases = {{"crc", bad_crc, &ErrSnappyCorrupt()},
                             {"no stream id", no_id, &ErrSnappyCorrupt()},
                             {"unskippable type", unsupported, &ErrSnappyUnsupported()},
                             {"skippable type", skippable, nullptr}};
  for (const auto& c : cases) {
    SnappyReader r;
    bool ok = r.Feed(c.bytes);
    if (!c.err) {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(r.Out().size(), 1000u);
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(r.Err(), *c.err) << c.name;
    }
  }
}

// A server on a loopback UDP socket that echoes every stream.
struct EchoServer {
  std::shared_ptr<net::UDPConn> sock;
  std::shared_ptr<Server> server;
  std::shared_ptr<std::atomic<int>> streams = std::make_shared<std::atomic<int>>(0);
  netip::AddrPort addr;

  static Task<void> Echo(net::ConnPtr c) {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto r = co_await c->Read(buf);
      if (!r) break;
      auto w = co_await c->Write(std::span(buf.data(), *r));
      if (!w) break;
    }
    (void)c->Close();
  }

  static Task<void> Run(std::shared_ptr<Server> srv, std::shared_ptr<net::UDPConn> s,
                       std::shared_ptr<std::atomic<int>> n) {
    // A named handler: a temporary inside the awaited call would be destroyed twice by GCC 12
    // when the frame is destroyed while suspended.
    const Server::Handler handler = [n](net::ConnPtr c) -> Task<void> {
      ++*n;
      return Echo(std::move(c));
    };
    (void)co_await srv->Serve(s, handler);
  }

  EchoServer(net::Executor ex, Config c, clock::ClockPtr clk = clock::System(),
             ServerLimits limits = {}) {
    sock = *net::UDPConn::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    addr = sock->LocalAddrPort();
    server = Server::New(c, clk, limits);
    runtime::Spawn(ex, [srv = server, s = sock, n = streams] { return Run(srv, s, n); });
  }
};

DialFn UdpDial(netip::AddrPort to, std::shared_ptr<int> calls = nullptr) {
  return [to, calls](const context::Context&)
             -> Task<Result<std::pair<net::PacketConnPtr, net::NetAddrPtr>>> {
    if (calls) ++*calls;
    auto ex = co_await asio::this_coro::executor;
    auto s = net::UDPConn::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    if (!s) co_return Fail(s.error());
    co_return std::pair<net::PacketConnPtr, net::NetAddrPtr>(*s, netip::UDPAddrFrom(to));
  };
}

Task<void> WriteAll(net::ConnPtr c, std::shared_ptr<const std::vector<uint8_t>> data) {
  std::span<const uint8_t> b(*data);
  while (!b.empty()) {
    size_t k = std::min<size_t>(b.size(), 10000);
    auto w = co_await c->Write(b.first(k));
    if (!w) co_return;
    b = b.subspan(k);
  }
}

Task<bool> EchoOnce(net::ConnPtr c, size_t n) {
  auto data = Pattern(n, 5);
  auto ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, [c, d = std::make_shared<const std::vector<uint8_t>>(data)] {
    return WriteAll(c, d);
  });
  auto got = co_await net::nettest::ReadFull(*c, n);
  co_return got && *got == data;
}

// Every supported cipher, FEC on and off, both smux versions, compression on and off.
TEST(Kcptun, ClientServerEcho) {
  struct Case {
    std::string crypt;
    int data, parity;
    int smux;
    bool nocomp;
  };
  std::vector<Case> cases;
  for (std::string cr : {"null", "none", "aes", "aes-128", "aes-192", "3des", "tea", "xtea",
                         "salsa20", "xor"}) {
    cases.push_back({cr, 10, 3, 1, false});
  }
  for (int smux : {1, 2}) {
    for (bool nocomp : {false, true}) {
      for (auto [d, p] : {std::pair{0, 0}, std::pair{10, 3}}) {
        cases.push_back({"aes", d, p, smux, nocomp});
      }
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crypt + " fec " + std::to_string(c.data) + "/" + std::to_string(c.parity) +
                 " smux " + std::to_string(c.smux) + (c.nocomp ? " nocomp" : " comp"));
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      Config cfg;
      cfg.key = "test key";
      cfg.crypt = c.crypt;
      cfg.data_shard = c.data;
      cfg.parity_shard = c.parity;
      if (c.data == 0) cfg.data_shard = cfg.parity_shard = -1;  // FEC off
      cfg.smux_ver = c.smux;
      cfg.no_comp = c.nocomp;
      EchoServer srv(ex, cfg);
      auto client = Client::New(cfg, clock::System());
      auto st = co_await client->OpenStream(context::Background(), UdpDial(srv.addr));
      EXPECT_TRUE(st);
      if (!st) co_return;
      EXPECT_TRUE(co_await EchoOnce(*st, 300000));
      (void)(*st)->Close();
      (void)srv.sock->Close();
      (void)client->Close();
    });
  }
}

// ratelimit paces what each end sends: an echo of 400,000 bytes (compression off, FEC off, so
// the wire carries about that much each way) at 200,000 bytes per second takes about two seconds,
// and well under one without the limit.
TEST(Kcptun, RateLimitPacesBothEnds) {
  struct Case {
    int64_t rate;
    double min_s, max_s;
  };
  for (const Case& c : {Case{0, 0, 1.0}, Case{200000, 1.6, 6.0}}) {
    SCOPED_TRACE("ratelimit " + std::to_string(c.rate));
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      Config cfg;
      cfg.crypt = "none";
      cfg.no_comp = true;
      cfg.data_shard = cfg.parity_shard = -1;
      cfg.mode = "fast3";
      cfg.rate_limit = c.rate;
      EchoServer srv(ex, cfg);
      const auto clk = clock::System();
      auto client = Client::New(cfg, clk);
      auto st = co_await client->OpenStream(context::Background(), UdpDial(srv.addr));
      EXPECT_TRUE(st);
      if (!st) co_return;
      // Timed on the clock the session paces on.
      const auto t0 = clk->Now();
      EXPECT_TRUE(co_await EchoOnce(*st, 400000));
      const double s = std::chrono::duration<double>(clk->Now() - t0).count();
      EXPECT_GE(s, c.min_s);
      EXPECT_LE(s, c.max_s);
      (void)(*st)->Close();
      (void)srv.sock->Close();
      (void)client->Close();
    });
  }
}

// conn 3: streams go round the slots, one session each; a dial error leaves the slot to retry.
TEST(Kcptun, SlotsRoundRobinAndDialRetry) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Config cfg;
    cfg.crypt = "none";
    cfg.conn = 3;
    EchoServer srv(ex, cfg);
    auto client = Client::New(cfg, clock::System());
    auto calls = std::make_shared<int>(0);
    bool fail_next = true;
    DialFn ok = UdpDial(srv.addr, calls);
    DialFn flaky = [&](const context::Context& ctx)
        -> Task<Result<std::pair<net::PacketConnPtr, net::NetAddrPtr>>> {
      if (fail_next) {
        fail_next = false;
        ++*calls;
        co_return Fail("dial refused");
      }
      co_return co_await ok(ctx);
    };
    auto first = co_await client->OpenStream(context::Background(), flaky);
    EXPECT_FALSE(first);
    EXPECT_EQ(*calls, 1);
    std::vector<net::ConnPtr> streams;
    for (int i = 0; i < 6; ++i) {
      auto s = co_await client->OpenStream(context::Background(), flaky);
      EXPECT_TRUE(s);
      if (!s) co_return;
      streams.push_back(*s);
      EXPECT_TRUE(co_await EchoOnce(*s, 1000));
    }
    EXPECT_EQ(*calls, 4) << "one failed dial, then one per slot";
    EXPECT_EQ(client->SessionsMade(), 3u);
    for (auto& s : streams) (void)s->Close();
    (void)srv.sock->Close();
  });
}

// autoexpire 60 with scavengettl 600: a stream opened 61 s after the session was made goes to a
// new session, and the old one lives on for its stream until the scavenger closes it between
// 660 and 665 s after it was made. Both ends run on a manual clock moved a second at a time
// (their keep-alives included).
TEST(Kcptun, ExpiryAndScavenger) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto manual = std::make_shared<clock::ManualClock>();
    Config cfg;
    cfg.crypt = "none";
    cfg.auto_expire = 60;
    cfg.ack_nodelay = true;
    EchoServer srv(ex, cfg, manual);
    auto client = Client::New(cfg, manual);
    auto dial = UdpDial(srv.addr);
    auto tick = [&](int seconds) -> Task<void> {
      for (int i = 0; i < seconds; ++i) {
        manual->Advance(std::chrono::seconds(1));
        co_await net::nettest::Sleep(std::chrono::milliseconds(1));
      }
    };
    auto first = co_await client->OpenStream(context::Background(), dial);
    EXPECT_TRUE(first);
    if (!first) co_return;
    EXPECT_TRUE(co_await EchoOnce(*first, 2000));
    co_await tick(30);
    auto same = co_await client->OpenStream(context::Background(), dial);
    EXPECT_TRUE(same);
    EXPECT_EQ(client->SessionsMade(), 1u) << "not expired at 30 s";
    co_await tick(31);
    auto second = co_await client->OpenStream(context::Background(), dial);
    EXPECT_TRUE(second);
    EXPECT_EQ(client->SessionsMade(), 2u) << "expired at 61 s";
    co_await tick(655 - 61);
    EXPECT_TRUE(co_await EchoOnce(*first, 2000)) << "the old session carries its stream at 655 s";
    co_await tick(11);
    std::vector<uint8_t> b(16);
    (void)(*first)->SetReadDeadline(manual->Now() + std::chrono::seconds(1));
    auto r = co_await (*first)->Read(b);
    EXPECT_FALSE(r) << "closed by the scavenger by 666 s";
    EXPECT_TRUE(co_await EchoOnce(*second, 2000)) << "the new session is untouched";
    (void)client->Close();
    (void)srv.sock->Close();
  });
}

// A stranger's first flight: one datagram from a port of its own with a bare KCP segment (no
// cipher, no FEC) that opens a session and carries nothing after it.
struct Stranger {
  int fd = -1;
  std::string name;
  explicit Stranger(netip::AddrPort to) {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to.port());
    uint8_t seg[24] = {};
    uint32_t conv = 0x1000u + static_cast<uint32_t>(fd);
    std::memcpy(seg, &conv, 4);
    seg[4] = 81;   // push
    seg[6] = 128;  // window
    (void)::sendto(fd, seg, sizeof seg, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    name = "127.0.0.1:" + std::to_string(ntohs(me.sin_port));
  }
  ~Stranger() { ::close(fd); }
};

// A flood of first flights holds at most max_fresh sessions (oldest out first) and each for the
// fresh deadline only; it never pushes out a session in use; a full server without fresh
// sessions pushes out the one whose peer sent nothing for the longest.
TEST(Kcptun, ServerBoundsSessionsAndPushesOutTheIdlest) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto manual = std::make_shared<clock::ManualClock>();
    Config cfg;
    cfg.crypt = "null";
    cfg.data_shard = cfg.parity_shard = -1;
    cfg.ack_nodelay = true;
    ServerLimits limits;
    limits.max_sessions = 3;
    limits.max_fresh = 2;
    limits.fresh_deadline = std::chrono::seconds(15);
    EchoServer srv(ex, cfg, manual, limits);
    using Peers = std::vector<std::string>;
    auto peers = [&] { return srv.server->Peers(); };
    auto settle = [&](size_t last_size, const std::string& last) -> Task<void> {
      for (int i = 0; i < 400; ++i) {
        auto p = peers();
        if (p.size() == last_size && (last.empty() || p.back() == last)) co_return;
        co_await net::nettest::Sleep(std::chrono::milliseconds(5));
      }
    };
    auto tick = [&](int seconds) -> Task<void> {
      for (int i = 0; i < seconds; ++i) {
        manual->Advance(std::chrono::seconds(1));
        co_await net::nettest::Sleep(std::chrono::milliseconds(1));
      }
    };
    struct Genuine {
      std::shared_ptr<Client> client;
      net::ConnPtr stream;
      std::string name;
    };
    auto genuine = [&]() -> Task<Genuine> {
      Genuine g{Client::New(cfg, manual), nullptr, ""};
      auto st = co_await g.client->OpenStream(context::Background(), UdpDial(srv.addr));
      EXPECT_TRUE(st);
      if (!st) co_return g;
      g.stream = *st;
      EXPECT_TRUE(co_await EchoOnce(g.stream, 2000));
      auto before = peers();
      g.name = before.empty() ? "" : before.back();
      co_return g;
    };
    auto a = co_await genuine();
    co_await settle(1, "");
    EXPECT_EQ(peers().size(), 1u);
    Stranger f1(srv.addr), f2(srv.addr);
    co_await settle(3, f2.name);
    Stranger f3(srv.addr);
    co_await settle(3, f3.name);
    EXPECT_EQ(peers(), (Peers{a.name, f2.name, f3.name})) << "the oldest fresh one goes first";
    auto b = co_await genuine();
    EXPECT_EQ(peers(), (Peers{a.name, f3.name, b.name}));
    {
      std::vector<std::unique_ptr<Stranger>> flood;
      for (int i = 0; i < 6; ++i) flood.push_back(std::make_unique<Stranger>(srv.addr));
      co_await settle(3, flood.back()->name);
      EXPECT_EQ(peers(), (Peers{a.name, b.name, flood.back()->name}))
          << "a flood pushes out only fresh sessions";
      co_await tick(16);
      co_await settle(2, "");
      EXPECT_EQ(peers(), (Peers{a.name, b.name})) << "a fresh session ends at its deadline";
    }
    EXPECT_TRUE(co_await EchoOnce(a.stream, 2000));
    co_await tick(1);
    auto c = co_await genuine();
    EXPECT_EQ(peers(), (Peers{a.name, b.name, c.name}));
    co_await tick(1);
    auto d = co_await genuine();
    EXPECT_EQ(peers(), (Peers{a.name, c.name, d.name})) << "b sent nothing for the longest";
    EXPECT_TRUE(co_await EchoOnce(a.stream, 2000));
    for (auto* g : {&a, &b, &c, &d}) (void)g->client->Close();
    (void)srv.sock->Close();
  });
}

}  // namespace
}  // namespace orvane::transport::kcptun
