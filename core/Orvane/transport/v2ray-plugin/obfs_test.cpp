#include "transport/v2ray-plugin/obfs.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <regex>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/wrap/websocket.h"
#include "component/tls/tls.h"
#include "transport/websocket/websocket.h"

namespace orvane::transport::v2rayplugin {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using net::Task;
using net::nettest::AsBytes;
using net::nettest::RunCo;

TEST(V2rayPlugin, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("host"), "Host");
  EXPECT_EQ(CanonicalHeaderKey("x-FORWARDED-for"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderKey(""), "");
}

// The request carries the configured path and headers (a "host" entry as the Host line) and the
// stream then travels in masked binary frames.
TEST(V2rayPlugin, UpgradesAndCarriesTheStream) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    std::string head;
    auto server = [&, b = b]() -> Task<void> {
      std::string h;
      while (h.size() < 4 || h.substr(h.size() - 4) != "\r\n\r\n") {
        uint8_t ch;
        auto r = co_await b->Read(std::span<uint8_t>(&ch, 1));
        CO_ASSERT(r.has_value());
        h.push_back(static_cast<char>(ch));
      }
      head = h;
      std::smatch m;
      CO_ASSERT(std::regex_search(h, m, std::regex("Sec-WebSocket-Key: ([^\r]*)")));
      std::string ans = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                        "Upgrade: websocket\r\nSec-WebSocket-Accept: " +
                        net::wrap::GetWebSocketSecAccept(m[1].str()) + "\r\n\r\n\x82\x03" + "abc";
      auto w = co_await b->Write(AsBytes(ans));
      CO_ASSERT(w.has_value());
      uint8_t frame[2 + 4 + 2];
      size_t got = 0;
      while (got < sizeof frame) {
        auto r = co_await b->Read(std::span<uint8_t>(frame + got, sizeof frame - got));
        CO_ASSERT(r.has_value());
        got += *r;
      }
      EXPECT_EQ(frame[0], 0x82);
      EXPECT_EQ(frame[1], 0x82);
      std::span<uint8_t> p(frame + 6, 2);
      net::wrap::MaskWebSocket(
          frame[2] | uint32_t(frame[3]) << 8 | uint32_t(frame[4]) << 16 | uint32_t(frame[5]) << 24,
          p);
      EXPECT_EQ(std::string(p.begin(), p.end()), "hi");
    };
    auto client = [&, a = a]() -> Task<void> {
      Option opt{.host = "10.0.0.1", .port = "8388", .path = "/tunnel",
                 .headers = {{"host", "cdn.test"}, {"x-trace", "1"}},
                 .clock = clock::System()};
      auto c = co_await NewV2rayObfs(context::Background(), a, opt);
      if (!c) { ADD_FAILURE() << c.error().Text(); co_return; }
      uint8_t buf[8];
      auto r = co_await (*c)->Read(buf);
      CO_ASSERT(r.has_value());
      EXPECT_EQ(std::string(buf, buf + *r), "abc");
      auto w = co_await (*c)->Write(AsBytes("hi"));
      CO_ASSERT(w.has_value());
    };
    auto s = server();
    auto cl = client();
    auto both = std::move(s) && std::move(cl);
    co_await std::move(both);
    EXPECT_NE(head.find("GET /tunnel HTTP/1.1\r\nHost: cdn.test\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Trace: 1\r\n"), std::string::npos) << head;
  });
}

std::vector<uint8_t> B(std::initializer_list<int> v) { return {v.begin(), v.end()}; }

TEST(V2rayPluginMux, WritesNewFrameWithFirstKeepFrame) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Room for every write: nothing reads the other end.
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto rec = std::make_shared<net::nettest::RecordingConn>(a);
    Mux m(rec, orvane::clock::System());
    auto w1 = co_await m.Write(AsBytes("hello"));
    auto w2 = co_await m.Write(AsBytes("xy"));
    CO_ASSERT(w1.has_value() && w2.has_value());
    EXPECT_EQ(*w1, 5u);
    CO_ASSERT_EQ(rec->written.size(), 2u);
    auto first = B({0x00, 0x0c, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7f, 0x00, 0x00,
                    0x01, 0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(rec->written[0], first);
    EXPECT_EQ(rec->written[1], B({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x02, 'x', 'y'}));
    // A write over the largest frame payload is split.
    std::string big(70000, 'z');
    auto w3 = co_await m.Write(AsBytes(big));
    CO_ASSERT(w3.has_value());
    EXPECT_EQ(*w3, big.size());
    CO_ASSERT_EQ(rec->written.size(), 4u);
    EXPECT_EQ(rec->written[2].size(), 8u + 65535u);
    EXPECT_EQ(rec->written[3].size(), 8u + 70000u - 65535u);
  });
}

TEST(V2rayPluginMux, Reads) {
  const std::string eof = net::ErrEOF().Text();
  struct Case {
    std::string name;
    std::vector<uint8_t> in;
    std::string want, error;
  } cases[] = {
      {"keep frame", B({0, 4, 0, 0, 2, 1, 0, 3, 'a', 'b', 'c'}), "abc", eof},
      {"keep-alive and empty frames passed over",
       B({0, 4, 0, 0, 4, 1, 0, 2, 'k', 'a', 0, 4, 0, 0, 2, 0, 0, 4, 0, 0, 2, 1, 0, 1, 'd'}), "d",
       eof},
      {"new frame metadata skipped",
       B({0, 12, 0, 7, 1, 1, 1, 0, 80, 1, 127, 0, 0, 1, 0, 2, 'o', 'k'}), "ok", eof},
      {"end frame ends the stream", B({0, 4, 0, 0, 2, 1, 0, 1, 'e', 0, 4, 0, 0, 3, 0}), "e", eof},
      {"metadata length 513", B({0x02, 0x01, 0, 0}), "", "invalid metalen"},
      {"ends inside a frame", B({0, 4, 0, 0, 2, 1, 0, 9, 'p'}), "p", "unexpected EOF"},
      {"ends inside a frame header", B({0, 4, 0}), "", "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System());
      auto w = co_await b->Write(tc.in);
      CO_ASSERT(w.has_value());
      (void)b->Close();
      Mux m(a, orvane::clock::System());
      std::string got;
      std::string err;
      uint8_t buf[3];
      for (;;) {
        auto r = co_await m.Read(buf);
        if (!r) {
          err = r.error().Text();
          break;
        }
        got.append(buf, buf + *r);
      }
      EXPECT_EQ(got, tc.want);
      EXPECT_NE(err.find(tc.error), std::string::npos) << err;
    });
  }
}


// TLS mode: the websocket runs inside TLS with ALPN "http/1.1", the "Host" header is the server
// name, and the certificate is checked against the configured pin.
TEST(V2rayPlugin, TLSMode) {
  static const auto generated = component::ca::NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(generated.has_value());
  struct Case {
    std::string name;
    std::string pin;
    bool ok;
  } cases[] = {
      {"pinned certificate", generated->fingerprint, true},
      {"other pin", std::string(64, 'a'), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
      auto kp = component::ca::ParseKeyPair(generated->cert_pem, generated->key_pem);
      auto scfg = std::make_shared<component::tls::ServerConfig>();
      scfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
      scfg->next_protos = {"h2", "http/1.1"};
      auto server = [&, b = b]() -> Task<void> {
        auto t = component::tls::Conn::Server(b, scfg);
        auto bio = net::wrap::BufferedConn::New(t);
        auto req = co_await websocket::ReadRequestHead(*bio);
        if (!tc.ok) {
          EXPECT_FALSE(req.has_value()) << "a client that refused the certificate went on";
          co_return;
        }
        CO_ASSERT(req.has_value());
        const std::string* host = req->headers.Get("Host");
        EXPECT_TRUE(host && *host == "cdn.test");
        EXPECT_EQ(t->State().negotiated_protocol, "http/1.1");
        websocket::ConnResponseWriter w(bio);
        auto s = co_await websocket::StreamUpgradedWebsocketConn(w, *req, orvane::clock::System());
        CO_ASSERT(s.has_value());
        uint8_t buf[16];
        auto r = co_await (*s)->Read(buf);
        CO_ASSERT(r.has_value());
        EXPECT_EQ(std::string(buf, buf + *r), "through tls");
      };
      auto client = [&, a = a]() -> Task<void> {
        Option opt{.host = "10.0.0.1", .port = "443", .path = "/t",
                   .headers = {{"host", "cdn.test"}}, .tls = true, .fingerprint = tc.pin,
                   .trust = std::make_shared<component::ca::TrustStore>(),
                   .clock = clock::System()};
        auto rec = std::make_shared<net::nettest::RecordingConn>(a);
        auto c = co_await NewV2rayObfs(context::Background(), rec, opt);
        CO_ASSERT(!rec->written.empty());
        const std::string hello(rec->written[0].begin(), rec->written[0].end());
        EXPECT_NE(hello.find("cdn.test"), std::string::npos) << "the Host header is the server name";
        if (!tc.ok) {
          EXPECT_FALSE(c.has_value());
          (void)a->Close();
          co_return;
        }
        CO_ASSERT(c.has_value());
        auto w = co_await (*c)->Write(AsBytes("through tls"));
        EXPECT_TRUE(w.has_value());
      };
      co_await (server() && client());
    });
  }
}

// Close sends the end frame and then closes; a peer that reads nothing cannot hold the close
// longer than the end frame's second.
TEST(V2rayPluginMux, CloseSendsTheEndFrameWithinOneSecond) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 16);
    auto m = std::make_shared<Mux>(a, orvane::clock::System());
    (void)m->Close();
    std::vector<uint8_t> got(16);
    size_t n = 0;
    for (;;) {
      auto r = co_await b->Read(std::span(got).subspan(n));
      if (!r) break;
      n += *r;
    }
    got.resize(n);
    EXPECT_EQ(got, B({0x00, 0x04, 0x00, 0x00, 0x03, 0x00}));
  });
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 64);
    auto m = std::make_shared<Mux>(a, orvane::clock::System());
    // Fill the pipe so that the end frame cannot go out.
    std::vector<uint8_t> fill(64, 0);
    auto w = co_await a->Write(fill);
    CO_ASSERT(w.has_value());
    const auto start = clock::System()->Now();
    (void)m->Close();
    (void)b->SetReadDeadline(start + std::chrono::seconds(5));
    std::vector<uint8_t> buf(256);
    size_t total = 0;
    Error end;
    for (;;) {
      auto r = co_await b->Read(buf);
      if (!r) {
        end = r.error();
        break;
      }
      total += *r;
    }
    EXPECT_FALSE(Is(end, net::ErrDeadlineExceeded())) << "the close waited on the stalled peer";
    EXPECT_LT(clock::System()->Now() - start, std::chrono::seconds(3));
    EXPECT_GE(total, fill.size());
  });
}

}  // namespace
}  // namespace orvane::transport::v2rayplugin
