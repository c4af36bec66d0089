#include "transport/trojan/trojan.h"

#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"

namespace orvane::transport::trojan {
namespace {

using net::nettest::AsBytes;
using net::nettest::RunCo;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Reads everything the peer sent until it closes.
Task<std::vector<uint8_t>> Drain(net::Conn& c) {
  std::vector<uint8_t> out;
  std::array<uint8_t, 4096> b;
  for (;;) {
    auto n = co_await c.Read(b);
    if (!n) break;
    out.insert(out.end(), b.begin(), b.begin() + long(*n));
  }
  co_return out;
}

TEST(TrojanKey, Sha224Hex) {
  // Digests computed with Python's hashlib.sha224.
  EXPECT_EQ(Key(""), "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f");
  EXPECT_EQ(Key("password"), "d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01");
  for (auto pw : {"x", "a much longer password with spaces and ünïcode"}) {
    auto k = Key(pw);
    EXPECT_EQ(k.size(), kKeyLength);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(TrojanHeader, OneWriteWithKeyCommandAndTarget) {
  RunCo([]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System());
    const auto key = Key("password");
    CO_ASSERT(
        co_await WriteHeader(*a, key, kCommandUDP, netip::SocksAddr::Parse("example.com:443")));
    a->Close();
    auto got = co_await Drain(*b);
    std::vector<uint8_t> want = Bytes(key + "\r\n");
    want.push_back(3);
    auto addr = Bytes("\x03\x0b" "example.com\x01\xbb");
    want.insert(want.end(), addr.begin(), addr.end());
    want.push_back('\r');
    want.push_back('\n');
    EXPECT_EQ(got, want);
  });
}

TEST(TrojanPacket, LongPayloadSplitsIntoFramesOfTheSameAddress) {
  struct Case {
    size_t size;
    std::vector<size_t> frames;
  } cases[] = {{0, {0}}, {8192, {8192}}, {8193, {8192, 1}}, {20000, {8192, 8192, 3616}}};
  for (const auto& c : cases) {
    RunCo([&]() -> Task<void> {
      auto [a, b] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System(), 1 << 20);
      std::vector<uint8_t> payload(c.size);
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
      auto to = netip::SocksAddr::Parse("10.0.0.1:53");
      auto n = co_await WritePacket(*a, to, payload);
      CO_ASSERT(n.has_value());
      EXPECT_EQ(*n, c.size);
      a->Close();
      auto wire = co_await Drain(*b);
      size_t at = 0, off = 0;
      for (size_t f : c.frames) {
        CO_ASSERT(wire.size() >= at + 7 + 4 + f);
        EXPECT_TRUE(std::equal(to.Bytes().begin(), to.Bytes().end(), wire.begin() + long(at)));
        at += 7;
        EXPECT_EQ(size_t(wire[at] << 8 | wire[at + 1]), f);
        EXPECT_EQ(wire[at + 2], '\r');
        EXPECT_EQ(wire[at + 3], '\n');
        at += 4;
        EXPECT_TRUE(std::equal(wire.begin() + long(at), wire.begin() + long(at + f),
                               payload.begin() + long(off)));
        at += f;
        off += f;
      }
      EXPECT_EQ(at, wire.size()) << c.size;
    });
  }
}

// The server side of a frame as a peer would write it by hand.
std::vector<uint8_t> Frame(std::vector<uint8_t> addr, size_t len, uint8_t fill,
                           std::string_view sep = "\r\n") {
  std::vector<uint8_t> f = std::move(addr);
  f.push_back(uint8_t(len >> 8));
  f.push_back(uint8_t(len));
  f.insert(f.end(), sep.begin(), sep.end());
  f.insert(f.end(), len, fill);
  return f;
}

const std::vector<uint8_t> kV4 = {1, 127, 0, 0, 1, 0x1f, 0x90};
const std::vector<uint8_t> kName = {3, 4, 'h', 'o', 's', 't', 0, 53};

TEST(TrojanPacketConn, ReadFromSplitsALargeDatagramAndAcceptsNames) {
  RunCo([]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System());
    std::vector<uint8_t> wire = Frame(kV4, 1000, 0xaa);
    auto second = Frame(kName, 5, 0xbb, "xx");  // the separator is not examined
    wire.insert(wire.end(), second.begin(), second.end());
    CO_ASSERT(co_await a->Write(wire));
    PacketConn pc(b);
    std::vector<uint8_t> buf(600);
    auto r1 = co_await pc.ReadFrom(buf);
    CO_ASSERT(r1.has_value());
    EXPECT_EQ(r1->n, 600u);
    EXPECT_EQ(r1->addr->String(), "127.0.0.1:8080");
    auto r2 = co_await pc.ReadFrom(buf);
    CO_ASSERT(r2.has_value());
    EXPECT_EQ(r2->n, 400u);
    EXPECT_EQ(r2->addr->String(), "127.0.0.1:8080");
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 400, [](uint8_t x) { return x == 0xaa; }));
    auto r3 = co_await pc.ReadFrom(buf);
    CO_ASSERT(r3.has_value());
    EXPECT_EQ(r3->n, 5u);
    EXPECT_EQ(r3->addr->String(), "host:53");
    EXPECT_EQ(r3->addr->AddrString(), "host");
  });
}

TEST(TrojanPacketConn, WaitReadFromWholeDatagrams) {
  RunCo([]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System());
    std::vector<uint8_t> wire = Frame(kName, 0, 0);
    auto second = Frame(kV4, 8192, 0xcc);
    wire.insert(wire.end(), second.begin(), second.end());
    CO_ASSERT(co_await a->Write(wire));
    PacketConn pc(b);
    auto d1 = co_await pc.WaitReadFrom();
    CO_ASSERT(d1.has_value());
    EXPECT_EQ(d1->data.Len(), 0u);
    EXPECT_EQ(d1->addr->String(), "host:53");
    auto d2 = co_await pc.WaitReadFrom();
    CO_ASSERT(d2.has_value());
    EXPECT_EQ(d2->data.Len(), 8192u);
    EXPECT_EQ(d2->addr->String(), "127.0.0.1:8080");
  });
}

TEST(TrojanPacketConn, BadFramesFailWithTheirErrorAndTheStreamStaysFailed) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    bool close_after;
    std::string err;
  } cases[] = {
      {"length over the limit", Frame(kV4, 0, 0), false, ""},
      {"unknown address type", {9, 1, 2, 3}, false, "read addr error"},
      {"cut in the length", {1, 1, 2, 3, 4, 0, 1, 0}, true, "read length error"},
      {"cut in the separator", {1, 1, 2, 3, 4, 0, 1, 0, 1, '\r'}, true, "read crlf error"},
      {"cut in the payload", {1, 1, 2, 3, 4, 0, 1, 0, 9, '\r', '\n', 1, 2}, true,
       "read packet error"},
  };
  cases[0].wire[7] = 0x20;
  cases[0].wire[8] = 0x01;  // 8193
  cases[0].err = "packet invalid";
  for (const auto& c : cases) {
    for (bool wait : {false, true}) {
      RunCo([&]() -> Task<void> {
        auto [a, b] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System());
        CO_ASSERT(co_await a->Write(c.wire));
        if (c.close_after) a->Close();
        PacketConn pc(b);
        std::vector<uint8_t> buf(2048);
        Error err;
        if (wait) {
          auto r = co_await pc.WaitReadFrom();
          CO_ASSERT(!r.has_value());
          err = r.error();
        } else {
          auto r = co_await pc.ReadFrom(buf);
          CO_ASSERT(!r.has_value());
          err = r.error();
        }
        // WaitReadFrom passes the stream's own errors through; its own texts are the limit's.
        if (!wait || c.err == "packet invalid") { EXPECT_EQ(err.Text(), c.err) << c.name; }
        // A good frame behind the bad one is never read as if the stream were in step.
        auto again = co_await pc.ReadFrom(buf);
        EXPECT_FALSE(again.has_value()) << c.name;
      });
    }
  }
}

TEST(TrojanPacketConn, ShortBufferFailsBeforeReading) {
  RunCo([]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System());
    auto f = Frame(kV4, 3, 1);
    CO_ASSERT(co_await a->Write(f));
    PacketConn pc(b);
    std::vector<uint8_t> small(258), big(300);
    auto r = co_await pc.ReadFrom(small);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().Text(), "read addr error");
    auto ok = co_await pc.ReadFrom(big);
    CO_ASSERT(ok.has_value());
    EXPECT_EQ(ok->n, 3u);
  });
}

TEST(TrojanPacketConn, WriteToFramesWithTheDestination) {
  RunCo([]() -> Task<void> {
    auto [a, b] = net::Pipe(co_await net::asio::this_coro::executor, orvane::clock::System());
    PacketConn client(a), server(b);
    auto to = netip::UDPAddrFrom(netip::MustParseAddrPort("[2001:db8::1]:443"));
    CO_ASSERT(co_await client.WriteTo(AsBytes("hello"), *to));
    std::vector<uint8_t> buf(512);
    auto r = co_await server.ReadFrom(buf);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + long(r->n)), "hello");
    EXPECT_EQ(r->addr->String(), "[2001:db8::1]:443");
  });
}

}  // namespace
}  // namespace orvane::transport::trojan
