/*
 * Runs the multiplexing server and the client against each other inside one process, over an
 * in-memory pipe or a loopback TCP pair. A dial function makes such a pair, spawns ServeCarrier on
 * one end and hands the other end to the client, so a count of dials is a count of carriers. The
 * server's handlers echo what they receive, which lets a test check both directions from the
 * client's side alone. The spawned servers hold the service options by reference, so a test resets
 * its client or closes its session and lets the tasks settle before those options leave scope.
 */
#include "transport/mux/server.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "common/net/tcp.h"
#include "common/runtime/runtime.h"
#include "transport/mux/client.h"

namespace orvane::transport::mux {
namespace {

using net::Task;
using net::nettest::AsBytes;
using net::nettest::ReadFull;
using net::nettest::RunCo;

// The two handlers share no state, so one set of options can serve several streams at once. Errors
// are not reported: a handler ends on the first read or write that fails.
ServiceOptions EchoService() {
  ServiceOptions o;
  o.clock = orvane::clock::System();
  o.stream = [](net::ConnPtr c, netip::SocksAddr) -> Task<void> {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto r = co_await c->Read(buf);
      if (!r) break;
      if (!co_await c->Write(std::span(buf).first(*r))) break;
    }
    // The end of the client's data shows up as a failed read. Passing it on as a half-close is
    // what lets the client see an end after the last echoed byte.
    co_await net::wrap::CloseWrite(c);
  };
  o.packet = [](net::PacketConnPtr pc, netip::SocksAddr) -> Task<void> {
    // Larger than the biggest UDP payload over IPv4 (65,507 bytes), so a datagram is not cut by
    // this buffer.
    std::vector<uint8_t> d(65536);
    for (;;) {
      auto r = co_await pc->ReadFrom(d);
      if (!r) co_return;
      // The reply goes to the address that came with the datagram, not to the destination the
      // association was opened for; the address check in the first test depends on this.
      if (!co_await pc->WriteTo(std::span(d).first(r->n), *r->addr)) co_return;
    }
  };
  return o;
}

// Every protocol, padded or not: a 2 MiB stream comes back whole while a second stream and a UDP
// association share the carrier.
TEST(MuxServer, EchoesStreamsAndDatagramsOverEveryProtocol) {
  for (Protocol p : {Protocol::kSmux, Protocol::kYamux, Protocol::kH2mux}) {
    for (bool padding : {false, true}) {
      SCOPED_TRACE(std::string(ProtocolName(p)) + (padding ? " padded" : ""));
      RunCo([&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Must outlive the server task spawned in dial, which keeps only a reference to it.
        const auto svc = EchoService();
        ClientOptions o;
        o.clock = orvane::clock::System();
        o.protocol = p;
        o.padding = padding;
        // Forces both streams and the UDP association onto one carrier; the Carriers() check at
        // the end confirms it.
        o.limits = {.max_connections = 1};
        o.dial = [&]() -> Task<Result<net::ConnPtr>> {
          auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
          runtime::Spawn(ex, [b = b, &svc]() -> Task<void> { (void)co_await ServeCarrier(b, svc); });
          co_return a;
        };
        auto client = Client::New(ex, o);
        CO_ASSERT(client.has_value());
        auto big = co_await (*client)->DialTCP(netip::SocksAddr::Parse("big.example:80"));
        auto small = co_await (*client)->DialTCP(netip::SocksAddr::Parse("small.example:80"));
        CO_ASSERT(big.has_value() && small.has_value());
        const auto payload = net::nettest::Pattern(2 << 20);
        // Runs as its own task because the echo comes back while data is still going out. Writing
        // all of it before reading could stall both sides once the buffers and windows between
        // them are full.
        auto writer = [&]() -> Task<void> {
          std::span<const uint8_t> rest(payload);
          while (!rest.empty()) {
            // The 2,097,152 bytes go out as 41 writes of 50,000 and one of 47,152 when each write
            // is taken whole; the loop advances by the count returned, so shorter writes work too.
            auto w = co_await (*big)->Write(rest.first(std::min<size_t>(rest.size(), 50000)));
            if (!w) co_return;
            rest = rest.subspan(*w);
          }
          co_await net::wrap::CloseWrite(*big);
        };
        runtime::Spawn(ex, writer());
        CO_ASSERT((co_await (*small)->Write(AsBytes("ping"))).has_value());
        auto pong = co_await ReadFull(**small, 4);
        CO_ASSERT(pong.has_value());
        EXPECT_EQ(std::string(pong->begin(), pong->end()), "ping");

        auto pc = co_await (*client)->ListenPacket(netip::SocksAddr::Parse("10.0.0.9:53"));
        CO_ASSERT(pc.has_value());
        // Deliberately differs from the address given to ListenPacket, so the check below shows
        // that the address of a single datagram survives the trip.
        auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("10.0.0.10:5353"));
        CO_ASSERT((co_await (*pc)->WriteTo(AsBytes("query"), *to)).has_value());
        std::vector<uint8_t> buf(64);
        auto r = co_await (*pc)->ReadFrom(buf);
        CO_ASSERT(r.has_value());
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(r->n)), "query");
        EXPECT_EQ(r->addr->String(), "10.0.0.10:5353");

        auto back = co_await ReadFull(**big, payload.size());
        CO_ASSERT(back.has_value());
        EXPECT_TRUE(*back == payload);
        // The payload has been read in full, so one more byte can only be surplus; the read has to
        // fail instead.
        std::array<uint8_t, 1> one;
        EXPECT_FALSE((co_await (*big)->Read(one)).has_value()) << "the echo ends after the data";
        EXPECT_EQ((*client)->Carriers(), 1u);
        (void)(*pc)->Close();
        (void)(*small)->Close();
        (void)(*big)->Close();
        (*client)->Reset();
        co_await net::nettest::Settle();
      });
    }
  }
}

// Short streams one after another in one carrier (open, a byte there and back, close): the
// carrier keeps serving new streams after the closed ones, also past the 1,000 stream resets at
// which an HTTP/2 library's flood guard would end an h2mux carrier.
TEST(MuxServer, ShortStreamsOneAfterAnother) {
  for (Protocol p : {Protocol::kSmux, Protocol::kYamux, Protocol::kH2mux}) {
    SCOPED_TRACE(ProtocolName(p));
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      const auto svc = EchoService();
      // Raised once per carrier, so a client that quietly replaced a broken carrier would show up
      // as a second dial.
      int dials = 0;
      ClientOptions o;
      o.clock = orvane::clock::System();
      o.protocol = p;
      o.dial = [&]() -> Task<Result<net::ConnPtr>> {
        ++dials;
        auto pair = co_await net::nettest::LoopbackTcpPair();
        runtime::Spawn(ex, [s = pair.server, &svc]() -> Task<void> { (void)co_await ServeCarrier(s, svc); });
        co_return pair.client;
      };
      auto client = Client::New(ex, o);
      CO_ASSERT(client.has_value());
      for (int i = 0; i < 1200; ++i) {
        auto c = co_await (*client)->DialTCP(netip::SocksAddr::Parse("echo.example:7"));
        CO_ASSERT(c.has_value());
        CO_ASSERT((co_await (*c)->Write(AsBytes("z"))).has_value());
        auto got = co_await ReadFull(**c, 1);
        // Comes before the CO_ASSERT so that a failure names its stream and cause. The streamed
        // operands are evaluated only on failure, so error() is not called on a good result.
        EXPECT_TRUE(got.has_value()) << "stream " << i << ": " << got.error().Text();
        CO_ASSERT(got.has_value());
        (void)(*c)->Close();
      }
      EXPECT_EQ(dials, 1);
      (*client)->Reset();
      co_await net::nettest::Settle();
    });
  }
}

// A server that asks for padding refuses a carrier without it before any stream runs.
TEST(MuxServer, RequiredPaddingRefusesAPlainCarrier) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto svc = EchoService();
    svc.require_padding = true;
    // The write completes before the server has started, so the pipe has to hold the bytes until
    // ServeCarrier reads them.
    auto client = ClientCarrier(a, {.protocol = Protocol::kSmux, .padding = false});
    CO_ASSERT((co_await client->Write(AsBytes("x"))).has_value());
    // Awaited here instead of spawned, because its status is the result under test.
    auto st = co_await ServeCarrier(b, svc);
    CO_ASSERT(!st.has_value());
    EXPECT_EQ(st.error().Text(), "padding required");
  });
}

// Where the file does not exist, the stream fails to open, the string stays empty and the answer
// is false.
bool KernelHasBrutal() {
  std::ifstream f("/proc/sys/net/ipv4/tcp_available_congestion_control");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  return all.find("brutal") != std::string::npos;
}

// The rate exchange: a server without brutal says so; one with it sets it on the carrier's TCP
// socket and answers its receive rate, or returns why the system could not.
TEST(MuxServer, BrutalExchange) {
  // The first case uses TCP, so the switch alone explains its refusal; the second is enabled, so
  // the missing socket alone explains it. The third depends on the machine: success with Brutal in
  // the kernel, the system's own error text without it.
  struct Case {
    const char* name;
    bool enabled;
    bool tcp;
    std::string want_error;  // empty: the server's rate comes back
  } cases[] = {
      {"switched off", false, true, "brutal exchange: brutal is not enabled by the server"},
      {"carrier without a socket", true, false,
       "brutal exchange: brutal: the carrier is not a TCP connection"},
      {"tcp carrier", true, true,
       KernelHasBrutal() ? "" : "brutal exchange: brutal: set congestion control: No such file or directory"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      net::ConnPtr client_end, server_end;
      if (tc.tcp) {
        auto pair = co_await net::nettest::LoopbackTcpPair();
        client_end = pair.client;
        server_end = pair.server;
      } else {
        auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
        client_end = a;
        server_end = b;
      }
      auto svc = EchoService();
      // The three rates of this test differ, so an answer of 2,500,000 can only be the server's
      // receive rate, not its send rate or the client's 3,000,000 echoed back.
      svc.brutal = {.enabled = tc.enabled, .send_bps = 1'000'000, .receive_bps = 2'500'000};
      runtime::Spawn(ex, [s = server_end, &svc]() -> Task<void> { (void)co_await ServeCarrier(s, svc); });
      // Built by hand instead of through Client, so that the exchange can be called directly and
      // its exact error compared.
      auto session = Session::New(ClientCarrier(client_end, {.protocol = Protocol::kYamux}),
                                  Wire::kYamux, true, CarrierConfig(Protocol::kYamux, orvane::clock::System()));
      auto raw = co_await session->Open();
      CO_ASSERT(raw.has_value());
      auto stream =
          ClientStream(*raw, {0, netip::SocksAddr::Parse(std::string(kBrutalExchangeHost) + ":0")});
      auto rate = co_await ExchangeBrutalRates(stream, 3'000'000);
      if (tc.want_error.empty()) {
        CO_ASSERT(rate.has_value());
        EXPECT_EQ(*rate, 2'500'000u);
      } else {
        CO_ASSERT(!rate.has_value());
        EXPECT_EQ(rate.error().Text(), tc.want_error);
      }
      (void)session->Close();
      co_await net::nettest::Settle();
    });
  }
}

// A client with Brutal on asks for it on its carrier before the first stream, and keeps that one
// carrier however many streams it opens; the exchange's refusal (no Brutal here) leaves the
// carrier working.
TEST(MuxServer, BrutalClientKeepsOneWorkingCarrier) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto svc = EchoService();
    svc.brutal = {.enabled = true, .send_bps = 1'000'000, .receive_bps = 1'000'000};
    int dials = 0;
    ClientOptions o;
    o.clock = orvane::clock::System();
    o.protocol = Protocol::kSmux;
    o.brutal = {.enabled = true, .send_bps = 5'000'000, .receive_bps = 5'000'000};
    o.dial = [&]() -> Task<Result<net::ConnPtr>> {
      ++dials;
      auto pair = co_await net::nettest::LoopbackTcpPair();
      runtime::Spawn(ex, [s = pair.server, &svc]() -> Task<void> { (void)co_await ServeCarrier(s, svc); });
      co_return pair.client;
    };
    auto client = Client::New(ex, o);
    CO_ASSERT(client.has_value());
    // Keeps the streams open, so the twelfth is opened while eleven others are still live on the
    // carrier.
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < 12; ++i) {
      auto c = co_await (*client)->DialTCP(netip::SocksAddr::Parse("echo.example:7"));
      CO_ASSERT(c.has_value());
      CO_ASSERT((co_await (*c)->Write(AsBytes("abc"))).has_value());
      auto got = co_await ReadFull(**c, 3);
      CO_ASSERT(got.has_value());
      EXPECT_EQ(std::string(got->begin(), got->end()), "abc");
      open.push_back(*c);
    }
    // A refused exchange must not make the client give up its carrier and dial again.
    EXPECT_EQ(dials, 1);
    for (auto& c : open) (void)c->Close();
    (*client)->Reset();
    co_await net::nettest::Settle();
  });
}

}  // namespace
}  // namespace orvane::transport::mux
