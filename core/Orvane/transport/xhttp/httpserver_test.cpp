// What the HTTP server keeps of the exchanges it served: once a request is answered and nobody
// holds its request or body any more, its request, body and answer writer are gone, and once the
// connection ends nothing of it stays either (over HTTP/1.1 and HTTP/2, many requests on one
// connection). An answer a handler ends early reaches the client's reader as its end while the
// request body still comes in, and a request body closed under a waiting read wakes it (over
// HTTP/1.1, HTTP/2 and HTTP/3).
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/httputils/httputils.h"
#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
#include "common/net/udp.h"
#include "transport/http3/conn.h"
#include "transport/quic/endpoint/connection.h"
#include "transport/quic/endpoint/endpoint_testing.h"
#include "transport/xhttp/httpserver.h"
#include "transport/xhttp/transport.h"

namespace orvane::transport::xhttp {
namespace {

namespace asio = boost::asio;
using net::nettest::RunCo;

// What the handler does with the request body.
enum class BodyUse {
  kReadAll,     // reads it to its end, then answers with its length
  kIgnore,      // answers without reading it
  kKeepReading  // hands it to a task that goes on reading after the handler returned
};

struct Seen {
  std::vector<std::weak_ptr<ServerRequest>> reqs;
  std::vector<std::weak_ptr<Body>> bodies;
  std::vector<std::weak_ptr<ResponseWriter>> writers;
  int late_readers_done = 0;

  size_t Alive() const {
    size_t n = 0;
    for (const auto& w : reqs) n += !w.expired();
    for (const auto& w : bodies) n += !w.expired();
    for (const auto& w : writers) n += !w.expired();
    return n;
  }
};

Task<size_t> Drain(BodyPtr b) {
  std::vector<uint8_t> buf(16 * 1024);
  size_t got = 0;
  for (;;) {
    auto n = co_await b->Read(buf);
    if (!n) break;
    got += *n;
  }
  co_return got;
}

Handler Recording(std::shared_ptr<Seen> seen, BodyUse use) {
  return [seen, use](ResponseWriterPtr w, ServerRequestPtr r) -> Task<void> {
    seen->reqs.push_back(r);
    seen->bodies.push_back(r->body);
    seen->writers.push_back(w);
    std::string answer = "ok";
    if (use == BodyUse::kReadAll) answer = std::to_string(co_await Drain(r->body));
    if (use == BodyUse::kKeepReading) {
      auto body = r->body;
      auto ex = co_await asio::this_coro::executor;
      runtime::Spawn(ex, [seen, body]() -> Task<void> {
        co_await net::nettest::Sleep(std::chrono::milliseconds(5));
        (void)co_await Drain(body);
        ++seen->late_readers_done;
      }, "late body reader");
    }
    w->header().Set("Content-Length", std::to_string(answer.size()));
    (void)co_await w->Write(net::nettest::AsBytes(answer));
  };
}

Task<void> ServeAndMark(net::ConnPtr c, Handler h, std::shared_ptr<bool> served) {
  ServeOptions opt;
  co_await ServeConn(std::move(c), std::move(h), opt);
  *served = true;
}

// Waits (on real time, a little at most) until pred holds.
template <class P>
Task<bool> Eventually(P pred) {
  for (int i = 0; i < 400; ++i) {
    if (pred()) co_return true;
    co_await net::nettest::Sleep(std::chrono::milliseconds(5));
  }
  co_return pred();
}

struct LifetimeCase {
  std::string name;
  std::string alpn;
  BodyUse use;
  size_t body_size;
};

void PrintTo(const LifetimeCase& c, std::ostream* os) { *os << c.name; }

class HTTPServerLifetime : public ::testing::TestWithParam<LifetimeCase> {};

TEST_P(HTTPServerLifetime, RequestsAndConnectionAreFreedWhenDone) {
  const auto tc = GetParam();
  static constexpr int kRequests = 8;
  RunCo([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await net::nettest::LoopbackTcpPair();
    std::weak_ptr<net::Conn> server_conn = pair.server;
    auto seen = std::make_shared<Seen>();
    auto served = std::make_shared<bool>(false);
    runtime::Spawn(ex, ServeAndMark(std::move(pair.server), Recording(seen, tc.use), served),
                   "serve");
    auto dials = std::make_shared<int>(0);
    auto client_conn = std::make_shared<net::ConnPtr>(pair.client);
    DialRawFunc dial = [dials, client_conn](const context::Context&) -> Task<Result<net::ConnPtr>> {
      if (++*dials > 1 || !*client_conn) co_return Fail(Error::New("one connection only"));
      co_return std::exchange(*client_conn, nullptr);
    };
    WrapTLSFunc wrap = [](const context::Context&, net::ConnPtr c,
                          bool) -> Task<Result<net::ConnPtr>> { co_return c; };
    auto t = NewTransport(dial, wrap, {tc.alpn}, -std::chrono::seconds(1), {clock::System()});
    const std::string payload(tc.body_size, 'u');
    for (int i = 0; i < kRequests; ++i) {
      Request req;
      req.method = "POST";
      req.url.scheme = "http";
      req.url.host = "lifetime.test";
      req.url.path = "/r" + std::to_string(i);
      req.fixed_body = payload;
      auto r = co_await t->RoundTrip(std::move(req));
      CO_ASSERT(r.has_value());
      EXPECT_EQ(r->status, 200);
      std::string got;
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = co_await r->body->Read(buf);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      (void)r->body->Close();
      EXPECT_EQ(got, tc.use == BodyUse::kReadAll ? std::to_string(payload.size()) : "ok")
          << "request " << i;
    }
    EXPECT_EQ(*dials, 1) << "the requests shared one connection";
    EXPECT_EQ(seen->reqs.size(), size_t(kRequests));
    // Every exchange is over while the connection still serves: nothing of them is left.
    auto requests_gone = [seen, &tc] {
      return seen->Alive() == 0 &&
             (tc.use != BodyUse::kKeepReading || seen->late_readers_done == kRequests);
    };
    EXPECT_TRUE(co_await Eventually(requests_gone))
        << seen->Alive() << " request, body or writer objects still alive";
    EXPECT_FALSE(*served);
    EXPECT_FALSE(server_conn.expired());
    // The client leaves: the server ends the connection and lets go of all of it.
    httputils::CloseTransport(*t);
    t.reset();
    auto conn_gone = [served, server_conn] { return *served && server_conn.expired(); };
    EXPECT_TRUE(co_await Eventually(conn_gone))
        << "served " << *served << ", server connection still held: " << !server_conn.expired();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Versions, HTTPServerLifetime,
    ::testing::Values(LifetimeCase{"h2_read_all", "h2", BodyUse::kReadAll, 3000},
                      LifetimeCase{"h2_ignore", "h2", BodyUse::kIgnore, 3000},
                      // More than the stream's window: the unread rest is still coming in.
                      LifetimeCase{"h2_ignore_large", "h2", BodyUse::kIgnore, 2 << 20},
                      LifetimeCase{"h2_keep_reading", "h2", BodyUse::kKeepReading, 3000},
                      // (HTTP/1.1 keeps the connection only when the body was read.)
                      LifetimeCase{"h1_read_all", "http/1.1", BodyUse::kReadAll, 3000}),
    [](const auto& info) { return info.param.name; });

// ---- early ends ----

// Every wait of these tests is bounded: a step that never comes fails the test instead of
// hanging it.
constexpr auto kStep = std::chrono::seconds(10);

// The outcome of op, or a time-out error once kStep has passed (op then goes on by itself).
template <class T>
Task<Result<T>> Within(Task<Result<T>> op) {
  struct State {
    async::Latch done{1};
    std::optional<Result<T>> value;
  };
  auto st = std::make_shared<State>();
  auto ex = co_await asio::this_coro::executor;
  runtime::Spawn(ex, [st, op = std::move(op)]() mutable -> Task<void> {
    auto r = co_await std::move(op);
    st->value.emplace(std::move(r));
    st->done.CountDown();
  }, "bounded step");
  auto timer = clock::System()->NewTimer(ex);
  timer->AsyncWait(clock::System()->Now() + kStep, [st](boost::system::error_code ec) {
    if (!ec) st->done.CountDown();
  });
  (void)co_await st->done.Wait();
  timer->Cancel();
  if (!st->value) co_return Fail(Error::New("step timed out"));
  co_return std::move(*st->value);
}

Task<Result<bool>> Waited(std::shared_ptr<async::Latch> l) {
  (void)co_await l->Wait();
  co_return true;
}

Task<Result<std::string>> ReadToEnd(BodyPtr b) {
  std::string got;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await b->Read(buf);
    if (!n) {
      if (Is(n.error(), net::ErrEOF())) co_return got;
      co_return Fail(n.error());
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// One request to "/early" whose body the client sends in pieces while it reads the answer, and
// then a request to "/next" on the same connection or transport.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual Task<Status> Send(std::string_view piece) = 0;
  virtual Task<Status> End() = 0;
  // The answer's body up to its end.
  virtual Task<Result<std::string>> Answer() = 0;
  virtual Task<Result<std::string>> Next() = 0;
};

Task<Result<std::string>> ReadUntil(net::ConnPtr c, std::string_view tail) {
  std::string got;
  std::vector<uint8_t> buf(4096);
  while (got.size() < tail.size() ||
         got.compare(got.size() - tail.size(), tail.size(), tail) != 0) {
    auto n = co_await c->Read(buf);
    if (!n) co_return Fail(n.error());
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return got;
}

// HTTP/1.1 spoken by hand over one connection: a chunked upload and a chunked answer.
class H1Exchange final : public Exchange {
 public:
  explicit H1Exchange(net::ConnPtr c) : c_(std::move(c)) {}
  static Task<Result<std::unique_ptr<Exchange>>> Open(net::ConnPtr c) {
    auto w = co_await c->Write(net::nettest::AsBytes(
        "POST /early HTTP/1.1\r\nHost: end.test\r\nTransfer-Encoding: chunked\r\n\r\n"));
    if (!w) co_return Fail(w.error());
    co_return std::unique_ptr<Exchange>(std::make_unique<H1Exchange>(c));
  }
  Task<Status> Send(std::string_view piece) override {
    char len[20];
    std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
    co_return co_await Put(std::string(len) + std::string(piece) + "\r\n");
  }
  Task<Status> End() override { co_return co_await Put("0\r\n\r\n"); }
  // The answer as it came, taken apart: a head for a chunked body, one chunk, the last chunk.
  Task<Result<std::string>> Answer() override {
    auto raw = co_await ReadUntil(c_, "\r\n0\r\n\r\n");
    if (!raw) co_return Fail(raw.error());
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    if (raw->rfind(head, 0) != 0) co_return Fail(Error::New("answer: " + *raw));
    const std::string rest = raw->substr(head.size());
    const size_t crlf = rest.find("\r\n");
    const size_t n = std::stoul(rest.substr(0, crlf), nullptr, 16);
    if (rest.size() != crlf + 2 + n + 7) co_return Fail(Error::New("answer: " + *raw));
    co_return rest.substr(crlf + 2, n);
  }
  Task<Result<std::string>> Next() override {
    if (auto s = co_await Put("GET /next HTTP/1.1\r\nHost: end.test\r\n\r\n"); !s) {
      co_return Fail(s.error());
    }
    auto raw = co_await ReadUntil(c_, "\r\n\r\nnext");
    if (!raw) co_return Fail(raw.error());
    co_return std::string("next");
  }

 private:
  Task<Status> Put(const std::string& b) {
    auto w = co_await c_->Write(net::nettest::AsBytes(b));
    if (!w) co_return Fail(w.error());
    co_return Ok();
  }
  net::ConnPtr c_;
};

// HTTP/2 and HTTP/3 through our client transport, the upload streaming through a pipe.
class TransportExchange final : public Exchange {
 public:
  explicit TransportExchange(RoundTripperPtr t) : t_(std::move(t)) {}
  // The exchange's stream ends with it, so that its connection can end.
  ~TransportExchange() override {
    if (pipe_) pipe_->CloseWrite();
    if (answer_) (void)answer_->Close();
  }
  static Task<Result<std::unique_ptr<Exchange>>> Open(RoundTripperPtr t) {
    auto x = std::make_unique<TransportExchange>(t);
    x->pipe_ = BodyPipe::New();
    auto r = co_await t->RoundTrip(Req("/early", x->pipe_->Reader()));
    if (!r) co_return Fail(r.error());
    if (r->status != 200) co_return Fail(Errorf("status %d", r->status));
    x->answer_ = r->body;
    co_return std::unique_ptr<Exchange>(std::move(x));
  }
  Task<Status> Send(std::string_view piece) override {
    auto w = co_await pipe_->Write(net::nettest::AsBytes(piece));
    if (!w) co_return Fail(w.error());
    co_return Ok();
  }
  Task<Status> End() override {
    pipe_->CloseWrite();
    co_return Ok();
  }
  Task<Result<std::string>> Answer() override { return ReadToEnd(answer_); }
  Task<Result<std::string>> Next() override {
    auto r = co_await t_->RoundTrip(Req("/next", nullptr));
    if (!r) co_return Fail(r.error());
    co_return co_await ReadToEnd(r->body);
  }

 private:
  static Request Req(std::string path, BodyPtr body) {
    Request req;
    req.method = body ? "POST" : "GET";
    req.url.scheme = "https";
    req.url.host = "end.test";
    req.url.path = std::move(path);
    req.body = std::move(body);
    return req;
  }
  RoundTripperPtr t_;
  std::shared_ptr<BodyPipe> pipe_;
  BodyPtr answer_;
};

// A server serving handler over one protocol ("h1", "h2", "h3"), and how a client opens an
// exchange with it.
// Ends the client's side when the test ends (also one that failed half way), so that the
// server's side ends with it.
struct Served {
  std::function<Task<Result<std::unique_ptr<Exchange>>>()> open;
  std::function<void()> close;
  Served() = default;
  Served(Served&& o) noexcept : open(std::move(o.open)), close(std::exchange(o.close, nullptr)) {}
  ~Served() {
    if (close) close();
  }
};

Task<Served> Serve(const std::string& proto, Handler handler) {
  auto ex = co_await asio::this_coro::executor;
  Served out;
  RoundTripperPtr t;
  if (proto == "h3") {
    // Our QUIC endpoint over loopback UDP, as the core runs it.
    namespace qe = quic::endpoint;
    auto tls = qe::endpointtest::TestServerTls();
    tls->alpn = {"h3"};
    auto udp = qe::endpointtest::ListenLoopbackUdp(ex);
    EXPECT_TRUE(udp.has_value());
    const auto addr = (*udp)->LocalAddrPort();
    auto listener = qe::Listen(*udp, [tls] {
      qe::ServerOptions o;
      o.clock = clock::System();
      o.tls = tls;
      o.params = qe::endpointtest::FlowControlParams(16 << 20, 4 << 20, 1 << 20, 100);
      return o;
    });
    runtime::Spawn(ex, [listener, handler]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        auto c = co_await listener->Accept();
        if (!c) co_return;
        runtime::Spawn(ex, ServeHTTP3(http3::Connection::Server(*c), handler, {}), "h3 serve");
      }
    }, "quic accept");
    DialQUICFunc dial = [addr](const context::Context&,
                               const QUICSettings&) -> Task<Result<H3Dialed>> {
      auto ex = co_await asio::this_coro::executor;
      auto udp = qe::endpointtest::ListenLoopbackUdp(ex);
      if (!udp) co_return Fail(udp.error());
      qe::ClientOptions o;
      o.clock = clock::System();
      o.tls = qe::endpointtest::TestClientTls("h3");
      o.params = qe::endpointtest::FlowControlParams(16 << 20, 4 << 20, 1 << 20, 100);
      auto c = co_await qe::Dial(*udp, netip::UDPAddrFrom(addr), std::move(o));
      if (!c) co_return Fail(c.error());
      co_return H3Dialed{*c, *udp};
    };
    t = NewTransport(nullptr, nullptr, {"h3"}, {}, {.clock = clock::System(), .dial_quic = dial});
    out.open = [t] { return TransportExchange::Open(t); };
    out.close = [t, listener] {
      httputils::CloseTransport(*t);
      (void)listener->Close();
    };
    co_return out;
  } else {
    auto pair = co_await net::nettest::LoopbackTcpPair();
    runtime::Spawn(ex, ServeConn(pair.server, handler, {}), "serve");
    if (proto == "h1") {
      auto c = pair.client;
      out.open = [c] { return H1Exchange::Open(c); };
      out.close = [c] { (void)c->Close(); };
      co_return out;
    }
    auto client_conn = std::make_shared<net::ConnPtr>(pair.client);
    DialRawFunc dial = [client_conn](const context::Context&) -> Task<Result<net::ConnPtr>> {
      if (!*client_conn) co_return Fail(Error::New("one connection only"));
      co_return std::exchange(*client_conn, nullptr);
    };
    WrapTLSFunc wrap = [](const context::Context&, net::ConnPtr c,
                          bool) -> Task<Result<net::ConnPtr>> { co_return c; };
    t = NewTransport(dial, wrap, {"h2"}, -std::chrono::seconds(1), {clock::System()});
  }
  out.open = [t] { return TransportExchange::Open(t); };
  out.close = [t] { httputils::CloseTransport(*t); };
  co_return out;
}

// What the handler of "/early" saw.
struct Handled {
  std::shared_ptr<async::Latch> done = std::make_shared<async::Latch>(1);
  std::string body;
  Error body_err;
  bool end_ok = false;
  bool late_write_failed = false;
  // The request's context still lived once the body had been read: the client did not go away.
  bool ctx_live = false;
};

Task<void> AnswerNext(ResponseWriterPtr w) {
  w->header().Set("Content-Length", "4");
  (void)co_await w->Write(net::nettest::AsBytes("next"));
}

class HTTPServerEarlyEnd : public ::testing::TestWithParam<std::string> {};

// The handler answers and ends its answer before the upload ends; the client reads the answer
// to its end first and only then sends the rest of its body, which the handler still gets whole,
// its request's context alive. The connection then carries a further exchange.
TEST_P(HTTPServerEarlyEnd, TheAnswerEndsWhileTheRequestBodyGoesOn) {
  RunCo([&]() -> Task<void> {
    auto seen = std::make_shared<Handled>();
    Handler h = [seen](ResponseWriterPtr w, ServerRequestPtr r) -> Task<void> {
      if (r->url.path != "/early") co_return co_await AnswerNext(w);
      (void)co_await w->Write(net::nettest::AsBytes("answer"));
      seen->end_ok = (co_await w->CloseWrite()).has_value();
      seen->late_write_failed = !(co_await w->Write(net::nettest::AsBytes("late")));
      auto body = co_await ReadToEnd(r->body);
      if (body) {
        seen->body = *body;
      } else {
        seen->body_err = body.error();
      }
      co_await net::nettest::Settle();
      seen->ctx_live = !r->ctx.Err();
      seen->done->CountDown();
    };
    auto served = co_await Serve(GetParam(), h);
    auto x = co_await Within(served.open());
    CO_ASSERT(x.has_value());
    CO_ASSERT((co_await Within((*x)->Send("first "))).has_value());
    auto answer = co_await Within((*x)->Answer());
    CO_ASSERT(answer.has_value());
    EXPECT_EQ(*answer, "answer");
    EXPECT_TRUE(co_await Within((*x)->Send("second")));
    EXPECT_TRUE(co_await Within((*x)->End()));
    CO_ASSERT((co_await Within(Waited(seen->done))).has_value());
    EXPECT_TRUE(seen->end_ok);
    EXPECT_TRUE(seen->late_write_failed);
    EXPECT_FALSE(seen->body_err) << seen->body_err.Text();
    EXPECT_EQ(seen->body, "first second");
    EXPECT_TRUE(seen->ctx_live);
    auto next = co_await Within((*x)->Next());
    EXPECT_TRUE(next.has_value() && *next == "next") << (next ? *next : next.error().Text());
  });
}

// A read of the request body that waits for the client is woken when the handler closes the
// body, and fails; the handler then answers.
TEST_P(HTTPServerEarlyEnd, ClosingTheRequestBodyWakesAWaitingRead) {
  RunCo([&]() -> Task<void> {
    auto woken = std::make_shared<std::optional<bool>>();
    Handler h = [woken](ResponseWriterPtr w, ServerRequestPtr r) -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto read_done = std::make_shared<async::Latch>(1);
      auto failed = std::make_shared<bool>(false);
      auto body = r->body;
      runtime::Spawn(ex, [body, read_done, failed]() -> Task<void> {
        std::vector<uint8_t> buf(64);
        auto n = co_await body->Read(buf);
        *failed = !n;
        read_done->CountDown();
      }, "waiting body read");
      co_await net::nettest::Settle();  // the read is waiting for the client now
      (void)body->Close();
      const bool ended = (co_await Within(Waited(read_done))).has_value();
      *woken = ended && *failed;
      const char* answer = *woken ? "woken" : "still waiting";
      (void)co_await w->Write(net::nettest::AsBytes(answer));
    };
    auto served = co_await Serve(GetParam(), h);
    auto x = co_await Within(served.open());
    CO_ASSERT(x.has_value());
    auto answer = co_await Within((*x)->Answer());
    CO_ASSERT(answer.has_value());
    EXPECT_EQ(*answer, "woken");
  });
}

INSTANTIATE_TEST_SUITE_P(Versions, HTTPServerEarlyEnd, ::testing::Values("h1", "h2", "h3"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace orvane::transport::xhttp
