// Our XHTTP client over the HTTP/3 transport against our XHTTP server handler served from an
// HTTP/3 server connection, over an in-memory QUIC pair: every mode, streaming both ways, one
// reused connection per transport, and a new one once the old has ended.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
#include "transport/http3/conn.h"
#include "transport/quic/fake/fake_quic.h"
#include "transport/xhttp/client.h"
#include "transport/xhttp/httpserver.h"
#include "transport/xhttp/server.h"
#include "transport/xhttp/transport.h"

namespace orvane::transport::xhttp {
namespace {

namespace asio = boost::asio;
using net::nettest::RunCo;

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

// Each dial makes a new QUIC pair whose server end serves handler; the server connections are
// kept so that a test can end them.
struct H3Peer {
  Handler handler;
  int dials = 0;
  std::vector<QUICSettings> settings;
  std::vector<http3::ConnectionPtr> servers;
};

TransportMaker H3Maker(std::shared_ptr<H3Peer> peer) {
  return [peer] {
    DialQUICFunc dial = [peer](const context::Context&,
                               const QUICSettings& qs) -> Task<Result<H3Dialed>> {
      auto ex = co_await asio::this_coro::executor;
      peer->settings.push_back(qs);
      quic::FakeQuicOptions o;
      o.alpn = "h3";
      auto [c, s] = quic::NewFakeQuicPair(ex, o, clock::System());
      ++peer->dials;
      auto srv = http3::Connection::Server(s);
      peer->servers.push_back(srv);
      runtime::Spawn(ex, ServeHTTP3(srv, peer->handler, {}), "h3 serve");
      co_return H3Dialed{c, nullptr};
    };
    return NewTransport(nullptr, nullptr, {"h3"}, {}, {.clock = clock::System(), .dial_quic = dial});
  };
}

Task<void> EchoThrough(Client& client, size_t size) {
  auto c = co_await client.Dial(context::Background());
  CO_ASSERT(c);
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

// Without reuse settings every XHTTP dial makes its own transport, so one HTTP/3 connection per
// dial, which carries all of that dial's requests (packet-up: many uploads on it).
TEST(XHTTPOverHTTP3, AllModes) {
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    RunCo([&]() -> Task<void> {
      Config cfg;
      cfg.Path = "/xh";
      cfg.Host = "example.test";
      auto h = NewServerHandler(cfg, Echo, nullptr, clock::System(), {});
      CO_ASSERT(h);
      auto peer = std::make_shared<H3Peer>();
      peer->handler = (*h)->AsHandler();
      Config ccfg = cfg;
      ccfg.Mode = mode;
      auto client = Client::New(ccfg, H3Maker(peer), nullptr, false, clock::System());
      CO_ASSERT(client);
      co_await EchoThrough(**client, 1000);
      co_await EchoThrough(**client, 3 << 20);
      EXPECT_EQ(peer->dials, 2);
      (void)(*client)->Close();
      co_await net::nettest::Sleep(std::chrono::milliseconds(50));
      for (auto& s : peer->servers) (void)s->Close();
    });
  }
}

// With reuse settings the proxy connections share one QUIC connection, so a client that leaves
// ends only its request streams. The server's download of a packet-up (and stream-up) session
// waits for uploads and writes nothing meanwhile: only the client's STOP_SENDING tells it that
// the client left. Each connection the server handed to its connection handler must end then,
// while the shared QUIC connection stays up for the next proxy connection.
TEST(XHTTPOverHTTP3, LeavingClientEndsItsServerConnectionOnASharedQUICConnection) {
  for (std::string mode : {"stream-one", "stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    RunCo([&]() -> Task<void> {
      auto live = std::make_shared<int>(0);
      auto served = std::make_shared<int>(0);
      Config cfg;
      cfg.Path = "/xh";
      // The connection handler only reads: nothing is ever written to the download.
      auto handler = [live, served](net::ConnPtr c) {
        ++*live;
        ++*served;
        runtime::Spawn(c->GetExecutor(), [c, live]() -> Task<void> {
          std::vector<uint8_t> buf(4096);
          for (;;) {
            auto n = co_await c->Read(buf);
            if (!n) break;
          }
          (void)c->Close();
          --*live;
        }, "reader");
      };
      auto h = NewServerHandler(cfg, handler, nullptr, clock::System(), {});
      CO_ASSERT(h);
      auto peer = std::make_shared<H3Peer>();
      peer->handler = (*h)->AsHandler();
      Config ccfg = cfg;
      ccfg.Mode = mode;
      ccfg.Reuse = std::make_shared<ReuseConfig>();
      auto client = Client::New(ccfg, H3Maker(peer), nullptr, false, clock::System());
      CO_ASSERT(client);
      for (int round = 1; round <= 2; ++round) {
        auto c = co_await (*client)->Dial(context::Background());
        CO_ASSERT(c);
        std::string hello = "hello";
        CO_ASSERT(co_await (*c)->Write(net::nettest::AsBytes(hello)));
        for (int i = 0; i < 50 && *served < round; ++i) {
          co_await net::nettest::Sleep(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(*served, round);
        EXPECT_EQ(*live, 1);
        (void)(*c)->Close();
        for (int i = 0; i < 50 && *live > 0; ++i) {
          co_await net::nettest::Sleep(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(*live, 0);
      }
      EXPECT_EQ(peer->dials, 1);
      CO_ASSERT(!peer->servers.empty());
      EXPECT_FALSE(peer->servers[0]->Quic()->Closed().has_value());
      (void)(*client)->Close();
      co_await net::nettest::Sleep(std::chrono::milliseconds(20));
      for (auto& s : peer->servers) (void)s->Close();
    });
  }
}

// The keep-alive period a maker passes reaches the QUIC dial: negative switches it off, zero is
// the HTTP/3 default of 10 seconds, anything else is taken as it is.
TEST(XHTTPOverHTTP3, KeepAlivePeriodReachesTheQUICDial) {
  RunCo([]() -> Task<void> {
    auto peer = std::make_shared<H3Peer>();
    peer->handler = [](ResponseWriterPtr w, ServerRequestPtr) -> Task<void> {
      (void)co_await w->WriteHeader(204);
    };
    struct Case {
      clock::Duration given, want;
    };
    for (const Case& c : {Case{-std::chrono::seconds(1), clock::Duration::zero()},
                          Case{clock::Duration::zero(), std::chrono::seconds(10)},
                          Case{std::chrono::seconds(7), std::chrono::seconds(7)}}) {
      DialQUICFunc dial = [peer](const context::Context&,
                                 const QUICSettings& qs) -> Task<Result<H3Dialed>> {
        peer->settings.push_back(qs);
        co_return Fail(Error::New("not dialled"));
      };
      auto t = NewTransport(nullptr, nullptr, {"h3"}, c.given,
                            {.clock = clock::System(), .dial_quic = dial});
      Request req;
      req.method = "GET";
      req.url.host = "example.test";
      req.url.path = "/";
      req.ctx = context::Background();
      auto r = co_await t->RoundTrip(req);
      EXPECT_FALSE(r);
      CO_ASSERT(!peer->settings.empty());
      EXPECT_EQ(peer->settings.back().keep_alive, c.want);
    }
  });
}

// The transport on its own: a request whose body streams while the answer streams back, then a
// second request on the same connection; once the server ended that connection, the next request
// dials a new one. A transport made by NewTransport for "h3" still refuses.
TEST(XHTTPOverHTTP3, StreamsBothWaysAndRedials) {
  RunCo([]() -> Task<void> {
    auto peer = std::make_shared<H3Peer>();
    peer->handler = [](ResponseWriterPtr w, ServerRequestPtr r) -> Task<void> {
      w->header().Set("X-Path", r->url.path);
      w->header().Set("X-Host", r->host);
      (void)co_await w->WriteHeader(201);
      (void)co_await w->Flush();
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = co_await r->body->Read(buf);
        if (!n) break;
        (void)co_await w->Write(std::span<const uint8_t>(buf.data(), *n));
      }
    };
    auto t = H3Maker(peer)();
    EXPECT_EQ(TransportKind(*t), "h3");
    auto pipe = BodyPipe::New();
    Request req;
    req.method = "POST";
    req.url.host = "example.test";
    req.url.path = "/up";
    req.body = pipe->Reader();
    req.ctx = context::Background();
    auto resp = co_await t->RoundTrip(req);
    CO_ASSERT(resp);
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->header.Get("X-Path"), "/up");
    EXPECT_EQ(resp->header.Get("X-Host"), "example.test");
    // Each piece comes back before the next is sent: neither body waits for the other's end.
    for (std::string piece : {"one", "two", "three"}) {
      auto w = co_await pipe->Write(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(piece.data()), piece.size()));
      CO_ASSERT(w);
      std::vector<uint8_t> got(piece.size());
      size_t have = 0;
      while (have < got.size()) {
        auto n = co_await resp->body->Read(std::span<uint8_t>(got).subspan(have));
        CO_ASSERT(n);
        have += *n;
      }
      EXPECT_EQ(std::string(got.begin(), got.end()), piece);
    }
    pipe->CloseWrite();
    std::vector<uint8_t> rest(16);
    auto end = co_await resp->body->Read(rest);
    EXPECT_FALSE(end);

    Request fixed;
    fixed.method = "POST";
    fixed.url.host = "example.test";
    fixed.url.path = "/fixed";
    fixed.fixed_body = std::string("fixed body");
    fixed.ctx = context::Background();
    auto r2 = co_await t->RoundTrip(fixed);
    CO_ASSERT(r2);
    std::string body;
    for (;;) {
      auto n = co_await r2->body->Read(rest);
      if (!n) break;
      body.append(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(body, "fixed body");
    EXPECT_EQ(peer->dials, 1);

    (void)peer->servers.back()->Close();
    co_await net::nettest::Sleep(std::chrono::milliseconds(50));
    auto r3 = co_await t->RoundTrip(fixed);
    CO_ASSERT(r3);
    EXPECT_EQ(r3->status, 201);
    EXPECT_EQ(peer->dials, 2);
    if (auto c = std::dynamic_pointer_cast<httputils::closeHttp2Connections>(t)) {
      c->CloseHttp2Connections();
    }
    for (auto& s : peer->servers) (void)s->Close();

    // The QUIC settings of those dials: no streams from the server, the default keep-alive.
    CO_ASSERT(peer->settings.size() == 2u);
    EXPECT_EQ(peer->settings[0].max_incoming_streams, 0u);
    EXPECT_EQ(peer->settings[0].keep_alive, std::chrono::seconds(10));
    EXPECT_EQ(peer->settings[0].idle_timeout, std::chrono::seconds(300));
    auto refused = NewTransport(nullptr, nullptr, {"h3"}, {}, {clock::System()});
    auto r4 = co_await refused->RoundTrip(fixed);
    CO_ASSERT(!r4);
    EXPECT_EQ(r4.error().Text(), ErrNoQUICDial().Text());
  });
}

}  // namespace
}  // namespace orvane::transport::xhttp
