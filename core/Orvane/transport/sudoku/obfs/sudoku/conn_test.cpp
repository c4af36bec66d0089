#include "transport/sudoku/obfs/sudoku/conn.h"

#include <gtest/gtest.h>

#include <random>

#include "common/net/net_testing.h"
#include "common/net/pipe.h"
#include "transport/sudoku/obfs/sudoku/sudoku_testing.h"

namespace orvane::transport::sudoku::obfs {
namespace {

using net::nettest::Pattern;
using net::nettest::RunCo;
using testing::ChunkConn;

TablePtr MustTable(const char* type, const char* pattern = "") {
  auto t = NewTableWithCustom("conn test key", type, pattern);
  EXPECT_TRUE(t.has_value());
  return *t;
}

// Reads everything until end of stream with the given buffer size.
Task<Result<std::vector<uint8_t>>> ReadAll(net::Conn& c, size_t piece) {
  std::vector<uint8_t> out, buf(piece);
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) {
      if (Is(r.error(), net::ErrEOF())) co_return out;
      co_return Fail(r.error());
    }
    EXPECT_GT(*r, 0u);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
}

// Cuts wire into chunks at random points.
void FeedCut(ChunkConn& c, const std::vector<uint8_t>& wire, std::mt19937& rng, size_t max_cut) {
  size_t at = 0;
  while (at < wire.size()) {
    const size_t n = std::min(wire.size() - at, size_t{1} + rng() % max_cut);
    c.Feed(std::vector<uint8_t>(wire.begin() + static_cast<std::ptrdiff_t>(at),
                                wire.begin() + static_cast<std::ptrdiff_t>(at + n)));
    at += n;
  }
}

TEST(SudokuConn, WireSizes) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto t = MustTable("prefer_entropy");
    const auto data = Pattern(1000);
    struct Case {
      int lo, hi;
      size_t min, max;
    } cases[] = {{0, 0, 4000, 4000}, {100, 100, 9001, 9001}, {20, 60, 4000, 9001}};
    for (const auto& c : cases) {
      auto sink = std::make_shared<ChunkConn>(ex);
      Conn conn(sink, t, c.lo, c.hi, false);
      auto w = co_await conn.Write(data);
      CO_ASSERT(w.has_value());
      EXPECT_EQ(*w, data.size());
      CO_ASSERT_EQ(sink->writes.size(), 1u);  // one inner write per write
      EXPECT_GE(sink->writes[0].size(), c.min);
      EXPECT_LE(sink->writes[0].size(), c.max);
      if (c.lo == 20) {
        EXPECT_GT(sink->writes[0].size(), 4000u);  // some padding at 20..60 %
      }
    }
    auto sink = std::make_shared<ChunkConn>(ex);
    Conn conn(sink, t, 50, 50, false);
    auto w = co_await conn.Write({});
    CO_ASSERT(w.has_value());
    EXPECT_EQ(*w, 0u);
    EXPECT_TRUE(sink->writes.empty());
  });
}

// Every table type and padding rate decodes whatever the cut points of the raw reads and the
// sizes of the caller's buffers.
TEST(SudokuConn, RoundTripAtRandomCuts) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    std::mt19937 rng(1234);
    struct Case {
      const char* type;
      const char* pattern;
      int lo, hi;
    } cases[] = {{"prefer_entropy", "", 0, 0},     {"prefer_entropy", "", 100, 100},
                 {"prefer_ascii", "", 10, 40},     {"prefer_entropy", "xpxvvpvv", 5, 70},
                 {"up_ascii_down_entropy", "", 30, 30}};
    for (const auto& c : cases) {
      auto t = MustTable(c.type, c.pattern);
      auto sink = std::make_shared<ChunkConn>(ex);
      Conn writer(sink, t, c.lo, c.hi, false);
      std::vector<uint8_t> sent;
      for (size_t n : {1, 2, 3, 700, 4096, 77}) {
        const auto d = Pattern(n, static_cast<uint8_t>(n));
        CO_ASSERT((co_await writer.Write(d)).has_value());
        sent.insert(sent.end(), d.begin(), d.end());
      }
      for (size_t max_cut : {1, 5, 13, 70000}) {
        for (size_t piece : {1, 3, 1000, 65536}) {
          auto src = std::make_shared<ChunkConn>(ex);
          FeedCut(*src, sink->AllWritten(), rng, max_cut);
          Conn reader(src, t, 0, 0, false);
          auto got = co_await ReadAll(reader, piece);
          CO_ASSERT(got.has_value());
          EXPECT_EQ(*got, sent) << c.type << " cut " << max_cut << " piece " << piece;
        }
      }
    }
  });
}

TEST(SudokuConn, SmallReadsTakeLittleRaw) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto t = MustTable("prefer_entropy");
    auto sink = std::make_shared<ChunkConn>(ex);
    Conn writer(sink, t, 100, 100, false);
    const auto d = Pattern(200);
    CO_ASSERT((co_await writer.Write(d)).has_value());
    auto src = std::make_shared<ChunkConn>(ex);
    src->Feed(sink->AllWritten());
    Conn reader(src, t, 0, 0, false);
    uint8_t one[1];
    auto r = co_await reader.Read(one);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(one[0], d[0]);
    EXPECT_LE(src->raw_taken, 73u);
    // 73 raw bytes at full padding hold 8 whole bytes: the rest come from the pending bytes.
    const size_t reads = src->reads;
    for (int i = 1; i < 8; ++i) {
      auto r2 = co_await reader.Read(one);
      CO_ASSERT(r2.has_value());
      EXPECT_EQ(one[0], d[i]);
    }
    EXPECT_EQ(src->reads, reads);
  });
}

TEST(SudokuConn, PartialGroupAndMapMiss) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto t = MustTable("prefer_entropy");
    const auto& group = t->encode_table['A'][0];
    {
      auto src = std::make_shared<ChunkConn>(ex);
      src->Feed({group[0], group[1], group[2]});
      Conn reader(src, t, 0, 0, false);
      uint8_t b[16];
      auto r = co_await reader.Read(b);
      CO_ASSERT(!r.has_value());
      EXPECT_TRUE(Is(r.error(), net::ErrEOF()));
      EXPECT_EQ(reader.decoder().hint_count(), 3);
    }
    {
      // Four equal hint bytes name one cell four times: never a group. With padding between
      // them they go through the collecting path; the partial group is dropped, so the group
      // that follows decodes on its own.
      auto src = std::make_shared<ChunkConn>(ex);
      src->Feed({0x00, 0x80, 0x00, 0x00, 0x00});
      src->Feed({group[0], 0x81, group[1], group[2], group[3]});
      Conn reader(src, t, 0, 0, false);
      uint8_t b[16];
      auto r = co_await reader.Read(b);
      CO_ASSERT(!r.has_value());
      EXPECT_EQ(r.error().Text(), "INVALID_SUDOKU_MAP_MISS");
      EXPECT_EQ(reader.decoder().hint_count(), 0);
      auto r2 = co_await reader.Read(b);
      CO_ASSERT(r2.has_value());
      CO_ASSERT_EQ(*r2, 1u);
      EXPECT_EQ(b[0], 'A');
    }
    {
      // A miss on the four-byte fast path returns no bytes, even those decoded before it.
      auto src = std::make_shared<ChunkConn>(ex);
      src->Feed({group[0], group[1], group[2], group[3], 0x00, 0x00, 0x00, 0x00});
      Conn reader(src, t, 0, 0, false);
      uint8_t b[16];
      auto r = co_await reader.Read(b);
      CO_ASSERT(!r.has_value());
      EXPECT_TRUE(Is(r.error(), ErrMapMiss()));
    }
  });
}

// A server records what the client sent; after a failed handshake the recorded bytes replay the
// exchange to another reader byte for byte.
TEST(SudokuConn, RecordedExchangeReplays) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto t = MustTable("prefer_ascii");
    auto [a, b] = net::Pipe(ex, orvane::clock::System());
    auto tap = std::make_shared<net::nettest::RecordingConn>(a);
    Conn client(tap, t, 10, 50, false);
    auto server = std::make_shared<Conn>(b, t, 0, 0, true);
    std::vector<uint8_t> sent;
    for (size_t n : {5, 300, 1}) {
      const auto d = Pattern(n, 3);
      CO_ASSERT((co_await client.Write(d)).has_value());
      sent.insert(sent.end(), d.begin(), d.end());
    }
    CO_ASSERT(client.Close().has_value());
    auto got = co_await ReadAll(*server, 7);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(*got, sent);
    std::vector<uint8_t> wire;
    for (const auto& w : tap->written) wire.insert(wire.end(), w.begin(), w.end());
    const auto recorded = server->GetBufferedAndRecorded();
    EXPECT_EQ(recorded, wire);
    for (uint8_t x : recorded) EXPECT_TRUE(x == 0x0A || (x >= 0x20 && x < 0x80)) << int(x);

    auto src = std::make_shared<ChunkConn>(ex);
    src->Feed(recorded);
    Conn replay(src, t, 0, 0, false);
    auto again = co_await ReadAll(replay, 64);
    CO_ASSERT(again.has_value());
    EXPECT_EQ(*again, sent);

    server->StopRecording();
    EXPECT_TRUE(server->GetBufferedAndRecorded().empty());
  });
}

TEST(SudokuConn, NoInnerConnection) {
  RunCo([]() -> Task<void> {
    auto t = MustTable("prefer_entropy");
    Conn c(nullptr, t, 0, 0, false);
    uint8_t b[4];
    auto r = co_await c.Read(b);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().Text(), "io: read/write on closed pipe");
    auto w = co_await c.Write(Pattern(3));
    CO_ASSERT(!w.has_value());
    EXPECT_EQ(w.error().Text(), "io: read/write on closed pipe");
    DownlinkWriter dw(nullptr);
    auto w2 = co_await dw.Write(Pattern(3));
    CO_ASSERT(!w2.has_value());
    EXPECT_EQ(w2.error().Text(), "io: read/write on closed pipe");
  });
}

size_t CountIf(const std::vector<uint8_t>& v, auto pred) {
  return static_cast<size_t>(std::count_if(v.begin(), v.end(), pred));
}

TEST(PackedConnTest, WriteShapes) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto t = MustTable("prefer_entropy");
    const auto& l = t->layout();
    for (int rep = 0; rep < 50; ++rep) {
      auto sink = std::make_shared<ChunkConn>(ex);
      PackedConn p(sink, t, 0, 0);
      // One byte: 1-2 forced pads, two groups (one more pad when the first gap is 1), marker.
      const std::vector<uint8_t> one = {0xA7};
      CO_ASSERT((co_await p.Write(one)).has_value());
      CO_ASSERT_EQ(sink->writes.size(), 1u);
      const auto& w = sink->writes[0];
      EXPECT_GE(w.size(), 4u);
      EXPECT_LE(w.size(), 6u);
      EXPECT_EQ(w.back(), l.pad_marker);
      std::vector<uint8_t> hints;
      for (uint8_t x : w) {
        if (l.IsHint(x)) hints.push_back(x);
      }
      CO_ASSERT_EQ(hints.size(), 2u);
      EXPECT_EQ(hints[0], l.encode_group[0xA7 >> 2]);
      EXPECT_EQ(hints[1], l.encode_group[(0xA7 & 3) << 4]);

      // Three bytes: four groups and no marker; one or two leading pads and one to three after.
      const std::vector<uint8_t> three = {1, 2, 3};
      CO_ASSERT((co_await p.Write(three)).has_value());
      const auto& w3 = sink->writes[1];
      EXPECT_EQ(CountIf(w3, [&](uint8_t x) { return l.IsHint(x); }), 4u);
      EXPECT_EQ(CountIf(w3, [&](uint8_t x) { return x == l.pad_marker; }), 0u);
      EXPECT_GE(w3.size(), 6u);
      EXPECT_LE(w3.size(), 9u);

      // L >= 14 without random padding: ceil(8L/6) groups, the marker when 8L % 6 != 0, and 8 to
      // 16 forced pads.
      for (size_t len : {14, 15, 100, 1001}) {
        CO_ASSERT((co_await p.Write(Pattern(len))).has_value());
        const auto& wl = sink->writes.back();
        const size_t groups = (8 * len + 5) / 6;
        const size_t marker = (8 * len) % 6 != 0 ? 1 : 0;
        EXPECT_EQ(CountIf(wl, [&](uint8_t x) { return l.IsHint(x); }), groups);
        const size_t pads = wl.size() - groups - marker;
        EXPECT_GE(pads, 8u);
        EXPECT_LE(pads, 16u);
      }
      const size_t before = sink->writes.size();
      CO_ASSERT((co_await p.Flush()).has_value());
      EXPECT_EQ(sink->writes.size(), before);  // nothing left, no padding at 0 %
    }
    auto sink = std::make_shared<ChunkConn>(ex);
    PackedConn p(sink, t, 100, 100);
    CO_ASSERT((co_await p.Write(Pattern(10))).has_value());
    CO_ASSERT((co_await p.Flush()).has_value());
    CO_ASSERT_EQ(sink->writes.size(), 2u);
    EXPECT_EQ(sink->writes[1].size(), 1u);  // a single padding byte
    EXPECT_FALSE(l.IsHint(sink->writes[1][0]));
    EXPECT_NE(sink->writes[1][0], l.pad_marker);
  });
}

TEST(PackedConnTest, RoundTripAtRandomCuts) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    std::mt19937 rng(99);
    for (const char* type : {"prefer_entropy", "prefer_ascii"}) {
      for (const char* pattern : {"", "xxppvvvv"}) {
        auto t = MustTable(type, pattern);
        for (auto [lo, hi] : {std::pair{0, 0}, std::pair{20, 80}, std::pair{100, 100}}) {
          auto sink = std::make_shared<ChunkConn>(ex);
          PackedConn writer(sink, t, lo, hi);
          std::vector<uint8_t> sent;
          for (size_t n : {1, 2, 13, 14, 4095, 5, 30000}) {
            const auto d = Pattern(n, static_cast<uint8_t>(n));
            CO_ASSERT((co_await writer.Write(d)).has_value());
            sent.insert(sent.end(), d.begin(), d.end());
          }
          CO_ASSERT((co_await writer.Flush()).has_value());
          for (size_t max_cut : {1, 7, 100000}) {
            for (size_t piece : {1, 2, 3, 4, 5000}) {
              auto src = std::make_shared<ChunkConn>(ex);
              FeedCut(*src, sink->AllWritten(), rng, max_cut);
              PackedConn reader(src, t, 0, 0);
              auto got = co_await ReadAll(reader, piece);
              CO_ASSERT(got.has_value());
              EXPECT_EQ(*got, sent) << type << pattern << lo << " cut " << max_cut << " piece " << piece;
            }
          }
        }
      }
    }
  });
}

TEST(PackedConnTest, EndInsideGroup) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto t = MustTable("prefer_entropy");
    const auto& l = t->layout();
    auto src = std::make_shared<ChunkConn>(ex);
    // 'Z' = 0x5A: groups 0x16 and 0x2A..., then a lone group of a second byte's top bits.
    src->Feed({l.encode_group[0x5A >> 2], l.encode_group[(0x5A & 3) << 4], l.pad_marker,
               l.encode_group[0x3F]});
    PackedConn reader(src, t, 0, 0);
    uint8_t b[8];
    auto r = co_await reader.Read(b);
    CO_ASSERT(r.has_value());
    CO_ASSERT_EQ(*r, 1u);
    EXPECT_EQ(b[0], 0x5A);
    auto r2 = co_await reader.Read(b);
    CO_ASSERT(!r2.has_value());
    EXPECT_TRUE(Is(r2.error(), net::ErrEOF()));
  });
}

TEST(PackedConnTest, ServerDownlinkWriter) {
  RunCo([]() -> Task<void> {
    auto ex = co_await net::asio::this_coro::executor;
    auto t = MustTable("up_ascii_down_entropy");
    auto down = t->OppositeDirection();
    for (bool pure : {true, false}) {
      auto sink = std::make_shared<ChunkConn>(ex);
      auto d = NewServerDownlinkWriter(sink, down, 0, 30, pure);
      EXPECT_EQ(d.close_actions.size(), pure ? 0u : 1u);
      const auto data = Pattern(5000);
      CO_ASSERT((co_await d.writer->Write(data)).has_value());
      for (auto& a : d.close_actions) CO_ASSERT((co_await a()).has_value());
      auto src = std::make_shared<ChunkConn>(ex);
      src->Feed(sink->AllWritten());
      std::shared_ptr<net::Conn> reader;
      if (pure) {
        reader = std::make_shared<Conn>(src, down, 0, 0, false);
      } else {
        reader = std::make_shared<PackedConn>(src, down, 0, 0);
      }
      auto got = co_await ReadAll(*reader, 4096);
      CO_ASSERT(got.has_value());
      EXPECT_EQ(*got, data);
      if (!pure) {
        EXPECT_LT(sink->AllWritten().size(), data.size() * 2);  // packed: 4/3 + padding
      }
    }
  });
}

}  // namespace
}  // namespace orvane::transport::sudoku::obfs
