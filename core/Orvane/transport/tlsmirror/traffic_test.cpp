#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "component/ca/ca.h"
#include "component/tls/tls.h"
#include "transport/h2/h2_testing.h"
#include "transport/tlsmirror/internal.h"
#include "transport/tlsmirror/traffic.h"

namespace orvane::transport::tlsmirror {
namespace {

using namespace std::chrono_literals;
using net::Task;
using net::nettest::RunCo;

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// A scripted HTTP/1.1 server on one connection: it reads request heads (bodies are not expected),
// waits `delay` on the clock, then answers every one with `response`. It keeps the heads and
// notes when the connection ended.
struct H1Server {
  clock::ClockPtr clock;
  clock::Duration delay{0};
  std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  std::vector<std::string> heads;
  bool ended = false;

  static Task<void> Serve(std::shared_ptr<H1Server> s, net::ConnPtr c) {
    std::string in;
    std::vector<uint8_t> buf(4096);
    for (;;) {
      auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        auto n = co_await c->Read(buf);
        if (!n) break;
        in.append(reinterpret_cast<const char*>(buf.data()), *n);
        continue;
      }
      s->heads.push_back(in.substr(0, end + 4));
      in.erase(0, end + 4);
      if (s->delay.count() > 0) (void)co_await s->clock->SleepUntil(s->clock->Now() + s->delay);
      if (!co_await c->Write(net::nettest::AsBytes(s->response))) break;
    }
    s->ended = true;
  }
};

struct GenRun {
  bool finished = false;
  int ready_calls = 0;
};

Task<void> Generate(context::Context ctx, net::ConnPtr carrier, std::optional<TrafficGenerator> gen,
                    std::string protocol, net::deadline::SignalPtr recall, std::shared_ptr<GenRun> run) {
  std::function<void()> ready = [run] { ++run->ready_calls; };
  co_await RunTrafficGenerator(std::move(ctx), std::move(carrier), std::move(gen), std::move(protocol),
                               std::move(ready), std::move(recall));
  run->finished = true;
}

// Moves the manual clock on by total in ticks, letting everything ready run between ticks, and
// returns the times at which count() grew.
Task<std::vector<clock::TimePoint>> Drive(clock::ManualClock& clk, clock::Duration total,
                                          const std::function<size_t()>& count,
                                          clock::Duration tick = 10ms) {
  std::vector<clock::TimePoint> at;
  size_t seen = 0;
  for (clock::Duration d{0}; d <= total; d += tick) {
    co_await net::nettest::Settle();
    co_await net::nettest::Settle();
    for (size_t n = count(); seen < n; ++seen) at.push_back(clk.Now());
    clk.Advance(tick);
  }
  co_return at;
}

// Drive without watching anything.
Task<void> Pass(clock::ManualClock& clk, clock::Duration total) {
  const std::function<size_t()> none = [] { return size_t(0); };
  (void)co_await Drive(clk, total, none);
}

TrafficStep Step(std::string path, clock::Duration wait = 0s) {
  TrafficStep s;
  s.host = "site.test";
  s.path = std::move(path);
  s.wait_time.base_nanoseconds = uint64_t(std::chrono::nanoseconds(wait).count());
  return s;
}

TrafficTransferCandidate Go(int64_t to, int32_t weight = 1) { return {weight, to}; }

TEST(TLSMirrorTraffic, RequestOfAStep) {
  struct Case {
    std::string host, want_host;
  } cases[] = {
      {"site.test", "site.test"},
      {"site.test:8443", "site.test"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"site.test:", "site.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TrafficStep s = Step("/x");
    s.host = c.host;
    TrafficRequest r = BuildTrafficRequest(s);
    EXPECT_EQ(r.host, c.want_host);
    EXPECT_EQ(r.authority, c.host);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.scheme, "https");
  }
  TrafficStep s = Step("/h");
  s.method = "POST";
  s.headers = {{"x-multi-value", "first", {"second", "third"}},
               {"", "dropped", {"dropped too"}},
               {"accept", "", {"text/html"}},
               {"X-MULTI-VALUE", "fourth", {}}};
  TrafficRequest r = BuildTrafficRequest(s);
  EXPECT_EQ(r.method, "POST");
  const TrafficHeaders want = {{"X-Multi-Value", "first"},
                               {"X-Multi-Value", "second"},
                               {"X-Multi-Value", "third"},
                               {"Accept", "text/html"},
                               {"X-Multi-Value", "fourth"}};
  EXPECT_EQ(r.header, want);
}

// The same step over both carrier protocols: the header with a value and two values goes out
// three times under its canonical name in that order, the HTTP layer adds its User-Agent, the
// Host is the step's host without port, and the whole answer is downloaded.
TEST(TLSMirrorTraffic, HeadersOnTheWireOverBothProtocols) {
  TrafficStep s = Step("/page?q=1");
  s.host = "site.test:8443";
  s.headers = {{"x-order", "v0", {"v1", "v2"}}, {"accept", "*/*", {}}};
  TrafficGenerator g{{s}};  // one step: the generator then runs off the list and closes

  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    auto ctx = context::WithClock(context::Background(), clk);
    auto [near, far] = net::Pipe(ex, clk);
    auto srv = std::make_shared<H1Server>();
    srv->clock = clk;
    // A chunked body, so the download is the parser's and not a count of bytes.
    srv->response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    runtime::Spawn(ex, H1Server::Serve(srv, far), "h1 site");
    auto run = std::make_shared<GenRun>();
    runtime::Spawn(ex, Generate(ctx, near, g, "http/1.1", std::make_shared<net::deadline::Signal>(), run), "gen");
    for (int i = 0; i < 20 && !run->finished; ++i) co_await net::nettest::Settle();
    CO_ASSERT(run->finished);
    CO_ASSERT_EQ(srv->heads.size(), 1u);
    EXPECT_EQ(srv->heads[0],
              "GET /page?q=1 HTTP/1.1\r\nHost: site.test\r\nUser-Agent: Go-http-client/1.1\r\n"
              "X-Order: v0\r\nX-Order: v1\r\nX-Order: v2\r\nAccept: */*\r\n\r\n");
    (void)near->Close();
  });

  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    auto ctx = context::WithClock(context::Background(), clk);
    auto [near, far] = net::Pipe(ex, clk);
    h2::testing::Script script;
    script.echo = false;
    script.prefix = "the page";
    auto srv = std::make_shared<h2::testing::Server>(script);
    runtime::Spawn(ex, srv->Serve(far), "h2 site");
    auto run = std::make_shared<GenRun>();
    runtime::Spawn(ex, Generate(ctx, near, g, "h2", std::make_shared<net::deadline::Signal>(), run), "gen");
    for (int i = 0; i < 20 && !run->finished; ++i) co_await net::nettest::Settle();
    CO_ASSERT(run->finished);
    CO_ASSERT_EQ(srv->seen.size(), 1u);
    const h2::Headers want = {{":method", "GET"},         {":scheme", "https"},
                              {":authority", "site.test"}, {":path", "/page?q=1"},
                              {"user-agent", "Go-http-client/2.0"}, {"x-order", "v0"},
                              {"x-order", "v1"},           {"x-order", "v2"},
                              {"accept", "*/*"}};
    EXPECT_EQ(srv->seen[0].request, want);
    (void)near->Close();
  });
}

// A step's wait time is its minimum duration: the next request follows 2 s after the start of one
// answered in 0.5 s, and right after one answered in 3 s.
TEST(TLSMirrorTraffic, StepWaitTimeOnTheClock) {
  struct Case {
    clock::Duration answer_after, want_interval;
  } cases[] = {{500ms, 2s}, {3s, 3s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.answer_after).count());
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto clk = std::make_shared<clock::ManualClock>();
      auto [ctx, cancel] = context::WithCancel(context::WithClock(context::Background(), clk));
      auto [near, far] = net::Pipe(ex, clk);
      auto srv = std::make_shared<H1Server>();
      srv->clock = clk;
      srv->delay = c.answer_after;
      runtime::Spawn(ex, H1Server::Serve(srv, far), "h1 site");
      TrafficStep s = Step("/", 2s);
      s.next_step = {Go(0)};
      auto run = std::make_shared<GenRun>();
      runtime::Spawn(ex, Generate(ctx, near, TrafficGenerator{{s}}, "", std::make_shared<net::deadline::Signal>(), run), "gen");
      const std::function<size_t()> heads = [srv] { return srv->heads.size(); };
      auto at = co_await Drive(*clk, 10s, heads);
      CO_ASSERT(at.size() >= 3);
      for (size_t i = 1; i < 3; ++i) {
        const auto gap = at[i] - at[i - 1];
        EXPECT_GE(gap, c.want_interval);
        EXPECT_LE(gap, c.want_interval + 20ms);
      }
      // The end of the context ends the step's wait; a request under way is answered first.
      cancel();
      co_await Pass(*clk, 4s);
      EXPECT_TRUE(run->finished) << "the wait did not end with the context";
      (void)near->Close();
      co_await net::nettest::Settle();
    });
  }
}

// Over HTTP/2 a step that does not wait for its download counts its time only to the answer's
// head: with a body that never ends it still repeats every second; a step that waits for the
// download never finishes it.
TEST(TLSMirrorTraffic, H2StepThatDoesNotWaitForTheDownload) {
  struct Case {
    bool no_wait;
    size_t want_min, want_max;
  } cases[] = {{true, 5, 6}, {false, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_wait);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto clk = std::make_shared<clock::ManualClock>();
      auto [ctx, cancel] = context::WithCancel(context::WithClock(context::Background(), clk));
      auto [near, far] = net::Pipe(ex, clk);
      h2::testing::Script script;
      script.echo = false;
      script.hold_open = true;
      script.prefix = "endless";
      auto srv = std::make_shared<h2::testing::Server>(script);
      runtime::Spawn(ex, srv->Serve(far), "h2 site");
      TrafficStep s = Step("/stream", 1s);
      s.h2_do_not_wait_for_download_finish = c.no_wait;
      s.next_step = {Go(0)};
      auto run = std::make_shared<GenRun>();
      runtime::Spawn(ex, Generate(ctx, near, TrafficGenerator{{s}}, "h2", std::make_shared<net::deadline::Signal>(), run), "gen");
      const std::function<size_t()> streams = [srv] { return srv->seen.size(); };
      auto at = co_await Drive(*clk, 5s, streams);
      EXPECT_GE(at.size(), c.want_min);
      EXPECT_LE(at.size(), c.want_max);
      for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 1s);
        EXPECT_LE(at[i] - at[i - 1], 1s + 20ms);
      }
      cancel();
      (void)near->Close();
      co_await Pass(*clk, 100ms);
    });
  }
}

TEST(TLSMirrorTraffic, WeightedChoiceOfTheNextStep) {
  TrafficStep s;
  s.next_step = {Go(4, 1), Go(7, 3)};
  std::map<int64_t, int> hits;
  constexpr int kDraws = 8000;
  for (int i = 0; i < kDraws; ++i) {
    auto n = ChooseNextTrafficStep(s);
    ASSERT_TRUE(n.has_value());
    ASSERT_TRUE(n->has_value());
    ++hits[**n];
  }
  EXPECT_EQ(hits.size(), 2u);
  // Binomial with p = 3/4 over 8000 draws: a standard deviation of about 39.
  EXPECT_NEAR(hits[7], 6000, 250);
  EXPECT_NEAR(hits[4], 2000, 250);

  struct Case {
    std::vector<TrafficTransferCandidate> candidates;
    std::optional<int64_t> always;  // the one index every draw gives
    std::string error;
  } cases[] = {
      {{Go(9, 10)}, 9, ""},
      {{Go(2, 0), Go(5, 4), Go(3, 0)}, 5, ""},
      {{}, std::nullopt, ""},
      {{Go(1, 0), Go(2, 0)}, std::nullopt, "tlsmirror: invalid next-step weight total 0"},
      {{Go(1, 2), Go(2, -5)}, std::nullopt, "tlsmirror: invalid next-step weight total -3"},
      {{Go(1, INT32_MAX), Go(2, 1)}, std::nullopt,
       "tlsmirror: invalid next-step weight total -2147483648"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    s.next_step = c.candidates;
    for (int i = 0; i < 50; ++i) {
      auto n = ChooseNextTrafficStep(s);
      if (!c.error.empty()) {
        ASSERT_FALSE(n.has_value());
        EXPECT_EQ(n.error().Text(), c.error);
        break;
      }
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(*n, c.always);
    }
  }
}

Task<void> WriteAll(net::ConnPtr c, std::shared_ptr<Bytes> b, std::shared_ptr<bool> wrote) {
  *wrote = (co_await c->Write(*b)).has_value();
}

// How the generator ends, and what it leaves of the carrier.
TEST(TLSMirrorTraffic, GeneratorEnds) {
  struct Case {
    const char* name;
    std::vector<TrafficStep> steps;
    std::string protocol;
    size_t want_requests;
    bool want_carrier_closed;  // by the generator (else it is drained)
  };
  TrafficStep zero = Step("/zero");
  zero.next_step = {Go(0, 0), Go(0, 0)};
  TrafficStep away = Step("/away");
  away.next_step = {Go(5)};
  const Case cases[] = {
      // The step with the bad weights runs, then the generator stops; over HTTP/1.1 the carrier
      // is then read to its end so the mirror does not stall.
      {"weight total 0", {zero, Step("/never")}, "http/1.1", 1, false},
      {"goto outside", {away, Step("/never")}, "http/1.1", 1, true},
      {"runs off the end", {Step("/a"), Step("/b")}, "http/1.1", 2, true},
      {"unknown protocol", {Step("/a")}, "spdy/3", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto clk = std::make_shared<clock::ManualClock>();
      auto ctx = context::WithClock(context::Background(), clk);
      auto [near, far] = net::Pipe(ex, clk, 4096);
      auto srv = std::make_shared<H1Server>();
      srv->clock = clk;
      runtime::Spawn(ex, H1Server::Serve(srv, far), "h1 site");
      auto run = std::make_shared<GenRun>();
      runtime::Spawn(ex, Generate(ctx, near, TrafficGenerator{c.steps}, c.protocol, std::make_shared<net::deadline::Signal>(), run), "gen");
      co_await Pass(*clk, 100ms);
      EXPECT_EQ(srv->heads.size(), c.want_requests);
      EXPECT_EQ(srv->ended, c.want_carrier_closed);
      if (!c.want_carrier_closed) {
        // Drained: far more than the pipe holds goes through, then the end reaches the generator.
        auto more = std::make_shared<Bytes>(net::nettest::Pattern(256 * 1024));
        auto wrote = std::make_shared<bool>(false);
        runtime::Spawn(ex, WriteAll(far, more, wrote), "site junk");
        co_await Pass(*clk, 100ms);
        EXPECT_TRUE(*wrote) << "nothing reads the carrier after the stop";
        (void)far->Close();
      }
      co_await Pass(*clk, 100ms);
      EXPECT_TRUE(run->finished);
      (void)near->Close();
    });
  }
}

// Steps [A ready, B looping with recall exit]: the ready action runs once, after A and its wait
// time; B repeats until the recall, and the carrier is closed after the first B that ends after
// it.
TEST(TLSMirrorTraffic, ReadyOnceAndRecallExit) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    auto ctx = context::WithClock(context::Background(), clk);
    auto [near, far] = net::Pipe(ex, clk);
    auto srv = std::make_shared<H1Server>();
    srv->clock = clk;
    runtime::Spawn(ex, H1Server::Serve(srv, far), "h1 site");
    TrafficStep a = Step("/a", 1s);
    a.connection_ready = true;
    TrafficStep b = Step("/b", 500ms);
    b.connection_ready = true;  // a second ready step gives no second ready
    b.connection_recall_exit = true;
    b.next_step = {Go(1)};
    auto recall = std::make_shared<net::deadline::Signal>();
    auto run = std::make_shared<GenRun>();
    runtime::Spawn(ex, Generate(ctx, near, TrafficGenerator{{a, b}}, "http/1.1", recall, run), "gen");
    co_await Pass(*clk, 900ms);
    EXPECT_EQ(run->ready_calls, 0) << "ready before A's wait time";
    co_await Pass(*clk, 3s);
    EXPECT_EQ(run->ready_calls, 1);
    EXPECT_GE(srv->heads.size(), 5u);
    EXPECT_FALSE(srv->ended);
    const size_t before = srv->heads.size();
    recall->Fire();
    co_await Pass(*clk, 2s);
    EXPECT_TRUE(run->finished);
    EXPECT_TRUE(srv->ended);
    EXPECT_LE(srv->heads.size(), before + 1);
    EXPECT_NE(srv->heads[0].find("GET /a "), std::string::npos);
    EXPECT_NE(srv->heads.back().find("GET /b "), std::string::npos);
  });
}

// Without a generator the carrier is read and thrown away until it ends.
TEST(TLSMirrorTraffic, NoGeneratorDrainsTheCarrier) {
  for (bool empty_steps : {false, true}) {
    SCOPED_TRACE(empty_steps);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto clk = std::make_shared<clock::ManualClock>();
      auto ctx = context::WithClock(context::Background(), clk);
      auto [near, far] = net::Pipe(ex, clk, 4096);
      auto run = std::make_shared<GenRun>();
      std::optional<TrafficGenerator> gen;
      if (empty_steps) gen = TrafficGenerator{};
      runtime::Spawn(ex, Generate(ctx, near, gen, "h2", std::make_shared<net::deadline::Signal>(), run), "gen");
      auto data = net::nettest::Pattern(1 << 20);
      CO_ASSERT((co_await far->Write(data)).has_value());
      co_await net::nettest::Settle();
      EXPECT_FALSE(run->finished);
      (void)far->Close();
      for (int i = 0; i < 10 && !run->finished; ++i) co_await net::nettest::Settle();
      EXPECT_TRUE(run->finished);
    });
  }
}

// The transport alone: unknown protocols are refused; HTTP/1.1 reads responses of every framing
// one after the other, and a body left unread is skipped before the next request.
TEST(TLSMirrorTraffic, HTTPTransportOverAGivenConnection) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    auto ctx = context::WithClock(context::Background(), clk);
    auto [near, far] = net::Pipe(ex, clk);
    for (const char* p : {"h3", "HTTP/1.1", "h2c"}) {
      auto t = NewTrafficHTTPTransport(ctx, near, p);
      CO_ASSERT(!t.has_value());
      EXPECT_EQ(t.error().Text(), std::string("tlsmirror: unknown carrier ALPN \"") + p + "\"");
    }
    auto srv = std::make_shared<H1Server>();
    srv->clock = clk;
    // The answer to each request: a 6000-byte body with a length, more than one read of the
    // buffer.
    const std::string big(6000, 'b');
    srv->response = "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\nX-Seen: 1\r\n\r\n" + big;
    runtime::Spawn(ex, H1Server::Serve(srv, far), "h1 site");
    auto t = NewTrafficHTTPTransport(ctx, near, "http/1.1");
    CO_ASSERT(t.has_value());
    TrafficRequest req;
    req.authority = "site.test";
    req.path = "/one";
    auto r = co_await (*t)->RoundTrip(req);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->proto, "HTTP/1.1");
    const TrafficHeaders want_header = {{"Content-Length", "6000"}, {"X-Seen", "1"}};
    EXPECT_EQ(r->header, want_header);
    std::string got;
    std::vector<uint8_t> b(1000);
    for (;;) {
      auto n = co_await r->body->Read(b);
      if (!n) {
        EXPECT_TRUE(Is(n.error(), net::ErrEOF())) << n.error().Text();
        break;
      }
      got += Text({b.data(), *n});
    }
    EXPECT_TRUE(got == big);
    // The second answer is left unread; the third request still gets its own answer.
    req.path = "/two";
    auto r2 = co_await (*t)->RoundTrip(req);
    CO_ASSERT(r2.has_value());
    auto part = co_await r2->body->Read(b);
    CO_ASSERT(part.has_value());
    req.path = "/three";
    req.method = "POST";
    req.body = "form=1";
    auto r3 = co_await (*t)->RoundTrip(req);
    CO_ASSERT(r3.has_value());
    CO_ASSERT_EQ(srv->heads.size(), 3u);
    EXPECT_EQ(srv->heads[2],
              "POST /three HTTP/1.1\r\nHost: site.test\r\nUser-Agent: Go-http-client/1.1\r\n"
              "Content-Length: 6\r\n\r\n");
    // A header value with a line break would add a header line: refused before anything is sent.
    req.method = "";
    req.body.clear();
    req.header = {{"X-Bad", "a\r\nInjected: 1"}};
    auto bad = co_await (*t)->RoundTrip(req);
    CO_ASSERT(!bad.has_value());
    EXPECT_EQ(bad.error().Text(), "tlsmirror: invalid header field value for \"X-Bad\"");
    (void)near->Close();
    co_await net::nettest::Settle();
  });
}

// The request shape of the enrolment's control connection over "h2": a POST with a body, scheme
// http, an empty path sent as "/", read back in full (the site echoes the body).
TEST(TLSMirrorTraffic, H2RequestWithABody) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    auto ctx = context::WithClock(context::Background(), clk);
    auto [near, far] = net::Pipe(ex, clk);
    h2::testing::Script script;
    script.headers = {{"content-type", "application/octet-stream"}};
    auto srv = std::make_shared<h2::testing::Server>(script);
    runtime::Spawn(ex, srv->Serve(far), "h2 site");
    auto t = NewTrafficHTTPTransport(ctx, near, "h2");
    CO_ASSERT(t.has_value());
    TrafficRequest req;
    req.method = "POST";
    req.scheme = "http";
    req.authority = "control.test:80";
    req.body = std::string(70000, 'e');  // more than one frame and the peer's first window
    auto [rctx, cancel] = context::WithCancel(ctx);
    req.ctx = rctx;
    auto r = co_await (*t)->RoundTrip(req);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->proto, "HTTP/2");
    const TrafficHeaders want_header = {{"Content-Type", "application/octet-stream"}};
    EXPECT_EQ(r->header, want_header);
    std::string got;
    std::vector<uint8_t> b(16384);
    for (;;) {
      auto n = co_await r->body->Read(b);
      if (!n) break;
      got += Text({b.data(), *n});
    }
    EXPECT_TRUE(got == req.body) << got.size();
    EXPECT_TRUE(r->body->Close().has_value());
    CO_ASSERT_EQ(srv->seen.size(), 1u);
    const h2::Headers want = {{":method", "POST"},           {":scheme", "http"},
                              {":authority", "control.test:80"}, {":path", "/"},
                              {"user-agent", "Go-http-client/2.0"}, {"content-length", "70000"}};
    EXPECT_EQ(srv->seen[0].request, want);
    EXPECT_EQ(srv->seen[0].body_bytes, 70000u);
    // A request whose context has ended is not sent.
    cancel();
    auto late = co_await (*t)->RoundTrip(req);
    CO_ASSERT(!late.has_value());
    EXPECT_EQ(late.error().Text(), context::Canceled().Text());
    EXPECT_EQ(srv->seen.size(), 1u);
    (void)near->Close();
    co_await net::nettest::Settle();
  });
}

// ---- through Dial ----

// A TLS site of the engine's own that answers every HTTP/1.1 request with a short page, counting
// the requests.
struct Site {
  std::shared_ptr<component::tls::ServerConfig> cfg;
  std::shared_ptr<H1Server> http;
};

Task<void> ServeSite(net::ConnPtr raw, Site site) {
  auto s = component::tls::Conn::Server(raw, site.cfg);
  if (!co_await s->Handshake()) co_return;
  co_await H1Server::Serve(site.http, s);
  (void)s->Close();
}

Site NewSite() {
  Site s;
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  auto kp = component::ca::ParseKeyPair(pair->cert_pem, pair->key_pem);
  s.cfg = std::make_shared<component::tls::ServerConfig>();
  s.cfg->certificate = [kp] { return Result<component::ca::KeyPair>(*kp); };
  s.http = std::make_shared<H1Server>();
  s.http->clock = clock::System();
  return s;
}

ClientConfig ClientSettings(std::optional<TrafficGenerator> gen) {
  ClientConfig cc;
  cc.config.primary_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  cc.config.embedded_traffic_generator = std::move(gen);
  cc.server_name = "site.test";
  cc.skip_cert_verify = true;
  auto tls = std::make_shared<component::tls::ClientConfig>();
  tls->server_name = "site.test";
  tls->insecure_skip_verify = true;
  tls->clock = clock::System();
  cc.handshake = [tls](const context::Context&, net::ConnPtr pipe) -> Task<Result<net::ConnPtr>> {
    auto c = component::tls::Conn::Client(pipe, tls);
    if (auto st = co_await c->Handshake(); !st) co_return Fail(st.error());
    co_return net::ConnPtr(c);
  };
  return cc;
}

// A step with connection-ready gates when Dial returns: only after that step's answer and its
// wait time; a generator that stops before such a step makes Dial fail.
TEST(TLSMirrorTraffic, DialWaitsForTheReadyStep) {
  TrafficStep a = Step("/first", 300ms);
  a.connection_ready = true;
  TrafficStep b = Step("/again", 50ms);
  b.next_step = {Go(1)};
  TrafficStep broken = Step("/broken");
  broken.next_step = {Go(1, 0)};
  struct Case {
    const char* name;
    std::vector<TrafficStep> steps;
    std::string want_error;
  } cases[] = {
      {"ready after the first step", {a, b}, ""},
      {"exits before ready", {broken, a}, "tlsmirror: carrier traffic generator exited before ready"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      Site site = NewSite();
      auto [near, far] = net::Pipe(ex, clock::System(), 1 << 20);
      runtime::Spawn(ex, ServeSite(far, site), "site");
      const auto start = clock::System()->Now();
      auto ctx = context::WithClock(context::Background(), clock::System());
      const ClientConfig settings = ClientSettings(TrafficGenerator{c.steps});
      auto hidden = co_await Dial(ctx, near, settings);
      const auto took = clock::System()->Now() - start;
      if (!c.want_error.empty()) {
        CO_ASSERT(!hidden.has_value());
        EXPECT_EQ(hidden.error().Text(), c.want_error);
        co_return;
      }
      CO_ASSERT(hidden.has_value());
      EXPECT_GE(took, 300ms);
      CO_ASSERT(!site.http->heads.empty());
      EXPECT_NE(site.http->heads[0].find("GET /first HTTP/1.1"), std::string::npos);
      // The generator goes on with the second step after the dial.
      for (int i = 0; i < 200 && site.http->heads.size() < 3; ++i) co_await net::nettest::Sleep(5ms);
      EXPECT_GE(site.http->heads.size(), 3u);
      EXPECT_NE(site.http->heads.back().find("GET /again HTTP/1.1"), std::string::npos);
      (void)(*hidden)->Close();
      for (int i = 0; i < 200 && !site.http->ended; ++i) co_await net::nettest::Sleep(5ms);
      EXPECT_TRUE(site.http->ended) << "closing the hidden connection did not end the carrier";
    });
  }
}

}  // namespace
}  // namespace orvane::transport::tlsmirror
