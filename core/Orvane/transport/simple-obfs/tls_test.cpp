#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <string>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "transport/simple-obfs/obfs.h"

namespace orvane::transport::simpleobfs {
namespace {

using Bytes = std::vector<uint8_t>;
using net::Task;
using net::nettest::RunCo;

using net::nettest::Pattern;

Bytes Hex(std::string_view h) {
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return b;
}

Bytes Slice(const Bytes& b, size_t at, size_t n) {
  return Bytes(b.begin() + at, b.begin() + at + n);
}

size_t U16(const Bytes& b, size_t at) { return (size_t{b[at]} << 8) | b[at + 1]; }

Bytes Record(const Bytes& payload) {
  Bytes r = {0x17, 0x03, 0x03, static_cast<uint8_t>(payload.size() >> 8),
             static_cast<uint8_t>(payload.size())};
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Task<std::pair<net::ConnPtr, net::ConnPtr>> NewPipe() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return net::Pipe(ex, orvane::clock::System(), 1 << 20);
}

Task<Status> Send(net::Conn& c, const Bytes& b) {
  auto w = co_await c.Write(b);
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

// One Read's bytes, or the error's text.
struct ReadOut {
  Bytes data;
  std::string err;
  bool operator==(const ReadOut&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ReadOut& r) {
  return os << "{" << r.data.size() << " bytes, \"" << r.err << "\"}";
}
Task<ReadOut> ReadOnce(net::Conn& c, size_t n) {
  Bytes b(n);
  auto r = co_await c.Read(b);
  if (!r) co_return ReadOut{{}, r.error().Text()};
  b.resize(*r);
  co_return ReadOut{b, ""};
}

TEST(TLSObfsHello, ClientHelloLayout) {
  struct Case {
    size_t payload, host;
  } cases[] = {{100, 7}, {0, 0}, {16384, 253}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.payload) + " payload bytes, host of " + std::to_string(tc.host));
    const Bytes payload = Pattern(tc.payload, 1);
    const std::string host(tc.host, 'h');
    const Bytes h = MakeClientHello(payload, host, 0x01020304);
    const size_t d = tc.payload, n = tc.host;
    ASSERT_EQ(h.size(), 217 + d + n);
    EXPECT_EQ(Slice(h, 0, 3), Hex("160301"));
    EXPECT_EQ(U16(h, 3), 212 + d + n);
    EXPECT_EQ(Slice(h, 5, 2), Hex("0100"));
    EXPECT_EQ(U16(h, 7), 208 + d + n);
    EXPECT_EQ(Slice(h, 9, 6), Hex("030301020304"));
    EXPECT_EQ(h[43], 32);
    EXPECT_EQ(Slice(h, 76, 60),
              Hex("0038c02cc030009fcca9cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039"
                  "c009c0130033009d009c003d003c0035002f00ff0100"));
    EXPECT_EQ(U16(h, 136), 79 + d + n);
    EXPECT_EQ(Slice(h, 138, 2), Hex("0023"));
    EXPECT_EQ(U16(h, 140), d);
    EXPECT_EQ(Slice(h, 142, d), payload);
    EXPECT_EQ(Slice(h, 142 + d, 2), Hex("0000"));
    EXPECT_EQ(U16(h, 144 + d), n + 5);
    EXPECT_EQ(U16(h, 146 + d), n + 3);
    EXPECT_EQ(h[148 + d], 0);
    EXPECT_EQ(U16(h, 149 + d), n);
    EXPECT_EQ(std::string(h.begin() + 151 + d, h.begin() + 151 + d + n), host);
    EXPECT_EQ(Slice(h, 151 + d + n, 66),
              Hex("000b000403010002000a000a0008001d001700190018000d0020001e06010602060305010502"
                  "05030401040204030301030203030201020202030016000000170000"));
  }
  // The example of a 100-byte payload for a 7-byte host.
  const Bytes h = MakeClientHello(Pattern(100, 0), "example", 0);
  EXPECT_EQ(h.size(), 324u);
  EXPECT_EQ(U16(h, 3), 319u);
  EXPECT_EQ(U16(h, 136), 186u);
  // Random and session id differ between hellos.
  EXPECT_NE(Slice(h, 15, 61), Slice(MakeClientHello(Pattern(100, 0), "example", 0), 15, 61));
}

TEST(TLSObfsHello, ServerHelloLayout) {
  const Bytes payload = Pattern(300, 2);
  const Bytes h = MakeServerHello(payload, 0xa0b0c0d0);
  ASSERT_EQ(h.size(), 107u + 300);
  EXPECT_EQ(Slice(h, 0, 15), Hex("160301005b020000570303a0b0c0d0"));
  EXPECT_EQ(h[43], 32);
  EXPECT_EQ(Slice(h, 76, 31), Hex("cca8"
                                  "00"
                                  "0000"
                                  "ff01000100"
                                  "00170000"
                                  "000b00020100"
                                  "140303000101"
                                  "160303"
                                  "012c"));
  EXPECT_EQ(Slice(h, 107, 300), payload);
}

TEST(TLSObfs, WritesHelloThenRecordsInChunks) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = co_await NewPipe();
    auto rec = std::make_shared<net::nettest::RecordingConn>(a);
    TLSObfs c(rec, "cdn.example", clock::System());
    // Nothing at all for an empty write, not even the hello.
    CO_ASSERT(co_await c.Write({}));
    EXPECT_TRUE(rec->written.empty());
    const Bytes first = Pattern(20000, 3);
    auto w = co_await c.Write(first);
    CO_ASSERT(w.has_value());
    EXPECT_EQ(*w, 20000u);
    // The hello with the first 16384 bytes and a record with the rest, in one write.
    CO_ASSERT_EQ(rec->written.size(), 1u);
    const Bytes& out = rec->written[0];
    const size_t hello = 217 + 16384 + 11;
    CO_ASSERT_EQ(out.size(), hello + 5 + 3616);
    EXPECT_EQ(U16(out, 140), 16384u);
    EXPECT_EQ(Slice(out, 142, 16384), Slice(first, 0, 16384));
    EXPECT_EQ(Slice(out, hello, 5 + 3616), Record(Slice(first, 16384, 3616)));
    // Later writes are records only, 16384 bytes at most each.
    const Bytes later = Pattern(40000, 4);
    CO_ASSERT(co_await c.Write(later));
    EXPECT_EQ(rec->written.back(),
              Cat({Record(Slice(later, 0, 16384)), Record(Slice(later, 16384, 16384)),
                   Record(Slice(later, 32768, 7232))}));
  });
}

TEST(TLSObfs, ReadsSkipTheServerHelloAndRecordHeaders) {
  const Bytes hello = MakeServerHello(Pattern(10, 5), 0);
  struct Case {
    std::string name;
    Bytes peer;  // then the peer closes
    size_t read_size;
    std::vector<ReadOut> want;
  } cases[] = {
      {"first payload, then records",
       Cat({hello, Record(Pattern(4, 6))}),
       64,
       {{Pattern(10, 5), ""}, {Pattern(4, 6), ""}, {{}, "EOF"}}},
      {"a record longer than the buffer comes in pieces",
       Cat({hello, Record(Pattern(7, 7)), Record(Pattern(2, 8))}),
       4,
       {{Pattern(4, 5), ""},
        {Slice(Pattern(10, 5), 4, 4), ""},
        {Slice(Pattern(10, 5), 8, 2), ""},
        {Slice(Pattern(7, 7), 0, 4), ""},
        {Slice(Pattern(7, 7), 4, 3), ""},
        {Pattern(2, 8), ""}}},
      {"an empty record is passed over",
       Cat({hello, Record({}), Record(Pattern(3, 9))}),
       64,
       {{Pattern(10, 5), ""}, {Pattern(3, 9), ""}}},
      {"peer closes inside the hello", Slice(hello, 0, 50), 64, {{{}, "unexpected EOF"}}},
      {"peer closes before anything", {}, 64, {{{}, "EOF"}}},
      {"peer closes inside a record header",
       Cat({hello, Hex("1703")}),
       64,
       {{Pattern(10, 5), ""}, {{}, "unexpected EOF"}}},
      {"peer closes inside a record",
       Cat({hello, Slice(Record(Pattern(9, 1)), 0, 8)}),
       64,
       {{Pattern(10, 5), ""}, {Slice(Pattern(9, 1), 0, 3), ""}, {{}, "unexpected EOF"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      TLSObfs c(a, "h", clock::System());
      CO_ASSERT(co_await Send(*b, tc.peer));
      b->Close();
      for (const auto& want : tc.want) {
        ReadOut got = co_await ReadOnce(c, tc.read_size);
        EXPECT_EQ(got, want);
      }
    });
  }
}

TEST(TLSObfsServer, ReadsTicketThenSkipsTheRestOfTheHello) {
  struct Case {
    std::string name;
    size_t host;
  } cases[] = {{"short name", 11}, {"name of 256 bytes", 256}, {"name longer than 256", 300}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCo([&]() -> Task<void> {
      auto [a, b] = co_await NewPipe();
      TLSObfsServer s(b);
      const Bytes ticket = Pattern(40, 1);
      const Bytes hello = MakeClientHello(ticket, std::string(tc.host, 'n'), 0);
      const Bytes stream = Cat({hello, Record(Pattern(5, 2)), Record({}), Record(Pattern(6, 3))});
      CO_ASSERT(co_await Send(*a, stream));
      a->Close();
      const ReadOut want[] = {{Slice(ticket, 0, 30), ""},
                              {Slice(ticket, 30, 10), ""},
                              {Pattern(5, 2), ""},
                              {Pattern(6, 3), ""},
                              {{}, "EOF"}};
      for (const auto& w : want) {
        ReadOut got = co_await ReadOnce(s, 30);
        EXPECT_EQ(got, w);
      }
    });
  }
}

TEST(TLSObfsServer, ClientClosingInsideTheHelloIsAnError) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = co_await NewPipe();
    TLSObfsServer s(b);
    const Bytes hello = MakeClientHello(Pattern(8, 1), "host", 0);
    const Bytes cut = Slice(hello, 0, hello.size() - 10);
    CO_ASSERT(co_await Send(*a, cut));
    a->Close();
    ReadOut first = co_await ReadOnce(s, 64);
    EXPECT_EQ(first, (ReadOut{Pattern(8, 1), ""}));
    ReadOut second = co_await ReadOnce(s, 64);
    EXPECT_EQ(second, (ReadOut{{}, "unexpected EOF"}));
  });
}

TEST(TLSObfsServer, FirstWriteIsTheServerHello) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = co_await NewPipe();
    auto rec = std::make_shared<net::nettest::RecordingConn>(b);
    TLSObfsServer s(rec);
    const Bytes data = Pattern(16390, 1);
    CO_ASSERT(co_await s.Write(data));
    CO_ASSERT_EQ(rec->written.size(), 1u);
    const Bytes& out = rec->written[0];
    CO_ASSERT_EQ(out.size(), 107u + 16384 + 5 + 6);
    EXPECT_EQ(Slice(out, 0, 11), Hex("160301005b020000570303"));
    EXPECT_EQ(Slice(out, 76, 31), Hex("cca8000000ff0100010000170000000b0002010014030300010116030340"
                                      "00"));
    EXPECT_EQ(Slice(out, 107, 16384), Slice(data, 0, 16384));
    EXPECT_EQ(Slice(out, 107 + 16384, 11), Record(Slice(data, 16384, 6)));
  });
}

TEST(TLSObfs, ClientAndServerCarryAStreamBothWays) {
  RunCo([&]() -> Task<void> {
    auto [a, b] = co_await NewPipe();
    TLSObfs c(a, "cdn.example", clock::System());
    TLSObfsServer s(b);
    const Bytes up = Pattern(100000, 1), down = Pattern(70000, 2);
    const Bytes head = Slice(up, 0, 10), rest = Slice(up, 10, up.size() - 10);
    CO_ASSERT(co_await Send(c, head));
    CO_ASSERT(co_await Send(c, rest));
    auto got_up = co_await net::nettest::ReadFull(s, up.size(), 5000);
    CO_ASSERT(got_up.has_value());
    EXPECT_EQ(*got_up, up);
    CO_ASSERT(co_await Send(s, down));
    auto got_down = co_await net::nettest::ReadFull(c, down.size(), 777);
    CO_ASSERT(got_down.has_value());
    EXPECT_EQ(*got_down, down);
  });
}

}  // namespace
}  // namespace orvane::transport::simpleobfs
