#include "transport/mux/protocol.h"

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
using Bytes = std::vector<uint8_t>;

Task<Status> WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  auto w = co_await c.Write(b);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(MuxProtocol, ProtocolWords) {
  EXPECT_EQ(ParseProtocol("").value(), Protocol::kH2mux);
  EXPECT_EQ(ParseProtocol("h2mux").value(), Protocol::kH2mux);
  EXPECT_EQ(ParseProtocol("smux").value(), Protocol::kSmux);
  EXPECT_EQ(ParseProtocol("yamux").value(), Protocol::kYamux);
  auto bad = ParseProtocol("mplex");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unknown protocol: mplex");
}

TEST(MuxProtocol, BytesAreExact) {
  EXPECT_EQ(EncodeCarrierHeader({Protocol::kSmux, false}), (Bytes{0, 0}));
  EXPECT_EQ(EncodeCarrierHeader({Protocol::kYamux, false}), (Bytes{0, 1}));
  for (int i = 0; i < 50; ++i) {
    auto h = EncodeCarrierHeader({Protocol::kH2mux, true});
    ASSERT_GE(h.size(), 5u);
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 3), (Bytes{1, 2, 1}));
    size_t n = h[3] << 8 | h[4];
    EXPECT_GE(n, 256u);
    EXPECT_LE(n, 767u);
    EXPECT_EQ(h.size(), 5 + n);
  }
  EXPECT_EQ(EncodeStreamRequest({0, netip::SocksAddr::Parse("example.com:443")}),
            Cat({{0, 0, 3, 11}, Str("example.com"), {0x01, 0xbb}}));
  EXPECT_EQ(
      EncodeStreamRequest({kFlagUDP | kFlagPacketAddr, netip::SocksAddr::Parse("1.2.3.4:53")}),
      (Bytes{0, 3, 1, 1, 2, 3, 4, 0, 53}));
  EXPECT_EQ(EncodeStreamRequest({kFlagUDP, netip::SocksAddr::Parse("[::1]:8")}),
            (Bytes{0, 1, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 8}));
  EXPECT_EQ(EncodeStreamError("no route"), Cat({{1, 8}, Str("no route")}));
  EXPECT_EQ(EncodeStreamError(std::string(200, 'x')), Cat({{1, 0xc8, 0x01}, Bytes(200, 'x')}));
}

TEST(MuxProtocol, ReadCarrierHeader) {
  struct Case {
    const char* name;
    Bytes in;
    bool require_padding;
    std::optional<CarrierHeader> want;
    std::string error;
  } cases[] = {
      {"smux", {0, 0, 'x'}, false, CarrierHeader{Protocol::kSmux, false}, ""},
      {"yamux, padding capable, no padding", {1, 1, 0, 'x'}, false, CarrierHeader{Protocol::kYamux, false}, ""},
      {"h2mux padded", Cat({{1, 2, 1, 1, 0}, Bytes(256, 0xee), {'x'}}), true, CarrierHeader{Protocol::kH2mux, true}, ""},
      {"version 2", {2, 0, 'x'}, false, std::nullopt, "unsupported version: 2"},
      {"protocol 3", {0, 3, 'x'}, false, std::nullopt, "unknown protocol: 3"},
      {"padding required", {0, 0, 'x'}, true, std::nullopt, "padding required"},
      {"cut", {1, 1, 1, 1}, false, std::nullopt, "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto [a, b] = net::Pipe(co_await boost::asio::this_coro::executor, orvane::clock::System());
      CO_ASSERT(co_await WriteAll(*a, tc.in));
      (void)a->Close();
      auto h = co_await ReadCarrierHeader(*b, tc.require_padding);
      if (tc.want) {
        CO_ASSERT(h.has_value());
        EXPECT_EQ(*h, *tc.want);
        auto next = co_await ReadFull(*b, 1);  // the header is consumed, nothing more
        CO_ASSERT(next.has_value());
        EXPECT_EQ((*next)[0], 'x');
      } else {
        CO_ASSERT(!h.has_value());
        EXPECT_EQ(h.error().Text(), tc.error);
      }
    });
  }
}

// The first 16 writes each way are framed and padded, the rest raw; the reader undoes it.
TEST(MuxProtocol, PaddingFramesTheFirstSixteenWrites) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await boost::asio::this_coro::executor, orvane::clock::System(), 1 << 20);
    auto pa = std::make_shared<PaddingConn>(a);
    Bytes sent;
    for (int i = 0; i < 20; ++i) {
      Bytes m(10 + i, static_cast<uint8_t>(i));
      sent.insert(sent.end(), m.begin(), m.end());
      CO_ASSERT(co_await WriteAll(*pa, m));
    }
    // What the wire holds.
    size_t at = 0;
    for (int i = 0; i < 16; ++i) {
      auto h = co_await ReadFull(*b, 4);
      CO_ASSERT(h.has_value());
      size_t len = (*h)[0] << 8 | (*h)[1], pad = (*h)[2] << 8 | (*h)[3];
      EXPECT_EQ(len, 10u + i);
      EXPECT_GE(pad, 256u);
      EXPECT_LE(pad, 767u);
      auto d = co_await ReadFull(*b, len + pad);
      CO_ASSERT(d.has_value());
      EXPECT_TRUE(std::equal(d->begin(), d->begin() + static_cast<long>(len), sent.begin() + static_cast<long>(at)));
      at += len;
    }
    auto raw = co_await ReadFull(*b, sent.size() - at);
    CO_ASSERT(raw.has_value());
    EXPECT_TRUE(std::equal(raw->begin(), raw->end(), sent.begin() + static_cast<long>(at)));

    // And back through a reading padding layer, read in odd sizes.
    auto [c, d] = net::Pipe(co_await boost::asio::this_coro::executor, orvane::clock::System(), 1 << 20);
    auto pc = std::make_shared<PaddingConn>(c), pd = std::make_shared<PaddingConn>(d);
    for (int i = 0; i < 20; ++i) {
      CO_ASSERT(co_await WriteAll(*pc, Bytes(sent.begin() + i * (19 + i) / 2, sent.begin() + i * (19 + i) / 2 + 10 + i)));
    }
    auto back = co_await ReadFull(*pd, sent.size(), 7);
    CO_ASSERT(back.has_value());
    EXPECT_EQ(*back, sent);
  });
}

// A padded yamux carrier and a plain smux carrier end to end: the client's header goes out with
// its first frame, the server finds the protocol in it; each stream carries its request, the
// server's status goes in front of its answer, and an error status fails the client's read with
// its message.
TEST(MuxProtocol, CarrierAndStreamsEndToEnd) {
  for (auto [proto_, padding_] : {std::pair{Protocol::kYamux, true}, std::pair{Protocol::kSmux, false}}) {
    // (Copies: a lambda may not capture a structured binding with every compiler.)
    const Protocol proto = proto_;
    const bool padding = padding_;
    SCOPED_TRACE(ProtocolName(proto));
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
      auto client = Session::New(ClientCarrier(a, {proto, padding}), *WireOf(proto), true,
                                 CarrierConfig(proto, orvane::clock::System()));
      auto open = co_await client->Open();
      CO_ASSERT(open.has_value());
      auto ok = ClientStream(*open, {0, netip::SocksAddr::Parse("example.com:80")});
      CO_ASSERT(co_await WriteAll(*ok, AsBytes("ping")));

      auto carrier = co_await AcceptCarrier(b, padding);
      CO_ASSERT(carrier.has_value());
      EXPECT_EQ(carrier->header, (CarrierHeader{proto, padding}));
      auto server = Session::New(carrier->conn, *WireOf(proto), false, CarrierConfig(proto, orvane::clock::System()));
      auto st = co_await server->Accept();
      CO_ASSERT(st.has_value());
      auto req = co_await ReadStreamRequest(**st);
      CO_ASSERT(req.has_value());
      EXPECT_EQ(req->destination.String(), "example.com:80");
      EXPECT_FALSE(req->udp());
      auto body = co_await ReadFull(**st, 4);
      CO_ASSERT(body.has_value());
      EXPECT_EQ(*body, Str("ping"));
      auto reply = ServerStream(*st);
      CO_ASSERT(co_await WriteAll(*reply, AsBytes("pong")));
      auto got = co_await ReadFull(*ok, 4);
      CO_ASSERT(got.has_value());
      EXPECT_EQ(*got, Str("pong"));

      // A refused stream: the client reads first (its request goes out alone).
      auto open2 = co_await client->Open();
      CO_ASSERT(open2.has_value());
      auto refused = ClientStream(*open2, {kFlagUDP, netip::SocksAddr::Parse("10.0.0.1:53")});
      std::vector<uint8_t> buf(8);
      std::optional<Result<size_t>> r;
      async::Latch read_done(1);
      runtime::Spawn(ex, [&]() -> Task<void> {
        r = co_await refused->Read(buf);
        read_done.CountDown();
      });
      auto st2 = co_await server->Accept();
      CO_ASSERT(st2.has_value());
      auto req2 = co_await ReadStreamRequest(**st2);
      CO_ASSERT(req2.has_value());
      EXPECT_TRUE(req2->udp());
      EXPECT_EQ(req2->destination.String(), "10.0.0.1:53");
      CO_ASSERT(co_await WriteAll(**st2, EncodeStreamError("blocked by rule")));
      (void)(*st2)->Close();
      (void)co_await read_done.Wait();
      CO_ASSERT(r && !r->has_value());
      EXPECT_EQ(r->error().Text(), "blocked by rule");
      (void)client->Close();
      (void)server->Close();
      (void)co_await client->Wait();
      (void)co_await server->Wait();
    });
  }
}

// Datagrams over a stream: length-prefixed, with the SOCKS address in front in packet-addr mode.
TEST(MuxProtocol, DatagramsOverAStream) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await boost::asio::this_coro::executor, orvane::clock::System());
    auto dest = netip::SocksAddr::Parse("1.2.3.4:53");
    StreamPacketConn plain(a, dest, false);
    auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("1.2.3.4:53"));
    auto w = co_await plain.WriteTo(AsBytes("abc"), *to);
    CO_ASSERT(w.has_value());
    auto wire = co_await ReadFull(*b, 5);
    CO_ASSERT(wire.has_value());
    const Bytes want = {0, 3, 'a', 'b', 'c'};
    EXPECT_EQ(*wire, want);

    StreamPacketConn addressed(a, dest, true);
    auto other = netip::UDPAddrFrom(netip::MustParseAddrPort("5.6.7.8:9"));
    CO_ASSERT((co_await addressed.WriteTo(AsBytes("hi"), *other)).has_value());
    auto wire2 = co_await ReadFull(*b, 11);
    CO_ASSERT(wire2.has_value());
    const Bytes want2 = {1, 5, 6, 7, 8, 0, 9, 0, 2, 'h', 'i'};
    EXPECT_EQ(*wire2, want2);

    // Reading: a datagram larger than the buffer is cut and the rest skipped.
    StreamPacketConn reader(b, dest, true);
    const Bytes two = {1, 5, 6, 7, 8, 0, 9, 0, 4, 'l', 'o', 'n', 'g', 1, 1, 1, 1, 1, 0, 1, 0, 1, 'z'};
    CO_ASSERT(co_await WriteAll(*a, two));
    std::vector<uint8_t> buf(2);
    auto r1 = co_await reader.ReadFrom(buf);
    CO_ASSERT(r1.has_value());
    EXPECT_EQ(r1->n, 2u);
    EXPECT_EQ(r1->addr->String(), "5.6.7.8:9");
    auto r2 = co_await reader.ReadFrom(buf);
    CO_ASSERT(r2.has_value());
    EXPECT_EQ(r2->n, 1u);
    EXPECT_EQ(buf[0], 'z');
    EXPECT_EQ(r2->addr->String(), "1.1.1.1:1");
  });
}

}  // namespace
}  // namespace orvane::transport::mux
