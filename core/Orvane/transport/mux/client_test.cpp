/*
 * Checks how the client shares streams among carriers, first as a plain table over the choice
 * function, then with real sessions. In the session tests the dial function makes an in-memory
 * pipe, hands one end to the client and runs Serve on the other, so both sides of the protocol are
 * exercised without a network. Serve names each destination it was asked for in a list owned by
 * the test, which shows that every stream reached its own target. The last test repeats one
 * exchange with the client on an event loop of its own.
 */
#include "transport/mux/client.h"
#include "transport/mux/server.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/runtime/runtime.h"

namespace orvane::transport::mux {
namespace {

using net::Task;
using net::nettest::AsBytes;
using net::nettest::ReadFull;
using net::nettest::RunCo;

TEST(MuxClient, PickCarrier) {
  struct Case {
    const char* name;
    std::vector<size_t> streams;
    CarrierLimits limits;
    // The index into streams to reuse, or nullopt to dial. For loads {8, 5} without limits the
    // answer is 1: the second carrier has the fewest streams, and 5 is below the default of 8.
    std::optional<size_t> want;
  } cases[] = {
      {"no carrier", {}, {}, std::nullopt},
      {"an idle carrier is always reused", {3, 0}, {.max_streams = 1}, 1},
      {"default: up to 8 streams each", {7}, {}, 0},
      {"default: the ninth opens a carrier", {8}, {}, std::nullopt},
      {"default: the least loaded", {8, 5}, {}, 1},
      {"min-streams", {3}, {.min_streams = 4}, 0},
      {"min-streams reached", {4}, {.min_streams = 4}, std::nullopt},
      {"max-connections reached: reuse however full", {50, 40}, {.max_connections = 2}, 1},
      {"max-connections below, min-streams reached", {50}, {.max_connections = 2, .min_streams = 4}, std::nullopt},
      {"max-connections below, under min-streams", {3}, {.max_connections = 2, .min_streams = 4}, 0},
      {"max-streams", {1}, {.max_streams = 2}, 0},
      {"max-streams reached", {2, 2}, {.max_streams = 2}, std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(PickCarrier(tc.streams, tc.limits), tc.want) << tc.name;
  }
}

// Our server behind each dialled carrier: it answers TCP streams with their destination and
// echoes datagrams with their address.
Task<void> Serve(net::ConnPtr raw, std::vector<std::string>* seen) {
  ServiceOptions o;
  o.clock = orvane::clock::System();
  // The handlers keep the bare pointer seen, so the caller's list must outlive every carrier
  // served here.
  o.stream = [seen](net::ConnPtr c, netip::SocksAddr dest) -> Task<void> {
    seen->push_back(dest.String());
    auto text = "to " + dest.String();
    (void)co_await c->Write(AsBytes(text));
    // Held open until the client is done with it.
    std::array<uint8_t, 64> rest;
    // The loop ends at the first failed read, which an ended or reset stream and a closed carrier
    // all cause.
    while (co_await c->Read(rest)) {
    }
  };
  o.packet = [seen](net::PacketConnPtr pc, netip::SocksAddr dest) -> Task<void> {
    seen->push_back(dest.String());
    std::vector<uint8_t> d(2048);
    // One datagram is echoed and the handler returns, so an association answers a single query.
    auto r = co_await pc->ReadFrom(d);
    if (!r) co_return;
    (void)co_await pc->WriteTo(std::span(d).first(r->n), *r->addr);
  };
  (void)co_await ServeCarrier(std::move(raw), o);
}

// Streams spread over carriers by the limits: ten open streams take two carriers by default
// (8 each) and one with max-connections 1; every stream reaches its own destination; UDP goes
// in a stream too; Reset closes the carriers.
TEST(MuxClient, StreamsOverCarriers) {
  struct Case {
    Protocol protocol;
    bool padding;
    CarrierLimits limits;
    // Carriers expected once ten streams are open. By default that is 8 + 2, so 2; with
    // max_streams 3 it is 3 + 3 + 3 + 1, so 4; with max_connections 1 all ten share one.
    size_t carriers;
  } cases[] = {
      {Protocol::kSmux, false, {}, 2},
      {Protocol::kYamux, true, {}, 2},
      {Protocol::kSmux, true, {.max_connections = 1}, 1},
      {Protocol::kYamux, false, {.max_streams = 3}, 4},
      {Protocol::kH2mux, false, {}, 2},
      {Protocol::kH2mux, true, {.max_connections = 1}, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(ProtocolName(tc.protocol));
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      std::vector<std::string> seen;
      int dials = 0;
      ClientOptions o;
      o.clock = orvane::clock::System();
      o.protocol = tc.protocol;
      o.padding = tc.padding;
      o.limits = tc.limits;
      // Captures the test's locals by reference, which holds because the client is used only
      // inside this coroutine. Both pipe ends use ex, the executor the client was made with.
      o.dial = [&]() -> Task<Result<net::ConnPtr>> {
        ++dials;
        auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
        runtime::Spawn(ex, Serve(b, &seen));
        co_return a;
      };
      auto client = Client::New(ex, o);
      CO_ASSERT(client.has_value());
      std::vector<net::ConnPtr> open;
      for (int i = 0; i < 10; ++i) {
        // Names and ports both differ, from host0.example:80 to host9.example:89, so an answer
        // that came through the wrong stream would not match.
        auto dest = netip::SocksAddr::Parse("host" + std::to_string(i) +
                                            ".example:" + std::to_string(80 + i));
        auto c = co_await (*client)->DialTCP(dest);
        CO_ASSERT(c.has_value());
        CO_ASSERT((co_await (*c)->Write(AsBytes("x"))).has_value());
        auto want = "to " + dest.String();
        // The answer depends on the destination alone: the server sends it before it reads
        // anything, and the byte written above is only drained.
        auto got = co_await ReadFull(**c, want.size());
        CO_ASSERT(got.has_value());
        EXPECT_EQ(std::string(got->begin(), got->end()), want);
        // Keeps the stream alive, because only live streams count against the limits. Dropped
        // here, each would leave an idle carrier for the next one to reuse.
        open.push_back(*c);
      }
      // Counted before the UDP association below, which opens one more stream.
      EXPECT_EQ(dials, static_cast<int>(tc.carriers));
      EXPECT_EQ((*client)->Carriers(), tc.carriers);

      auto pc = co_await (*client)->ListenPacket(netip::SocksAddr::Parse("9.9.9.9:53"));
      CO_ASSERT(pc.has_value());
      auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("9.9.9.9:53"));
      CO_ASSERT((co_await (*pc)->WriteTo(AsBytes("query"), *to)).has_value());
      std::vector<uint8_t> buf(64);
      auto r = co_await (*pc)->ReadFrom(buf);
      CO_ASSERT(r.has_value());
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(r->n)), "query");
      EXPECT_EQ(r->addr->String(), "9.9.9.9:53");
      // Ten TCP destinations and one UDP destination.
      EXPECT_EQ(seen.size(), 11u);

      (*client)->Reset();
      co_await net::nettest::Settle();
      EXPECT_EQ((*client)->Carriers(), 0u);
      std::array<uint8_t, 4> b;
      // A stream opened before Reset must now fail its read instead of waiting for data.
      auto after = co_await open[0]->Read(b);
      EXPECT_FALSE(after.has_value());
      (void)(*pc)->Close();
      for (auto& c : open) (void)c->Close();
    });
  }
}

// A caller on another thread: the client's carriers and sessions stay on the client's loop, and
// the stream handed out runs each operation there.
TEST(MuxClient, CallerOnAnotherExecutor) {
  runtime::EventLoop loop("mux client");
  auto cex = loop.GetExecutor();
  // Written on the loop's thread by Serve, so this test does not read it.
  std::vector<std::string> seen;
  ClientOptions o;
  o.clock = orvane::clock::System();
  o.protocol = Protocol::kYamux;
  o.dial = [&]() -> Task<Result<net::ConnPtr>> {
    // Dialling was asked for from the test's own executor but has to happen on the client's.
    EXPECT_TRUE(loop.InLoop());
    auto [a, b] = net::Pipe(cex, orvane::clock::System(), 1 << 20);
    runtime::Spawn(cex, Serve(b, &seen));
    co_return a;
  };
  auto client = Client::New(cex, o);
  ASSERT_TRUE(client.has_value());
  RunCo([&]() -> Task<void> {
    auto dest = netip::SocksAddr::Parse("far.example:443");
    auto c = co_await (*client)->DialTCP(dest);
    CO_ASSERT(c.has_value());
    // The wrapper type shows that the caller was recognised as being on another executor.
    EXPECT_NE(std::dynamic_pointer_cast<ExecutorConn>(*c), nullptr);
    CO_ASSERT((co_await (*c)->Write(AsBytes("x"))).has_value());
    const std::string want = "to far.example:443";
    auto got = co_await ReadFull(**c, want.size());
    CO_ASSERT(got.has_value());
    EXPECT_EQ(std::string(got->begin(), got->end()), want);
    (void)(*c)->Close();
  });
  (*client)->Reset();
  // Stopped while seen, which the served tasks write to, still exists: it is declared after loop
  // and so destroyed before it.
  loop.Stop();
}

}  // namespace
}  // namespace orvane::transport::mux
