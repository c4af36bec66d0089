#include "component/http/http.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"

namespace orvane::component::http {
namespace {

using net::nettest::RunCo;

// Answers one request on its end of a pipe with a fixed body.
Task<void> ServeOne(net::ConnPtr c, std::string body) {
  std::string got;
  std::array<uint8_t, 4096> b;
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await c->Read(b);
    if (!n || *n == 0) co_return;
    got.append(reinterpret_cast<char*>(b.data()), *n);
  }
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
  (void)co_await c->Write(net::nettest::AsBytes(reply));
  (void)c->Close();
}

// A dialer that records what it was asked and either answers through a pipe or refuses.
struct Recorder {
  std::vector<std::string> dests, special;
  net::DialerPtr Make(bool answer, std::string body) {
    return net::MakeDialer([this, answer, body](const context::Context& ctx, const std::string&,
                                                const netip::Destination& d)
                               -> Task<Result<net::ConnPtr>> {
      dests.push_back(d.String());
      const std::string* sp = ctx.Value(SpecialProxyKey());
      special.push_back(sp ? *sp : "-");
      if (!answer) co_return Fail("refused");
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System());
      runtime::Spawn(ex, ServeOne(b, body), "test server");
      co_return a;
    });
  }
};

// The engine's own requests go through the inner dialer (with the named proxy in the dial's
// context) and dial directly only when the inner dial fails.
// Requests take the engine's trust pool the client was made with: a client made without one
// refuses them with the reason instead of checking https servers on the system's roots alone.
TEST(HttpClient, RequestsNeedTheEnginePool) {
  RunCo([]() -> Task<void> {
    Recorder direct;
    Client client(direct.Make(true, "direct"), std::make_shared<Settings>(), nullptr);
    auto r = co_await client.Request(context::Background(), "https://example.test/x", "GET", {},
                                     std::nullopt);
    CO_ASSERT(!r);
    EXPECT_NE(r.error().Text().find("tls: no trust pool given"), std::string::npos)
        << r.error().Text();
    EXPECT_TRUE(direct.dests.empty()) << "nothing is dialled";
  });
}

TEST(HttpClient, InnerDialerFirstThenDirect) {
  RunCo([]() -> Task<void> {
    Recorder inner, direct;
    auto settings = std::make_shared<Settings>();
    Client client(direct.Make(true, "direct"), settings, std::make_shared<ca::TrustStore>());

    auto r = co_await client.Request(context::Background(), "http://example.test:8080/x", "GET",
                                     {}, std::nullopt);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(r->body, "direct");
    EXPECT_EQ(direct.dests, std::vector<std::string>{"example.test:8080"});

    settings->SetInnerDialer(inner.Make(true, "inner"));
    std::vector<Option> via_a;  // a named list: g++ 12 cannot keep a braced list in co_await
    via_a.push_back(WithSpecialProxy("Proxy A"));
    r = co_await client.Request(context::Background(), "http://[2001:db8::1]/", "GET", {},
                                std::nullopt, via_a);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(r->body, "inner");
    EXPECT_EQ(inner.dests, std::vector<std::string>{"[2001:db8::1]:80"});
    EXPECT_EQ(inner.special, std::vector<std::string>{"Proxy A"});

    settings->SetInnerDialer(inner.Make(false, ""));
    r = co_await client.Request(context::Background(), "http://10.0.0.1:81/", "GET", {},
                                std::nullopt);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(r->body, "direct") << "a refused inner dial falls back to the direct dialer";
    EXPECT_EQ(inner.special.back(), "-");
    EXPECT_EQ(direct.dests.back(), "10.0.0.1:81");

    auto bad = co_await client.Request(context::Background(), "http://h:99999/", "GET", {},
                                       std::nullopt);
    CO_ASSERT(!bad);
    EXPECT_NE(bad.error().Text().find("dial tcp: unknown port 99999"), std::string::npos)
        << bad.error().Text();
  });
}

// Subscription links carry their token in the query or the user part: neither reaches an error.
TEST(HttpClient, ErrorsNeverShowPasswordsOrQueryValues) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://sub.example/subscribe?token=abc123", "https://sub.example/subscribe?token=***"},
      {"http://h/p?a=1&b=&c&token=x%20y#frag", "http://h/p?a=***&b=***&c&token=***#frag"},
      {"http://user:pa%3Ass@h:81/x?k=v", "http://user:***@h:81/x?k=***"},
      {"http://user@h/x", "http://user@h/x"},
      {"http://h/x/at@sign:colon", "http://h/x/at@sign:colon"},
      {"http://h/plain", "http://h/plain"},
      {"not a url ?secret=1", "not a url ?secret=***"},
      {"http://h/?", "http://h/?"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactedURL(c.url), c.shown) << c.url;

  RunCo([]() -> Task<void> {
    Recorder direct;
    Client client(direct.Make(false, ""), std::make_shared<Settings>(),
                  std::make_shared<ca::TrustStore>());
    auto r = co_await client.Request(context::Background(),
                                     "http://u:hunter2@sub.example/s?token=SECRET1&x=SECRET2",
                                     "GET", {}, std::nullopt);
    CO_ASSERT(!r);
    const std::string text = r.error().Text();
    EXPECT_NE(text.find("\"http://u:***@sub.example/s?token=***&x=***\""), std::string::npos)
        << text;
    for (const char* secret : {"hunter2", "SECRET1", "SECRET2"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    auto bad = co_await client.Request(context::Background(), "http://h/%zz?token=SECRET3", "GET",
                                       {}, std::nullopt);
    CO_ASSERT(!bad);
    EXPECT_EQ(bad.error().Text().find("SECRET3"), std::string::npos) << bad.error().Text();
  });
}

// A dialer to a peer that reads the first bytes it is sent, writes answer (if any) and closes.
net::DialerPtr AnswerOnceDialer(std::string answer) {
  return net::MakeDialer([answer](const context::Context&, const std::string&,
                                  const netip::Destination&) -> Task<Result<net::ConnPtr>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    runtime::Spawn(
        ex,
        [b = b, answer]() -> Task<void> {
          std::array<uint8_t, 4096> buf;
          (void)co_await b->Read(buf);
          if (!answer.empty()) (void)co_await b->Write(net::nettest::AsBytes(answer));
          (void)b->Close();
        },
        "test answer-once peer");
    co_return a;
  });
}

// A server that reads the TLS hello and answers with a plain-text line, or with nothing: the
// handshake fails, and the request's error must carry the handshake's cause intact (its error
// once outlived the TLS connection that made it only by accident).
TEST(HttpClient, FailedHandshakeReportsItsCause) {
  for (std::string answer : {std::string(), std::string("HTTP/1.1 400 Bad Request\r\n\r\n")}) {
    RunCo([answer]() -> Task<void> {
      auto dialer = AnswerOnceDialer(answer);
      Client client(dialer, std::make_shared<Settings>(), std::make_shared<ca::TrustStore>());
      for (int i = 0; i < 3; ++i) {
        auto r = co_await client.Request(context::Background(), "https://tls.example.test/x", "GET",
                                         {}, std::nullopt);
        CO_ASSERT(!r);
        const std::string text = r.error().Text();
        EXPECT_EQ(text.rfind("Get \"https://tls.example.test/x\": ", 0), 0u) << text;
        EXPECT_GT(text.size(), std::string("Get \"https://tls.example.test/x\": ").size()) << text;
      }
    });
  }
}

// A server that closes without a byte of answer (or part of a status line) fails the request with
// "unexpected EOF"; the parser is never handed the end of a message it has not started.
TEST(HttpClient, ServerClosingWithoutAnswerFailsCleanly) {
  for (std::string answer : {std::string(), std::string("HTTP/1.1 2")}) {
    RunCo([answer]() -> Task<void> {
      auto dialer = AnswerOnceDialer(answer);
      Client client(dialer, std::make_shared<Settings>(), std::make_shared<ca::TrustStore>());
      auto r = co_await client.Request(context::Background(), "http://silent.example.test/", "GET",
                                       {}, std::nullopt);
      CO_ASSERT(!r);
      EXPECT_NE(r.error().Text().find("unexpected EOF"), std::string::npos) << r.error().Text();
    });
  }
}

// Requests over a connection the caller dialled share it: the second answer, sent together with
// the first, is taken from what the first exchange left unread, and nothing asks the server to
// close.
TEST(ConnClient, KeepsTheConnectionAndWhatTheLastAnswerLeft) {
  std::string requests;
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    runtime::Spawn(
        ex,
        [&requests, b = b]() -> Task<void> {
          std::array<uint8_t, 4096> buf;
          auto read_request = [&]() -> Task<bool> {
            size_t seen = requests.size();
            while (requests.find("\r\n\r\n", seen) == std::string::npos) {
              auto n = co_await b->Read(buf);
              if (!n || *n == 0) co_return false;
              requests.append(reinterpret_cast<char*>(buf.data()), *n);
            }
            co_return true;
          };
          if (!co_await read_request()) co_return;
          (void)co_await b->Write(net::nettest::AsBytes(
              "HTTP/1.1 204 No Content\r\n\r\n"
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
          (void)co_await read_request();
        },
        "test server");
    ConnClient client(a);
    const Header header = {{"user-agent", {"probe/1"}}};
    auto first = co_await client.Request("http://keep.example.test/a", "HEAD", header);
    CO_ASSERT(first);
    EXPECT_EQ(first->status_code, 204);
    auto second = co_await client.Request("http://keep.example.test/b?x=1", "HEAD", header);
    CO_ASSERT(second);
    EXPECT_EQ(second->status_code, 404);
    EXPECT_EQ(second->url, "http://keep.example.test/b?x=1");
    (void)client.Close();
  });
  EXPECT_EQ(requests,
            "HEAD /a HTTP/1.1\r\nHost: keep.example.test\r\nUser-Agent: probe/1\r\n\r\n"
            "HEAD /b?x=1 HTTP/1.1\r\nHost: keep.example.test\r\nUser-Agent: probe/1\r\n\r\n");
}

}  // namespace
}  // namespace orvane::component::http
