// The Snell server's request layer against a client written from the wire format: replies, the
// error reply of a target that sent nothing, reuse of a stream, ping, refusals without a word,
// the client id as the inbound user, UDP sessions, and the checks of New.
#include "listener/snell/server.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "constant/inbound_type.h"
#include "listener/listener_testing.h"
#include "transport/snell/udp.h"

namespace orvane::listener::snell {
namespace {

using net::Task;
using net::nettest::AsBytes;
using net::nettest::RunCo;
namespace sn = transport::snell;
// Answers every stream with "hi" and ends it; keeps the datagrams.
class AnswerTunnel final : public testing::RecordingTunnel {
 public:
  bool answer = true;
  bool hold = false;  // keeps the stream open until the client's side ends
  std::vector<constant::UDPPacketPtr> packets;

 protected:
  Task<void> Serve(net::ConnPtr conn, constant::MetadataPtr) override {
    if (answer) (void)co_await conn->Write(AsBytes("hi"));
    if (hold) {
      std::vector<uint8_t> b(64);
      while (co_await conn->Read(b)) {
      }
    }
    (void)conn->Close();
  }
  void ServePacket(constant::UDPPacketPtr p, constant::MetadataPtr) override {
    packets.push_back(std::move(p));
  }
};

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Reads what the server sends until it ends its answer (or the stream); the bytes and how.
Task<std::string> Drain(net::Conn& c) {
  std::string got;
  std::vector<uint8_t> b(256);
  for (;;) {
    auto n = co_await c.Read(b);
    if (!n) {
      co_return got + (Is(n.error(), sn::ErrZeroChunk()) ? "|end" : "|closed");
    }
    got += Text(std::span(b).first(*n));
  }
}

struct Fixture {
  std::shared_ptr<AnswerTunnel> tunnel = std::make_shared<AnswerTunnel>();
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  bridge::ListenerHandlerPtr handler;
  explicit Fixture(int64_t version) {
    settings->psk = {'p', 's', 'k'};
    settings->version = version;
    settings->udp = true;
    settings->clock = clock::System();
    handler = *bridge::ListenerHandler::New({.tunnel = tunnel,
                                             .type = constant::Type::kSnell,
                                             .additions = {adapter::inbound::WithInName("sn")}});
  }
  // A client stream to a freshly served connection (its reply bytes read raw).
  Task<sn::SnellPtr> Client() {
    auto ex = co_await net::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    runtime::Spawn(ex, HandleConn(b, settings, handler, {}), "snell conn");
    co_return sn::ServerStreamConn(a, settings->psk, settings->version, clock::System());
  }
};

TEST(SnellServer, ConnectRepliesAndReuse) {
  for (int64_t version : {1, 3, 4}) {
    SCOPED_TRACE(version);
    Fixture f(version);
    const std::string eof = std::string{2, 101, 10} + "Remote EOF";
    RunCo([&]() -> Task<void> {
      auto c = co_await f.Client();
      // Reused stream: an answer with its end signal, then a target that sent nothing.
      CO_ASSERT(co_await sn::WriteHeaderWithReuse(*c, "example.test", 443, version, true));
      EXPECT_EQ(co_await Drain(*c), std::string(1, '\0') + "hi|end");
      CO_ASSERT(co_await c->Write({}));
      f.tunnel->answer = false;
      CO_ASSERT(co_await sn::WriteHeaderWithReuse(*c, "10.1.2.3", 80, version, true));
      auto err = co_await net::nettest::ReadFull(*c, eof.size());
      CO_ASSERT(err);
      EXPECT_EQ(Text(*err), eof);
      // The stream stays for the next request, whether or not our end signal comes first.
      // A plain connect ends the stream after its answer.
      CO_ASSERT(co_await sn::WriteHeaderWithReuse(*c, "10.1.2.3", 80, 3, false));
      EXPECT_EQ(co_await Drain(*c), eof + "|closed");
    });
    ASSERT_EQ(f.tunnel->Count(), 3u);
    auto r = f.tunnel->Records();
    EXPECT_EQ(r[0]->host, "example.test");
    EXPECT_EQ(r[0]->dst_port, 443);
    EXPECT_EQ(r[0]->in_name, "sn");
    EXPECT_EQ(r[0]->type, constant::Type::kSnell);
    EXPECT_EQ(r[1]->host, "");
    EXPECT_EQ(r[1]->dst_ip.String(), "10.1.2.3");
  }
}

// Headers written by hand: ping, refusals, the client id.
TEST(SnellServer, HandWrittenHeaders) {
  struct Case {
    const char* name;
    std::string header;
    bool udp;
    std::string answer;  // what the client reads before the stream ends
    size_t records;
  } cases[] = {
      {"ping", std::string{1, 0}, true, std::string{1} + "|closed", 0},
      {"version byte 2", std::string{2, 1, 0, 1, 'h', 0, 80}, true, "|closed", 0},
      {"unknown command", std::string{1, 9, 0}, true, "|closed", 0},
      {"empty host", std::string{1, 1, 0, 0, 0, 80}, true, "|closed", 0},
      {"udp refused", std::string{1, 6, 0}, false, "|closed", 0},
      {"client id", std::string{1, 1, 3, 'b', 'o', 'b', 1, 'h', 0, 80}, true,
       std::string(1, '\0') + "hi|closed", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f(4);
    f.settings->udp = tc.udp;
    RunCo([&]() -> Task<void> {
      auto c = co_await f.Client();
      CO_ASSERT(co_await c->Write(AsBytes(tc.header)));
      EXPECT_EQ(co_await Drain(*c), tc.answer);
    });
    EXPECT_EQ(f.tunnel->Count(), tc.records);
    if (tc.records) {
      EXPECT_EQ(f.tunnel->Records()[0]->in_user, "bob");
    }
  }
}

// A client that sends nothing, or stops inside its first header, is closed once the handshake
// time-out has passed; one whose header is complete just before it is served and then kept.
TEST(SnellServer, TheFirstHeaderHasADeadline) {
  struct Case {
    const char* name;
    std::string header;
    bool closed;  // at the time-out
  } cases[] = {
      {"silent", "", true},
      {"stops after the command", std::string{1, 1}, true},
      {"stops inside the host", std::string{1, 1, 0, 9, 'e', 'x'}, true},
      {"whole header", std::string{1, 1, 0, 1, 'h', 0, 80}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f(4);
    auto clk = std::make_shared<clock::ManualClock>();
    f.settings->clock = clk;
    // The target keeps its stream open, so that only a deadline could end the connection.
    f.tunnel->answer = false;
    f.tunnel->hold = true;
    RunCo([&]() -> Task<void> {
      auto ex = co_await net::asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, clk, 1 << 20);
      runtime::Spawn(ex, HandleConn(b, f.settings, f.handler, {}), "snell conn");
      auto c = sn::ServerStreamConn(a, f.settings->psk, f.settings->version, clk);
      auto ended = std::make_shared<bool>(false);
      clk->Advance(kHandshakeTimeout - std::chrono::seconds(1));
      if (!tc.header.empty()) CO_ASSERT(co_await c->Write(AsBytes(tc.header)));
      runtime::Spawn(
          ex,
          [c, ended]() -> Task<void> {
            std::vector<uint8_t> buf(64);
            while (co_await c->Read(buf)) {
            }
            *ended = true;
          },
          "reader");
      co_await net::nettest::Settle();
      EXPECT_FALSE(*ended);
      clk->Advance(std::chrono::seconds(2));
      co_await net::nettest::Settle();
      EXPECT_EQ(*ended, tc.closed);
      // Long after, a served connection is still open.
      clk->Advance(std::chrono::seconds(300));
      co_await net::nettest::Settle();
      EXPECT_EQ(*ended, tc.closed);
      (void)a->Close();
      co_await net::nettest::Settle();
    });
  }
}

TEST(SnellServer, UdpSession) {
  for (int64_t version : {3, 4}) {
    Fixture f(version);
    RunCo([&]() -> Task<void> {
      auto c = co_await f.Client();
      CO_ASSERT(co_await sn::WriteUDPHeader(*c, version));
      std::vector<uint8_t> one(1);
      auto r = co_await c->Read(one);
      CO_ASSERT(r);
      EXPECT_EQ(one[0], 0);
      CO_ASSERT(co_await sn::WritePacket(*c, netip::SocksAddr::Parse("192.0.2.1:53"), AsBytes("")));
      CO_ASSERT(co_await sn::WritePacket(*c, netip::SocksAddr::Parse("dns.test:53"), AsBytes("q")));
      co_await net::nettest::Settle();
      CO_ASSERT(f.tunnel->packets.size() == 2u);
      auto back = co_await f.tunnel->packets[1]->WriteBack(
          AsBytes("a"), netip::UDPAddrFrom(netip::MustParseAddrPort("192.0.2.9:53")));
      CO_ASSERT(back);
      std::vector<uint8_t> buf(64);
      auto got = co_await sn::ReadPacket(*c, buf);
      CO_ASSERT(got);
      EXPECT_EQ(got->addr->String(), "192.0.2.9:53");
      EXPECT_EQ(Text(std::span(buf).first(got->n)), "a");
      // A domain request without payload ends the session and the stream.
      const std::string bad = std::string{1, 3} + "x.y" + std::string{0, 53};
      CO_ASSERT(co_await c->Write(AsBytes(bad)));
      auto end = co_await c->Read(buf);
      EXPECT_FALSE(end);
    });
    ASSERT_EQ(f.tunnel->Count(), 2u);
    EXPECT_EQ(f.tunnel->Records()[0]->dst_ip.String(), "192.0.2.1");
    EXPECT_EQ(f.tunnel->Records()[1]->host, "dns.test");
  }
}

TEST(SnellServer, NewChecks) {
  auto tunnel = std::make_shared<testing::RecordingTunnel>();
  listener::Env env{.clock = clock::System()};
  adapter::inbound::ListenConfig lc{std::make_shared<adapter::inbound::Settings>(), clock::System()};
  struct Case {
    SnellServer cfg;
    std::string error;
  } cases[] = {
      {{.psk = "k", .version = 6}, "snell inbound version 6 is not supported"},
      {{.psk = "", .version = 4}, "snell inbound requires psk"},
      {{.psk = "k", .obfs_mode = "TLS"}, "snell inbound obfs mode error: TLS"},
      {{.psk = "k", .shadow_tls = {true}, .jls_config = {true}},
       "security modes are mutually exclusive: shadow-tls, jls"},
  };
  for (const auto& tc : cases) {
    auto l = Listener::New(env, lc, tc.cfg, tunnel, {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), tc.error);
  }
}

}  // namespace
}  // namespace orvane::listener::snell
