#include "transport/snell/snell.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
#include "common/net/pipe.h"
#include "transport/snell/pool.h"
#include "transport/snell/udp.h"

namespace orvane::transport::snell {
namespace {

using net::Task;
using net::nettest::AsBytes;
using net::nettest::Pattern;
using net::nettest::RecordingConn;
using net::nettest::RunCo;

const std::vector<uint8_t> kPsk = {'s', 'e', 'c', 'r', 'e', 't'};

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
std::string S(std::initializer_list<int> v) {
  std::string s;
  for (int x : v) s.push_back(static_cast<char>(x));
  return s;
}

Task<std::string> ReadN(net::Conn& c, size_t n) {
  auto r = co_await net::nettest::ReadFull(c, n);
  co_return r ? Text(*r) : "<" + r.error().Text() + ">";
}

// Every version: the client's header and data reach the server's framing, the reply byte comes
// back before the data, the end signal reads as "zero chunk" and the stream goes on after it.
TEST(Snell, EveryVersionCarriesHeaderDataReplyAndEndSignal) {
  for (int64_t version : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(version);
    const uint8_t cmd = version == 2 ? kCommandConnectV2 : kCommandConnect;
    const std::string head1 = S({1, cmd, 0, 12}) + "example.test" + S({1, 0xBB});
    const std::string head2 = S({1, 5, 0, 8}) + "10.0.0.1" + S({0, 80});
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
      auto client = ClientStreamConn(a, kPsk, version, clock::System());
      auto server = ServerStreamConn(b, kPsk, version, clock::System());
      CO_ASSERT(co_await WriteHeaderWithReuse(*client, "example.test", 443, version, false));
      const auto big = Pattern(40000);
      CO_ASSERT(co_await client->Write(big));
      // Header: 1, command, 0, host length, host, port.
      EXPECT_EQ(co_await ReadN(*server, 18), head1);
      auto got = co_await net::nettest::ReadFull(*server, big.size(), 5000);
      CO_ASSERT(got);
      EXPECT_EQ(*got, big);
      // Reply byte in front of the answer.
      const std::string answer = std::string(1, '\0') + "pong";
      CO_ASSERT(co_await server->Write(AsBytes(answer)));
      EXPECT_EQ(co_await ReadN(*client, 4), "pong");
      // End signal in both directions; then the next request on the same stream.
      CO_ASSERT(co_await HalfClose(client));
      std::vector<uint8_t> one(1);
      auto z = co_await server->Read(one);
      CO_ASSERT(!z);
      EXPECT_TRUE(Is(z.error(), ErrZeroChunk())) << z.error().Text();
      CO_ASSERT(co_await server->Write({}));
      z = co_await client->Read(one);
      CO_ASSERT(!z);
      EXPECT_TRUE(Is(z.error(), ErrZeroChunk())) << z.error().Text();
      CO_ASSERT(co_await WriteHeaderWithReuse(*client, "10.0.0.1", 80, version, true));
      EXPECT_EQ(co_await ReadN(*server, 14), head2);
      CO_ASSERT(co_await server->Write(AsBytes(std::string(1, '\0') + "x")));
      EXPECT_EQ(co_await ReadN(*client, 1), "x");
    });
  }
}

// A relay waits for a quiet stream's bytes without a buffer (ReadWaiter), in every framing: a
// frame opened but not wholly delivered answers the wait at once though the socket beneath is
// empty, and the wait of a drained stream ends only when the peer's next frame comes, whose bytes
// the block taken again then reads whole.
TEST(Snell, WaitReadableAnswersFromTheOpenedFrameFirst) {
  for (int64_t version : {1, 3, 4}) {
    SCOPED_TRACE(version);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto pair = co_await net::nettest::LoopbackTcpPair();
      auto client = ClientStreamConn(pair.client, kPsk, version, clock::System());
      auto server = ServerStreamConn(pair.server, kPsk, version, clock::System());
      auto* waiter = dynamic_cast<net::ReadWaiter*>(server.get());
      CO_ASSERT(waiter != nullptr);
      bool woke = false;
      runtime::Spawn(ex, net::nettest::MarkWhenReadable(*waiter, woke), "readable wait");
      co_await net::nettest::Settle();
      EXPECT_FALSE(woke) << "a wait ended before the client wrote";
      CO_ASSERT(co_await client->Write(AsBytes("abc")));
      // The loop's own turns run the socket's readiness (a bound against a hang, not a time).
      for (int i = 0; i < 1000 && !woke; ++i) co_await net::nettest::Settle();
      CO_ASSERT(woke);
      EXPECT_EQ(co_await ReadN(*server, 1), "a");
      bool again = false;
      runtime::Spawn(ex, net::nettest::MarkWhenReadable(*waiter, again), "readable wait");
      co_await net::nettest::Settle();
      EXPECT_TRUE(again) << "a wait on the socket while an opened frame is not delivered";
      EXPECT_EQ(co_await ReadN(*server, 2), "bc");
      bool third = false;
      runtime::Spawn(ex, net::nettest::MarkWhenReadable(*waiter, third), "readable wait");
      co_await net::nettest::Settle();
      EXPECT_FALSE(third) << "a drained stream's wait ended with nothing sent";
      const auto more = Pattern(30000, 5);
      CO_ASSERT(co_await client->Write(more));
      for (int i = 0; i < 1000 && !third; ++i) co_await net::nettest::Settle();
      EXPECT_TRUE(third);
      auto got = co_await net::nettest::ReadFull(*server, more.size());
      CO_ASSERT(got);
      EXPECT_EQ(*got, more);
      (void)pair.client->Close();
      (void)pair.server->Close();
    });
  }
}

TEST(Snell, WireShapeOfFirstClientBytes) {
  const std::string head = S({1, 1, 0, 11}) + std::string(11, 'h') + S({1, 0xBB});
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto rec = std::make_shared<RecordingConn>(a);
    auto c1 = ClientStreamConn(rec, kPsk, 1, clock::System());
    CO_ASSERT(co_await WriteHeaderWithReuse(*c1, std::string(11, 'h'), 443, 1, false));
    // Salt, sealed length, sealed 17-byte header: one write.
    CO_ASSERT_EQ(rec->writes.size(), 1u);
    EXPECT_EQ(rec->writes[0], 16u + 18u + 17u + 16u);
    // The server's v1 cipher (ChaCha20-Poly1305, whole 32-byte key) opens it; AES-128-GCM does not.
    auto s1 = ServerStreamConn(b, kPsk, 1, clock::System());
    EXPECT_EQ(co_await ReadN(*s1, 17), head);
    auto [x, y] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto c3 = ClientStreamConn(x, kPsk, 1, clock::System());
    auto s3 = ServerStreamConn(y, kPsk, 3, clock::System());
    CO_ASSERT(co_await WriteHeaderWithReuse(*c3, "h", 1, 1, false));
    std::vector<uint8_t> buf(64);
    EXPECT_FALSE(co_await s3->Read(buf));
  });
}

TEST(Snell, HeaderRefusals) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    auto rec = std::make_shared<RecordingConn>(a);
    auto st = co_await WriteHeaderWithReuse(*rec, std::string(256, 'a'), 80, 3, false);
    CO_ASSERT(!st);
    EXPECT_EQ(st.error().Text(), "snell host too long: 256 bytes");
    CO_ASSERT(co_await WriteHeaderWithReuse(*rec, std::string(255, 'a'), 80, 3, false));
    EXPECT_EQ(rec->writes, std::vector<size_t>{261});
    for (int64_t v : {1, 2}) {
      auto u = co_await WriteUDPHeader(*rec, v);
      CO_ASSERT(!u);
      EXPECT_EQ(u.error().Text(), "unsupport UDP version");
    }
    CO_ASSERT(co_await WriteUDPHeader(*rec, 3));
    EXPECT_EQ(Text(rec->written.back()), S({1, 6, 0}));
  });
}

// The reply byte: 2 carries code and message, another byte is refused; later reads get data.
TEST(Snell, ReplyErrors) {
  struct Case {
    std::string reply;
    std::string error;
  } cases[] = {
      {S({2, 7, 3}) + "abc", "server reported code: 7, message: abc"},
      {S({9}), "command not support"},
  };
  for (const auto& tc : cases) {
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System());
      auto client = ClientStreamConn(a, kPsk, 4, clock::System());
      auto server = ServerStreamConn(b, kPsk, 4, clock::System());
      CO_ASSERT(co_await server->Write(AsBytes(tc.reply)));
      CO_ASSERT(co_await server->Write(AsBytes("later")));
      std::vector<uint8_t> buf(16);
      auto r = co_await client->Read(buf);
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().Text(), tc.error);
      EXPECT_EQ(co_await ReadN(*client, 5), "later");
    });
  }
}

// The v4 payload schedule and padding, seen as the lower writes.
TEST(SnellV4, FrameScheduleAndPadding) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto rec = std::make_shared<RecordingConn>(a);
    auto w = std::make_shared<V4Conn>(rec, kPsk, clk);
    auto writer = w->Writer();
    CO_ASSERT(writer);
    (*writer)->SetInitialPadding(300);
    const auto data = Pattern(3000);
    CO_ASSERT(co_await w->Write(data));
    // Salt + header + 300 padding + 1105 sealed; then 1895 sealed without padding.
    EXPECT_EQ(rec->writes, (std::vector<size_t>{16 + 23 + 300 + 1105 + 16, 23 + 1895 + 16}));
    // The next limit is 2526 + 1421 = 3947 within 30 s; after 31 s of silence it restarts.
    CO_ASSERT(co_await w->Write(Pattern(4000)));
    EXPECT_EQ(rec->writes[2], 23u + 3947 + 16);
    clk->Advance(std::chrono::seconds(31));
    CO_ASSERT(co_await w->Write(Pattern(5000)));
    EXPECT_EQ(rec->writes[4], 23u + 1421 + 16);
    EXPECT_EQ(rec->writes[5], 23u + 2842 + 16);
    auto r = std::make_shared<V4Conn>(b, kPsk, clk);
    auto got = co_await net::nettest::ReadFull(*r, 3000 + 4000 + 5000);
    CO_ASSERT(got);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got->begin()));
    // A packet is one frame whatever its size; 16,384 bytes are refused.
    auto big = co_await w->WritePacketFrame(Pattern(16384));
    CO_ASSERT(!big);
    EXPECT_EQ(big.error().Text(), "snell v4 frame too large");
    CO_ASSERT(co_await w->WritePacketFrame(Pattern(16383)));
    EXPECT_EQ(rec->writes.back(), 23u + 16383 + 16);
  });
}

TEST(SnellV4, PaddingHelpers) {
  EXPECT_EQ(*MakeV4BitCountPadding(2, 16), (std::vector<uint8_t>{0xFF, 0xFF}));
  EXPECT_EQ(*MakeV4BitCountPadding(2, 0), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(MakeV4BitCountPadding(2, 17).error().Text(), "snell v4 invalid padding bit count");
  auto p = MakeV4BitCountPadding(64, 200);
  int ones = 0;
  for (auto x : *p) ones += std::popcount(x);
  EXPECT_EQ(ones, 200);
  // Padding 300 against a sealed payload of 120: offsets 0, 2, ..., 118 change places.
  std::vector<uint8_t> pad(300, 0xAA), sealed(120, 0x55);
  ExchangeV4(pad, sealed);
  for (size_t i = 0; i < 120; ++i) EXPECT_EQ(sealed[i], i % 2 == 0 ? 0xAA : 0x55) << i;
  for (size_t i = 0; i < 300; ++i) {
    EXPECT_EQ(pad[i], i < 120 && i % 2 == 0 ? 0x55 : 0xAA) << i;
  }
}

// Hand-made v4 frames the reader must refuse.
TEST(SnellV4, ReaderRefusesBadHeaders) {
  struct Case {
    std::array<uint8_t, 7> header;
    std::string error;
  } cases[] = {
      {{4, 0, 0, 0x40, 0x00, 0, 1}, "snell v4 frame too large"},
      {{4, 0, 0, 0, 0, 0x40, 0x00}, "snell v4 frame too large"},
      {{5, 0, 0, 0, 0, 0, 1}, "snell v4 invalid frame header"},
      {{4, 0, 0, 0, 9, 0, 0}, "snell v4 zero chunk with padding"},
      {{4, 0, 0, 0, 0, 0, 0}, "zero chunk"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System());
      std::vector<uint8_t> salt(16, 3);
      auto ae = V4Aead(kPsk, salt);
      CO_ASSERT(ae);
      std::vector<uint8_t> wire = salt;
      wire.resize(16 + 23);
      std::array<uint8_t, 12> nonce{};
      CO_ASSERT((*ae)->Seal(nonce.data(), tc.header, wire.data() + 16));
      CO_ASSERT(co_await a->Write(wire));
      auto r = std::make_shared<V4Conn>(b, kPsk, clock::System());
      std::vector<uint8_t> buf(8);
      auto n = co_await r->Read(buf);
      CO_ASSERT(!n);
      EXPECT_EQ(n.error().Text(), tc.error);
    });
  }
}

// A read cut short by a deadline (a peek that waits for the client's first bytes) leaves both
// framings where they were: the next read gets the whole data.
TEST(Snell, ReadResumesAfterDeadline) {
  for (int64_t version : {3, 4}) {
    SCOPED_TRACE(version);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
      auto [x, y] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
      // The client's frames go to x; we forward them to a in two pieces.
      auto client = ClientStreamConn(x, kPsk, version, clock::System());
      auto server = ServerStreamConn(b, kPsk, version, clock::System());
      const auto data = Pattern(3000);
      CO_ASSERT(co_await client->Write(data));
      std::vector<uint8_t> wire(1 << 16);
      auto n = co_await y->Read(wire);
      CO_ASSERT(n);
      const size_t cut = 16 + 30;
      CO_ASSERT(co_await a->Write(std::span(wire).first(cut)));
      (void)server->SetReadDeadline(clock::System()->Now());
      std::vector<uint8_t> buf(4000);
      auto r = co_await server->Read(buf);
      CO_ASSERT(!r);
      EXPECT_TRUE(r.error().Timeout()) << r.error().Text();
      (void)server->SetReadDeadline({});
      CO_ASSERT(co_await a->Write(std::span(wire).subspan(cut, *n - cut)));
      auto got = co_await net::nettest::ReadFull(*server, 1);
      CO_ASSERT(got);
      EXPECT_EQ((*got)[0], data[0]);
    });
  }
}

TEST(SnellUDP, RequestDatagrams) {
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
    auto rec = std::make_shared<RecordingConn>(a);
    auto v4 = netip::SocksAddr::Parse("10.0.0.1:53");
    CO_ASSERT(co_await WritePacket(*rec, v4, AsBytes("abc")));
    EXPECT_EQ(Text(rec->written.back()), S({1, 0, 4, 10, 0, 0, 1, 0, 53}) + "abc");
    auto name = netip::SocksAddr::Parse(std::string(20, 'n') + ":53");
    CO_ASSERT(co_await WritePacket(*rec, name, Pattern(16359)));
    auto over = co_await WritePacket(*rec, name, Pattern(16360));
    CO_ASSERT(!over);
    EXPECT_EQ(over.error().Text(), "snell UDP payload too large");
    auto longest = netip::SocksAddr::Parse(std::string(255, 'l') + ":1");
    CO_ASSERT(co_await WritePacket(*rec, longest, AsBytes("p")));
    EXPECT_EQ(rec->written.back().size(), 2u + 255 + 2 + 1);
    auto bad = co_await WritePacket(*rec, netip::SocksAddr(), AsBytes("p"));
    CO_ASSERT(!bad);
    EXPECT_EQ(bad.error().Text(), "snell UDP address too large");
  });
  struct Case {
    std::vector<uint8_t> d;
    std::string want;  // error text, or "host port payload"
  } cases[] = {
      {std::vector<uint8_t>{1}, "snell invalid UDP request"},
      {std::vector<uint8_t>{2, 0, 4}, "snell invalid UDP request"},
      {std::vector<uint8_t>{1, 3, 'a', 'b', 'c', 0, 53}, "snell invalid UDP domain request"},
      {std::vector<uint8_t>{1, 3, 'a', 'b', 'c', 0, 53, 'x'}, "abc 53 x"},
      {std::vector<uint8_t>{1, 0}, "snell invalid UDP IP request"},
      {std::vector<uint8_t>{1, 0, 4, 1, 2, 3, 4, 0}, "snell invalid UDP IPv4 request"},
      {std::vector<uint8_t>{1, 0, 4, 1, 2, 3, 4, 0, 7}, "1.2.3.4 7 "},
      {std::vector<uint8_t>{1, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 0, 9, 'q'},
       "192.0.2.1 9 q"},
      {std::vector<uint8_t>{1, 0, 6, 0, 0}, "snell invalid UDP IPv6 request"},
      {std::vector<uint8_t>{1, 0, 5, 0, 0}, "snell invalid UDP address type"},
  };
  for (const auto& tc : cases) {
    auto r = ParseUDPRequest(tc.d);
    std::string got = r ? (r->ip ? r->ip->String() : r->host) + " " + std::to_string(r->port) +
                              " " + Text(r->payload)
                        : r.error().Text();
    EXPECT_EQ(got, tc.want);
  }
}

TEST(SnellUDP, ResponseDatagrams) {
  struct Case {
    std::vector<uint8_t> d;
    std::string want;
  } cases[] = {
      {std::vector<uint8_t>{4, 127, 0, 0, 1, 0, 53, 'o', 'k'}, "127.0.0.1:53 ok"},
      {std::vector<uint8_t>{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "insufficient UDP length"},
      {std::vector<uint8_t>{5, 1, 2, 3, 4, 5, 6, 7}, "ip version invalid"},
  };
  for (const auto& tc : cases) {
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System());
      CO_ASSERT(co_await a->Write(tc.d));
      std::vector<uint8_t> buf(64);
      auto r = co_await ReadPacket(*b, buf);
      EXPECT_EQ(r ? r->addr->String() + " " + Text(std::span(buf).first(r->n)) : r.error().Text(),
                tc.want);
    });
  }
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    auto name = netip::HostNetAddr("example.test", 53);
    auto r = co_await WritePacketResponse(*a, name, AsBytes("x"));
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().Text(), "snell UDP response address invalid");
  });
}

// Datagrams through both framings keep their boundaries.
TEST(SnellUDP, DatagramsKeepBoundariesOverV3AndV4) {
  const std::vector<size_t> sizes = {1, 1400, 9000};
  const std::vector<uint8_t> zero = {0};
  const std::vector<std::string> answers = {"one", "two"};
  for (int64_t version : {3, 4}) {
    SCOPED_TRACE(version);
    RunCo([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
      auto client = ClientStreamConn(a, kPsk, version, clock::System());
      auto server = ServerStreamConn(b, kPsk, version, clock::System());
      CO_ASSERT(co_await WriteUDPHeader(*client, version));
      auto pc = std::make_shared<PacketConn>(client);
      auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("192.0.2.7:5353"));
      for (size_t n : sizes) CO_ASSERT(co_await pc->WriteTo(Pattern(n), *to));
      std::vector<uint8_t> buf(16383);
      CO_ASSERT(co_await server->Read(std::span(buf).first(3)));
      for (size_t n : sizes) {
        auto r = co_await server->Read(buf);
        CO_ASSERT(r);
        auto req = ParseUDPRequest(std::span(buf).first(*r));
        CO_ASSERT(req);
        EXPECT_EQ(req->ip->String(), "192.0.2.7");
        EXPECT_EQ(req->payload.size(), n);
      }
      CO_ASSERT(co_await server->Write(zero));
      CO_ASSERT(co_await WritePacketResponse(*server, to, AsBytes("one")));
      CO_ASSERT(co_await WritePacketResponse(*server, to, AsBytes("two")));
      for (const std::string& want : answers) {
        auto r = co_await pc->ReadFrom(buf);
        CO_ASSERT(r);
        EXPECT_EQ(Text(std::span(buf).first(r->n)), want);
        EXPECT_EQ(r->addr->String(), "192.0.2.7:5353");
      }
    });
  }
}

// The pool: a stream goes back only after both end signals; it is reused within 15 s and closed
// after; the eleventh idle stream is closed; closing the pool closes the idle ones.
TEST(SnellPool, ReuseExpiryAndClose) {
  const std::vector<uint8_t> reply = {0, 'r'};
  RunCo([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto clk = std::make_shared<clock::ManualClock>();
    std::vector<SnellPtr> servers;
    int dialed = 0;
    auto pool = Pool::New(
        [&](const context::Context&) -> Task<Result<SnellPtr>> {
          ++dialed;
          auto [a, b] = net::Pipe(ex, orvane::clock::System(), 1 << 20);
          servers.push_back(ServerStreamConn(b, kPsk, 4, clk));
          co_return ClientStreamConn(a, kPsk, 4, clk);
        },
        clk);
    // One request: header, answer, both end signals, Close.
    auto request = [&](std::shared_ptr<PoolConn> c, size_t server) -> Task<bool> {
      if (!co_await WriteHeaderWithReuse(*c, "h", 1, 4, true)) co_return false;
      c->MarkReusable();
      auto& s = *servers[server];
      std::vector<uint8_t> buf(64);
      auto h = co_await s.Read(buf);
      if (!h || *h != 7) co_return false;
      if (!co_await s.Write(reply)) co_return false;
      if (!co_await s.Write({})) co_return false;
      auto r = co_await c->Read(buf);
      if (!r || buf[0] != 'r') co_return false;
      auto end = co_await c->Read(buf);
      if (end || !Is(end.error(), net::ErrEOF())) co_return false;
      if (!co_await c->CloseWrite()) co_return false;
      auto z = co_await s.Read(buf);
      if (z || !Is(z.error(), ErrZeroChunk())) co_return false;
      (void)c->Close();
      co_return true;
    };
    auto c1 = co_await pool->GetContext(context::Background());
    CO_ASSERT(c1);
    EXPECT_TRUE(co_await request(*c1, 0));
    EXPECT_EQ(pool->Idle(), 1u);
    clk->Advance(std::chrono::seconds(14));
    auto c2 = co_await pool->GetContext(context::Background());
    CO_ASSERT(c2);
    EXPECT_EQ((*c2)->Stream(), (*c1)->Stream());
    EXPECT_TRUE(co_await request(*c2, 0));
    EXPECT_EQ(dialed, 1);
    // Idle for more than 15 s: closed on the way, a new one dialled.
    clk->Advance(std::chrono::milliseconds(15001));
    auto c3 = co_await pool->GetContext(context::Background());
    CO_ASSERT(c3);
    EXPECT_EQ(dialed, 2);
    std::vector<uint8_t> buf(8);
    auto gone = co_await servers[0]->Read(buf);
    EXPECT_FALSE(gone);
    // A request whose server never ended its side is not kept.
    CO_ASSERT(co_await WriteHeaderWithReuse(**c3, "h", 1, 4, true));
    (*c3)->MarkReusable();
    (void)(*c3)->Close();
    EXPECT_EQ(pool->Idle(), 0u);
    // Ten idle at most.
    std::vector<std::shared_ptr<PoolConn>> many;
    for (int i = 0; i < 11; ++i) {
      auto c = co_await pool->GetContext(context::Background());
      CO_ASSERT(c);
      many.push_back(*c);
    }
    for (size_t i = 0; i < many.size(); ++i) {
      EXPECT_TRUE(co_await request(many[i], servers.size() - many.size() + i));
    }
    EXPECT_EQ(pool->Idle(), 10u);
    auto last = co_await servers.back()->Read(buf);
    EXPECT_FALSE(last);
    // Closing the pool closes the idle streams; one handed back later is closed too.
    auto held = co_await pool->GetContext(context::Background());
    CO_ASSERT(held);
    pool->Close();
    EXPECT_EQ(pool->Idle(), 0u);
    auto first_idle = co_await servers[servers.size() - 10]->Read(buf);
    EXPECT_FALSE(first_idle);
    auto after = co_await pool->GetContext(context::Background());
    CO_ASSERT(!after);
    EXPECT_EQ(after.error().Text(), "snell pool closed");
  });
}

// Notes the thread of every write that reaches the connection below.
class ThreadRecorder final : public net::ForwardingConn {
 public:
  using ForwardingConn::ForwardingConn;
  Task<Result<size_t>> Write(std::span<const uint8_t> b) override {
    threads.push_back(std::this_thread::get_id());
    return next_->Write(b);
  }
  std::vector<std::thread::id> threads;
};

// A stream made on one worker and taken by a request on another is still read and written on its
// own worker: the request's I/O hops there.
TEST(SnellPool, AnotherWorkerUsesTheStreamOnItsOwnWorker) {
  boost::asio::io_context w1;
  auto guard = boost::asio::make_work_guard(w1);
  std::thread t1([&] { w1.run(); });
  std::vector<SnellPtr> servers;
  auto pool = Pool::New(
      [&](const context::Context&) -> Task<Result<SnellPtr>> {
        auto [a, b] = net::Pipe(co_await boost::asio::this_coro::executor, orvane::clock::System(), 1 << 20);
        servers.push_back(ServerStreamConn(b, kPsk, 4, clock::System()));
        co_return ClientStreamConn(a, kPsk, 4, clock::System());
      },
      clock::System());
  // Made on w1 (as the factory would) and kept idle.
  std::shared_ptr<ThreadRecorder> lower;
  SnellPtr first = boost::asio::co_spawn(
                       w1,
                       [&]() -> Task<SnellPtr> {
                         auto [a, b] = net::Pipe(co_await boost::asio::this_coro::executor, orvane::clock::System(), 1 << 20);
                         servers.push_back(ServerStreamConn(b, kPsk, 4, clock::System()));
                         lower = std::make_shared<ThreadRecorder>(a);
                         co_return ClientStreamConn(lower, kPsk, 4, clock::System());
                       },
                       boost::asio::use_future)
                       .get();
  ASSERT_TRUE(first);
  pool->Return(first);
  RunCo([&]() -> Task<void> {
    auto c = co_await pool->GetContext(context::Background());
    CO_ASSERT(c);
    EXPECT_EQ((*c)->Stream(), first);
    CO_ASSERT(co_await WriteHeaderWithReuse(**c, "h", 1, 4, true));
    auto seen = co_await boost::asio::co_spawn(
        w1, [&]() -> Task<std::string> { co_return co_await ReadN(*servers[0], 7); },
        boost::asio::use_awaitable);
    EXPECT_EQ(seen, S({1, 5, 0, 1}) + "h" + S({0, 1}));
  });
  ASSERT_EQ(lower->threads.size(), 1u);
  EXPECT_EQ(lower->threads[0], t1.get_id());
  guard.reset();
  w1.stop();
  t1.join();
}

}  // namespace
}  // namespace orvane::transport::snell
