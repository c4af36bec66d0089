// Our XHTTP client against our XHTTP server on loopback: every mode over HTTP/1.1 and HTTP/2,
// refusals, and the session rules of the server on the manual clock.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/server.h"

namespace orvane::transport::xhttp {
namespace {

namespace asio = boost::asio;
using net::nettest::RunCo;

struct Peer {
  // Shared with the accept loop, whose last Accept completes after the test closed it.
  std::shared_ptr<net::TCPListener> listener;
  ServerHandlerPtr handler;
  int port = 0;
};

void Echo(net::ConnPtr c) {
  runtime::Spawn(c->GetExecutor(), [c]() -> Task<void> {
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      auto w = co_await c->Write(std::span<const uint8_t>(buf.data(), *n));
      if (!w) break;
    }
    (void)c->Close();
  }, "echo");
}

Task<Peer> StartServer(Config cfg, clock::ClockPtr clock, ServerLimits limits = {}) {
  auto ex = co_await asio::this_coro::executor;
  Peer p;
  auto h = NewServerHandler(cfg, Echo, nullptr, clock, limits);
  EXPECT_TRUE(h);
  p.handler = *h;
  auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
  EXPECT_TRUE(l);
  p.listener = std::move(*l);
  p.port = p.listener->AddrPort().port();
  auto lp = p.listener;
  auto handler = p.handler->AsHandler();
  runtime::Spawn(ex, [lp, handler, ex]() -> Task<void> {
    for (;;) {
      auto c = co_await lp->Accept(ex);
      if (!c) break;
      runtime::Spawn(ex, ServeConn(*c, handler, {}), "serve");
    }
  }, "accept");
  co_return p;
}

TransportMaker Maker(int port, std::vector<std::string> alpn) {
  return [port, alpn] {
    DialRawFunc dial = [port](const context::Context& ctx) -> Task<Result<net::ConnPtr>> {
      auto c = co_await net::DialTCP(
          ctx, netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
      if (!c) co_return Fail(c.error());
      co_return net::ConnPtr(*c);
    };
    WrapTLSFunc wrap = [](const context::Context&, net::ConnPtr c,
                          bool) -> Task<Result<net::ConnPtr>> { co_return c; };
    // No keep-alive pings: these tests do not look at them.
    return NewTransport(dial, wrap, alpn, -std::chrono::seconds(1), {clock::System()});
  };
}

Task<void> RoundTrip(Client& client, size_t size) {
  auto c = co_await client.Dial(context::Background());
  CO_ASSERT(c);
  // The addresses of the HTTP connection under the first request.
  CO_ASSERT((*c)->RemoteAddr() && (*c)->LocalAddr());
  EXPECT_EQ((*c)->RemoteAddr()->String().rfind("127.0.0.1:", 0), 0u);
  auto data = std::make_shared<std::vector<uint8_t>>(net::nettest::Pattern(size));
  // The echo answers while the upload goes on: write and read at the same time.
  auto conn = *c;
  auto wrote = std::make_shared<async::Latch>(1);
  auto ok = std::make_shared<bool>(false);
  runtime::Spawn(conn->GetExecutor(), [conn, data, wrote, ok]() -> Task<void> {
    auto w = co_await conn->Write(*data);
    *ok = w.has_value();
    wrote->CountDown();
  }, "writer");
  auto r = co_await net::nettest::ReadFull(**c, size);
  (void)co_await wrote->Wait();
  EXPECT_TRUE(*ok);
  CO_ASSERT(r);
  EXPECT_TRUE(*r == *data);
  (void)(*c)->Close();
}

TEST(XHTTPLoopback, AllModesOverBothVersions) {
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    for (std::string alpn : {"h2", "http/1.1"}) {
      SCOPED_TRACE(mode + " over " + alpn);
      RunCo([&]() -> Task<void> {
        Config cfg;
        cfg.Path = "/xh";
        cfg.Host = "example.test";
        auto peer = co_await StartServer(cfg, clock::System());
        Config ccfg = cfg;
        ccfg.Mode = mode;
        auto client = Client::New(ccfg, Maker(peer.port, {alpn}), nullptr, false, clock::System());
        CO_ASSERT(client);
        EXPECT_EQ((*client)->Mode(), mode);
        co_await RoundTrip(**client, 1000);
        co_await RoundTrip(**client, 3 << 20);
        (void)(*client)->Close();
        co_await net::nettest::Sleep(std::chrono::milliseconds(50));
        (void)peer.listener->Close();
      });
    }
  }
}

TEST(XHTTPLoopback, Refusals) {
  RunCo([]() -> Task<void> {
    Config cfg;
    cfg.Path = "/xh";
    auto peer = co_await StartServer(cfg, clock::System());
    // A client on another path gets 404 on its stream-one request.
    Config other;
    other.Host = "example.test";
    other.Path = "/elsewhere";
    other.Mode = "stream-one";
    auto client = Client::New(other, Maker(peer.port, {"h2"}), nullptr, false, clock::System());
    auto c = co_await (*client)->Dial(context::Background());
    CO_ASSERT(c);
    std::vector<uint8_t> b(4);
    auto r = co_await (*c)->Read(b);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Text(), "xhttp stream-one bad status: 404 Not Found");
    (void)(*c)->Close();
    // Nothing listens: the dial fails.
    auto dead = Client::New(cfg, Maker(1, {"h2"}), nullptr, false, clock::System());
    auto d = co_await (*dead)->Dial(context::Background());
    EXPECT_FALSE(d);
    // HTTP/3 from a maker that has no QUIC dial fails with a clear error.
    auto h3 = Client::New(cfg, Maker(peer.port, {"h3"}), nullptr, false, clock::System());
    auto e = co_await (*h3)->Dial(context::Background());
    CO_ASSERT(!e);
    EXPECT_EQ(e.error().Text(), ErrNoQUICDial().Text());
    auto refused = Client::New(
        cfg, [] { return ErrorTransport(Error::New("xhttp HTTP/3 requires TLS")); }, nullptr,
        false, clock::System());
    auto f = co_await (*refused)->Dial(context::Background());
    CO_ASSERT(!f);
    EXPECT_EQ(f.error().Text(), "xhttp HTTP/3 requires TLS");
    Config bad;
    bad.Mode = "x";
    EXPECT_EQ(Client::New(bad, Maker(1, {}), nullptr, false, clock::System()).error().Text(),
              "xhttp mode x is not implemented yet");
    (void)(*client)->Close();
    co_await net::nettest::Sleep(std::chrono::milliseconds(50));
    (void)peer.listener->Close();
  });
}

TEST(XHTTPServerSessions, ExpireOnTheManualClockAndAreCapped) {
  auto clock = std::make_shared<clock::ManualClock>();
  RunCo([&]() -> Task<void> {
    Config cfg;
    auto peer = co_await StartServer(cfg, clock);
    auto ex = co_await asio::this_coro::executor;
    auto s = peer.handler->upsertSession("abc", ex);
    CO_ASSERT(s);
    EXPECT_EQ(peer.handler->Sessions(), 1u);
    co_await net::nettest::Settle();
    clock->Advance(std::chrono::seconds(29));
    co_await net::nettest::Settle();
    EXPECT_EQ(peer.handler->Sessions(), 1u);
    clock->Advance(std::chrono::seconds(2));
    co_await net::nettest::Settle();
    EXPECT_EQ(peer.handler->Sessions(), 0u);
    ServerLimits lim;
    lim.max_sessions = 1;
    auto capped = co_await StartServer(cfg, clock, lim);
    EXPECT_TRUE(capped.handler->upsertSession("one", ex));
    EXPECT_FALSE(capped.handler->upsertSession("two", ex));
    capped.handler->deleteSession("one");
    co_await net::nettest::Settle();
    (void)peer.listener->Close();
    (void)capped.listener->Close();
  });
}

// Raw HTTP/1.1 requests on one in-memory connection to the server; the answer text of each.
Task<std::string> Ask(ServerHandlerPtr h, std::string request) {
  auto ex = co_await asio::this_coro::executor;
  auto [c, s] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
  runtime::Spawn(ex, ServeConn(s, h->AsHandler(), {}), "serve");
  (void)co_await c->Write(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(request.data()), request.size()));
  std::string out;
  std::vector<uint8_t> buf(4096);
  (void)c->SetReadDeadline(clock::System()->Now() + std::chrono::milliseconds(300));
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (out.find("\r\n\r\n") != std::string::npos &&
        (out.find("Content-Length: 0") != std::string::npos ||
         out.find("\n\r\n") + 3 < out.size()))
      break;
  }
  (void)c->Close();
  co_return out;
}

TEST(XHTTPServerAnswers, RefusalsAndCrossOrigin) {
  RunCo([]() -> Task<void> {
    Config cfg;
    cfg.Path = "/xh";
    cfg.Host = "example.test";
    cfg.ScMaxEachPostBytes = "10";
    cfg.NoSSEHeader = true;
    auto h = *NewServerHandler(cfg, Echo, nullptr, clock::System());
    std::string pad = "Referer: https://example.test/xh/?x_padding=" + std::string(100, 'X') + "\r\n";
    struct {
      std::string request, status, also;
    } cases[] = {
        {"GET /other HTTP/1.1\r\nHost: example.test\r\n\r\n", "404 Not Found", "404 page not found"},
        {"GET /xh/a HTTP/1.1\r\nHost: elsewhere\r\n" + pad + "\r\n", "404 Not Found", ""},
        // The Host may carry a port and differ in letter case.
        {"OPTIONS /xh/ HTTP/1.1\r\nHost: Example.TEST:443\r\nOrigin: https://o.test\r\n\r\n",
         "200 OK", "Access-Control-Allow-Origin: https://o.test"},
        {"GET /xh/ HTTP/1.1\r\nHost: example.test\r\n" + pad + "\r\n", "404 Not Found", ""},
        {"GET /xh/s HTTP/1.1\r\nHost: example.test\r\nReferer: https://example.test/xh/?x_padding=XX\r\n\r\n",
         "400 Bad Request", "invalid xpadding"},
        {"POST /xh/s/1 HTTP/1.1\r\nHost: example.test\r\n" + pad + "Content-Length: 11\r\n\r\n01234567890",
         "413 Payload Too Large", "body too large"},
        {"POST /xh/s/x HTTP/1.1\r\nHost: example.test\r\n" + pad + "Content-Length: 1\r\n\r\na",
         "400 Bad Request", "invalid xhttp seq"},
        {"POST /xh/s/0 HTTP/1.1\r\nHost: example.test\r\n" + pad + "Content-Length: 1\r\n\r\na",
         "200 OK", "X-Padding: XXXX"},
    };
    for (const auto& k : cases) {
      std::string got = co_await Ask(h, k.request);
      EXPECT_EQ(got.rfind("HTTP/1.1 " + k.status + "\r\n", 0), 0u) << k.request << "\n" << got;
      if (!k.also.empty()) { EXPECT_NE(got.find(k.also), std::string::npos) << got; }
    }
    // A download answers at once, without a Content-Type under no-sse-header.
    std::string dl = co_await Ask(h, "GET /xh/s HTTP/1.1\r\nHost: example.test\r\n" + pad + "\r\n");
    EXPECT_EQ(dl.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << dl;
    EXPECT_EQ(dl.find("Content-Type"), std::string::npos) << dl;
    EXPECT_NE(dl.find("X-Accel-Buffering: no"), std::string::npos) << dl;
    co_await net::nettest::Sleep(std::chrono::milliseconds(20));
  });
}

TEST(XHTTPLoopback, DeadlineAndSeparateDownload) {
  RunCo([]() -> Task<void> {
    Config cfg;
    cfg.Path = "/xh";
    cfg.Host = "example.test";
    auto peer = co_await StartServer(cfg, clock::System());
    // Stream-up with its download on a transport of its own.
    Config cc = cfg;
    cc.Mode = "stream-up";
    auto down = std::make_shared<Config>(cfg);
    cc.DownloadConfig = down;
    auto client = Client::New(cc, Maker(peer.port, {"http/1.1"}), Maker(peer.port, {"h2"}), false,
                              clock::System());
    CO_ASSERT(client);
    co_await RoundTrip(**client, 100000);
    // A deadline in the past closes the connection: a pending read ends.
    auto c = co_await (*client)->Dial(context::Background());
    CO_ASSERT(c);
    (void)(*c)->SetReadDeadline(clock::System()->Now() - std::chrono::seconds(1));
    std::vector<uint8_t> b(8);
    auto r = co_await (*c)->Read(b);
    EXPECT_FALSE(r);
    auto w = co_await (*c)->Write(b);
    EXPECT_FALSE(w);
    // Closing the client makes its open connections fail.
    for (std::string alpn : {"h2", "http/1.1"}) {
      Config pc = cfg;
      pc.Mode = "packet-up";
      auto other = Client::New(pc, Maker(peer.port, {alpn}), nullptr, false, clock::System());
      auto oc = co_await (*other)->Dial(context::Background());
      CO_ASSERT(oc);
      (void)(*other)->Close();
      auto rr = co_await (*oc)->Read(b);
      EXPECT_FALSE(rr) << alpn;
      (void)(*oc)->Close();
    }
    (void)(*client)->Close();
    co_await net::nettest::Sleep(std::chrono::milliseconds(50));
    (void)peer.listener->Close();
  });
}

TEST(XHTTPServerAnswers, StreamUpUploadKeepAliveAndSecondUpload) {
  auto clock = std::make_shared<clock::ManualClock>();
  RunCo([&]() -> Task<void> {
    Config cfg;
    cfg.Path = "/xh";
    cfg.XPaddingBytes = "100";
    cfg.ScStreamUpServerSecs = "1";
    auto h = *NewServerHandler(cfg, Echo, nullptr, clock);
    std::string head = "POST /xh/up1 HTTP/1.1\r\nHost: h\r\nReferer: https://h/xh/?x_padding=" +
                       std::string(100, 'X') + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The upload's answer starts at once and carries keep-alive padding (a request with a
    // Referer), here its first chunk of 100 "X".
    std::string first = co_await Ask(h, head + "3\r\nabc\r\n");
    EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
    EXPECT_NE(first.find("Content-Type: text/event-stream"), std::string::npos) << first;
    EXPECT_NE(first.find("\r\n\r\n64\r\n" + std::string(100, 'X') + "\r\n"), std::string::npos)
        << first;
    // The session has its stream reader: another upload for it is refused.
    std::string second = co_await Ask(h, head + "1\r\nd\r\n");
    EXPECT_EQ(second.rfind("HTTP/1.1 409 Conflict\r\n", 0), 0u) << second;
    EXPECT_NE(second.find("uploadQueue.reader already exists"), std::string::npos) << second;
    // So is a packet for it.
    std::string pkt = co_await Ask(h, "POST /xh/up1/0 HTTP/1.1\r\nHost: h\r\nReferer: https://h/xh/?x_padding=" +
                                          std::string(100, 'X') + "\r\nContent-Length: 1\r\n\r\na");
    EXPECT_EQ(pkt.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << pkt;
    // Without its download the session goes after the wait.
    clock->Advance(std::chrono::hours(1));
    co_await net::nettest::Settle();
    EXPECT_EQ(h->Sessions(), 0u);
    co_await net::nettest::Settle();
  });
}

TEST(XHTTPLoopback, IdleHTTP2ConnectionsClose) {
  auto mc = std::make_shared<clock::ManualClock>();
  RunCo([&]() -> Task<void> {
    Config cfg;
    cfg.Path = "/xh";
    auto peer = co_await StartServer(cfg, clock::System());
    auto dials = std::make_shared<int>(0);
    int port = peer.port;
    DialRawFunc dial = [port, dials](const context::Context& ctx) -> Task<Result<net::ConnPtr>> {
      ++*dials;
      auto c = co_await net::DialTCP(
          ctx, netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
      if (!c) co_return Fail(c.error());
      co_return net::ConnPtr(*c);
    };
    WrapTLSFunc wrap = [](const context::Context&, net::ConnPtr c,
                          bool) -> Task<Result<net::ConnPtr>> { co_return c; };
    auto t = NewTransport(dial, wrap, {"h2"}, -std::chrono::seconds(1), {mc});
    auto ask = [t]() -> Task<int> {
      Request req;
      req.url.host = "example.test";
      req.url.path = "/xh/";
      auto r = co_await t->RoundTrip(std::move(req));
      if (!r) co_return -1;
      std::vector<uint8_t> b(512);
      while (co_await r->body->Read(b)) {
      }
      (void)r->body->Close();
      co_return r->status;
    };
    EXPECT_EQ(co_await ask(), 400);
    EXPECT_EQ(co_await ask(), 400);
    EXPECT_EQ(*dials, 1);
    co_await net::nettest::Sleep(std::chrono::milliseconds(20));
    mc->Advance(std::chrono::seconds(300));
    co_await net::nettest::Sleep(std::chrono::milliseconds(20));
    EXPECT_EQ(co_await ask(), 400);  // (no padding: refused) a request within the period
    EXPECT_EQ(*dials, 1);
    mc->Advance(std::chrono::seconds(300));
    co_await net::nettest::Sleep(std::chrono::milliseconds(20));
    EXPECT_EQ(co_await ask(), 400);  // the request kept it: the period had one
    EXPECT_EQ(*dials, 1);
    for (int i = 0; i < 3; ++i) {
      mc->Advance(std::chrono::seconds(300));
      co_await net::nettest::Sleep(std::chrono::milliseconds(20));
    }
    co_await net::nettest::Sleep(std::chrono::milliseconds(20));
    EXPECT_EQ(co_await ask(), 400);
    EXPECT_EQ(*dials, 2);  // the idle connection was closed; a new one was dialled
    httputils::CloseTransport(*t);
    co_await net::nettest::Sleep(std::chrono::milliseconds(20));
    (void)peer.listener->Close();
  });
}

// Dials in a row over TLS and HTTP/2, each a fresh transport whose connection ends with the dial:
// every upload must reach the server before anything of it is closed, in every mode.
TEST(XHTTPLoopback, DialsInARowOverTLS) {
  static const auto generated = component::ca::NewRandomTLSKeyPair("p256");
  auto kp = component::ca::ParseKeyPair(generated->cert_pem, generated->key_pem);
  ASSERT_TRUE(kp);
  auto scfg = std::make_shared<component::tls::ServerConfig>();
  scfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
  scfg->next_protos = {"h2", "http/1.1"};
  for (std::string mode : {"stream-up", "stream-one"}) {
    SCOPED_TRACE(mode);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      Config cfg;
      cfg.Path = "/xh";
      cfg.Host = "example.test";
      auto h = NewServerHandler(cfg, Echo, nullptr, clock::System(), {});
      CO_ASSERT(h);
      auto handler = (*h)->AsHandler();
      auto l = net::TCPListener::Listen(ex, netip::MustParseAddrPort("127.0.0.1:0"), orvane::clock::System());
      CO_ASSERT(l);
      std::shared_ptr<net::TCPListener> lp = std::move(*l);
      int port = lp->AddrPort().port();
      runtime::Spawn(ex, [lp, handler, ex, scfg]() -> Task<void> {
        for (;;) {
          auto c = co_await lp->Accept(ex);
          if (!c) break;
          auto t = component::tls::Conn::Server(*c, scfg);
          runtime::Spawn(ex, ServeConn(t, handler, {}), "serve");
        }
      }, "accept");
      TransportMaker maker = [port] {
        DialRawFunc dial = [port](const context::Context& ctx) -> Task<Result<net::ConnPtr>> {
          auto c = co_await net::DialTCP(
              ctx, netip::MustParseAddrPort("127.0.0.1:" + std::to_string(port)));
          if (!c) co_return Fail(c.error());
          co_return net::ConnPtr(*c);
        };
        WrapTLSFunc wrap = [](const context::Context&, net::ConnPtr c,
                              bool) -> Task<Result<net::ConnPtr>> {
          auto tc = std::make_shared<component::ca::ClientConfig>();
          tc->clock = orvane::clock::System();
          tc->insecure_skip_verify = true;
          tc->next_protos = {"h2"};
          auto t = component::tls::Conn::Client(c, tc);
          if (auto s = co_await t->Handshake(); !s) co_return Fail(s.error());
          co_return net::ConnPtr(t);
        };
        return NewTransport(dial, wrap, {"h2"}, -std::chrono::seconds(1), {clock::System()});
      };
      Config ccfg = cfg;
      ccfg.Mode = mode;
      auto client = Client::New(ccfg, maker, nullptr, false, clock::System());
      CO_ASSERT(client);
      int failures = 0;
      for (int i = 0; i < 20; ++i) {
        auto c = co_await (*client)->Dial(context::Background());
        CO_ASSERT(c);
        std::string ask = "request " + std::to_string(i);
        auto w = co_await (*c)->Write(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(ask.data()), ask.size()));
        auto r = co_await net::nettest::ReadFull(**c, ask.size());
        bool ok = w && r && std::string(r->begin(), r->end()) == ask;
        if (!ok) {
          ++failures;
          ADD_FAILURE() << "dial " << i << ": "
                        << (!w ? w.error().Text() : !r ? r.error().Text() : "wrong echo");
        }
        (void)(*c)->Close();
      }
      EXPECT_EQ(failures, 0);
      (void)(*client)->Close();
      co_await net::nettest::Sleep(std::chrono::milliseconds(50));
      (void)lp->Close();
    });
  }
}

}  // namespace
}  // namespace orvane::transport::xhttp
