// What the HTTP server keeps of the exchanges it served: once a request is answered and nobody
// holds its request or body any more, its request, body and answer writer are gone, and once the
// connection ends nothing of it stays either (over HTTP/1.1 and HTTP/2, many requests on one
// connection).
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "common/httputils/httputils.h"
#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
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

}  // namespace
}  // namespace orvane::transport::xhttp
