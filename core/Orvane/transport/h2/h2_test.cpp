#include "transport/h2/h2.h"

#include <gtest/gtest.h>

#include <set>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "transport/h2/h2_testing.h"

namespace orvane::transport::h2 {
namespace {

using net::nettest::AsBytes;
using net::nettest::RunCo;
namespace asio = boost::asio;

std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

struct Fixture {
  net::ConnPtr client;
  std::shared_ptr<testing::Server> server;
};

Task<Fixture> Serve(const testing::Script& script, size_t pipe = 1 << 20) {
  auto ex = co_await asio::this_coro::executor;
  auto [c, s] = net::Pipe(ex, orvane::clock::System(), pipe);
  auto srv = std::make_shared<testing::Server>(script);
  runtime::Spawn(ex, [srv, s = s]() { return srv->Serve(s); }, "test h2 server");
  co_return Fixture{c, srv};
}

Task<std::string> ReadN(net::Conn& c, size_t n) {
  auto r = co_await net::nettest::ReadFull(c, n, 7);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  co_return r ? Str(*r) : std::string();
}

TEST(StreamH2Conn, CarriesTheStreamAsOnePutExchange) {
  RunCo([]() -> Task<void> {
    testing::Script none;
    auto f = co_await Serve(none);
    H2Config cfg{.hosts = {"one.example"}, .path = "/up"};
    auto c = co_await StreamH2Conn(context::Background(), f.client, cfg);
    CO_ASSERT(c);
    auto w = co_await (*c)->Write(AsBytes("hello "));
    CO_ASSERT(w && *w == 6);
    (void)co_await (*c)->Write(AsBytes("world"));
    {
      std::string got_ = co_await ReadN(**c, 11);
      EXPECT_EQ(got_, "hello world");
    }
    CO_ASSERT_EQ(f.server->seen.size(), 1u);
    const Headers& h = f.server->seen[0].request;
    EXPECT_EQ(*FindHeader(h, ":method"), "PUT");
    EXPECT_EQ(*FindHeader(h, ":scheme"), "https");
    EXPECT_EQ(*FindHeader(h, ":authority"), "one.example");
    EXPECT_EQ(*FindHeader(h, ":path"), "/up");
    EXPECT_EQ(*FindHeader(h, "accept-encoding"), "identity");
    EXPECT_TRUE((*c)->Close());
  });
}

TEST(StreamH2Conn, PicksAHostPerRequestAndRefusesNone) {
  RunCo([]() -> Task<void> {
    testing::Script none;
    std::set<std::string> used;
    for (int i = 0; i < 40 && used.size() < 2; ++i) {
      auto f = co_await Serve(none);
      H2Config cfg;
      cfg.hosts = {"a.example", "b.example"};
      cfg.path = "/";
      auto c = co_await StreamH2Conn(context::Background(), f.client, cfg);
      CO_ASSERT(c);
      (void)co_await (*c)->Write(AsBytes("x"));
      (void)co_await ReadN(**c, 1);
      used.insert(*FindHeader(f.server->seen.at(0).request, ":authority"));
      (void)(*c)->Close();
    }
    EXPECT_EQ(used, (std::set<std::string>{"a.example", "b.example"}));

    auto f = co_await Serve(none);
    H2Config empty;
    auto c = co_await StreamH2Conn(context::Background(), f.client, empty);
    CO_ASSERT(c);
    auto w = co_await (*c)->Write(AsBytes("x"));
    CO_ASSERT(!w);
    EXPECT_EQ(w.error().Text(), "hosts is empty");
    (void)(*c)->Close();
  });
}

TEST(StreamH2Conn, AFirstReadMakesTheRequestAndWaitsForTheHead) {
  RunCo([]() -> Task<void> {
    testing::Script sc{.prefix = "from server", .echo = false, .end_after_prefix = true};
    auto f = co_await Serve(sc);
    H2Config cfg{.hosts = {"h"}, .path = "/"};
    auto c = co_await StreamH2Conn(context::Background(), f.client, cfg);
    CO_ASSERT(c);
    {
      std::string got_ = co_await ReadN(**c, 11);
      EXPECT_EQ(got_, "from server");
    }
    std::vector<uint8_t> b(4);
    auto end = co_await (*c)->Read(b);
    CO_ASSERT(!end);
    EXPECT_TRUE(Is(end.error(), net::ErrEOF()));
    EXPECT_EQ(f.server->seen.size(), 1u);
    (void)(*c)->Close();
  });
}

// The setup is bound to the context: one that has ended closes the connection and fails the
// call with its error.
TEST(StreamH2Conn, AnEndedContextClosesTheConnection) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 16);
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel();
    H2Config cfg{.hosts = {"h"}, .path = "/"};
    auto c = co_await StreamH2Conn(ctx, a, cfg);
    CO_ASSERT(!c);
    EXPECT_TRUE(Is(c.error(), context::Canceled())) << c.error().Text();
    std::vector<uint8_t> buf(64);
    auto r = co_await b->Read(buf);  // the peer sees the connection end
    while (r) r = co_await b->Read(buf);
    EXPECT_TRUE(Is(r.error(), net::ErrEOF())) << r.error().Text();
  });
}

// The first write makes the request and its bytes go out before any response head: a server may
// answer only once it has the upload.
TEST(StreamH2Conn, AFirstWriteGoesOutBeforeTheResponseHead) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    H2Config cfg{.hosts = {"h"}, .path = "/"};
    auto c = co_await StreamH2Conn(context::Background(), a, cfg);
    CO_ASSERT(c);
    std::optional<Result<size_t>> wrote;
    runtime::Spawn(ex, [](net::ConnPtr c, std::optional<Result<size_t>>* wrote) -> Task<void> {
      *wrote = co_await c->Write(AsBytes("early"));
    }(*c, &wrote), "first write");
    co_await net::nettest::Settle();
    EXPECT_TRUE(wrote.has_value()) << "the write waited for a response head";
    // Now the server answers.
    testing::Script script;
    auto srv = std::make_shared<testing::Server>(script);
    runtime::Spawn(ex, [srv, b = b]() { return srv->Serve(b); }, "late h2 server");
    std::string got = co_await ReadN(**c, 5);
    EXPECT_EQ(got, "early");
    CO_ASSERT(wrote.has_value());
    EXPECT_TRUE(wrote->has_value() && **wrote == 5);
    (void)(*c)->Close();
  });
}

TEST(StreamH2Conn, CloseWithoutARequestClosesTheConnection) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 16);
    H2Config cfg{.hosts = {"h"}};
    auto c = co_await StreamH2Conn(context::Background(), a, cfg);
    CO_ASSERT(c);
    EXPECT_TRUE((*c)->Close());
    // The peer sees the preface, then the end.
    std::vector<uint8_t> buf(4096);
    std::string got;
    for (;;) {
      auto r = co_await b->Read(buf);
      if (!r) {
        EXPECT_TRUE(Is(r.error(), net::ErrEOF())) << r.error().Text();
        break;
      }
      got.append(buf.begin(), buf.begin() + *r);
    }
    EXPECT_EQ(got.substr(0, 24), "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  });
}

// A reader that does not read holds the peer at the window instead of buffering what it sends.
TEST(StreamH2Conn, FlowControlBoundsWhatAnIdleReaderBuffers) {
  RunCo([]() -> Task<void> {
    std::string block(64 * 1024, 'z');
    testing::Script sc{.prefix = block, .echo = false, .end_after_prefix = true,
                       .repeat_prefix = 128};
    auto f = co_await Serve(sc);
    SessionOptions opt;
    opt.stream_window = 256 * 1024;
    opt.connection_window = 256 * 1024;
    H2Config cfg{.hosts = {"h"}};
    auto c = co_await StreamH2Conn(context::Background(), f.client, cfg, opt);
    CO_ASSERT(c);
    auto* h2 = static_cast<H2Conn*>(c->get());
    std::vector<uint8_t> one(1);
    CO_ASSERT(co_await (*c)->Read(one));
    for (int i = 0; i < 50; ++i) co_await net::nettest::Sleep(std::chrono::milliseconds(2));
    // 8 MiB are on offer; no more than the window arrived.
    EXPECT_LE(h2->Session()->PeakBuffered(), 256u * 1024);
    size_t total = 1;
    std::vector<uint8_t> buf(100000);
    for (;;) {
      auto r = co_await (*c)->Read(buf);
      if (!r) {
        EXPECT_TRUE(Is(r.error(), net::ErrEOF())) << r.error().Text();
        break;
      }
      for (size_t i = 0; i < *r; ++i) {
        if (buf[i] != 'z') {
          ADD_FAILURE() << "corrupted at " << total + i;
          co_return;
        }
      }
      total += *r;
    }
    EXPECT_EQ(total, 128u * 64 * 1024);
    EXPECT_LE(h2->Session()->PeakBuffered(), 256u * 1024);
    (void)(*c)->Close();
  });
}

TEST(StreamH2Conn, AResetStreamIsAnError) {
  RunCo([]() -> Task<void> {
    testing::Script sc{.prefix = "ab", .echo = false, .reset_after_prefix = true};
    auto f = co_await Serve(sc);
    H2Config cfg{.hosts = {"h"}};
    auto c = co_await StreamH2Conn(context::Background(), f.client, cfg);
    CO_ASSERT(c);
    {
      std::string got_ = co_await ReadN(**c, 2);
      EXPECT_EQ(got_, "ab");
    }
    std::vector<uint8_t> b(4);
    auto r = co_await (*c)->Read(b);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Text(), "http2: stream error: INTERNAL_ERROR");
    (void)(*c)->Close();
  });
}

// A peer that goes silent is pinged after the interval and given up after the ping's time-out;
// one that answers keeps the session. Either way the closed session leaves no ping timer behind.
TEST(ClientSession, PingsASilentPeerAndGivesUpOnIt) {
  for (bool answers : {true, false}) {
    RunCo([answers]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto clk = std::make_shared<clock::ManualClock>();
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 16);
      testing::Script script;
    auto srv = std::make_shared<testing::Server>(script);
      net::ConnPtr far = b;
      if (answers) {
        runtime::Spawn(ex, srv->Serve(far), "test h2 server");
      }
      SessionOptions opt;
      opt.clock = clk;
      opt.ping_interval = std::chrono::seconds(10);
      auto s = ClientSession::Start(a, opt);
      CO_ASSERT(s);
      for (int i = 0; i < 4; ++i) {
        co_await net::nettest::Settle();
        clk->Advance(std::chrono::seconds(10));
        co_await net::nettest::Settle();
      }
      if (answers) {
        EXPECT_FALSE((*s)->Err()) << (*s)->Err().Text();
      } else {
        EXPECT_EQ((*s)->Err().Text(), "http2: client connection lost");
      }
      // Closing ends the ping task at once: no timer is left waiting on the clock, and the
      // session is released without the clock moving on.
      std::weak_ptr<ClientSession> weak = *s;
      (*s)->Close();
      (void)far->Close();
      s->reset();
      co_await net::nettest::Settle();
      EXPECT_EQ(clk->Sleepers(), 0u);
      EXPECT_TRUE(weak.expired());
    });
  }
}

// A connection that ends under open streams ends the session, and the session lets go of those
// streams (each holds the session): a reader still gets what was received, then the session's
// error, and once nobody holds the streams or the session, they are gone.
TEST(ClientSession, AnEndedSessionLetsGoOfItsOpenStreams) {
  RunCo([]() -> Task<void> {
    testing::Script script;
    script.prefix = "partial";
    script.echo = false;
    script.close_after_prefix = true;
    auto f = co_await Serve(script);
    auto s = ClientSession::Start(f.client);
    CO_ASSERT(s);
    Headers req = {{":method", "POST"}, {":scheme", "https"}, {":authority", "a.example"},
                   {":path", "/"}};
    auto one = (*s)->Open(req);
    auto two = (*s)->Open(req);
    CO_ASSERT(one && two);
    auto head = co_await (*one)->AwaitResponse();
    CO_ASSERT(head);
    EXPECT_EQ(head->status, 200);
    while (!(*s)->Err()) co_await net::nettest::Sleep(std::chrono::milliseconds(1));
    EXPECT_EQ((*s)->ActiveStreams(), 0u);
    std::vector<uint8_t> b(64);
    auto r = co_await (*one)->Read(b);
    CO_ASSERT(r);
    EXPECT_EQ(Str(std::span(b).first(*r)), "partial");
    r = co_await (*one)->Read(b);
    EXPECT_FALSE(r);
    std::weak_ptr<ClientSession> weak_session = *s;
    std::weak_ptr<Stream> weak_one = *one, weak_two = *two;
    s->reset();
    one->reset();
    two->reset();
    co_await net::nettest::Settle();
    EXPECT_TRUE(weak_one.expired());
    EXPECT_TRUE(weak_two.expired());
    EXPECT_TRUE(weak_session.expired());
  });
}

// HTTP/1.1 obfuscation

TEST(HTTPObfs, RequestShapes) {
  auto first = [](size_t) { return size_t{0}; };
  auto last = [](size_t n) { return n - 1; };
  struct Case {
    const char* what;
    HTTPConfig cfg;
    std::function<size_t(size_t)> pick;
    std::string want;
  };
  const Case cases[] = {
      {"empty path and method", {.host = "srv.example"}, first,
       "GET / HTTP/1.1\r\nHost: srv.example\r\nUser-Agent: Go-http-client/1.1\r\n"
       "Content-Length: 3\r\n\r\nabc"},
      {"host list, paths and headers picked",
       {.method = "POST",
        .host = "srv.example",
        .path = {"/a", "/b"},
        .headers = {{"Host", {"h1.example", "h2.example"}},
                    {"x-custom", {"1", "2"}},
                    {"user-agent", {"ua/1"}},
                    {"empty", {}}}},
       last,
       "POST /b HTTP/1.1\r\nHost: h2.example\r\nUser-Agent: ua/1\r\nContent-Length: 3\r\n"
       "X-Custom: 2\r\n\r\nabc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ObfsRequest(c.cfg, AsBytes("abc"), c.pick), c.want) << c.what;
  }
}

TEST(HTTPObfs, FirstWriteIsARequestThenTheStreamIsRaw) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 16);
    HTTPConfig cfg{.host = "srv.example", .path = {"/p"}};
    auto c = StreamHTTPConn(a, cfg);
    CO_ASSERT(co_await c->Write(AsBytes("first")));
    CO_ASSERT(co_await c->Write(AsBytes("second")));
    std::string want =
        "GET /p HTTP/1.1\r\nHost: srv.example\r\nUser-Agent: Go-http-client/1.1\r\n"
        "Content-Length: 5\r\n\r\nfirstsecond";
    {
      std::string got_ = co_await ReadN(*b, want.size());
      EXPECT_EQ(got_, want);
    }
    // The answer head and payload in one write: the first read gives the payload.
    CO_ASSERT(co_await b->Write(
        AsBytes("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n  folded\r\n\r\npayload")));
    std::vector<uint8_t> buf(64);
    auto r = co_await c->Read(buf);
    CO_ASSERT(r);
    EXPECT_EQ(Str(std::span(buf).first(*r)), "payload");
    (void)c->Close();
  });
}

TEST(HTTPObfs, BadAnswerHeads) {
  struct Case {
    std::string head;
    std::string err;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed MIME header line: no colon here"},
      {"HTTP/1.1 200 OK\r\n folded first\r\n\r\n",
       "malformed MIME header initial line:  folded first"},
      {"HTTP/1.1 200 OK\r\nA: " + std::string(kMaxResponseHead, 'x'),
       "http: response head too large"},
  };
  for (const auto& tc : cases) {
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 18);
      auto c = StreamHTTPConn(a, HTTPConfig{});
      CO_ASSERT(co_await b->Write(AsBytes(tc.head)));
      std::vector<uint8_t> buf(16);
      auto r = co_await c->Read(buf);
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().Text(), tc.err);
      (void)c->Close();
      (void)b->Close();
    });
  }
}

}  // namespace
}  // namespace orvane::transport::h2
