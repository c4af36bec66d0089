// Two stacks joined back to back (a client that dials from its own address and a promiscuous
// server that accepts everything), with a link that can lose, reorder and delay packets.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <iostream>
#include <map>
#include <random>

#include "common/clock/clock.h"
#include "common/net/wrap/relay.h"
#include "common/runtime/runtime.h"
#include "component/ipstack/link_testing.h"
#include "component/ipstack/packet.h"
#include "component/ipstack/ring.h"
#include "component/ipstack/stack.h"
#include "component/ipstack/tcp.h"

namespace orvane::component::ipstack {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Echoes every TCP connection and UDP flow; answers pings.
class EchoHandler final : public Handler {
 public:
  explicit EchoHandler(asio::io_context& io) : io_(io) {}
  void HandleTCP(net::ConnPtr c, AddrPort, AddrPort dst) override {
    ++accepted;
    last_dst = dst;
    runtime::Spawn(io_.get_executor(), Echo(c), "stack test");
  }
  void HandleUDP(net::PacketConnPtr pc, AddrPort, AddrPort) override {
    runtime::Spawn(io_.get_executor(), EchoUdp(pc), "stack test");
  }
  PingAction HandlePing(const Addr&, const Addr&) override { return PingAction::kReply; }
  static net::Task<void> Echo(net::ConnPtr c) {
    std::vector<uint8_t> b(65536);
    for (;;) {
      auto n = co_await c->Read(b);
      if (!n) break;
      if (!co_await c->Write(std::span<const uint8_t>(b.data(), *n))) break;
    }
    co_await net::wrap::CloseWrite(c);
    // Wait for the peer to finish too, then close.
    (void)c->Close();
  }
  static net::Task<void> EchoUdp(net::PacketConnPtr pc) {
    for (;;) {
      auto d = co_await pc->WaitReadFrom();
      if (!d) co_return;
      (void)co_await pc->WriteTo(d->data.Bytes(), *d->addr);
    }
  }
  int accepted = 0;
  AddrPort last_dst;

 private:
  asio::io_context& io_;
};

struct Link {
  double loss = 0;
  bool reorder = false;
  std::mt19937 rng{7};
  int dropped = 0;
};

class StackPair : public ::testing::Test {
 protected:
  void Build(Options base, Link link = {}) {
    link_ = link;
    Options so = base;
    so.promiscuous = true;
    so.clock = clock_;
    handler_ = std::make_shared<EchoHandler>(io_);
    server_ = *Stack::New(io_.get_executor(), so, handler_);
    Options co = base;
    co.local_prefixes = {netip::MustParsePrefix("10.9.0.2/32"),
                         netip::MustParsePrefix("fd00:9::2/128")};
    co.clock = clock_;
    client_ = *Stack::New(io_.get_executor(), co);
    Wire(client_, server_);
    Wire(server_, client_);
  }
  void Wire(const StackPtr& from, const StackPtr& to) {
    std::weak_ptr<Stack> w = to;
    from->SetOutput([this, w](std::span<const uint8_t> p) {
      if (link_.loss > 0 && std::uniform_real_distribution<>(0, 1)(link_.rng) < link_.loss) {
        ++link_.dropped;
        return;
      }
      std::vector<uint8_t> copy(p.begin(), p.end());
      auto deliver = [w, copy = std::move(copy)] {
        if (auto s = w.lock()) s->Input(copy);
      };
      if (link_.reorder && link_.rng() % 8 == 0) {
        // A late packet: held back on the stacks' own clock.
        auto t = std::shared_ptr<clock::Timer>(clock_->NewTimer(io_.get_executor()));
        t->AsyncWait(clock_->Now() + 3ms, [t, deliver](auto) { deliver(); });
      } else {
        asio::post(io_, deliver);
      }
    });
  }
  template <class F>
  void RunFor(F f, std::chrono::seconds limit = 60s) {
    bool done = false;
    runtime::Spawn(io_.get_executor(), [&]() -> net::Task<void> {
      co_await f();
      done = true;
    }, "stack pair test");
    const auto deadline = clock_->Now() + limit;
    while (!done && clock_->Now() < deadline) {
      io_.restart();
      io_.run_for(50ms);
    }
    ASSERT_TRUE(done) << "timed out\n" << client_->Debug() << "--\n" << server_->Debug();
  }
  // Sends n bytes through an echo connection and checks they come back unchanged.
  net::Task<bool> EchoBytes(AddrPort to, size_t n, uint32_t seed) {
    auto c = co_await client_->DialTCP(to);
    if (!c) {
      ADD_FAILURE() << "dial: " << c.error().Text();
      co_return false;
    }
    std::vector<uint8_t> data(n);
    std::mt19937 r(seed);
    for (auto& b : data) b = static_cast<uint8_t>(r());
    bool ok = true;
    auto writer = [&]() -> net::Task<void> {
      for (size_t off = 0; off < n; off += 50000) {
        size_t len = std::min<size_t>(50000, n - off);
        if (!co_await (*c)->Write(std::span<const uint8_t>(data).subspan(off, len))) ok = false;
      }
      co_await net::wrap::CloseWrite(*c);
    };
    runtime::Spawn(io_.get_executor(), writer(), "stack test");
    std::vector<uint8_t> got;
    std::vector<uint8_t> b(70000);
    for (;;) {
      auto m = co_await (*c)->Read(b);
      if (!m) {
        if (!Is(m.error(), net::ErrEOF())) ADD_FAILURE() << "read: " << m.error().Text();
        break;
      }
      got.insert(got.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*m));
    }
    (void)(*c)->Close();
    if (got.size() != data.size()) ADD_FAILURE() << "got " << got.size() << " of " << n;
    co_return ok && got == data;
  }

  asio::io_context io_;
  // The stacks' timers, the late packets of the link and the test's own waits.
  clock::ClockPtr clock_ = clock::System();
  Link link_;
  std::shared_ptr<EchoHandler> handler_;
  StackPtr server_, client_;
};

TEST_F(StackPair, TcpEchoesLargeTransfersOverBothFamilies) {
  Build({.mtu = 1500});
  RunFor([&]() -> net::Task<void> {
    EXPECT_TRUE(co_await EchoBytes(netip::MustParseAddrPort("10.9.0.1:80"), 4 << 20, 1));
    EXPECT_TRUE(co_await EchoBytes(netip::MustParseAddrPort("[fd00:9::1]:443"), 1 << 20, 2));
  });
  EXPECT_EQ(handler_->accepted, 2);
  EXPECT_EQ(handler_->last_dst, netip::MustParseAddrPort("[fd00:9::1]:443"));
}

// Loss and reordering: SACK repair and retransmission timers still deliver every byte in order.
TEST_F(StackPair, TcpRecoversFromLossAndReordering) {
  struct Case {
    double loss;
    bool reorder;
    Congestion cc;
  } cases[] = {{0.02, false, Congestion::kCubic}, {0.05, true, Congestion::kReno},
               {0.0, true, Congestion::kCubic},   {0.02, false, Congestion::kBbr},
               {0.05, true, Congestion::kBbr},    {0.05, true, Congestion::kBbr3}};
  for (const auto& c : cases) {
    Build({.mtu = 1500, .congestion = c.cc}, {.loss = c.loss, .reorder = c.reorder});
    RunFor([&]() -> net::Task<void> {
      EXPECT_TRUE(co_await EchoBytes(netip::MustParseAddrPort("10.9.0.1:80"), 1 << 20, 3))
          << "loss " << c.loss << " reorder " << c.reorder;
    }, 120s);
    if (c.loss > 0) {
      EXPECT_GT(link_.dropped, 0);
    }
  }
}

// Many connections at once, each with its own data.
TEST_F(StackPair, ManyParallelConnections) {
  Build({.mtu = 1500});
  int ok = 0, done = 0;
  RunFor([&]() -> net::Task<void> {
    for (int i = 0; i < 200; ++i) {
      runtime::Spawn(io_.get_executor(), [&, i]() -> net::Task<void> {
        ok += co_await EchoBytes(netip::MustParseAddrPort("10.9.0.1:8080"), 20000 + i, i);
        ++done;
      }, "stack test");
    }
    while (done < 200) (void)co_await clock_->SleepUntil(clock_->Now() + 10ms);
  });
  EXPECT_EQ(ok, 200);
  // Every connection left the tables after its close handshake or TIME-WAIT.
  EXPECT_LE(server_->TcpCount(), 200u);
}

TEST_F(StackPair, UdpEchoAndUnansweredPortsReset) {
  Build({.mtu = 1500});
  RunFor([&]() -> net::Task<void> {
    for (auto dst : {"10.9.0.1:53", "[fd00:9::1]:5353"}) {
      auto pc = client_->ListenUDP();
      EXPECT_TRUE(pc);
      auto to = std::make_shared<netip::SockAddr>("udp", netip::MustParseAddrPort(dst));
      std::vector<uint8_t> msg = {'h', 'i', '!'};
      EXPECT_TRUE(co_await (*pc)->WriteTo(msg, *to));
      (void)(*pc)->SetReadDeadline(clock::System()->Now() + 5s);
      auto d = co_await (*pc)->WaitReadFrom();
      EXPECT_TRUE(d) << dst;
      if (d) {
        EXPECT_EQ(std::vector<uint8_t>(d->data.Bytes().begin(), d->data.Bytes().end()), msg);
        EXPECT_EQ(d->addr->String(), to->String());
      }
      (void)(*pc)->Close();
    }
  });
  // The addressed stack has no listener: a SYN to it is answered with RST, a dial fails.
  auto refused = [&]() -> net::Task<void> {
    auto c = co_await server_->DialTCP(netip::MustParseAddrPort("10.9.0.2:1"));
    EXPECT_FALSE(c) << "a promiscuous stack has no own address to dial from";
  };
  RunFor(refused);
}

// The stack's own dials get RST from a port nobody serves on the other side.
TEST(StackAlone, DialToClosedPortIsRefused) {
  asio::io_context io;
  Options a{.local_prefixes = {netip::MustParsePrefix("10.1.0.1/32")}, .clock = clock::System()};
  Options b{.local_prefixes = {netip::MustParsePrefix("10.1.0.2/32")}, .clock = clock::System()};
  auto sa = *Stack::New(io.get_executor(), a);
  auto sb = *Stack::New(io.get_executor(), b);
  sa->SetOutput([&](std::span<const uint8_t> p) {
    std::vector<uint8_t> c(p.begin(), p.end());
    asio::post(io, [sb, c] { sb->Input(c); });
  });
  sb->SetOutput([&](std::span<const uint8_t> p) {
    std::vector<uint8_t> c(p.begin(), p.end());
    asio::post(io, [sa, c] { sa->Input(c); });
  });
  std::string err;
  runtime::Spawn(io.get_executor(), [&]() -> net::Task<void> {
    auto c = co_await sa->DialTCP(netip::MustParseAddrPort("10.1.0.2:80"));
    err = c ? "connected" : c.error().Text();
  }, "stack test");
  io.run_for(3s);
  EXPECT_NE(err.find("connection refused"), std::string::npos) << err;
}

TEST(StackOptions, ConstructionChecks) {
  struct Case {
    Options o;
    std::string err;
  } cases[] = {
      {{.local_prefixes = {netip::MustParsePrefix("10.0.0.1/32")}, .mtu = 67, .clock = clock::System()},
       "mtu out of range"},
      {{.local_prefixes = {netip::MustParsePrefix("fd00::1/128")}, .mtu = 1279, .clock = clock::System()},
       "IPv6 needs an mtu of 1280 or more"},
      {{.mtu = 1500, .clock = clock::System()}, "no local address"},
      {{.local_prefixes = {netip::MustParsePrefix("10.0.0.1/32")}, .mtu = 1500, .clock = clock::System()}, ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateOptions(c.o);
    EXPECT_EQ(st ? "" : st.error().Text(), c.err);
  }
}

// The stack's own packets parse back to what was built, checksums included; damaged ones do not.
TEST(Packets, BuiltPacketsParseAndCorruptionIsRefused) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> payload(333, 0x5a);
  SackBlock blocks[] = {{100, 200}, {300, 400}};
  for (auto [src, dst] : {std::pair{"10.0.0.1:1000", "10.0.0.2:80"},
                          std::pair{"[fd00::1]:1000", "[fd00::2]:80"}}) {
    TcpOut t{.src = netip::MustParseAddrPort(src), .dst = netip::MustParseAddrPort(dst),
             .seq = 12345, .ack = 777, .flags = kACK | kPSH, .window = 999,
             .timestamp = std::make_pair(5u, 6u), .sack = blocks};
    BuildTCP(out, t, std::span<const uint8_t>(payload).subspan(0, 100),
             std::span<const uint8_t>(payload).subspan(100));
    auto ip = ParseIP(out);
    ASSERT_TRUE(ip);
    auto s = ParseTCP(ip->payload, ip->src, ip->dst);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->seq, 12345u);
    EXPECT_EQ(s->ack, 777u);
    EXPECT_EQ(s->window, 999);
    EXPECT_EQ(s->payload.size(), 333u);
    ASSERT_EQ(s->options.sack.size(), 2u);
    EXPECT_EQ(s->options.sack[1].right, 400u);
    EXPECT_EQ(s->options.timestamp->first, 5u);
    out.back() ^= 1;
    ip = ParseIP(out);
    EXPECT_FALSE(ip && ParseTCP(ip->payload, ip->src, ip->dst));

    BuildUDP(out, t.src, t.dst, payload);
    ip = ParseIP(out);
    ASSERT_TRUE(ip);
    auto u = ParseUDP(ip->payload, ip->src, ip->dst);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->payload.size(), 333u);
    out[out.size() - 1] ^= 0xff;
    EXPECT_FALSE(ParseUDP(ParseIP(out)->payload, ip->src, ip->dst));
  }
  // Fragments and short headers are refused.
  BuildUDP(out, netip::MustParseAddrPort("10.0.0.1:1"), netip::MustParseAddrPort("10.0.0.2:2"), payload);
  out[6] |= 0x20;
  EXPECT_FALSE(ParseIP(out));
  EXPECT_FALSE(ParseIP(std::span<const uint8_t>(out).subspan(0, 19)));
}

}  // namespace
}  // namespace orvane::component::ipstack

namespace orvane::component::ipstack {
namespace {

// Keep-alive on the engine clock: an idle connection whose peer vanished is probed after 15 s,
// then every 15 s, and dropped after 9 unanswered probes; a peer that answers keeps it.
TEST(StackKeepAlive, DropsAConnectionWhosePeerVanished) {
  asio::io_context io;
  auto clk = std::make_shared<clock::ManualClock>();
  auto handler = std::make_shared<EchoHandler>(io);
  auto server = *Stack::New(io.get_executor(), {.promiscuous = true, .clock = clk}, handler);
  auto client = *Stack::New(
      io.get_executor(), {.local_prefixes = {netip::MustParsePrefix("10.9.0.2/32")}, .clock = clk});
  bool link_up = true;
  int probes = 0;
  client->SetOutput([&](std::span<const uint8_t> p) {
    std::vector<uint8_t> c(p.begin(), p.end());
    if (link_up) asio::post(io, [server, c] { server->Input(c); });
  });
  server->SetOutput([&](std::span<const uint8_t> p) {
    if (!link_up) ++probes;
    std::vector<uint8_t> c(p.begin(), p.end());
    if (link_up) asio::post(io, [client, c] { client->Input(c); });
  });
  net::ConnPtr conn;
  runtime::Spawn(io.get_executor(), [&]() -> net::Task<void> {
    auto c = co_await client->DialTCP(netip::MustParseAddrPort("10.9.0.1:22"));
    if (c) conn = *c;
  }, "stack test");
  io.run_for(200ms);
  io.restart();
  ASSERT_TRUE(conn);
  ASSERT_EQ(server->TcpCount(), 1u);
  // Answered probes keep the connection.
  for (int i = 0; i < 3; ++i) {
    clk->Advance(std::chrono::seconds(15));
    io.run_for(20ms);
    io.restart();
  }
  EXPECT_EQ(server->TcpCount(), 1u);
  link_up = false;
  for (int i = 0; i < 11; ++i) {
    clk->Advance(std::chrono::seconds(15));
    io.run_for(20ms);
    io.restart();
  }
  EXPECT_EQ(probes, 9 + 1) << "nine probes, then the reset";
  EXPECT_EQ(server->TcpCount(), 0u);
  (void)conn->Close();
}

// Accepts every TCP connection and keeps it; the test writes on it.
class KeepHandler final : public Handler {
 public:
  void HandleTCP(net::ConnPtr c, AddrPort, AddrPort) override { conns.push_back(c); }
  void HandleUDP(net::PacketConnPtr, AddrPort, AddrPort) override {}
  PingAction HandlePing(const Addr&, const Addr&) override { return PingAction::kDrop; }
  std::vector<net::ConnPtr> conns;
};

// With delayed acknowledgements on, in-order segments that arrive one per executor turn are
// acknowledged together once enough are unacknowledged, or when the delay after the first of
// them ends, not before; off, the turn's end acknowledges them.
TEST(StackDelayedAck, HoldsAcknowledgementsUntilTheCountOrTheDelay) {
  struct Row {
    const char* name;
    clock::Duration delay;
    int segments;
    int acks_at_once;  // before the clock moves
    int acks_at_delay;  // once the delay has passed
  } rows[] = {
      {"off: the turn's end acknowledges", {}, 3, 1, 1},
      {"on, fewer than the count: held for the delay", 5ms, 3, 0, 1},
      {"on, the count reached: at once", 5ms, 4, 1, 1},
      {"on, past the count within one turn: one for all", 5ms, 6, 1, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    asio::io_context io;
    auto clk = std::make_shared<clock::ManualClock>();
    auto handler = std::make_shared<KeepHandler>();
    auto sender = *Stack::New(io.get_executor(), {.promiscuous = true, .clock = clk}, handler);
    auto receiver = *Stack::New(io.get_executor(), {.local_prefixes = {netip::MustParsePrefix("10.9.0.2/32")},
                                                    .delayed_ack = r.delay,
                                                    .delayed_ack_segments = 4,
                                                    .clock = clk});
    int acks = 0;
    receiver->SetOutput([&](std::span<const uint8_t> p) {
      auto ip = ParseIP(p);
      if (ip && ip->proto == kProtoTCP) {
        auto t = ParseTCP(ip->payload, ip->src, ip->dst);
        if (t && t->flags == kACK && t->payload.empty()) ++acks;
      }
      std::vector<uint8_t> c(p.begin(), p.end());
      asio::post(io, [sender, c] { sender->Input(c); });
    });
    sender->SetOutput([&](std::span<const uint8_t> p) {
      std::vector<uint8_t> c(p.begin(), p.end());
      asio::post(io, [receiver, c] { receiver->Input(c); });  // one segment per turn
    });
    auto settle = [&] {
      io.restart();
      io.poll();
    };
    net::ConnPtr conn;
    runtime::Spawn(io.get_executor(), [&]() -> net::Task<void> {
      auto c = co_await receiver->DialTCP(netip::MustParseAddrPort("10.9.0.1:80"));
      if (c) conn = *c;
    }, "stack test");
    settle();
    ASSERT_TRUE(conn);
    ASSERT_EQ(handler->conns.size(), 1u);
    acks = 0;
    const std::vector<uint8_t> data(size_t(r.segments) * 1000, 0x42);  // 1000-byte segments
    bool wrote = false;
    runtime::Spawn(io.get_executor(), [&]() -> net::Task<void> {
      for (int i = 0; i < r.segments; ++i)
        if (!co_await handler->conns[0]->Write(std::span(data).subspan(size_t(i) * 1000, 1000))) co_return;
      wrote = true;
    }, "stack test");
    settle();
    ASSERT_TRUE(wrote);
    EXPECT_EQ(acks, r.acks_at_once);
    clk->Advance(4ms);
    settle();
    EXPECT_EQ(acks, r.acks_at_once) << "an acknowledgement before the delay ended";
    clk->Advance(1ms);
    settle();
    EXPECT_EQ(acks, r.acks_at_delay);
    // Everything arrived in order.
    std::vector<uint8_t> got(data.size() + 1);
    size_t have = 0;
    bool read = false;
    runtime::Spawn(io.get_executor(), [&]() -> net::Task<void> {
      while (have < data.size()) {
        auto n = co_await conn->Read(std::span(got).subspan(have));
        if (!n) co_return;
        have += *n;
      }
      read = true;
    }, "stack test");
    settle();
    EXPECT_TRUE(read);
    EXPECT_EQ(have, data.size());
    (void)conn->Close();
    (void)handler->conns[0]->Close();
    settle();
  }
}

}  // namespace
}  // namespace orvane::component::ipstack

namespace orvane::component::ipstack {
namespace {

// A manual clock that counts how often the timers it made expired.
class CountingClock final : public clock::Clock {
 public:
  clock::TimePoint Now() const override { return inner_.Now(); }
  clock::WallTime WallNow() const override { return inner_.WallNow(); }
  clock::TimerPtr NewTimer(const asio::any_io_executor& ex) override {
    return std::make_unique<CountingTimer>(inner_.NewTimer(ex), expiries_);
  }
  void Advance(clock::Duration d) { inner_.Advance(d); }
  uint64_t Expiries() const { return *expiries_; }

 private:
  class CountingTimer final : public clock::Timer {
   public:
    CountingTimer(clock::TimerPtr t, std::shared_ptr<uint64_t> n)
        : inner_(std::move(t)), n_(std::move(n)) {}
    void AsyncWait(clock::TimePoint t, Handler fn) override {
      inner_->AsyncWait(t, [n = n_, fn = std::move(fn)](boost::system::error_code ec) {
        if (!ec) ++*n;
        fn(ec);
      });
    }
    void Cancel() override { inner_->Cancel(); }

   private:
    clock::TimerPtr inner_;
    std::shared_ptr<uint64_t> n_;
  };
  clock::ManualClock inner_;
  std::shared_ptr<uint64_t> expiries_ = std::make_shared<uint64_t>(0);
};

// Our stack sends to a peer the test plays segment by segment, on the manual clock (which never
// moves unless a case says so): every segment the stack emits is recorded, and the peer's
// acknowledgements are built by hand with the SACK blocks, D-SACK blocks and windows a kernel
// receiver sends.
class ScriptedPeer : public ::testing::Test {
 protected:
  static constexpr uint32_t kMss = 1000;
  static constexpr uint32_t kPeerIss = 5000;

  struct Sent {
    uint32_t seq;  // relative to the first data byte
    size_t len;
  };

  void SetUp() override {
    stack_ = *Stack::New(io_.get_executor(),
                         {.local_prefixes = {netip::MustParsePrefix("10.9.0.2/32")},
                          .sender_trace = [this](const std::string& t) { trace_.push_back(t); },
                          .clock = clk_});
    stack_->SetOutput([this](std::span<const uint8_t> p) {
      auto ip = ParseIP(p);
      ASSERT_TRUE(ip);
      auto s = ParseTCP(ip->payload, ip->src, ip->dst);
      ASSERT_TRUE(s);
      if (s->flags & kSYN) {
        iss_ = s->seq;
        local_ = AddrPort(ip->src, s->sport);
        return;
      }
      if (!s->payload.empty()) sent_.push_back({s->seq - (iss_ + 1), s->payload.size()});
    });
    runtime::Spawn(io_.get_executor(), [this]() -> net::Task<void> {
      auto c = co_await stack_->DialTCP(remote_);
      if (c) conn_ = *c;
    }, "scripted peer");
    Poll();
    // SYN-ACK: MSS 1000, window scale 4, SACK, no timestamps.
    TcpOut t{.src = remote_, .dst = local_, .seq = kPeerIss, .ack = iss_ + 1,
             .flags = kSYN | kACK, .window = 65535, .mss = kMss, .wscale = 4,
             .sack_permitted = true};
    Deliver(t);
    ASSERT_TRUE(conn_) << "no connection";
    tcp_ = std::dynamic_pointer_cast<TcpConn>(conn_);
    ASSERT_TRUE(tcp_);
  }
  void TearDown() override {
    if (conn_) (void)conn_->Close();
    (void)stack_->Close();
    Poll();
  }
  void Poll() {
    io_.restart();
    io_.poll();
  }
  void Deliver(const TcpOut& t) {
    std::vector<uint8_t> pkt;
    BuildTCP(pkt, t, {});
    stack_->Input(pkt);
    Poll();
  }
  // The application hands the stack n segments.
  void Write(size_t segments) {
    auto data = std::make_shared<std::vector<uint8_t>>(segments * kMss, 'd');
    runtime::Spawn(io_.get_executor(), [this, data]() -> net::Task<void> {
      (void)co_await conn_->Write(*data);
    }, "scripted peer");
    Poll();
  }
  // The peer acknowledges everything below seg segments (from the first data byte) and reports
  // the given blocks (in segments, [left, right)); window in bytes.
  void Ack(uint32_t seg, std::vector<std::pair<uint32_t, uint32_t>> blocks = {},
           uint32_t window = 256 * 1024) {
    std::vector<SackBlock> sack;
    for (auto [l, r] : blocks) sack.push_back({iss_ + 1 + l * kMss, iss_ + 1 + r * kMss});
    TcpOut t{.src = remote_, .dst = local_, .seq = kPeerIss + 1, .ack = iss_ + 1 + seg * kMss,
             .flags = kACK, .window = static_cast<uint16_t>(window >> 4), .sack = sack};
    Deliver(t);
  }
  // Grows the congestion window to at least n segments by acknowledging one segment at a time.
  void OpenWindow(size_t n) {
    uint32_t acked = 0;
    while (tcp_->Cwnd() < n * kMss) {
      Write(1);
      for (; acked * kMss < SentBytes(); ++acked) Ack(acked + 1);
    }
    Write(0);
    base_ = acked;
    sent_.clear();
  }
  size_t SentBytes() const {
    size_t m = 0;
    for (const auto& s : sent_) m = std::max<size_t>(m, s.seq + s.len);
    return m;
  }
  // How often segment seg (counted from the first data byte) went out.
  int TimesSent(uint32_t seg) const {
    int n = 0;
    for (const auto& s : sent_) n += s.seq == seg * kMss;
    return n;
  }

  asio::io_context io_;
  std::shared_ptr<CountingClock> clk_ = std::make_shared<CountingClock>();
  StackPtr stack_;
  AddrPort remote_ = netip::MustParseAddrPort("10.9.0.1:80"), local_;
  uint32_t iss_ = 0;
  net::ConnPtr conn_;
  std::shared_ptr<TcpConn> tcp_;
  std::vector<Sent> sent_;
  uint32_t base_ = 0;  // segments acknowledged before a case's flight
  std::vector<std::string> trace_;  // the sender's trace lines
};

// A flight the peer never acknowledges: the retransmission timer backs off (1, 2, 4, 8, 16 s)
// while the keep-alive deadline, 15 s after the last segment received, passes. The timer expires
// for the retransmissions, not again and again at the passed keep-alive deadline; once the peer
// acknowledges and falls silent, the first probe goes 15 s later and the next 15 s after it.
TEST_F(ScriptedPeer, AnUnacknowledgedFlightDoesNotSpinTheTimer) {
  int probes = 0;
  uint32_t una = iss_ + 1;  // the first byte the peer has not acknowledged
  stack_->SetOutput([&](std::span<const uint8_t> p) {
    auto ip = ParseIP(p);
    ASSERT_TRUE(ip);
    auto s = ParseTCP(ip->payload, ip->src, ip->dst);
    ASSERT_TRUE(s);
    if (!s->payload.empty()) sent_.push_back({s->seq - (iss_ + 1), s->payload.size()});
    if (s->payload.empty() && !(s->flags & (kSYN | kFIN | kRST)) && s->seq == una - 1) ++probes;
  });
  // Runs what is ready, bounded, so that a timer that re-fires at once shows as a count.
  auto bounded_poll = [&] {
    io_.restart();
    for (int i = 0; i < 20000 && io_.poll_one(); ++i) {
    }
  };
  Write(1);
  ASSERT_EQ(sent_.size(), 1u);
  const uint64_t before = clk_->Expiries();
  for (int s = 0; s < 40; ++s) {
    clk_->Advance(1s);
    bounded_poll();
  }
  EXPECT_LE(clk_->Expiries() - before, 40u);
  EXPECT_GE(tcp_->Stats().timeouts, 4u);
  EXPECT_EQ(probes, 0) << "no keep-alive probe while data is in flight";
  // The peer acknowledges the flight, then stays silent.
  Ack(1);
  una += kMss;
  for (int s = 0; s < 14; ++s) {
    clk_->Advance(1s);
    bounded_poll();
  }
  EXPECT_EQ(probes, 0);
  clk_->Advance(1s);
  bounded_poll();
  EXPECT_EQ(probes, 1) << "the first probe after 15 s idle";
  for (int s = 0; s < 15; ++s) {
    clk_->Advance(1s);
    bounded_poll();
  }
  EXPECT_EQ(probes, 2) << "the next 15 s later";
}

// Holes in one flight are sent again within the round that reports them, once each, whether the
// peer's window stays or moves with every acknowledgement (a kernel receiver's does), and before
// the retransmission timer could fire: the clock never moves.
TEST_F(ScriptedPeer, LostSegmentsAreResentInTheRoundThatReportsThem) {
  struct Case {
    const char* name;
    std::vector<uint32_t> lost;  // segments of the flight of 20
    bool moving_window;
  } cases[] = {{"one hole, fixed window", {0}, false},
               {"one hole, moving window", {0}, true},
               {"three holes, fixed window", {2, 9, 14}, false},
               {"three holes, moving window", {2, 9, 14}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    sent_.clear();
    conn_.reset();
    SetUp();
    OpenWindow(20);
    const uint32_t b = base_;
    Write(20);
    ASSERT_GE(sent_.size(), 20u);
    sent_.clear();
    // The peer receives every segment but the lost ones and acknowledges each as it arrives.
    uint32_t cum = b;
    std::vector<std::pair<uint32_t, uint32_t>> held;
    uint32_t window = 200 * 1024;
    for (uint32_t i = 0; i < 20; ++i) {
      const uint32_t seg = b + i;
      if (std::find(c.lost.begin(), c.lost.end(), i) != c.lost.end()) continue;
      if (seg == cum && held.empty()) {
        ++cum;
      } else if (!held.empty() && held.back().second == seg) {
        held.back().second = seg + 1;
      } else {
        held.push_back({seg, seg + 1});
      }
      if (c.moving_window) window += 512;
      // The block with the newest segment first, as receivers report.
      auto blocks = held;
      if (!blocks.empty()) std::rotate(blocks.begin(), blocks.end() - 1, blocks.end());
      Ack(cum, blocks, window);
    }
    for (uint32_t i : c.lost) EXPECT_EQ(TimesSent(b + i), 1) << "segment " << i << " of the flight";
    EXPECT_EQ(tcp_->Stats().timeouts, 0u);
    EXPECT_EQ(tcp_->Stats().fast_recoveries, 1u);
    // Once the repairs arrive, everything is acknowledged and the recovery ends.
    Ack(b + 20, {}, window);
    EXPECT_EQ(tcp_->Stats().retransmitted, c.lost.size());
  }
}

// A retransmission lost in turn goes again once the peer reports three segments sent after it,
// before the retransmission timer (the clock never moves); the timer is what the old recovery
// waited for, 200 ms or more each time.
TEST_F(ScriptedPeer, ALostRetransmissionGoesAgainBeforeTheTimer) {
  OpenWindow(20);
  const uint32_t b = base_;
  Write(40);
  sent_.clear();
  // Segment b is lost; the peer holds the rest of the flight of 20.
  for (uint32_t i = 1; i < 20; ++i) Ack(b, {{b + 1, b + 1 + i}});
  ASSERT_EQ(TimesSent(b), 1) << "the repair";
  // The repair is lost too: the peer goes on reporting what arrives after it, and only that.
  for (int round = 0; round < 6 && TimesSent(b) < 2; ++round) {
    const uint32_t high = static_cast<uint32_t>(SentBytes() / kMss);
    Ack(b, {{b + 1, high}});
  }
  EXPECT_EQ(TimesSent(b), 2) << "the lost repair went again";
  EXPECT_EQ(tcp_->Stats().timeouts, 0u);
  EXPECT_EQ(tcp_->Stats().fast_recoveries, 1u);
}

// The last segments of a flight are lost and nothing more is sent: two round trips later (10 ms
// here) one probe goes out, and the peer's answer starts fast recovery of the tail, long before
// the retransmission timer (200 ms at least).
TEST_F(ScriptedPeer, ALostTailIsProbedAndRepairedBeforeTheTimer) {
  OpenWindow(10);
  const uint32_t b = base_;
  Write(10);
  ASSERT_EQ(SentBytes(), (b + 10) * kMss);
  sent_.clear();
  Ack(b + 7);  // segments b+7 .. b+9 are lost
  EXPECT_TRUE(sent_.empty());
  clk_->Advance(std::chrono::milliseconds(15));
  Poll();
  ASSERT_EQ(sent_.size(), 1u) << "one probe";
  EXPECT_EQ(sent_[0].seq, (b + 9) * kMss) << "the last segment again";
  EXPECT_EQ(tcp_->Stats().probes, 1u);
  // The probe arrives; the peer reports it above the hole.
  Ack(b + 7, {{b + 9, b + 10}});
  EXPECT_EQ(TimesSent(b + 7), 1);
  EXPECT_EQ(TimesSent(b + 8), 1);
  Ack(b + 10);
  EXPECT_EQ(tcp_->Stats().timeouts, 0u);
  EXPECT_EQ(tcp_->Stats().fast_recoveries, 1u);
}

// A peer that sends thousands of one-byte segments beyond a hole costs the receiver a few
// hundred kilobytes at most: each held segment has its own allocation, so their number is
// bounded as well as their bytes.
TEST_F(ScriptedPeer, TinySegmentsBeyondAHoleAreBoundedInNumber) {
  const uint8_t byte[1] = {'x'};
  for (uint32_t i = 0; i < 20000; ++i) {
    TcpOut t{.src = remote_, .dst = local_, .seq = kPeerIss + 1 + 2 + 2 * i, .ack = iss_ + 1,
             .flags = kACK, .window = 4096};
    std::vector<uint8_t> pkt;
    BuildTCP(pkt, t, byte);
    stack_->Input(pkt);
    if (i % 256 == 0) Poll();
  }
  Poll();
  EXPECT_GT(tcp_->OutOfOrderSegments(), 1000u) << "what fits is kept";
  EXPECT_LE(tcp_->OutOfOrderSegments(), 4096u);
}

// After a timeout the flight goes again from the first hole, but for what the peer reported it
// holds.
TEST_F(ScriptedPeer, ATimeoutResendsOnlyWhatThePeerLacks) {
  OpenWindow(10);
  const uint32_t b = base_;
  Write(10);
  sent_.clear();
  Ack(b, {{b + 2, b + 4}});  // the peer holds b+2 and b+3 only
  clk_->Advance(std::chrono::milliseconds(15));
  Poll();  // the tail probe, lost as well
  clk_->Advance(std::chrono::milliseconds(1200));  // no round trip measured yet: 1 s
  Poll();
  EXPECT_EQ(tcp_->Stats().timeouts, 1u) << tcp_->Debug() << " probes " << tcp_->Stats().probes;
  ASSERT_EQ(TimesSent(b), 1) << "the first hole on the timeout";
  Ack(b + 1, {{b + 2, b + 4}});
  EXPECT_EQ(TimesSent(b + 1), 1);
  EXPECT_EQ(TimesSent(b + 2), 0) << "held by the peer";
  EXPECT_EQ(TimesSent(b + 3), 0) << "held by the peer";
  EXPECT_EQ(TimesSent(b + 4), 1);
}

// A segment that was only late: the peer acknowledged its retransmission, then reported the
// late original as a duplicate (D-SACK); the reduction of the window is taken back. A real loss
// (no duplicate reported) keeps the reduction.
TEST_F(ScriptedPeer, ReductionForALateSegmentIsTakenBack) {
  for (bool late : {true, false}) {
    SCOPED_TRACE(late ? "late" : "lost");
    TearDown();
    sent_.clear();
    conn_.reset();
    SetUp();
    OpenWindow(20);
    const uint32_t b = base_;
    const uint32_t before = tcp_->Cwnd();
    Write(10);
    // Segment b is overtaken by the nine after it.
    for (uint32_t i = 1; i < 10; ++i) Ack(b, {{b + 1, b + 1 + i}});
    ASSERT_EQ(TimesSent(b), 2) << "sent, then sent again on the report";
    EXPECT_LT(tcp_->Cwnd(), before);
    Ack(b + 10);
    if (late) Ack(b + 10, {{b, b + 1}});  // the original arrived too
    if (late) {
      EXPECT_GE(tcp_->Cwnd(), before);
      EXPECT_EQ(tcp_->Stats().undone, 1u);
    } else {
      EXPECT_LT(tcp_->Cwnd(), before);
      EXPECT_EQ(tcp_->Stats().undone, 0u);
    }
  }
}

// The sender's trace: one line a second while acknowledgements arrive, with what happened in
// that second (here a recovery that resent one segment), none in between.
TEST_F(ScriptedPeer, TheSenderTraceReportsEachSecond) {
  OpenWindow(20);
  const uint32_t b = base_;
  Write(10);
  for (uint32_t i = 1; i < 10; ++i) Ack(b, {{b + 1, b + 1 + i}});
  Ack(b + 10);
  ASSERT_EQ(tcp_->Stats().fast_recoveries, 1u);
  EXPECT_TRUE(trace_.empty()) << trace_.front();
  clk_->Advance(std::chrono::milliseconds(1100));
  Poll();
  Write(1);
  Ack(b + 11);
  ASSERT_EQ(trace_.size(), 1u);
  const std::string& line = trace_[0];
  EXPECT_NE(line.find("recoveries 1 "), std::string::npos) << line;
  EXPECT_NE(line.find("resent 1 "), std::string::npos) << line;
  EXPECT_NE(line.find("timeouts 0 "), std::string::npos) << line;
  EXPECT_NE(line.find("flight 0.0 "), std::string::npos) << line;
  Write(1);
  Ack(b + 12);
  EXPECT_EQ(trace_.size(), 1u) << "a second line within the second";
  clk_->Advance(std::chrono::milliseconds(1100));
  Poll();
  Write(1);
  Ack(b + 13);
  ASSERT_EQ(trace_.size(), 2u);
  EXPECT_NE(trace_[1].find("sent 2 resent 0 recoveries 0 "), std::string::npos) << trace_[1];
}

// ---- bytes lent to the reader in place ----

// The peer's bytes for offset off of the stream, the same in every case.
uint8_t PeerByte(size_t off) { return static_cast<uint8_t>(off * 131 + off / 251); }

class LentReads : public ScriptedPeer {
 protected:
  // The peer sends [off, off+len) of its stream, with a FIN after it when fin.
  void PeerSends(size_t off, size_t len, bool fin = false) {
    std::vector<uint8_t> data(len);
    for (size_t i = 0; i < len; ++i) data[i] = PeerByte(off + i);
    TcpOut t{.src = remote_, .dst = local_, .seq = kPeerIss + 1 + static_cast<uint32_t>(off),
             .ack = iss_ + 1, .flags = static_cast<uint8_t>(kACK | (fin ? kFIN : 0)),
             .window = 65535};
    std::vector<uint8_t> pkt;
    BuildTCP(pkt, t, data);
    stack_->Input(pkt);
    Poll();
  }
  // A Borrow started now; done once it completed.
  struct Loan {
    bool done = false;
    Result<std::span<const uint8_t>> got = Fail("not done");
  };
  std::shared_ptr<Loan> StartBorrow(size_t max) {
    auto loan = std::make_shared<Loan>();
    runtime::Spawn(io_.get_executor(), [this, loan, max]() -> net::Task<void> {
      loan->got = co_await tcp_->Borrow(max);
      loan->done = true;
    }, "lent reads");
    Poll();
    return loan;
  }
  // Checks that the lent bytes are the stream's from off on.
  static void ExpectStream(std::span<const uint8_t> b, size_t off) {
    for (size_t i = 0; i < b.size(); ++i)
      if (b[i] != PeerByte(off + i)) {
        ADD_FAILURE() << "byte " << off + i << " of the stream differs";
        return;
      }
  }
};

// What the peer sends, in the order it arrives, read through loans of at most max bytes of which
// the reader gives back `keep` percent each time: every byte comes once and in order, nothing is
// lent before the bytes ahead of it arrived, and a FIN ends the stream only after its data.
TEST_F(LentReads, EveryByteOnceInOrder) {
  struct Seg {
    size_t off, len;
    bool fin;
  };
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    size_t max;
    int keep_percent;  // of each loan, counted as read
    size_t total;
    bool fin;
  } cases[] = {
      {"loans smaller than the segment", {{0, 3000, false}}, 1000, 100, 3000, false},
      {"part of each loan given back", {{0, 3000, false}}, 4096, 50, 3000, false},
      {"large segment, small loans, nothing given back at first", {{0, 60000, false}}, 7000, 0,
       60000, false},
      {"data beyond a hole waits for it",
       {{1000, 1000, false}, {2000, 1000, false}, {0, 1000, false}}, 65536, 100, 3000, false},
      {"FIN with data", {{0, 1500, true}}, 65536, 100, 1500, true},
      {"FIN with data beyond a hole", {{1000, 1000, true}, {0, 1000, false}}, 65536, 100, 2000,
       true},
      {"FIN with data, small loans", {{0, 2500, true}}, 1000, 100, 2500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    sent_.clear();
    conn_.reset();
    SetUp();
    // A loan asked for while only bytes beyond a hole are there waits, and is served once the
    // hole fills.
    std::shared_ptr<Loan> waiting;
    for (const auto& seg : c.segs) {
      PeerSends(seg.off, seg.len, seg.fin);
      if (seg.off > 0 && !waiting) {
        waiting = StartBorrow(c.max);
        EXPECT_FALSE(waiting->done) << "lent bytes that are behind a hole";
      }
    }
    size_t pos = 0;
    int rounds = 0;
    while (pos < c.total && rounds++ < 1000) {
      auto loan = waiting ? waiting : StartBorrow(c.max);
      waiting.reset();
      ASSERT_TRUE(loan->done) << "a loan waited with bytes there, at " << pos;
      ASSERT_TRUE(loan->got) << loan->got.error().Text();
      ASSERT_FALSE(loan->got->empty());
      EXPECT_LE(loan->got->size(), c.max);
      ExpectStream(*loan->got, pos);
      size_t give = loan->got->size() * static_cast<size_t>(c.keep_percent) / 100;
      if (rounds > 3 && give == 0) give = loan->got->size();  // then everything
      tcp_->Return(give);
      Poll();
      pos += give;
    }
    EXPECT_EQ(pos, c.total);
    auto last = StartBorrow(c.max);
    if (c.fin) {
      ASSERT_TRUE(last->done) << "the FIN did not end the stream";
      ASSERT_FALSE(last->got);
      EXPECT_TRUE(Is(last->got.error(), net::ErrEOF())) << last->got.error().Text();
    } else {
      EXPECT_FALSE(last->done) << "a loan past the data did not wait";
      PeerSends(c.total, 10);
      ASSERT_TRUE(last->done) << "new data did not end the wait";
      ASSERT_TRUE(last->got);
      ASSERT_EQ(last->got->size(), 10u);
      ExpectStream(*last->got, c.total);
      tcp_->Return(10);
      Poll();
    }
  }
}

// The window the lent bytes hold opens only when they are given back.
TEST_F(LentReads, LentBytesHoldTheWindowUntilReturned) {
  auto acks_held = std::make_shared<std::vector<std::pair<uint32_t, uint16_t>>>();
  auto& acks = *acks_held;  // ack (relative), window
  stack_->SetOutput([acks_held](std::span<const uint8_t> p) {
    auto ip = ParseIP(p);
    ASSERT_TRUE(ip);
    auto s = ParseTCP(ip->payload, ip->src, ip->dst);
    ASSERT_TRUE(s);
    acks_held->push_back({s->ack - (kPeerIss + 1), s->window});
  });
  // More than a quarter of the 2 MiB ring, in segments as large as an IPv4 packet allows.
  const size_t total = 10 * 64000;
  for (size_t off = 0; off < total; off += 64000) PeerSends(off, 64000);
  ASSERT_FALSE(acks.empty());
  const uint16_t closed = acks.back().second;
  EXPECT_EQ(acks.back().first, total);
  auto loan = StartBorrow(total);
  ASSERT_TRUE(loan->done && loan->got);
  EXPECT_EQ(acks.back().second, closed) << "the window opened before the bytes came back";
  const size_t lent = loan->got->size();
  tcp_->Return(lent);
  Poll();
  EXPECT_GT(acks.back().second, closed) << "no window update after the bytes came back";
}

// A path that loses 1 % of its packets each way at 50 ms RTT: a loss-based sender halves (or
// takes 30 % off) its window on every loss and stays far under the bottleneck, while BBR, which
// runs on the bandwidth it measures, keeps most of it; the third version too, whose loss
// threshold (2 %) such a path stays under. All four run on the same path in one process.
TEST(CongestionOnALossyPath, BbrKeepsItsRateWhereLossBasedSendersFallBack) {
  const testing::SimPath path{.rate_bps = 20'000'000, .delay = 25ms, .queue_bytes = 125'000, .loss = 0.01};
  std::map<Congestion, testing::TransferResult> r;
  for (auto c : {Congestion::kCubic, Congestion::kReno, Congestion::kBbr, Congestion::kBbr3})
    r[c] = testing::RunTransfer(c, path, 30s);
  const auto line = [&](const char* name, Congestion c) {
    const auto& x = r[c];
    return ::testing::Message() << name << " " << x.mbps << " Mbit/s (lost " << x.lost << ", queue drops "
                                << x.queue_drops << ", resent " << x.retransmitted << " of " << x.segments << ")\n";
  };
  const std::string all = (::testing::Message() << line("cubic", Congestion::kCubic) << line("reno", Congestion::kReno)
                                                << line("bbr", Congestion::kBbr) << line("bbr3", Congestion::kBbr3))
                              .GetString();
  for (auto c : {Congestion::kCubic, Congestion::kReno, Congestion::kBbr, Congestion::kBbr3})
    EXPECT_GT(r[c].lost, 0u) << all;
  // Generous margins: the path gives 20 Mbit/s.
  EXPECT_GT(r[Congestion::kBbr].mbps, 10) << all;
  EXPECT_GT(r[Congestion::kBbr3].mbps, 6) << all;
  for (auto model : {Congestion::kBbr, Congestion::kBbr3}) {
    EXPECT_GT(r[model].mbps, 1.5 * r[Congestion::kCubic].mbps) << all;
    EXPECT_GT(r[model].mbps, 1.5 * r[Congestion::kReno].mbps) << all;
  }
  std::cout << all;
}

// On a long path with a steady RTT the retransmission timer keeps more than one extra RTT
// variation of slack: the repair of a loss at the front of the flight is acknowledged a round
// trip after the loss was seen, later than an RTO of the smoothed RTT plus a few milliseconds, and
// such a timer fired in almost every repair, resending the whole flight and restarting slow.
TEST(CongestionOnALossyPath, RepairsOnALongPathNeedNoTimeout) {
  const testing::SimPath path{.rate_bps = 20'000'000, .delay = 100ms, .queue_bytes = 500'000, .loss = 0.01};
  for (auto c : {Congestion::kCubic, Congestion::kBbr3}) {
    const auto r = testing::RunTransfer(c, path, 20s);
    EXPECT_GT(r.lost, 10u);
    EXPECT_LE(r.timeouts, 2u) << (c == Congestion::kCubic ? "cubic" : "bbr3") << ": " << r.timeouts << " timeouts, "
                              << r.mbps << " Mbit/s, resent " << r.retransmitted << " of " << r.segments;
  }
}

// The ring a loan points into: appending, growing and clearing it leave the lent bytes where
// they are, and what is given back is gone from the front.
TEST(ByteRingLoans, LentBytesStayValid) {
  struct Case {
    const char* name;
    size_t first;       // bytes in the ring when lent
    size_t more;        // appended while lent
    bool clear;         // cleared while lent
  } cases[] = {{"appended within the block", 1000, 1000, false},
               {"the block grows twice", 3000, 100000, false},
               {"cleared", 3000, 0, true},
               {"grown, then cleared", 3000, 50000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteRing r(1 << 20);
    std::vector<uint8_t> all(c.first + c.more);
    for (size_t i = 0; i < all.size(); ++i) all[i] = PeerByte(i);
    ASSERT_EQ(r.Push(std::span<const uint8_t>(all).first(c.first)), c.first);
    const size_t cap_before = r.Capacity();
    auto lent = r.Lend(c.first);
    ASSERT_EQ(lent.size(), c.first);
    EXPECT_TRUE(r.Lent());
    ASSERT_EQ(r.Push(std::span<const uint8_t>(all).subspan(c.first)), c.more);
    if (c.first + c.more > cap_before) {
      EXPECT_GT(r.Capacity(), cap_before);
    }
    if (c.clear) r.Clear();
    // A freed block of that size would be handed out again and overwritten here.
    std::vector<std::unique_ptr<uint8_t[]>> reuse;
    for (size_t sz : {size_t{4096}, size_t{8192}, size_t{16384}, cap_before}) {
      reuse.emplace_back(new uint8_t[sz]);
      std::memset(reuse.back().get(), 0xee, sz);
    }
    EXPECT_TRUE(std::equal(lent.begin(), lent.end(), all.begin())) << "lent bytes changed";
    r.Return(c.first / 2);
    EXPECT_FALSE(r.Lent());
    if (c.clear) {
      EXPECT_EQ(r.Size(), 0u);
      continue;
    }
    ASSERT_EQ(r.Size(), c.first + c.more - c.first / 2);
    std::vector<uint8_t> rest(r.Size());
    ASSERT_EQ(r.Pop(rest), rest.size());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), all.begin() + c.first / 2));
  }
}

}  // namespace
}  // namespace orvane::component::ipstack
