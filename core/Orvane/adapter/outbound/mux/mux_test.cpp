// The multiplex wrapper through the proxy parser, over the http outbound to a scripted proxy of
// ours whose CONNECT target is the carrier pseudo-destination and which then speaks the mux
// server side: carriers shared by streams, UDP inside the carriers over an outbound without UDP,
// only-tcp, the JSON form, and many streams over a user-space link that loses and reorders
// segments.
#include "adapter/outbound/mux/mux.h"

#include <boost/json.hpp>

#include "adapter/adapter_testing.h"
#include "adapter/outbound/protocol_testing.h"
#include "adapter/parser.h"
#include "common/net/io.h"
#include "transport/mux/lossy_testing.h"
#include "transport/mux/peers_testing.h"
#include "transport/mux/protocol.h"
#include "adapter/adapter_testing.h"
#include "transport/socks5/socks5.h"

namespace orvane::adapter::outbound {
namespace {

using namespace prototest;
namespace json = boost::json;
namespace mux = transport::mux;
using net::nettest::ReadFull;

// What the scripted proxy saw.
struct Seen {
  int carriers = 0;
  std::vector<std::string> connect_targets;
  std::vector<std::string> streams;  // destinations of the streams, "udp " in front for UDP
};

// One stream: TCP streams echo everything back behind "to <destination>: " once the client ends
// its side; UDP streams (packet-addr) echo every datagram with its address.
Task<void> ServeStream(net::ConnPtr c, Seen* seen) {
  auto req = co_await mux::ReadStreamRequest(*c);
  if (!req) co_return;
  seen->streams.push_back((req->udp() ? "udp " : "") + req->destination.String());
  auto out = mux::ServerStream(c);
  if (!req->udp()) {
    std::string text = "to " + req->destination.String() + ": ";
    std::vector<uint8_t> buf(65536);
    std::vector<uint8_t> all(text.begin(), text.end());
    for (;;) {
      auto r = co_await c->Read(buf);
      if (!r) break;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    }
    std::span<const uint8_t> rest(all);
    while (!rest.empty()) {
      auto w = co_await out->Write(rest);
      if (!w) co_return;
      rest = rest.subspan(*w);
    }
    co_await net::wrap::CloseWrite(out);
    co_return;
  }
  for (;;) {
    auto a = co_await transport::socks5::ReadAddr(*c);
    if (!a) co_return;
    std::array<uint8_t, 2> len;
    if (!co_await net::ReadFull(*c, len)) co_return;
    std::vector<uint8_t> d(static_cast<size_t>(len[0] << 8 | len[1]));
    if (!co_await net::ReadFull(*c, d)) co_return;
    std::vector<uint8_t> back(a->Bytes().begin(), a->Bytes().end());
    back.insert(back.end(), len.begin(), len.end());
    back.insert(back.end(), d.begin(), d.end());
    if (!co_await out->Write(back)) co_return;
  }
}

// The proxy: every accepted connection is a CONNECT, answered 200, then a mux carrier.
Task<void> ServeProxy(std::shared_ptr<net::TCPListener> l, Seen* seen) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    runtime::Spawn(ex, [c = *c, seen, ex]() -> Task<void> {
      auto head = co_await ReadHead(*c);
      seen->connect_targets.push_back(head.substr(0, head.find("\r\n")));
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      if (!co_await c->Write(AsBytes(ok))) co_return;
      auto carrier = co_await mux::AcceptCarrier(c);
      if (!carrier) co_return;
      ++seen->carriers;
      auto session = mux::Session::New(carrier->conn, *mux::WireOf(carrier->header.protocol),
                                       false, mux::CarrierConfig(carrier->header.protocol, orvane::clock::System()));
      for (;;) {
        auto st = co_await session->Accept();
        if (!st) co_return;
        runtime::Spawn(ex, ServeStream(*st, seen));
      }
    });
  }
}

json::object Entry(uint16_t port, const std::string& smux) {
  return json::parse(R"({"type":"http","name":"m","server":"127.0.0.1","port":)" +
                     std::to_string(port) + R"(,"smux":)" + smux + "}")
      .as_object();
}

Task<std::string> Exchange(constant::Proxy& p, Metadata m, std::string payload) {
  auto c = co_await p.DialContext(context::Background(), m);
  if (!c) co_return "dial: " + c.error().Text();
  if (!co_await (*c)->Write(AsBytes(payload))) co_return "write failed";
  co_await net::wrap::CloseWrite(*c);
  std::string got;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await (*c)->Read(buf);
    if (!r) break;
    got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
  }
  (void)(*c)->Close();
  co_return got;
}

TEST(SmuxAdapter, StreamsShareCarriers) {
  for (std::string protocol : {"smux", "yamux"}) {
    for (bool padding : {false, true}) {
      SCOPED_TRACE(protocol + (padding ? " padded" : ""));
      RunCo([&]() -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto srv = co_await Server::Start();
        Seen seen;
        runtime::Spawn(ex, ServeProxy(srv.l, &seen));
        auto p = adapter::ParseProxy(
            Entry(srv.port, R"({"enabled":true,"protocol":")" + protocol + R"(","padding":)" +
                                (padding ? "true" : "false") + "}"),
            adapter::testing::TestParseEnv());
        CO_ASSERT(p.has_value());
        // Ten streams open together: eight fill the first carrier, the other two go into a
        // second one.
        std::vector<constant::ConnPtr> conns(10);
        auto opened = std::make_shared<async::Latch>(10);
        for (int i = 0; i < 10; ++i) {
          runtime::Spawn(ex, [&, i]() -> Task<void> {
            auto c = co_await (*p)->DialContext(context::Background(),
                                                To("host" + std::to_string(i) + ".test", 80));
            if (c) conns[i] = *c;
            opened->CountDown();
          });
        }
        (void)co_await opened->Wait();
        for (int i = 0; i < 10; ++i) {
          CO_ASSERT(conns[i] != nullptr);
          std::string hello = "hello " + std::to_string(i);
          CO_ASSERT((co_await conns[i]->Write(AsBytes(hello))).has_value());
          co_await net::wrap::CloseWrite(conns[i]);
        }
        for (int i = 0; i < 10; ++i) {
          std::string want = "to host" + std::to_string(i) + ".test:80: hello " + std::to_string(i);
          auto got = co_await ReadFull(*conns[i], want.size());
          CO_ASSERT(got.has_value());
          EXPECT_EQ(Text(*got), want);
          EXPECT_TRUE(co_await PeerClosed(*conns[i]));
        }
        EXPECT_EQ(seen.carriers, 2);
        for (const auto& t : seen.connect_targets) {
          EXPECT_EQ(t, "CONNECT sp.mux.sing-box.arpa:444 HTTP/1.1");
        }
        // An IP destination stays an IP in the stream request.
        EXPECT_EQ(co_await Exchange(**p, ToIP("2001:db8::7", 443), "x"), "to [2001:db8::7]:443: x");
        auto j = json::parse(*(*p)->MarshalJSON()).as_object();
        EXPECT_TRUE(j["smux"].as_bool());
        (void)(*p)->Close();
        srv.l->Close();
      });
    }
  }
}

TEST(SmuxAdapter, UdpInsideCarriers) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = co_await Server::Start();
    Seen seen;
    runtime::Spawn(ex, ServeProxy(srv.l, &seen));
    // The http outbound has no UDP of its own; through the carriers it does.
    auto p = adapter::ParseProxy(Entry(srv.port, R"({"enabled":true,"protocol":"smux"})"), adapter::testing::TestParseEnv());
    CO_ASSERT(p.has_value());
    EXPECT_TRUE((*p)->SupportUDP());
    auto pc = co_await (*p)->ListenPacketContext(context::Background(),
                                                 ToIP("192.0.2.9", 53, true));
    CO_ASSERT(pc.has_value());
    auto to = netip::SocksAddr::Parse("192.0.2.9:53").UDPNetAddr();
    for (std::string d : {"first", "second datagram"}) {
      CO_ASSERT((co_await (*pc)->WriteTo(AsBytes(d), *to)).has_value());
      std::vector<uint8_t> buf(2048);
      auto r = co_await (*pc)->ReadFrom(buf);
      CO_ASSERT(r.has_value());
      EXPECT_EQ(Text(std::span(buf).first(r->n)), d);
      EXPECT_EQ(r->addr->String(), "192.0.2.9:53");
    }
    EXPECT_EQ(seen.streams, std::vector<std::string>{"udp 192.0.2.9:53"});
    (void)(*pc)->Close();
    (void)(*p)->Close();
    srv.l->Close();
  });
}

// A stream's deadlines run on the engine's clock: on a manual clock, a deadline one second ahead
// leaves the exchange alone until the clock gets there, then ends a read that waits.
TEST(SmuxAdapter, StreamDeadlinesRunOnTheEnginesClock) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    auto srv = co_await Server::Start();
    Seen seen;
    runtime::Spawn(ex, ServeProxy(srv.l, &seen));
    auto p = adapter::ParseProxy(Entry(srv.port, R"({"enabled":true,"protocol":"smux"})"),
                                 adapter::testing::TestParseEnv(clk));
    CO_ASSERT(p.has_value());

    auto c = co_await (*p)->DialContext(context::Background(), To("echo.test", 80));
    CO_ASSERT(c.has_value());
    CO_ASSERT((*c)->SetReadDeadline(clk->Now() + std::chrono::seconds(1)).has_value());
    CO_ASSERT((co_await (*c)->Write(AsBytes("x"))).has_value());
    co_await net::wrap::CloseWrite(*c);
    const std::string want = "to echo.test:80: x";
    auto got = co_await ReadFull(**c, want.size());
    if (!got) ADD_FAILURE() << got.error().Text();
    CO_ASSERT(got.has_value());
    EXPECT_EQ(Text(*got), want);
    (void)(*c)->Close();

    // The server answers only once the client's side ends, which this one never does.
    auto quiet = co_await (*p)->DialContext(context::Background(), To("quiet.test", 80));
    CO_ASSERT(quiet.has_value());
    CO_ASSERT((*quiet)->SetReadDeadline(clk->Now() + std::chrono::seconds(1)).has_value());
    auto read = std::make_shared<std::optional<Result<size_t>>>();
    auto ended = std::make_shared<async::Latch>(1);
    runtime::Spawn(ex, [conn = *quiet, read, ended]() -> Task<void> {
      std::vector<uint8_t> buf(16);
      *read = co_await conn->Read(buf);
      ended->CountDown();
    });
    clk->Advance(std::chrono::seconds(1));
    // Only a guard against a hang, on the real clock: the read ends on the manual one.
    auto [guard, stop] = context::WithTimeout(
        context::WithClock(context::Background(), clock::System()), std::chrono::seconds(10));
    auto waited = co_await context::Run(guard, ended->Wait());
    stop();
    (void)(*quiet)->Close();
    (void)(*p)->Close();
    srv.l->Close();
    CO_ASSERT(waited.has_value());
    CO_ASSERT(read->has_value() && !(*read)->has_value());
    EXPECT_TRUE(Is((*read)->error(), net::ErrDeadlineExceeded())) << (*read)->error().Text();
  });
}

TEST(SmuxAdapter, OnlyTcpLeavesUdpToTheOutbound) {
  RunCo([&]() -> Task<void> {
    auto srv = co_await Server::Start();
    auto p = adapter::ParseProxy(
        Entry(srv.port, R"({"enabled":true,"protocol":"yamux","only-tcp":true})"), adapter::testing::TestParseEnv());
    CO_ASSERT(p.has_value());
    EXPECT_FALSE((*p)->SupportUDP());
    EXPECT_FALSE((*p)->SupportUOT());
    EXPECT_TRUE((*p)->ProxyInfo().smux);
    auto pc = co_await (*p)->ListenPacketContext(context::Background(),
                                                 ToIP("192.0.2.9", 53, true));
    EXPECT_FALSE(pc.has_value());  // the http outbound's own answer: no UDP
    srv.l->Close();
  });
}

TEST(SmuxAdapter, CarrierDialFailureFailsTheStream) {
  RunCo([&]() -> Task<void> {
    auto srv = co_await Server::Start();
    const uint16_t port = srv.port;
    srv.l->Close();  // nothing listens there any more
    auto p = adapter::ParseProxy(Entry(port, R"({"enabled":true,"protocol":"smux"})"), adapter::testing::TestParseEnv());
    CO_ASSERT(p.has_value());
    auto c = co_await (*p)->DialContext(context::Background(), To("a.test", 80));
    CO_ASSERT(!c.has_value());
    EXPECT_NE(c.error().Text().find("127.0.0.1:" + std::to_string(port) + " connect error"),
              std::string::npos)
        << c.error().Text();
  });
}

// An outbound whose every dial is a fresh lossy user-space link; the far end of each is served
// as a carrier by the mux server side (no CONNECT in front).
class LossyOutbound final : public Base {
 public:
  LossyOutbound(BaseOption b, mux::lossytest::LinkParams p, Seen* seen)
      : Base(std::move(b), testing::TestEnvironment()), p_(p), seen_(seen) {}
  Task<Result<constant::ConnPtr>> DialContext(const context::Context&,
                                              const constant::Metadata& m) override {
    auto ex = co_await asio::this_coro::executor;
    seen_->connect_targets.push_back(m.RemoteAddress());
    p_.seed += 1;  // each carrier its own losses
    auto link = std::make_shared<mux::lossytest::Link>(ex, p_);
    links.push_back(link);
    auto [near, far] = link->Ends();
    runtime::Spawn(ex, ServeCarrier(far, seen_));
    co_return NewConn(near, *this);
  }
  static Task<void> ServeCarrier(net::ConnPtr c, Seen* seen) {
    auto ex = co_await asio::this_coro::executor;
    auto carrier = co_await mux::AcceptCarrier(c);
    if (!carrier) co_return;
    ++seen->carriers;
    auto session = mux::Session::New(carrier->conn, *mux::WireOf(carrier->header.protocol), false,
                                     mux::CarrierConfig(carrier->header.protocol, orvane::clock::System()));
    for (;;) {
      auto st = co_await session->Accept();
      if (!st) co_return;
      runtime::Spawn(ex, ServeStream(*st, seen));
    }
  }
  std::vector<std::shared_ptr<mux::lossytest::Link>> links;

 private:
  mux::lossytest::LinkParams p_;
  Seen* seen_;
};

TEST(SmuxAdapter, LossyLink) {
  for (std::string protocol : {"smux", "yamux"}) {
    SCOPED_TRACE(protocol);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      Seen seen;
      std::shared_ptr<LossyOutbound> lossy;
      auto parser = std::make_shared<adapter::ProxyParser>();
      parser->Register("lossy", [&](const json::object&, const adapter::ProxySetting&,
                                    const adapter::ParseEnv&) -> Result<ProxyAdapterPtr> {
        BaseOption b;
        b.name = "l";
        b.addr = "lossy.test:1";
        lossy = std::make_shared<LossyOutbound>(b, mux::lossytest::LinkParams{}, &seen);
        return ProxyAdapterPtr(lossy);
      });
      adapter::ParseEnv env = adapter::testing::TestParseEnv();
      env.parser = parser;
      auto p = adapter::ParseProxy(
          json::parse(R"({"type":"lossy","name":"l","smux":{"enabled":true,"padding":true,)"
                      R"("protocol":")" + protocol + R"("}})")
              .as_object(),
          env);
      CO_ASSERT(p.has_value());
      // Twelve streams of 200 KB at once, each with its own bytes, both ways.
      constexpr int kStreams = 12;
      std::vector<std::string> want(kStreams), got(kStreams);
      auto done = std::make_shared<async::Latch>(kStreams);
      for (int i = 0; i < kStreams; ++i) {
        auto pattern = net::nettest::Pattern(200 * 1000, static_cast<uint8_t>(i));
        std::string payload(pattern.begin(), pattern.end());
        want[i] = "to s" + std::to_string(i) + ".test:9: " + payload;
        runtime::Spawn(ex, [&, i, payload]() -> Task<void> {
          got[i] = co_await Exchange(**p, To("s" + std::to_string(i) + ".test", 9), payload);
          done->CountDown();
        });
      }
      (void)co_await done->Wait();
      for (int i = 0; i < kStreams; ++i) {
        EXPECT_EQ(got[i].size(), want[i].size()) << i;
        EXPECT_TRUE(got[i] == want[i]) << i;
      }
      EXPECT_EQ(seen.carriers, 2);
      for (const auto& t : seen.connect_targets) EXPECT_EQ(t, "sp.mux.sing-box.arpa:444");
      uint64_t dropped = 0, held = 0, again = 0;
      for (const auto& l : lossy->links) {
        dropped += l->Stats().dropped;
        held += l->Stats().held_back;
        again += l->Stats().retransmitted;
      }
      // The path really lost and reordered segments, and the link sent them again.
      EXPECT_GT(dropped, 100u);
      EXPECT_GT(held, 100u);
      EXPECT_GE(again, dropped / 2);
      (void)(*p)->Close();
    });
  }
}

// An outbound whose every dial reaches the given loopback port directly (the carrier header and
// HTTP/2 go straight to the server there).
class PortOutbound final : public Base {
 public:
  PortOutbound(BaseOption b, int port, Seen* seen)
      : Base(std::move(b), testing::TestEnvironment()), port_(port), seen_(seen) {}
  Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                              const constant::Metadata& m) override {
    seen_->connect_targets.push_back(m.RemoteAddress());
    auto c = co_await net::DialTCP(ctx, Loopback(static_cast<uint16_t>(port_)));
    if (!c) co_return Fail(c.error());
    co_return NewConn(*c, *this);
  }

 private:
  int port_;
  Seen* seen_;
};

// The default protocol, h2mux, through the wrapper to an independent HTTP/2 server.
TEST(SmuxAdapter, H2muxByDefault) {
  if (!mux::peertest::HaveH2()) GTEST_SKIP() << "python3-h2 is not installed";
  mux::peertest::H2Server server;
  ASSERT_GT(server.port(), 0);
  RunCo([&]() -> Task<void> {
    Seen seen;
    auto parser = std::make_shared<adapter::ProxyParser>();
    parser->Register("port", [&](const json::object&, const adapter::ProxySetting&,
                                 const adapter::ParseEnv&) -> Result<ProxyAdapterPtr> {
      BaseOption b;
      b.name = "h";
      b.addr = "127.0.0.1:" + std::to_string(server.port());
      return ProxyAdapterPtr(std::make_shared<PortOutbound>(b, server.port(), &seen));
    });
    adapter::ParseEnv env = adapter::testing::TestParseEnv();
    env.parser = parser;
    auto p = adapter::ParseProxy(
        json::parse(R"({"type":"port","name":"h","smux":{"enabled":true}})").as_object(), env);
    CO_ASSERT(p.has_value());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(co_await Exchange(**p, To("h" + std::to_string(i) + ".test", 443), "data"),
                "to h" + std::to_string(i) + ".test:443: data");
    }
    EXPECT_EQ(seen.connect_targets, std::vector<std::string>{"sp.mux.sing-box.arpa:444"});
    (void)(*p)->Close();
  });
}

}  // namespace
}  // namespace orvane::adapter::outbound
