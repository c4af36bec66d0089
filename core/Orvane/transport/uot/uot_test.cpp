#include "transport/uot/uot.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"

namespace orvane::transport::uot {
namespace {

using Bytes = std::vector<uint8_t>;
using net::Task;
using net::nettest::AsBytes;
using net::nettest::RunCo;

std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
netip::NetAddrPtr Udp(std::string_view s) {
  return netip::UDPAddrFrom(netip::MustParseAddrPort(s));
}

// The wire of each version as the published framing gives it, then the same datagrams back
// through the server side.
TEST(UoT, ClientWireAndServerRoundTrip) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    struct Case {
      int version;
      netip::NetAddrPtr to;
      Bytes wire;
    } cases[] = {
        {1, Udp("127.0.0.1:53"), {0, 127, 0, 0, 1, 0, 53, 0, 4, 'p', 'i', 'n', 'g'}},
        {1, Udp("[::1]:853"), {1, 0, 0, 0, 0, 0,    0, 0, 0,   0,   0,   0,  0,
                               0, 0, 0, 1, 3, 0x55, 0, 4, 'p', 'i', 'n', 'g'}},
        {1,
         netip::HostNetAddr("a.test", 80),
         {2, 6, 'a', '.', 't', 'e', 's', 't', 0, 80, 0, 4, 'p', 'i', 'n', 'g'}},
        // Version 2, not connect: the request (flag 0, SOCKS address of the destination) first.
        {2, Udp("127.0.0.1:53"), {0, 1, 127, 0,  0, 1, 0,   53,  0,   127, 0,
                                  0, 1, 0,   53, 0, 4, 'p', 'i', 'n', 'g'}},
    };
    for (const auto& c : cases) {
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 16);
      auto rec = std::make_shared<net::nettest::RecordingConn>(a);
      auto client = NewClientConn(rec, c.version, c.to);
      auto w = co_await client->WriteTo(AsBytes("ping"), *c.to);
      CO_ASSERT(w);
      CO_ASSERT_EQ(rec->written.size(), 1u);
      EXPECT_EQ(rec->written[0], c.wire) << c.to->String();
      auto server_r = co_await NewServerConn(b, c.version);
      CO_ASSERT(server_r);
      auto server = *server_r;
      uint8_t buf[64];
      auto got = co_await server->ReadFrom(buf);
      CO_ASSERT(got);
      EXPECT_EQ(Str(std::span(buf, got->n)), "ping");
      EXPECT_EQ(got->addr->String(), c.to->String());
      auto back = co_await server->WriteTo(AsBytes("pong"), *c.to);
      CO_ASSERT(back);
      auto reply = co_await client->ReadFrom(buf);
      CO_ASSERT(reply);
      EXPECT_EQ(Str(std::span(buf, reply->n)), "pong");
      EXPECT_EQ(reply->addr->String(), c.to->String());
    }
  });
}

TEST(UoT, ServerConnectFormAndBadInput) {
  RunCo([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    {
      // Connect form: every packet is length and data, to and from the request's destination.
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 16);
      Bytes in = {1, 1, 127, 0, 0, 1, 0x1f, 0x90, 0, 2, 'h', 'i'};
      (void)co_await a->Write(in);
      auto server_r = co_await NewServerConn(b, 2);
      CO_ASSERT(server_r);
      auto server = *server_r;
      uint8_t buf[8];
      auto got = co_await server->ReadFrom(buf);
      CO_ASSERT(got);
      EXPECT_EQ(Str(std::span(buf, got->n)), "hi");
      EXPECT_EQ(got->addr->String(), "127.0.0.1:8080");
      auto w = co_await server->WriteTo(AsBytes("yo"), *got->addr);
      CO_ASSERT(w);
      auto back = co_await net::nettest::ReadFull(*a, 4);
      CO_ASSERT(back);
      EXPECT_EQ(*back, (Bytes{0, 2, 'y', 'o'}));
    }
    {
      // A request that ends early, and an unknown address type in a packet.
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 16);
      Bytes in = {0, 1, 127};
      (void)co_await a->Write(in);
      (void)a->Close();
      auto server_r = co_await NewServerConn(b, 2);
      CO_ASSERT(!server_r);
      EXPECT_EQ(server_r.error().Text().rfind("read UoT request: ", 0), 0u)
          << server_r.error().Text();
    }
    {
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 16);
      Bytes in = {7, 1, 2, 3};
      (void)co_await a->Write(in);
      auto server_r = co_await NewServerConn(b, 1);
      CO_ASSERT(server_r);
      uint8_t buf[8];
      auto got = co_await (*server_r)->ReadFrom(buf);
      CO_ASSERT(!got);
      EXPECT_TRUE(Is(got.error(), ErrBadAddress()));
    }
  });
}

}  // namespace
}  // namespace orvane::transport::uot
