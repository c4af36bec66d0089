#include "transport/gun/server/server.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"
#include "transport/h2/session.h"

namespace orvane::transport::gun {
namespace {

using net::nettest::AsBytes;
using net::nettest::RunCo;
namespace asio = boost::asio;

// Echoes the stream until it ends.
Task<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> b(32 * 1024);
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r) break;
    if (!co_await c->Write(std::span<const uint8_t>(b.data(), *r))) break;
  }
  (void)c->Close();
}

// Our gun client against handler served over an in-memory connection.
// A client's connection that takes the server's bytes slowly: small reads, each after the other
// tasks had their turns, as a slow network would deliver them.
class SlowReadConn final : public net::Conn {
 public:
  explicit SlowReadConn(net::ConnPtr next) : next_(std::move(next)) {}
  net::Executor GetExecutor() const override { return next_->GetExecutor(); }
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    for (int i = 0; i < 2; ++i) co_await net::nettest::Settle();
    co_return co_await next_->Read(b.first(std::min<size_t>(b.size(), 4 << 10)));
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { return next_->Write(b); }
  Status Close() override { return next_->Close(); }
  net::NetAddrPtr LocalAddr() const override { return next_->LocalAddr(); }
  net::NetAddrPtr RemoteAddr() const override { return next_->RemoteAddr(); }
  Status SetReadDeadline(net::TimePoint t) override { return next_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::TimePoint t) override { return next_->SetWriteDeadline(t); }

 private:
  net::ConnPtr next_;
};

// With slow, the client's connection delivers the server's bytes slowly.
TransportPtr ClientTo(net::Executor ex, xhttp::Handler handler, std::string service,
                      bool slow = false) {
  DialFunc dial = [ex, handler, slow](const context::Context&) -> Task<Result<net::ConnPtr>> {
    auto [c, s] = net::Pipe(ex, clock::System(), 1 << 20);
    runtime::Spawn(ex, ServeHTTPCarriers(s, handler, nullptr), "gun test server");
    if (slow) co_return net::ConnPtr(std::make_shared<SlowReadConn>(c));
    co_return c;
  };
  TransportOptions opt;
  opt.clock = clock::System();
  return Transport::New(dial, nullptr, Config{.service_name = std::move(service), .host = "h"},
                        opt);
}

TEST(GunServer, OurClientStreamsThroughTheServiceAndPath) {
  struct Case {
    std::string server_name, client_name;
  };
  const Case cases[] = {{"GunService", ""}, {"svc", "svc"}, {"/custom/path", "/custom/path"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto h = NewServerHandler(c.server_name, Echo, nullptr, clock::System());
      auto t = ClientTo(ex, h, c.client_name);
      auto conn = co_await t->Dial(context::Background());
      CO_ASSERT(conn);
      // 3 MiB in uneven writes, read back whole while it is being written.
      const auto data = net::nettest::Pattern(3 << 20);
      auto writer = [](net::ConnPtr c, const std::vector<uint8_t>* d) -> Task<void> {
        for (size_t off = 0, step = 1; off < d->size(); off += step, step = step * 3 % 70001 + 1) {
          step = std::min(step, d->size() - off);
          if (!co_await c->Write(std::span<const uint8_t>(d->data() + off, step))) co_return;
        }
      };
      runtime::Spawn(ex, writer(*conn, &data), "writer");
      auto got = co_await net::nettest::ReadFull(**conn, data.size(), 9000);
      CO_ASSERT(got);
      EXPECT_TRUE(*got == data);
      (void)(*conn)->Close();
      (void)t->Close();
      co_await net::nettest::Settle();
    });
  }
}

// A raw HTTP/2 request on the server; the answer's status and body.
struct Answer {
  int status = 0;
  std::string content_type, te, body;
};

Task<Answer> Request(xhttp::Handler h, std::string method, std::string path, std::string type,
                     std::string body = "") {
  auto ex = co_await asio::this_coro::executor;
  auto [c, s] = net::Pipe(ex, clock::System(), 1 << 20);
  runtime::Spawn(ex, ServeHTTPCarriers(s, h, nullptr), "gun test server");
  auto session = h2::ClientSession::Start(c);
  EXPECT_TRUE(session);
  if (!session) co_return Answer{};
  h2::Headers req = {{":method", method}, {":scheme", "http"}, {":authority", "h"},
                     {":path", path}, {"content-type", type}};
  auto st = (*session)->Open(req, true);
  EXPECT_TRUE(st);
  if (!st) co_return Answer{};
  if (!body.empty()) (void)co_await (*st)->Write(AsBytes(body));
  (*st)->CloseWrite();
  auto r = co_await (*st)->AwaitResponse();
  Answer a;
  if (r) {
    a.status = r->status;
    if (auto* v = h2::FindHeader(r->headers, "content-type")) a.content_type = *v;
    if (auto* v = h2::FindHeader(r->headers, "te")) a.te = *v;
    std::vector<uint8_t> b(4096);
    for (;;) {
      auto n = co_await (*st)->Read(b);
      if (!n) break;
      a.body.append(b.begin(), b.begin() + *n);
    }
  }
  (*session)->Close();
  co_return a;
}

TEST(GunServer, OtherRequestsGoToTheFallbackOrGetNotFound) {
  RunCo([]() -> Task<void> {
    xhttp::Handler fallback = [](xhttp::ResponseWriterPtr w,
                                 xhttp::ServerRequestPtr r) -> Task<void> {
      co_await xhttp::HTTPError(*w, "fallback " + r->method + " " + r->url.path, 418);
    };
    auto with = NewServerHandler("svc", Echo, fallback, clock::System());
    auto without = NewServerHandler("svc", Echo, nullptr, clock::System());
    struct Case {
      std::string method, path, type;
    };
    const Case cases[] = {{"GET", "/svc/Tun", "application/grpc"},
                          {"POST", "/svc/Tun", "application/json"},
                          {"POST", "/svc/Tun/", "application/grpc"},
                          {"POST", "/other/Tun", "application/grpc+proto"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.method + " " + c.path + " " + c.type);
      auto a = co_await Request(with, c.method, c.path, c.type);
      EXPECT_EQ(a.status, 418);
      EXPECT_EQ(a.body, "fallback " + c.method + " " + c.path + "\n");
      auto b = co_await Request(without, c.method, c.path, c.type);
      EXPECT_EQ(b.status, 404);
      EXPECT_EQ(b.body, "404 page not found\n");
    }
    // A call with a content type of the gRPC family is served, and answered as gRPC.
    std::string msg(reinterpret_cast<const char*>("\0\0\0\0\x04\x0a\x02hi"), 9);
    auto a = co_await Request(with, "POST", "/svc/Tun", "application/grpc+proto", msg);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.content_type, "application/grpc");
    EXPECT_EQ(a.te, "trailers");
    EXPECT_EQ(a.body, msg);
  });
}

TEST(GunServer, BodiesThatAreNotGunFramingEndTheStream) {
  struct Case {
    const char* name;
    std::string body;
    std::string got, error;
  };
  const Case cases[] = {
      // The gRPC length is not looked at, only the varint counts.
      {"wrong grpc length", std::string("\0\0\0\0\x63\x0a\x03" "abc", 10), "abc", "EOF"},
      {"cut header", std::string("\0\0\0\0\x05\x0a\x01z\0\0", 10), "z", "EOF"},
      {"cut varint", std::string("\0\0\0\0\x05\x0a\x81", 7), "", "invalid length"},
      {"other field", std::string("\0\0\0\0\x03\x12\x01q", 8), "", "invalid length"},
      {"compressed", std::string("\x01\0\0\0\x03\x0a\x01q", 8), "",
       "gun: compressed message is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      std::string got, error;
      auto done = std::make_shared<async::Latch>(1);
      ConnHandler read_all = [&](net::ConnPtr conn) -> Task<void> {
        std::vector<uint8_t> b(64);
        for (;;) {
          auto r = co_await conn->Read(b);
          if (!r) {
            error = r.error().Text();
            break;
          }
          got.append(b.begin(), b.begin() + *r);
        }
        done->CountDown();
      };
      auto h = NewServerHandler("svc", read_all, nullptr, clock::System());
      (void)co_await Request(h, "POST", "/svc/Tun", "application/grpc", c.body);
      (void)co_await done->Wait();
      EXPECT_EQ(got, c.got);
      EXPECT_EQ(error, c.error);
    });
  }
}

TEST(GunServer, TheResponseEndsWithTheHandlerAndLaterWritesFail) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    net::ConnPtr kept;
    ConnHandler greet = [&](net::ConnPtr c) -> Task<void> {
      (void)co_await c->Write(AsBytes("bye"));
      kept = c;  // returns without closing: the call ends all the same
    };
    auto h = NewServerHandler("svc", greet, nullptr, clock::System());
    auto t = ClientTo(ex, h, "svc");
    auto conn = co_await t->Dial(context::Background());
    CO_ASSERT(conn);
    std::string got;
    std::vector<uint8_t> b(16);
    Error end;
    for (;;) {
      auto r = co_await (*conn)->Read(b);
      if (!r) {
        end = r.error();
        break;
      }
      got.append(b.begin(), b.begin() + *r);
    }
    EXPECT_EQ(got, "bye");
    EXPECT_TRUE(Is(end, net::ErrEOF())) << end.Text();
    CO_ASSERT(kept);
    auto w = co_await kept->Write(AsBytes("late"));
    CO_ASSERT(!w);
    EXPECT_EQ(w.error().Text(), "use of closed network connection");
    (void)t->Close();
  });
}

TEST(GunServer, ClosingEitherSideReleasesTheOther) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // The server closes while the handler's other task still waits in a read.
    auto read_released = std::make_shared<async::Latch>(1);
    ConnHandler close_early = [&](net::ConnPtr c) -> Task<void> {
      runtime::Spawn(ex, [c, read_released]() -> Task<void> {
        std::vector<uint8_t> b(16);
        while (co_await c->Read(b)) {
        }
        read_released->CountDown();
      }, "pending read");
      co_await net::nettest::Settle();
      (void)c->Close();
      (void)co_await read_released->Wait();
    };
    auto h = NewServerHandler("svc", close_early, nullptr, clock::System());
    auto t = ClientTo(ex, h, "svc");
    auto conn = co_await t->Dial(context::Background());
    CO_ASSERT(conn);
    std::vector<uint8_t> b(16);
    auto r = co_await (*conn)->Read(b);
    EXPECT_FALSE(r);
    EXPECT_TRUE(read_released->Released());
    (void)t->Close();

    // The client cancels: the server's stream reads fail.
    auto failed = std::make_shared<async::Latch>(1);
    ConnHandler wait = [failed](net::ConnPtr c) -> Task<void> {
      std::vector<uint8_t> b(16);
      while (co_await c->Read(b)) {
      }
      failed->CountDown();
    };
    auto h2 = NewServerHandler("svc", wait, nullptr, clock::System());
    auto t2 = ClientTo(ex, h2, "svc");
    auto c2 = co_await t2->Dial(context::Background());
    CO_ASSERT(c2);
    (void)co_await (*c2)->Write(AsBytes("x"));
    co_await net::nettest::Settle();
    (void)(*c2)->Close();
    EXPECT_TRUE(co_await failed->Wait());
    (void)t2->Close();
  });
}

TEST(GunServer, APastDeadlineEndsTheStream) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::string error;
    auto done = std::make_shared<async::Latch>(1);
    ConnHandler h = [&](net::ConnPtr c) -> Task<void> {
      auto inner = net::FindCapability<ServerConn>(c);
      CO_ASSERT(inner);
      (void)inner->SetDeadline(clock::System()->Now() - std::chrono::seconds(1));
      std::vector<uint8_t> b(16);
      auto r = co_await c->Read(b);
      if (!r) error = r.error().Text();
      done->CountDown();
    };
    auto t = ClientTo(ex, NewServerHandler("svc", h, nullptr, clock::System()), "svc");
    auto conn = co_await t->Dial(context::Background());
    CO_ASSERT(conn);
    (void)co_await done->Wait();
    EXPECT_EQ(error, "use of closed network connection");
    (void)t->Close();
  });
}

TEST(GunServer, NonHttp2ConnectionsGoToTheHttp1RouteUnread) {
  RunCo([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    for (std::string first : {std::string("GET / HTTP/1.1\r\n\r\n"), std::string("PRI * HTTP/1.1\r\n\r\n")}) {
      auto [c, s] = net::Pipe(ex, clock::System(), 1 << 20);
      std::string seen;
      auto done = std::make_shared<async::Latch>(1);
      std::function<Task<void>(net::ConnPtr)> http1 = [&](net::ConnPtr conn) -> Task<void> {
        auto r = co_await net::nettest::ReadFull(*conn, first.size());
        if (r) seen.assign(r->begin(), r->end());
        done->CountDown();
      };
      auto h = NewServerHandler("svc", Echo, nullptr, clock::System());
      runtime::Spawn(ex, ServeHTTPCarriers(s, h, http1), "carriers");
      (void)co_await c->Write(AsBytes(first));
      (void)co_await done->Wait();
      EXPECT_EQ(seen, first);
      (void)c->Close();
    }
  });
}

// Heap bytes in use (glibc's count): what the process holds right now.
size_t HeapInUse() { return mallinfo2().uordblks; }

// A client that reads slowly, in small pieces, while the handler writes as fast as the stream
// lets it: the server holds a bounded amount (its per-stream queue and the windows), not what
// has passed through, in both directions.
TEST(GunServer, ASlowReaderBoundsWhatTheServerHolds) {
  static constexpr size_t kTotal = 24 << 20;
  static constexpr size_t kBound = 8 << 20;
  struct Case {
    const char* name;
    bool download;  // the handler writes and the client reads slowly; else the reverse
  };
  for (const Case c : {Case{"download", true}, Case{"upload", false}}) {
    SCOPED_TRACE(c.name);
    RunCo([c]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto peak = std::make_shared<size_t>(0);
      const size_t before = HeapInUse();
      // The side that pushes: 64 KiB writes until kTotal went out.
      auto push = [](net::ConnPtr conn) -> Task<void> {
        std::vector<uint8_t> b(64 << 10, 0x5a);
        for (size_t sent = 0; sent < kTotal; sent += b.size()) {
          if (!co_await conn->Write(b)) co_return;
        }
      };
      // The side that pulls: 4 KiB reads (on the server, each after the others had their turns),
      // noting the heap as it goes.
      auto pull = [peak](net::ConnPtr conn, bool slow) -> Task<size_t> {
        std::vector<uint8_t> b(4 << 10);
        size_t got = 0;
        while (got < kTotal) {
          if (slow) co_await net::nettest::Settle();
          auto r = co_await conn->Read(b);
          if (!r) break;
          got += *r;
          if ((got & ((1 << 20) - 1)) < *r) *peak = std::max(*peak, HeapInUse());
        }
        co_return got;
      };
      auto got = std::make_shared<size_t>(0);
      auto done = std::make_shared<bool>(false);
      ConnHandler handler = [c, push, pull, got, done](net::ConnPtr conn) -> Task<void> {
        if (c.download) {
          co_await push(conn);
        } else {
          *got = co_await pull(conn, true);
          *done = true;
        }
      };
      auto h = NewServerHandler("svc", handler, nullptr, clock::System());
      auto t = ClientTo(ex, h, "svc", c.download);
      auto conn = co_await t->Dial(context::Background());
      CO_ASSERT(conn);
      if (c.download) {
        *got = co_await pull(*conn, false);
      } else {
        runtime::Spawn(ex, push(*conn), "pusher");
        for (int i = 0; i < 200000 && !*done; ++i) co_await net::nettest::Settle();
      }
      EXPECT_EQ(*got, kTotal);
      const size_t grown = *peak > before ? *peak - before : 0;
      EXPECT_LT(grown, kBound) << "heap grew by " << grown << " bytes";
      (void)(*conn)->Close();
      (void)t->Close();
      co_await net::nettest::Settle();
    });
  }
}

}  // namespace
}  // namespace orvane::transport::gun
