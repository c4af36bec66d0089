// The stream multiplexer against a hand-driven peer on a real loopback connection: the frames it
// writes, the frames it accepts and refuses, the receive caps and the keep-alive.
#include <gtest/gtest.h>

#include <cstring>

#include "common/net/net_testing.h"
#include "common/runtime/runtime.h"
#include "transport/sudoku/multiplex/multiplex.h"

namespace orvane::transport::sudoku::multiplex {
namespace {

using net::nettest::AsBytes;
using net::nettest::LoopbackTcpPair;
using net::nettest::RunCo;
using net::nettest::Settle;

struct Frame {
  uint8_t type = 0;
  uint32_t id = 0;
  std::vector<uint8_t> payload;
};

Task<Result<Frame>> ReadFrame(net::Conn& c) {
  auto h = co_await net::nettest::ReadFull(c, kHeaderSize);
  if (!h) co_return Fail(h.error());
  Frame f;
  f.type = (*h)[0];
  f.id = uint32_t{(*h)[1]} << 24 | uint32_t{(*h)[2]} << 16 | uint32_t{(*h)[3]} << 8 | (*h)[4];
  const uint32_t n = uint32_t{(*h)[5]} << 24 | uint32_t{(*h)[6]} << 16 | uint32_t{(*h)[7]} << 8 | (*h)[8];
  if (n > 0) {
    auto p = co_await net::nettest::ReadFull(c, n);
    if (!p) co_return Fail(p.error());
    f.payload = std::move(*p);
  }
  co_return f;
}

Task<void> WriteFrame(net::Conn& c, uint8_t type, uint32_t id, std::span<const uint8_t> p,
                      uint32_t claimed_len = 0xFFFFFFFFu) {
  const uint32_t n = claimed_len == 0xFFFFFFFFu ? static_cast<uint32_t>(p.size()) : claimed_len;
  std::vector<uint8_t> b = {type, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id),
                            uint8_t(n >> 24),  uint8_t(n >> 16),  uint8_t(n >> 8),  uint8_t(n)};
  b.resize(kHeaderSize + p.size());
  if (!p.empty()) std::memcpy(b.data() + kHeaderSize, p.data(), p.size());
  EXPECT_TRUE(co_await c.Write(b));
}

TEST(SudokuMux, ClientWritesFramesInChunksAndHalfClosesWithoutResetting) {
  RunCo([&]() -> Task<void> {
    auto pair = co_await LoopbackTcpPair();
    auto s = Session::NewClientSession(pair.client, clock::System());
    EXPECT_TRUE(s);
    auto st = co_await (*s)->OpenStream(AsBytes("target"));
    EXPECT_TRUE(st);
    auto open = co_await ReadFrame(*pair.server);
    EXPECT_EQ(open->type, kFrameOpen);
    EXPECT_EQ(open->id, 1u);
    EXPECT_EQ(std::string(open->payload.begin(), open->payload.end()), "target");
    // 300,000 bytes: three data frames of 131,072, 131,072 and 37,856 bytes.
    std::vector<uint8_t> big(300000, 7);
    EXPECT_EQ(*co_await (*st)->Write(big), big.size());
    for (size_t want : {131072u, 131072u, 37856u}) {
      auto f = co_await ReadFrame(*pair.server);
      EXPECT_EQ(f->type, kFrameData);
      EXPECT_EQ(f->payload.size(), want);
    }
    // Half-close, then a full close: one close-write frame only, no reset.
    EXPECT_TRUE(co_await (*st)->CloseWrite());
    EXPECT_TRUE((*st)->Close());
    co_await Settle();
    auto fin = co_await ReadFrame(*pair.server);
    EXPECT_EQ(fin->type, kFrameCloseWrite);
    // The peer's data for the closed stream is ignored; the next stream is id 2.
    co_await WriteFrame(*pair.server, kFrameData, 1, AsBytes("late"));
    auto st2 = co_await (*s)->OpenStream({});
    auto open2 = co_await ReadFrame(*pair.server);
    EXPECT_EQ(open2->type, kFrameOpen);
    EXPECT_EQ(open2->id, 2u);
    // An open frame sent to a client is answered by a reset and a close-write.
    co_await WriteFrame(*pair.server, kFrameOpen, 9, {});
    auto rst = co_await ReadFrame(*pair.server);
    EXPECT_EQ(rst->type, kFrameReset);
    EXPECT_EQ(std::string(rst->payload.begin(), rst->payload.end()), "unexpected open");
    auto rst_fin = co_await ReadFrame(*pair.server);
    EXPECT_EQ(rst_fin->type, kFrameCloseWrite);
    EXPECT_EQ(rst_fin->id, 9u);
    // A reset with blanks around its reason: the reason without them.
    co_await WriteFrame(*pair.server, kFrameReset, 2, AsBytes(" \t go away \r\n"));
    std::array<uint8_t, 8> b{};
    auto r = co_await (*st2)->Read(b);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "go away");
    }
    // Ids wrap past 2^32 - 1 to 1.
    (*s)->SetNextIDForTest(0xFFFFFFFFu);
    auto st3 = co_await (*s)->OpenStream({});
    EXPECT_EQ((*st3)->id(), 1u);
    (void)(*s)->Close();
  });
}

TEST(SudokuMux, FrameLengthLimitEndsTheSessionAndKeepsDataReadable) {
  for (uint32_t len : {262144u, 262145u}) {
    SCOPED_TRACE(len);
    RunCo([&]() -> Task<void> {
      auto pair = co_await LoopbackTcpPair();
      auto s = Session::NewServerSession(pair.server, clock::System());
      co_await WriteFrame(*pair.client, kFrameOpen, 5, AsBytes("x"));
      auto a = co_await (*s)->AcceptStream();
      EXPECT_TRUE(a);
      std::vector<uint8_t> p(len, 1);
      if (len == 262145u) {
        // Only the header: the session ends before the payload would be read.
        co_await WriteFrame(*pair.client, kFrameData, 5, {}, len);
      } else {
        co_await WriteFrame(*pair.client, kFrameData, 5, p);
      }
      co_await Settle();
      co_await Settle();
      if (len == 262144u) {
        EXPECT_FALSE((*s)->IsClosed());
        EXPECT_EQ(a->stream->QueuedBytes(), 262144);
      } else {
        EXPECT_TRUE((*s)->IsClosed());
        EXPECT_EQ((*s)->CloseErr().Text(), "invalid mux frame length: 262145");
        auto o = co_await (*s)->OpenStream({});
        EXPECT_FALSE(o);
      }
      (void)(*s)->Close();
    });
  }
}

TEST(SudokuMux, ServerRefusesOverfullStreamsDuplicatesAndTooManyStreams) {
  RunCo([&]() -> Task<void> {
    auto pair = co_await LoopbackTcpPair();
    auto s = Session::NewServerSession(pair.server, clock::System());
    co_await WriteFrame(*pair.client, kFrameOpen, 1, {});
    auto a = co_await (*s)->AcceptStream();
    EXPECT_TRUE(a);
    // Fill to 4 bytes short of 4 MiB, then 10 bytes more: reset "mux receive queue full".
    std::vector<uint8_t> chunk(262144, 2);
    int64_t sent = 0;
    while (sent + 262144 <= kMaxQueuedBytes - 4) {
      co_await WriteFrame(*pair.client, kFrameData, 1, chunk);
      sent += 262144;
    }
    std::vector<uint8_t> rest(static_cast<size_t>(kMaxQueuedBytes - 4 - sent), 3);
    co_await WriteFrame(*pair.client, kFrameData, 1, rest);
    co_await WriteFrame(*pair.client, kFrameData, 1, std::vector<uint8_t>(10, 4));
    auto rst = co_await ReadFrame(*pair.client);
    EXPECT_EQ(rst->type, kFrameReset);
    EXPECT_EQ(std::string(rst->payload.begin(), rst->payload.end()), "mux receive queue full");
    EXPECT_EQ((co_await ReadFrame(*pair.client))->type, kFrameCloseWrite);
    // The kept bytes stay readable, then the refusal.
    auto kept = co_await net::nettest::ReadFull(*a->stream, static_cast<size_t>(kMaxQueuedBytes - 4));
    EXPECT_TRUE(kept);
    std::array<uint8_t, 4> b{};
    auto r = co_await a->stream->Read(b);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().Text(), "mux receive queue full");
    }
    EXPECT_EQ((*s)->SessionQueuedBytes(), 0);

    // A second open for a live id: reset "stream already exists".
    co_await WriteFrame(*pair.client, kFrameOpen, 7, {});
    (void)co_await (*s)->AcceptStream();
    co_await WriteFrame(*pair.client, kFrameOpen, 7, {});
    auto dup = co_await ReadFrame(*pair.client);
    EXPECT_EQ(std::string(dup->payload.begin(), dup->payload.end()), "stream already exists");
    (void)co_await ReadFrame(*pair.client);

    // The per-session stream cap.
    for (uint32_t id = 100; id < 100 + kMaxStreams; ++id) co_await WriteFrame(*pair.client, kFrameOpen, id, {});
    Frame f;
    do {
      auto fr = co_await ReadFrame(*pair.client);
      EXPECT_TRUE(fr);
      if (!fr) co_return;
      f = *fr;
    } while (f.type != kFrameReset);
    EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()), "too many streams");
    EXPECT_LE((*s)->StreamCount(), kMaxStreams);
    (void)(*s)->Close();
  });
}

// A stream both sides ended leaves the table; the peer may open its id again. Closing the old
// stream then leaves the new one in the table: it counts against the cap, and its reader ends
// with the session.
TEST(SudokuMux, AReusedIdKeepsTheNewStream) {
  RunCo([&]() -> Task<void> {
    auto pair = co_await LoopbackTcpPair();
    auto s = Session::NewServerSession(pair.server, clock::System());
    co_await WriteFrame(*pair.client, kFrameOpen, 7, {});
    auto first = co_await (*s)->AcceptStream();
    CO_ASSERT(first);
    CO_ASSERT(co_await first->stream->CloseWrite());
    EXPECT_EQ((co_await ReadFrame(*pair.client))->type, kFrameCloseWrite);
    co_await WriteFrame(*pair.client, kFrameCloseWrite, 7, {});
    co_await WriteFrame(*pair.client, kFrameOpen, 7, {});
    auto second = co_await (*s)->AcceptStream();
    CO_ASSERT(second);
    EXPECT_NE(second->stream, first->stream);
    (void)first->stream->Close();
    co_await Settle();
    EXPECT_EQ((*s)->StreamCount(), 1u) << "the new stream stays in the table";
    bool ended = false;
    runtime::Spawn((*s)->executor(), [&ended, c = second->stream]() -> Task<void> {
      std::array<uint8_t, 16> b;
      while (co_await c->Read(b)) {
      }
      ended = true;
    }, "sudoku mux test reader");
    co_await Settle();
    (void)(*s)->Close();
    co_await Settle();
    EXPECT_TRUE(ended) << "the new stream's reader ends with the session";
  });
}

TEST(SudokuMux, SessionByteCapResetsTheStreamThatGoesBeyondIt) {
  RunCo([&]() -> Task<void> {
    auto pair = co_await LoopbackTcpPair();
    auto s = Session::NewServerSession(pair.server, clock::System());
    // 16 streams with 4 MiB - 1 byte each would be over the 64 MiB session cap at the 17th.
    const int streams = static_cast<int>(kMaxSessionQueuedBytes / (kMaxQueuedBytes - 262144)) + 1;
    std::vector<uint8_t> chunk(262144, 5);
    for (int id = 1; id <= streams; ++id) {
      co_await WriteFrame(*pair.client, kFrameOpen, id, {});
      for (int64_t n = 0; n + 262144 < kMaxQueuedBytes; n += 262144) {
        co_await WriteFrame(*pair.client, kFrameData, id, chunk);
      }
    }
    auto rst = co_await ReadFrame(*pair.client);
    EXPECT_EQ(rst->type, kFrameReset);
    EXPECT_EQ(std::string(rst->payload.begin(), rst->payload.end()), "mux receive queue full");
    EXPECT_LE((*s)->SessionQueuedBytes(), kMaxSessionQueuedBytes);
    (void)(*s)->Close();
  });
}

TEST(SudokuMux, KeepAliveAfterFifteenIdleSecondsOnTheSessionClock) {
  RunCo([&]() -> Task<void> {
    auto clk = std::make_shared<clock::ManualClock>();
    auto pair = co_await LoopbackTcpPair();
    auto s = Session::NewClientSession(pair.client, clk);
    co_await Settle();
    clk->Advance(std::chrono::seconds(15));
    auto f = co_await ReadFrame(*pair.server);
    EXPECT_TRUE(f);
    EXPECT_EQ(f->type, kFrameData);
    EXPECT_EQ(f->id, 0u);
    EXPECT_TRUE(f->payload.empty());
    // The receiver ignores it.
    auto srv = Session::NewServerSession(pair.server, clk);
    co_await WriteFrame(*pair.client, kFrameData, 0, {});
    co_await Settle();
    EXPECT_FALSE((*srv)->IsClosed());
    (void)(*s)->Close();
    (void)(*srv)->Close();
  });
}

TEST(SudokuMux, StreamsCarryBytesBothWaysAndEndWithTheCarrier) {
  RunCo([&]() -> Task<void> {
    auto pair = co_await LoopbackTcpPair();
    auto c = Session::NewClientSession(pair.client, clock::System());
    auto s = Session::NewServerSession(pair.server, clock::System());
    auto st = co_await (*c)->OpenStream(AsBytes("t"));
    auto a = co_await (*s)->AcceptStream();
    EXPECT_EQ(std::string(a->payload.begin(), a->payload.end()), "t");
    EXPECT_TRUE(co_await (*st)->Write(AsBytes("ping")));
    auto got = co_await net::nettest::ReadFull(*a->stream, 4);
    EXPECT_EQ(std::string(got->begin(), got->end()), "ping");
    EXPECT_TRUE(co_await a->stream->Write(AsBytes("pong")));
    EXPECT_TRUE(co_await a->stream->CloseWrite());
    got = co_await net::nettest::ReadFull(**st, 4);
    EXPECT_EQ(std::string(got->begin(), got->end()), "pong");
    std::array<uint8_t, 4> b{};
    auto eof = co_await (*st)->Read(b);
    EXPECT_TRUE(!eof && Is(eof.error(), net::ErrEOF()));
    // Write still works after the peer's close-write.
    EXPECT_TRUE(co_await (*st)->Write(AsBytes("more")));
    got = co_await net::nettest::ReadFull(*a->stream, 4);
    EXPECT_TRUE(got);
    // The carrier ends: kept data first, then the cause.
    EXPECT_TRUE(co_await (*st)->Write(AsBytes("tail")));
    co_await Settle();
    (void)pair.client->Close();
    co_await Settle();
    got = co_await net::nettest::ReadFull(*a->stream, 4);
    EXPECT_EQ(std::string(got->begin(), got->end()), "tail");
    auto end = co_await a->stream->Read(b);
    EXPECT_FALSE(end);
    EXPECT_TRUE((*s)->IsClosed());
  });
}

}  // namespace
}  // namespace orvane::transport::sudoku::multiplex
