// The wire's bytes: requests, control records, datagram and stream framing, the extension
// results and the Brutal frames, the address conversions, and the QUIC version words.
#include <gtest/gtest.h>

#include "common/net/net_testing.h"
#include "transport/shadowquic/quic_setup.h"
#include "transport/shadowquic/wire.h"

namespace orvane::transport::shadowquic {
namespace {

using net::nettest::RunCo;

// A byte stream in memory: reads take from `in` (ErrEOF at its end), writes append to `out` and
// are counted.
struct Pipe {
  Bytes in;
  size_t at = 0;
  Bytes out;
  size_t writes = 0;
  Task<Result<size_t>> Read(std::span<uint8_t> b) {
    if (at >= in.size()) co_return Fail(net::ErrEOF());
    const size_t n = std::min(b.size(), in.size() - at);
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), n, b.begin());
    at += n;
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const uint8_t> b) {
    ++writes;
    out.insert(out.end(), b.begin(), b.end());
    co_return b.size();
  }
};

Addr A(std::string_view s) { return netip::SocksAddr::Parse(s); }

TEST(ShadowQuicWire, RequestsAndControlRecordsAreTheirGoldenBytes) {
  struct Case {
    const char* name;
    uint8_t command;
    std::string addr;
    Bytes want;
  } cases[] = {
      {"tcp to an IPv4 address", kCommandTCPConnect, "10.0.0.1:80", {0x01, 0x01, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x50}},
      {"tcp to a name", kCommandTCPConnect, "abc:443", {0x01, 0x03, 0x03, 'a', 'b', 'c', 0x01, 0xBB}},
      {"udp in datagrams", kCommandUDPDatagram, "0.0.0.0:0", {0x03, 0x01, 0, 0, 0, 0, 0, 0}},
      {"udp on streams", kCommandUDPStream, "0.0.0.0:0", {0x04, 0x01, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    RunCo([&]() -> Task<void> { EXPECT_TRUE(co_await WriteRequest(p, c.command, A(c.addr))); });
    EXPECT_EQ(p.out, c.want);
    EXPECT_EQ(p.writes, 2u);
  }
  EXPECT_EQ(UnspecifiedAddr().Bytes().size(), 7u);
  Pipe p;
  RunCo([&]() -> Task<void> {
    auto s = co_await WriteRequest(p, kCommandTCPConnect, Addr());
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_EQ(s.error().Text(), "shadowquic: invalid address");
    }
    auto c = co_await WriteUDPControl(p, A("[2001:db8::1]:53"), 0x0102);
    EXPECT_TRUE(c);
  });
  Bytes want = {0x04, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x35, 0x01, 0x02};
  EXPECT_EQ(p.out, want);
  // And it reads back.
  Pipe r{.in = want};
  RunCo([&]() -> Task<void> {
    auto rec = co_await ReadUDPControl(r);
    EXPECT_TRUE(rec);
    if (!rec) co_return;
    EXPECT_EQ(rec->id, 0x0102);
    EXPECT_EQ(rec->addr.String(), "[2001:db8::1]:53");
  });
}

TEST(ShadowQuicWire, DatagramsAndStreamFraming) {
  auto d = EncodeDatagram(0x0102, Bytes{0x61, 0x62});
  EXPECT_EQ(d, (Bytes{0x01, 0x02, 0x61, 0x62}));
  auto two = DecodeDatagram(Bytes{0xAB, 0xCD});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->id, 0xABCD);
  EXPECT_TRUE(two->payload.empty());
  auto one = DecodeDatagram(Bytes{0x01});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Text(), "shadowquic: invalid datagram");

  Pipe p;
  Bytes max(65535, 0x5A), over(65536, 0x5A);
  RunCo([&]() -> Task<void> {
    EXPECT_TRUE(co_await WritePacketStreamHeader(p, 7));
    EXPECT_TRUE(co_await WritePacketStreamPayload(p, max));
    const size_t before = p.out.size();
    auto s = co_await WritePacketStreamPayload(p, over);
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_EQ(s.error().Text(), "shadowquic: packet too large");
    }
    EXPECT_EQ(p.out.size(), before);
  });
  ASSERT_EQ(p.out.size(), 2u + 2u + 65535u);
  EXPECT_EQ(p.out[0], 0x00);
  EXPECT_EQ(p.out[1], 0x07);
  EXPECT_EQ(p.out[2], 0xFF);
  EXPECT_EQ(p.out[3], 0xFF);
}

TEST(ShadowQuicWire, ExtensionResults) {
  auto r = ExtensionConnStatsResult(3, 0x0102030405060708ULL, 1452, 1.5);
  ASSERT_EQ(r.size(), 31u);
  EXPECT_EQ(r[0], 0x00);
  EXPECT_EQ((Bytes(r.begin() + 1, r.begin() + 5)), (Bytes{0, 0, 0, 26}));
  EXPECT_EQ(r[12], 3);
  EXPECT_EQ((Bytes(r.begin() + 13, r.begin() + 21)), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  // 1.5 as an IEEE-754 double: 3F F8 00 ... 00.
  EXPECT_EQ((Bytes(r.begin() + 21, r.begin() + 29)), (Bytes{0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(r[29] << 8 | r[30], 1452);

  Pipe p;
  RunCo([&]() -> Task<void> {
    EXPECT_TRUE(co_await WriteExtensionErrorResult(p, 0, "ignored"));
    EXPECT_TRUE(co_await WriteExtensionErrorResult(p, 0xFF, "no"));
  });
  EXPECT_EQ(p.out, (Bytes{0x01, 0x00, 0x01, 0xFF, 0, 0, 0, 2, 'n', 'o'}));
}

TEST(ShadowQuicWire, BrutalFrames) {
  auto req = BrutalNegotiationRequest(12500000);
  EXPECT_EQ(req, (Bytes{0xFF, 'o', 'r', 'v', 'a', 'n', 'e', 0x00, 0x01, 0x01, 0x00, 0x00, 0x08, 0, 0, 0, 0, 0,
                        0xBE, 0xBC, 0x20}));
  auto resp = BrutalNegotiationFrame(6250000, 1);
  EXPECT_EQ(resp, (Bytes{0x01, 0x01, 0x00, 0x08, 0, 0, 0, 0, 0, 0x5F, 0x5E, 0x10}));

  struct Case {
    const char* name;
    Bytes in;
    std::string error;  // empty: accepted
    size_t read;        // bytes the reader took
    uint64_t rate;
  } cases[] = {
      {"version 2 fails after the head", {0x02, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8},
       "shadowquic: unsupported brutal negotiation version", 4, 0},
      {"length 7", {0x01, 0x00, 0x00, 0x07, 1, 2, 3, 4, 5, 6, 7}, "shadowquic: invalid brutal negotiation", 4, 0},
      {"length 65", {0x01, 0x00, 0x00, 0x41}, "shadowquic: invalid brutal negotiation", 4, 0},
      {"length 64 reads and ignores the rest", [] {
         Bytes b = {0x01, 0x01, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0x10, 0x00};
         b.resize(4 + 64, 0xEE);
         b.push_back(0x77);  // the next record, not read
         return b;
       }(), "", 68, 0x1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p{.in = c.in};
    RunCo([&]() -> Task<void> {
      auto r = co_await ReadBrutalNegotiationResponse(p);
      if (c.error.empty()) {
        EXPECT_TRUE(r);
        if (r) {
          EXPECT_EQ(r->rate, c.rate);
          EXPECT_TRUE(r->fell_back);
        }
      } else {
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_EQ(r.error().Text(), c.error);
        }
      }
    });
    EXPECT_EQ(p.at, c.read);
  }
}

TEST(ShadowQuicWire, AddressConversions) {
  auto name = AddrToNetAddr(Addr(Bytes{0x03, 0x03, 'a', 'b', 'c', 0x01, 0xBB}));
  EXPECT_EQ(name->Network(), "udp");
  EXPECT_EQ(name->String(), "abc:443");
  auto ip = AddrToNetAddr(Addr(Bytes{0x01, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x35}));
  ASSERT_TRUE(ip->GetAddrPort());
  EXPECT_EQ(ip->GetAddrPort()->String(), "127.0.0.1:53");

  auto mapped = AddrFromNetAddr(netip::UDPAddrFrom(*netip::ParseAddrPort("[::ffff:10.1.2.3]:8")));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->Bytes()[0], 0x01);
  EXPECT_EQ(mapped->String(), "10.1.2.3:8");
  auto back = AddrFromNetAddr(name);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->String(), "abc:443");
  auto none = AddrFromNetAddr(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "shadowquic: invalid address");

  constant::Metadata m;
  m.host = std::string(300, 'x');
  m.dst_port = 80;
  auto bad = MetadataAddr(m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("shadowquic: invalid address: xxx", 0), 0u);
}

TEST(ShadowQuicWire, QuicVersionWords) {
  struct Case {
    std::string word;
    uint32_t want;  // 0: refused
  } cases[] = {{" RFC_9369 ", kQUICVersion2}, {"V1", kQUICVersion1}, {"rfc-9000", kQUICVersion1},
               {"2", kQUICVersion2},          {"3", 0},              {"v3", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto v = ParseQUICVersion(c.word);
    if (c.want) {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Text(), "unsupported QUIC version \"" + c.word + "\" (supported: v1, v2)");
    }
  }
  auto list = ParseQUICVersions({"v1", "rfc9000", "2"});
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<uint32_t>{kQUICVersion1, kQUICVersion2}));
  auto bad = ParseQUICVersions({"v2", "x", "v1"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("\"x\""), std::string::npos);
}

}  // namespace
}  // namespace orvane::transport::shadowquic
