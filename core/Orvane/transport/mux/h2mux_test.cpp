// h2mux carriers of the client against an independent HTTP/2 implementation (python3-h2, in
// testdata/h2mux_server.py) that answers CONNECT streams and echoes them: streams opened together
// share one carrier, each stream's bytes come back whole, a large stream passes the flow-control
// windows both ways, and a refused stream fails its first read with the status.
#include <gtest/gtest.h>
#include "common/async/async.h"
#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "transport/mux/client.h"
#include "transport/mux/peers_testing.h"

namespace orvane::transport::mux {
namespace {

using net::Task;
using net::nettest::AsBytes;
using net::nettest::RunCo;
using peertest::H2Server;
using peertest::HaveH2;

Task<std::string> ReadAll(net::Conn& c) {
  std::string got;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) break;
    got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
  }
  co_return got;
}

TEST(H2mux, AgainstAnIndependentServer) {
  if (!HaveH2()) GTEST_SKIP() << "python3-h2 is not installed";
  H2Server server;
  ASSERT_GT(server.port(), 0);
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    int dials = 0;
    ClientOptions o;
    o.clock = orvane::clock::System();
    o.protocol = Protocol::kH2mux;
    o.dial = [&]() -> Task<Result<net::ConnPtr>> {
      ++dials;
      co_return co_await net::DialTCP(
          context::Background(),
          netip::MustParseAddrPort("127.0.0.1:" + std::to_string(server.port())));
    };
    auto client = Client::New(ex, o);
    CO_ASSERT(client.has_value());

    // Five streams at once, and one of 3 MB (more than the stream and connection windows).
    constexpr int kStreams = 6;
    std::vector<std::string> want(kStreams), got(kStreams);
    auto done = std::make_shared<async::Latch>(kStreams);
    for (int i = 0; i < kStreams; ++i) {
      auto pattern = net::nettest::Pattern(i == 0 ? 3 * 1000 * 1000 : 100 + i, uint8_t(i));
      std::string payload(pattern.begin(), pattern.end());
      const std::string dest = "h" + std::to_string(i) + ".test:" + std::to_string(80 + i);
      want[i] = "to " + dest + ": " + payload;
      runtime::Spawn(ex, [&, i, dest, payload]() -> Task<void> {
        auto c = co_await (*client)->DialTCP(netip::SocksAddr::Parse(dest));
        if (c) {
          std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(payload.data()),
                                        payload.size());
          while (!rest.empty()) {
            auto w = co_await (*c)->Write(rest.first(std::min<size_t>(rest.size(), 70000)));
            if (!w) break;
            rest = rest.subspan(*w);
          }
          co_await net::wrap::CloseWrite(*c);
          got[i] = co_await ReadAll(**c);
          (void)(*c)->Close();
        }
        done->CountDown();
      });
    }
    (void)co_await done->Wait();
    for (int i = 0; i < kStreams; ++i) {
      EXPECT_EQ(got[i].size(), want[i].size()) << i;
      EXPECT_TRUE(got[i] == want[i]) << i;
    }
    EXPECT_EQ(dials, 1);

    // The server refuses this one: the first read says so.
    auto refused = co_await (*client)->DialTCP(netip::SocksAddr::Parse("refuse.test:1"));
    CO_ASSERT(refused.has_value());
    CO_ASSERT((co_await (*refused)->Write(AsBytes("x"))).has_value());
    std::array<uint8_t, 8> b;
    auto r = co_await (*refused)->Read(b);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().Text(), "h2mux: unexpected status: 403");
    (*client)->Reset();
    co_await net::nettest::Settle();
    EXPECT_EQ((*client)->Carriers(), 0u);
  });
}

// A server that takes the carrier's bytes and never answers: the stream's read fails once the
// open time-out has passed on the client's clock, and not before.
TEST(H2mux, StreamOpenTimesOut) {
  auto clock = std::make_shared<clock::ManualClock>();
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    net::ConnPtr far;
    ClientOptions o;
    o.clock = orvane::clock::System();
    o.protocol = Protocol::kH2mux;
    o.clock = clock;
    o.dial = [&]() -> Task<Result<net::ConnPtr>> {
      auto [a, b] = net::Pipe(ex, clock, 1 << 20);
      far = b;
      runtime::Spawn(ex, [b = b]() -> Task<void> {
        std::vector<uint8_t> sink(65536);
        while (co_await b->Read(sink)) {
        }
      });
      co_return a;
    };
    auto client = Client::New(ex, o);
    CO_ASSERT(client.has_value());
    auto c = co_await (*client)->DialTCP(netip::SocksAddr::Parse("slow.test:80"));
    CO_ASSERT(c.has_value());
    CO_ASSERT((co_await (*c)->Write(AsBytes("x"))).has_value());
    std::optional<Result<size_t>> read;
    runtime::Spawn(ex, [&, conn = *c]() -> Task<void> {
      std::array<uint8_t, 8> b;
      read = co_await conn->Read(b);
    });
    co_await net::nettest::Settle();
    clock->Advance(std::chrono::seconds(4));
    co_await net::nettest::Settle();
    EXPECT_FALSE(read.has_value()) << "still waiting before the time-out";
    clock->Advance(std::chrono::seconds(2));
    co_await net::nettest::Settle();
    CO_ASSERT(read.has_value());
    CO_ASSERT(!read->has_value());
    EXPECT_EQ(read->error().Text(), "h2mux: stream open timed out");
    (*client)->Reset();
    (void)far->Close();
  });
}

}  // namespace
}  // namespace orvane::transport::mux
