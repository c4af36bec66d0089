// The HTTP/3 transport against a handler served from an HTTP/3 server connection, over an
// in-memory QUIC pair: streaming both ways, one reused connection, a new one once it has ended.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
#include "transport/http3/conn.h"
#include "transport/quic/fake/fake_quic.h"
#include "transport/xhttp/httpserver.h"
#include "transport/xhttp/reuse.h"
#include "transport/xhttp/transport.h"

namespace orvane::transport::xhttp {
namespace {

namespace asio = boost::asio;
using net::nettest::RunCo;

// Each dial makes a new QUIC pair whose server end serves handler; the server connections are
// kept so that a test can end them.
struct H3Peer {
  Handler handler;
  int dials = 0;
  std::vector<http3::ConnectionPtr> servers;
};

TransportMaker H3Maker(std::shared_ptr<H3Peer> peer) {
  return [peer] {
    DialH3Func dial = [peer](const context::Context&) -> Task<Result<H3Dialed>> {
      auto ex = co_await asio::this_coro::executor;
      quic::FakeQuicOptions o;
      o.alpn = "h3";
      auto [c, s] = quic::NewFakeQuicPair(ex, o, clock::System());
      ++peer->dials;
      auto srv = http3::Connection::Server(s);
      peer->servers.push_back(srv);
      runtime::Spawn(ex, ServeHTTP3(srv, peer->handler, {}), "h3 serve");
      co_return H3Dialed{c, nullptr};
    };
    return NewH3Transport(dial, {clock::System()});
  };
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

    auto refused = NewTransport(nullptr, nullptr, {"h3"}, {}, {clock::System()});
    auto r4 = co_await refused->RoundTrip(fixed);
    CO_ASSERT(!r4);
    EXPECT_EQ(r4.error().Text(), "xhttp: HTTP/3 is not supported yet");
  });
}

}  // namespace
}  // namespace orvane::transport::xhttp
