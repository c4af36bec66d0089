#include "transport/vmess/server.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/wrap/relay.h"

namespace orvane::transport::vmess {
namespace {

using net::Task;
using net::nettest::RunCo;

constexpr const char* kId = "6b7e5c1a-2f4d-4a8b-9c3e-1d2f3a4b5c6d";

clock::WallTime At(int64_t s) { return clock::WallTime(std::chrono::seconds(s)); }

// A client whose header depends only on its id, alter id and time: two of them with the same
// arguments send the same bytes.
std::shared_ptr<Client> FixedClient(const char* id, size_t alter, int64_t t,
                                    bool padding = false) {
  ClientOptions o;
  o.global_padding = padding;
  o.now = [t] { return At(t); };
  o.rand = [](std::span<uint8_t> b) {
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + 3);
  };
  return *Client::New(id, "aes-128-gcm", alter, o);
}

// Sends one request with payload through c to server; the server's result.
Task<Result<ServerRequest>> Exchange(Server& server, std::shared_ptr<Client> c) {
  auto [a, b] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System(), 1 << 20);
  auto conn = c->NewConn(a, kCommandTCP, netip::SocksAddr::Parse("example.com:443"));
  const std::string ping = "ping";
  (void)co_await conn->Write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()});
  auto r = co_await server.Accept(b);
  if (!r) co_return r;
  // The body both ways: the request's payload arrives, the answer goes back behind our header.
  std::vector<uint8_t> buf(16);
  auto n = co_await r->conn->Read(buf);
  EXPECT_TRUE(n && std::string(buf.begin(), buf.begin() + long(*n)) == "ping");
  const std::string pong = "pong";
  EXPECT_TRUE(co_await r->conn->Write({reinterpret_cast<const uint8_t*>(pong.data()), 4}));
  auto m = co_await conn->Read(buf);
  EXPECT_TRUE(m && std::string(buf.begin(), buf.begin() + long(*m)) == "pong");
  co_return r;
}

TEST(VmessServer, HeadersAcceptedAndRefused) {
  constexpr int64_t now = 1'700'000'000;
  auto server = *Server::New({{"aead-user", kId, 0}, {"legacy-user", "some text id", 2}},
                             [] { return At(now); });
  struct Case {
    const char* name;
    std::shared_ptr<Client> client;
    const char* user;  // null: refused
  } cases[] = {
      {"aead", FixedClient(kId, 0, now), "aead-user"},
      {"aead again: a replay", FixedClient(kId, 0, now), nullptr},
      {"aead 100 s early", FixedClient(kId, 0, now - 100), "aead-user"},
      {"aead 200 s late", FixedClient(kId, 0, now + 200), nullptr},
      {"legacy", FixedClient("some text id", 2, now), "legacy-user"},
      {"legacy 200 s off", FixedClient("some text id", 2, now - 200), nullptr},
      {"legacy header of an aead-only user", FixedClient(kId, 1, now), nullptr},
      {"unknown id", FixedClient("4c1e0a4e-0000-4000-8000-000000000000", 0, now), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunCo([&]() -> Task<void> {
      auto r = co_await Exchange(*server, c.client);
      if (!c.user) {
        EXPECT_FALSE(r.has_value());
        co_return;
      }
      CO_ASSERT(r.has_value());
      EXPECT_EQ(r->user, c.user);
      EXPECT_EQ(r->command, kCommandTCP);
      EXPECT_EQ(r->destination.String(), "example.com:443");
    });
  }
}

}  // namespace
}  // namespace orvane::transport::vmess

namespace orvane::transport::vmess {
namespace {

// A lower connection that hands out recorded bytes at most `slice` at a time, then the end;
// what is written to it is dropped.
class Replay final : public net::ForwardingConn {
 public:
  Replay(net::ConnPtr next, std::vector<uint8_t> bytes, size_t slice)
      : ForwardingConn(std::move(next)), bytes_(std::move(bytes)), slice_(slice) {}
  Task<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (at_ == bytes_.size()) co_return Fail(net::ErrEOF());
    const size_t n = std::min({b.size(), slice_, bytes_.size() - at_});
    std::memcpy(b.data(), bytes_.data() + at_, n);
    at_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return b.size(); }

 private:
  std::vector<uint8_t> bytes_;
  size_t slice_;
  size_t at_ = 0;
};

// The response stream read back whatever the lower reads and the caller's reads look like:
// chunks split across lower reads, many chunks in one lower read (the read-ahead grows), reads
// smaller than a chunk, padding behind each chunk, and a stream that ends inside a chunk.
TEST(VmessServer, ResponseStreamReadsBackUnderAnySplit) {
  const int64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    bool padding;
    size_t payload, server_write, lower_slice, read_size;
    size_t cut;  // bytes taken off the end of the wire; 0: the stream ends cleanly
  } cases[] = {
      {"a chunk split over one-byte lower reads", false, 40000, 40000, 1, 65536, 0},
      {"many chunks in one lower read", false, 600000, 600000, 1 << 22, 1 << 17, 0},
      {"small chunks, lower reads at odd offsets", false, 200000, 2048, 16411, 5000, 0},
      {"reads smaller than a chunk", false, 100000, 16000, 70000, 1000, 0},
      {"padding, many chunks in one lower read", true, 300000, 300000, 1 << 22, 1 << 16, 0},
      {"padding, chunk split over lower reads", true, 50000, 3000, 7, 4096, 0},
      {"end of stream inside a chunk", false, 50000, 8192, 4096, 65536, 100},
      {"end of stream inside the end chunk's length", false, 50000, 8192, 4096, 65536, 19},
      {"padding, end of stream inside a chunk", true, 50000, 8192, 1 << 20, 65536, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> payload(c.payload);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 31 + i / 251);
    auto server = *Server::New({{"u", kId, 0}}, [] { return At(1'700'000'000); });
    auto client = FixedClient(kId, 0, now, c.padding);
    RunCo([&]() -> Task<void> {
      auto ex = co_await net::asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 23);
      auto conn = client->NewConn(a, kCommandTCP, netip::SocksAddr::Parse("example.com:443"));
      const std::string ping = "ping";
      CO_ASSERT(co_await conn->Write({reinterpret_cast<const uint8_t*>(ping.data()), 4}));
      auto r = co_await server->Accept(b);
      CO_ASSERT(r);
      std::vector<uint8_t> buf(1 << 16);
      CO_ASSERT(co_await r->conn->Read(buf));
      for (size_t at = 0; at < payload.size(); at += c.server_write) {
        const size_t n = std::min(c.server_write, payload.size() - at);
        CO_ASSERT(co_await r->conn->Write(std::span(payload).subspan(at, n)));
      }
      co_await net::wrap::CloseWrite(r->conn);
      // The server's bytes as they went over the wire.
      std::vector<uint8_t> wire;
      for (;;) {
        auto n = co_await a->Read(buf);
        if (!n) break;
        wire.insert(wire.end(), buf.begin(), buf.begin() + long(*n));
      }
      CO_ASSERT(wire.size() > payload.size() + c.cut);
      wire.resize(wire.size() - c.cut);
      // The same client again (its header bytes are fixed) reads them back.
      auto [x, y] = net::Pipe(ex, orvane::clock::System(), 1 << 16);
      auto lower = std::make_shared<Replay>(x, std::move(wire), c.lower_slice);
      auto back = client->NewConn(lower, kCommandTCP, netip::SocksAddr::Parse("example.com:443"));
      std::vector<uint8_t> rbuf(c.read_size), got;
      Error end;
      for (;;) {
        auto n = co_await back->Read(rbuf);
        if (!n) {
          end = n.error();
          break;
        }
        EXPECT_GT(*n, 0u);
        EXPECT_LE(*n, c.read_size);
        got.insert(got.end(), rbuf.begin(), rbuf.begin() + long(*n));
      }
      if (c.cut == 0) {
        EXPECT_TRUE(Is(end, net::ErrEOF())) << end.Text();
        EXPECT_TRUE(got == payload) << got.size() << " bytes of " << payload.size();
      } else {
        EXPECT_EQ(end.Text(), "unexpected EOF");
        EXPECT_LT(got.size(), payload.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), payload.begin()))
            << "the bytes before the cut differ";
      }
      (void)y;
    });
  }
}

// A read that its deadline stops in the middle of a chunk (the tunnel peeks with a deadline)
// leaves the stream usable: the next read gives the whole chunk once the rest arrived.
TEST(VmessServer, ReadStoppedByItsDeadlineMidChunkGoesOn) {
  const int64_t now = 1'700'000'000;
  auto server = *Server::New({{"u", kId, 0}}, [] { return At(1'700'000'000); });
  RunCo([&]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto [a, wire] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto [feed, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto conn = FixedClient(kId, 0, now)
                    ->NewConn(a, kCommandTCP, netip::SocksAddr::Parse("example.com:443"));
    const std::string ping = "ping";
    CO_ASSERT(co_await conn->Write({reinterpret_cast<const uint8_t*>(ping.data()), 4}));
    std::vector<uint8_t> buf(64 * 1024);
    auto head = co_await wire->Read(buf);
    CO_ASSERT(head);
    CO_ASSERT(co_await feed->Write(std::span(buf.data(), *head)));
    auto r = co_await server->Accept(b);
    CO_ASSERT(r);
    auto n = co_await r->conn->Read(buf);
    CO_ASSERT(n && *n == 4);
    // The next chunk arrives in two halves, with a read deadline passing between them.
    const std::vector<uint8_t> payload(3000, 0x42);
    CO_ASSERT(co_await conn->Write(payload));
    auto chunk = co_await wire->Read(buf);
    CO_ASSERT(chunk && *chunk > 100);
    const size_t half = *chunk / 2;
    CO_ASSERT(co_await feed->Write(std::span(buf.data(), half)));
    (void)b->SetReadDeadline(orvane::clock::System()->Now() + std::chrono::milliseconds(30));
    std::vector<uint8_t> got(4096);
    auto stopped = co_await r->conn->Read(got);
    CO_ASSERT(!stopped);
    EXPECT_TRUE(stopped.error().Timeout()) << stopped.error().Text();
    (void)b->SetReadDeadline({});
    CO_ASSERT(co_await feed->Write(std::span(buf.data() + half, *chunk - half)));
    auto whole = co_await r->conn->Read(got);
    CO_ASSERT(whole);
    EXPECT_EQ(*whole, payload.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got.begin()));
  });
}

}  // namespace
}  // namespace orvane::transport::vmess
