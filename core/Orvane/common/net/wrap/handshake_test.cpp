#include "common/net/wrap/handshake.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/tcp.h"
#include "common/net/wrap/websocket.h"

namespace orvane::net::wrap {
namespace {

using namespace std::chrono_literals;
using nettest::AsBytes;
using nettest::RunCo;
using nettest::Sleep;

TEST(SetupContextForConn, CancelDuringHandshakeClosesAndReportsTheCancellation) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [client, server] = co_await nettest::LoopbackTcpPair();
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto finish = SetupContextForConn(ctx, client);
    asio::co_spawn(ex, [cancel = cancel]() -> Task<void> {
      co_await Sleep(20ms);
      cancel();
    }, asio::detached);
    std::array<uint8_t, 8> b;
    auto r = co_await client->Read(b);  // the handshake blocks: the peer never answers
    CO_ASSERT(!r);
    Error err = r.error();
    finish(&err);
    EXPECT_EQ(err.Text(), "context canceled");
    server->Close();
  });
}

TEST(SetupContextForConn, FinishedInTimeLeavesConnectionAndErrorAlone) {
  RunCo([]() -> Task<void> {
    auto [client, server] = co_await nettest::LoopbackTcpPair();
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto finish = SetupContextForConn(ctx, client);
    co_await server->Write(AsBytes("ok"));
    std::array<uint8_t, 2> b;
    auto r = co_await client->Read(b);
    CO_ASSERT(r.has_value());
    Error err = Error::New("handshake's own");
    finish(&err);
    EXPECT_EQ(err.Text(), "handshake's own");
    cancel();  // after finish: the connection stays open
    auto w = co_await client->Write(AsBytes("still"));
    EXPECT_TRUE(w.has_value());
    finish(nullptr);  // a second finish does nothing
    client->Close();
    server->Close();
  });
}

// Reads a 5-byte greeting; "hello" passes, anything else fails the handshake.
Task<Result<ConnPtr>> Greeting(const context::Context& ctx, ConnPtr c) {
  auto finish = SetupContextForConn(ctx, c);
  auto r = co_await nettest::ReadFull(*c, 5);
  Error err = r ? Error{} : r.error();
  finish(&err);
  if (err) co_return Fail(err);
  if (std::string(r->begin(), r->end()) == "boom!") throw std::runtime_error("boom");
  if (std::string(r->begin(), r->end()) != "hello") co_return Fail(Error::New("bad greeting"));
  co_return c;
}

TEST(HandleContextListener, ClosedBeforeFirstAccept) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto inner = TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    CO_ASSERT(inner.has_value());
    auto addr = (*inner)->Addr()->String();
    auto l = NewHandleContextListener(context::Background(), std::move(*inner), Greeting, nullptr);
    EXPECT_EQ(l->Addr()->String(), addr);
    EXPECT_TRUE(l->Close().has_value());
    auto c = co_await l->Accept(ex);
    CO_ASSERT(!c);
    EXPECT_EQ(c.error().Text(), "use of closed network connection");
  });
}

TEST(HandleContextListener, HandsOutOnlyHandshakenConnections) {
  std::vector<std::string> panics;
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto inner = TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
    CO_ASSERT(inner.has_value());
    auto ap = (*inner)->AddrPort();
    auto l = NewHandleContextListener(context::Background(), std::move(*inner), Greeting,
                                      [&](const Error& e) { panics.push_back(e.Text()); });
    auto dial = [&](std::string_view greeting) -> Task<ConnPtr> {
      auto c = co_await DialTCP(context::Background(), ap);
      EXPECT_TRUE(c.has_value());
      co_await (*c)->Write(AsBytes(greeting));
      co_return *c;
    };
    auto bad = co_await dial("nope!");
    auto boom = co_await dial("boom!");
    auto good = co_await dial("hello");
    auto got = co_await l->Accept(ex);
    CO_ASSERT(got.has_value());
    EXPECT_EQ((*got)->RemoteAddr()->String(), good->LocalAddr()->String());
    // The failed handshakes closed their connections: their clients see the end.
    std::array<uint8_t, 1> b;
    for (auto& c : {bad, boom}) {
      auto r = co_await c->Read(b);
      EXPECT_FALSE(r.has_value());
    }
    EXPECT_EQ(panics, std::vector<std::string>{"handshake task failed: boom"});

    // A client whose handshake hangs is cut off by Close (the listener's context ends), and a
    // pending Accept returns the inner listener's error.
    auto hang = co_await dial("he");
    co_await Sleep(10ms);
    asio::co_spawn(ex, [l]() -> Task<void> {
      co_await Sleep(20ms);
      l->Close();
    }, asio::detached);
    auto after = co_await l->Accept(ex);
    CO_ASSERT(!after);
    EXPECT_NE(after.error().Text().find("use of closed network connection"), std::string::npos)
        << after.error().Text();
    auto cut = co_await hang->Read(b);
    EXPECT_FALSE(cut.has_value()) << "the hanging handshake was cut off";
    (*got)->Close();
    for (auto& c : {bad, boom, good, hang}) c->Close();
  });
}

TEST(WebSocket, SecAccept) {
  struct Case {
    const char* key;
    const char* want;
  };
  // The sample of RFC 6455; a longer key is cut to 24 bytes, a shorter one padded with zeros.
  const Case cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
      {"dGhlIHNhbXBsZSBub25jZQ==EXTRA", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
  };
  for (auto c : cases) EXPECT_EQ(GetWebSocketSecAccept(c.key), c.want) << c.key;
  EXPECT_EQ(GetWebSocketSecAccept("short").size(), 28u);
  EXPECT_NE(GetWebSocketSecAccept("short"), GetWebSocketSecAccept("short2"));
}

TEST(WebSocket, MaskMatchesTheFourByteRepetition) {
  const uint32_t key = 0x78563412;  // key bytes 12 34 56 78
  for (size_t len : {0, 1, 3, 4, 7, 8, 15, 129, 200, 1000}) {
    std::vector<uint8_t> p(len);
    for (size_t i = 0; i < len; ++i) p[i] = static_cast<uint8_t>(i * 7 + 1);
    auto orig = p;
    MaskWebSocket(key, p);
    const uint8_t kb[4] = {0x12, 0x34, 0x56, 0x78};
    for (size_t i = 0; i < len; ++i) {
      ASSERT_EQ(p[i], orig[i] ^ kb[i % 4]) << "len " << len << " byte " << i;
    }
    MaskWebSocket(key, p);
    EXPECT_EQ(p, orig) << "len " << len;
  }
}

}  // namespace
}  // namespace orvane::net::wrap
