// The http outbound against scripted proxies on loopback: the request on the wire, how each
// answer and refusal reads, and that a failed dial leaves the proxy with a closed connection.
#include "adapter/outbound/http/http.h"

#include "adapter/outbound/protocol_testing.h"
#include "adapter/outbound/outbound_testing.h"

namespace orvane::adapter::outbound {
namespace {

using namespace prototest;

HttpOption HttpOpt(uint16_t port) {
  HttpOption o;
  o.name = "h";
  o.server = "127.0.0.1";
  o.port = port;
  return o;
}

TEST(HttpOutbound, RequestHeaders) {
  struct Case {
    std::string name;
    std::function<void(HttpOption&)> set;
    Metadata m;
    std::vector<std::string> lines;   // lines the request must hold
    std::vector<std::string> absent;  // header names it must not hold
  };
  std::vector<Case> cases = {
      {"defaults, by name",
       [](HttpOption&) {},
       To("example.test", 443),
       {"CONNECT example.test:443 HTTP/1.1", "Host: example.test:443",
        "Proxy-Connection: Keep-Alive", "User-Agent: " + std::string(kHttpUserAgent)},
       {"Proxy-Authorization"}},
      {"user without password sends no credentials",
       [](HttpOption& o) { o.username = "u"; },
       ToIP("10.1.2.3", 80),
       {"CONNECT 10.1.2.3:80 HTTP/1.1"},
       {"Proxy-Authorization"}},
      {"IPv6 destination in brackets, credentials in Base64",
       [](HttpOption& o) {
         o.username = "user";
         o.password = "pa:ss";
       },
       ToIP("2001:db8::1", 8443),
       {"CONNECT [2001:db8::1]:8443 HTTP/1.1", "Host: [2001:db8::1]:8443",
        "Proxy-Authorization: Basic dXNlcjpwYTpzcw=="},
       {}},
      {"headers replace the built-in values of the same exact name",
       [](HttpOption& o) {
         o.headers = {{"User-Agent", "custom/2"},
                      {"Host", "front.test"},
                      {"Proxy-Connection", "close"},
                      {"host", "lower.test"},
                      {"Proxy-Authorization", "Bearer t"}};
       },
       To("example.test", 443),
       {"User-Agent: custom/2", "Host: front.test", "Proxy-Connection: close", "host: lower.test",
        "Proxy-Authorization: Bearer t"},
       {}},
      {"credentials replace a configured Proxy-Authorization",
       [](HttpOption& o) {
         o.headers = {{"Proxy-Authorization", "Bearer t"}};
         o.username = "a";
         o.password = "b";
       },
       To("example.test", 443),
       {"Proxy-Authorization: Basic YTpi"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto srv = co_await Server::Start();
      auto opt = HttpOpt(srv.port);
      c.set(opt);
      auto h = NewHttp(opt, outbound::testing::TestEnvironment());
      CO_ASSERT(h);
      auto accept = srv.AcceptLater();
      auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
      std::string head;
      auto script = [&]() -> Task<void> {
        auto s = co_await std::move(accepting);
        head = co_await ReadHead(*s);
        co_await s->Write(AsBytes("HTTP/1.1 200 Connection established\r\n\r\n"));
      };
      auto served = Go(ex, script);
      auto conn = co_await (*h)->DialContext(context::Background(), c.m);
      co_await Join(served);
      CO_ASSERT(conn);
      EXPECT_EQ((*conn)->Chains(), constant::Chain{"h"});
      for (const auto& line : c.lines) {
        EXPECT_NE(head.find(line + "\r\n"), std::string::npos) << line << " in\n" << head;
      }
      for (const auto& name : c.absent) {
        EXPECT_EQ(head.find("\r\n" + name + ":"), std::string::npos) << name;
      }
      EXPECT_EQ(head.find("CONNECT "), 0u);
      (void)(*conn)->Close();
    });
  }
}

TEST(HttpOutbound, Answers) {
  struct Case {
    std::string answer;
    std::string err;    // empty: success
    std::string first;  // success: the first bytes the tunnel yields
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nX-A: b\r\n\r\nearly tunnel bytes", "", "early tunnel bytes"},
      {"HTTP/1.0 200 Connection established\r\n\r\n", "", ""},
      {"HTTP/1.1 201 Created\r\n\r\n", "can not connect remote err code: 201", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "HTTP need auth", ""},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy", ""},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "can not connect remote err code: 403", ""},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", "503 Service Unavailable", ""},
      {"SSH-2.0-x\r\n\r\n", "malformed HTTP response \"SSH-2.0-x\"", ""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto srv = co_await Server::Start();
      auto h = NewHttp(HttpOpt(srv.port), outbound::testing::TestEnvironment());
      CO_ASSERT(h);
      auto accept = srv.AcceptLater();
      auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
      net::ConnPtr server_side;
      auto script = [&]() -> Task<void> {
        server_side = co_await std::move(accepting);
        (void)co_await ReadHead(*server_side);
        co_await server_side->Write(AsBytes(c.answer));
      };
      auto served = Go(ex, script);
      auto conn = co_await (*h)->DialContext(context::Background(), To("example.test", 443));
      co_await Join(served);
      if (!c.err.empty()) {
        CO_ASSERT(!conn);
        EXPECT_EQ(conn.error().Text(), c.err);
        EXPECT_TRUE(co_await PeerClosed(*server_side)) << "connection left open";
        co_return;
      }
      CO_ASSERT(conn);
      if (!c.first.empty()) {
        auto got = co_await net::nettest::ReadFull(**conn, c.first.size());
        CO_ASSERT(got);
        EXPECT_EQ(Text(*got), c.first);
      }
      co_await (*conn)->Write(AsBytes("ping"));
      auto echoed = co_await net::nettest::ReadFull(*server_side, 4);
      CO_ASSERT(echoed);
      EXPECT_EQ(Text(*echoed), "ping");
      (void)(*conn)->Close();
    });
  }
}

TEST(HttpOutbound, TLSFailureAndDialFailureNameTheProxy) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = co_await Server::Start();
    auto opt = HttpOpt(srv.port);
    opt.tls = true;
    auto h = NewHttp(opt, outbound::testing::TestEnvironment());
    CO_ASSERT(h);
    auto accept = srv.AcceptLater();
    auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
    net::ConnPtr server_side;
    auto script = [&]() -> Task<void> {
      server_side = co_await std::move(accepting);
      co_await server_side->Write(AsBytes("HTTP/1.1 400 Bad Request\r\n\r\n"));
    };
    auto served = Go(ex, script);
    auto conn = co_await (*h)->DialContext(context::Background(), To("example.test", 443));
    co_await Join(served);
    CO_ASSERT(!conn);
    const std::string prefix = "127.0.0.1:" + std::to_string(srv.port) + " connect error: ";
    EXPECT_EQ(conn.error().Text().rfind(prefix, 0), 0u) << conn.error().Text();
    EXPECT_TRUE(co_await PeerClosed(*server_side));

    // Nothing listens any more: the dial itself fails, with the same prefix.
    (void)srv.l->Close();
    auto refused = co_await (*h)->DialContext(context::Background(), To("example.test", 443));
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().Text().rfind(prefix, 0), 0u) << refused.error().Text();
    auto udp = co_await (*h)->ListenPacketContext(context::Background(), ToIP("1.1.1.1", 53, true));
    CO_ASSERT(!udp);
    EXPECT_EQ(udp.error().Text(), "no support");
  });
}

TEST(HttpOutbound, CancelledExchangeReportsTheScopeAndCloses) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto srv = co_await Server::Start();
    auto h = NewHttp(HttpOpt(srv.port), outbound::testing::TestEnvironment());
    CO_ASSERT(h);
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto accept = srv.AcceptLater();
    auto accepting = asio::co_spawn(ex, accept(), asio::use_awaitable);
    net::ConnPtr server_side;
    auto script = [&, cancel = cancel]() -> Task<void> {
      server_side = co_await std::move(accepting);
      (void)co_await ReadHead(*server_side);
      cancel();  // the proxy never answers; the caller gives up
    };
    auto served = Go(ex, script);
    auto conn = co_await (*h)->DialContext(ctx, To("example.test", 443));
    co_await Join(served);
    CO_ASSERT(!conn);
    EXPECT_EQ(conn.error().Text(), "context canceled");
    EXPECT_TRUE(co_await PeerClosed(*server_side));
  });
}

}  // namespace
}  // namespace orvane::adapter::outbound
