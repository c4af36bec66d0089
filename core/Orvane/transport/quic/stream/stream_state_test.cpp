// Stream byte state: reassembly in any order with overlaps, the credit and final-size rules, the
// send side's credit limits and retransmission of what was lost, the window's growth with the
// reader's pace, and a seeded lossy, reordering exchange between the two that must deliver every
// byte exactly once.
#include "transport/quic/stream/stream_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace orvane::transport::quic::stream {
namespace {

std::span<const uint8_t> B(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string ReadAll(ReceiveState& r) {
  std::string out;
  uint8_t buf[3];
  while (size_t n = r.Read(buf)) out.append(reinterpret_cast<char*>(buf), n);
  return out;
}

// A peer that always fills the credit, a reader taking up to `step` bytes every `every`, round
// trips of 10 ms: a reader that takes half a window in under two round trips sees the window
// double, up to the maximum or until the window is large enough for the reader's pace; a slower
// one, or one without a round-trip estimate, keeps the window it has. The peer never gets more credit than the window beyond what was read.
TEST(ReceiveCredit, WindowGrowsWithAFastReaderUpToTheMaximum) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    uint64_t window, max;
    uint64_t step;
    milliseconds every, rtt;
    uint64_t want;
  } cases[] = {
      {"fast reader", 1000, 16000, 100000, milliseconds(1), milliseconds(10), 16000},
      {"fast reader, maximum not a power of two", 1000, 5000, 100000, milliseconds(1),
       milliseconds(10), 5000},
      // 100 bytes a millisecond: half of 4000 takes two round trips, where the growth ends.
      {"a reader at its own pace", 1000, 16000, 100, milliseconds(1), milliseconds(10), 4000},
      {"slow reader", 1000, 16000, 100, milliseconds(5), milliseconds(10), 1000},
      {"no round-trip estimate", 1000, 16000, 100, milliseconds(1), milliseconds(0), 1000},
      {"maximum below the window", 1000, 500, 100, milliseconds(1), milliseconds(10), 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveCredit credit(c.window, c.max);
    uint64_t consumed = 0, most = 0;
    std::chrono::nanoseconds now{std::chrono::seconds(1)};
    for (int i = 0; i < 2000; ++i, now += c.every) {
      // The peer sends all it may; the reader takes its step.
      const uint64_t open = credit.Limit() - consumed - credit.Unconsumed();
      ASSERT_TRUE(credit.OnReceived(open));
      const uint64_t n = std::min(c.step, credit.Unconsumed());
      credit.OnConsumed(n);
      consumed += n;
      (void)credit.Update(now, c.rtt);
      ASSERT_LE(credit.Limit() - consumed, credit.Window());
      most = std::max(most, credit.Window());
    }
    EXPECT_EQ(credit.Window(), c.want);
    EXPECT_EQ(most, c.want);
  }
}

TEST(ReceiveState, ReassemblesOutOfOrderAndOverlappingFrames) {
  ReceiveState r(100);
  struct Frame {
    uint64_t offset;
    std::string data;
    bool fin;
    uint64_t growth;
  } frames[] = {
      {5, "fghij", false, 10}, {0, "abc", false, 0}, {2, "cdefg", false, 0},
      {8, "ijkl", true, 2},    {3, "de", false, 0},
  };
  std::string got;
  for (const auto& f : frames) {
    auto g = r.OnFrame(f.offset, B(f.data), f.fin);
    ASSERT_TRUE(g) << g.error().Text();
    EXPECT_EQ(*g, f.growth) << f.offset;
    got += ReadAll(r);
  }
  EXPECT_EQ(got, "abcdefghijkl");
  EXPECT_TRUE(r.AtEnd());
  // A repeat of old data changes nothing.
  auto again = r.OnFrame(0, B("abc"), false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
  EXPECT_EQ(r.Readable(), 0u);
}

TEST(ReceiveState, CreditAndFinalSizeRules) {
  struct Step {
    uint64_t offset;
    std::string data;
    bool fin;
    bool reset;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // the last one fails
    const Error* error;
  } cases[] = {
      {"beyond the credit", {{8, "abc", false, false}}, &ErrFlowControl()},
      {"data after the final size", {{0, "ab", true, false}, {2, "c", false, false}}, &ErrFinalSize()},
      {"a second, different final size", {{0, "ab", true, false}, {0, "a", true, false}}, &ErrFinalSize()},
      {"a final size below data seen", {{4, "ab", false, false}, {0, "ab", true, false}}, &ErrFinalSize()},
      {"reset below data seen", {{4, "ab", false, false}, {5, "", false, true}}, &ErrFinalSize()},
      {"reset against the final size", {{0, "ab", true, false}, {3, "", false, true}}, &ErrFinalSize()},
      {"reset beyond the credit", {{11, "", false, true}}, &ErrFlowControl()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveState r(10);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      auto res = s.reset ? r.OnReset(s.offset) : r.OnFrame(s.offset, B(s.data), s.fin);
      if (i + 1 < c.steps.size()) {
        ASSERT_TRUE(res) << res.error().Text();
      } else {
        ASSERT_FALSE(res);
        EXPECT_TRUE(Is(res.error(), *c.error)) << res.error().Text();
      }
    }
  }
}

TEST(ReceiveState, ResetDropsDataAndCreditMovesAsTheApplicationReads) {
  ReceiveState r(10);
  ASSERT_TRUE(r.OnFrame(0, B("abcd"), false));
  auto g = r.OnReset(6);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, 2u);
  EXPECT_TRUE(r.WasReset());
  EXPECT_EQ(r.Readable(), 0u);
  EXPECT_EQ(r.FinalSize(), std::optional<uint64_t>(6));

  ReceiveState s(10);
  ASSERT_TRUE(s.OnFrame(0, B("abcdefghij"), false));
  uint8_t buf[4];
  EXPECT_EQ(s.Read(buf), 4u);
  EXPECT_FALSE(s.Credit().Update());  // 6 of 10 still open
  EXPECT_EQ(s.Read(std::span(buf, 1)), 1u);
  EXPECT_EQ(s.Credit().Update(), std::optional<uint64_t>(15));
  EXPECT_FALSE(s.Credit().Update());
  EXPECT_TRUE(s.OnFrame(10, B("klmno"), false));
  EXPECT_FALSE(s.OnFrame(15, B("p"), false));
}

TEST(SendState, NewDataWithinEveryLimit) {
  SendState s(/*peer_limit=*/6);
  s.Write(B("abcdefghij"));
  s.Finish();
  uint64_t fresh = 0;
  auto c1 = s.Next(4, 100, &fresh);
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->offset, 0u);
  EXPECT_EQ(std::string(c1->data.begin(), c1->data.end()), "abcd");
  EXPECT_EQ(fresh, 4u);
  auto c2 = s.Next(4, 1, &fresh);  // the connection allows one more byte
  ASSERT_TRUE(c2);
  EXPECT_EQ(std::string(c2->data.begin(), c2->data.end()), "e");
  auto c3 = s.Next(4, 100, &fresh);  // the stream's credit ends at 6
  ASSERT_TRUE(c3);
  EXPECT_EQ(std::string(c3->data.begin(), c3->data.end()), "f");
  EXPECT_FALSE(c3->fin);
  EXPECT_FALSE(s.Next(4, 100, &fresh));
  EXPECT_TRUE(s.BlockedByPeer());
  s.OnMaxStreamData(5);  // smaller: ignored
  EXPECT_FALSE(s.Next(4, 100, &fresh));
  s.OnMaxStreamData(100);
  auto c4 = s.Next(10, 100, &fresh);
  ASSERT_TRUE(c4);
  EXPECT_EQ(std::string(c4->data.begin(), c4->data.end()), "ghij");
  EXPECT_TRUE(c4->fin);
  EXPECT_FALSE(s.Next(10, 100, &fresh));
}

TEST(SendState, LostPartsGoAgainFirstAndAcknowledgedOnesNever) {
  SendState s(100);
  s.Write(B("0123456789"));
  s.Finish();
  uint64_t fresh = 0;
  auto all = s.Next(100, 100, &fresh);
  ASSERT_TRUE(all && all->fin);
  s.OnAcked(2, 3, false);         // "234"
  s.OnLost(0, 10, true);          // the packet with everything is declared lost
  auto r1 = s.Next(100, 0, &fresh);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->offset, 0u);
  EXPECT_EQ(std::string(r1->data.begin(), r1->data.end()), "01");
  EXPECT_EQ(fresh, 0u);
  auto r2 = s.Next(3, 0, &fresh);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->offset, 5u);
  EXPECT_EQ(std::string(r2->data.begin(), r2->data.end()), "567");
  EXPECT_FALSE(r2->fin);
  auto r3 = s.Next(100, 0, &fresh);
  ASSERT_TRUE(r3);
  EXPECT_EQ(std::string(r3->data.begin(), r3->data.end()), "89");
  EXPECT_TRUE(r3->fin);
  s.OnAcked(0, 10, true);
  EXPECT_TRUE(s.AllAcked());

  // Only the FIN lost: it goes again alone.
  SendState f(100);
  f.Write(B("ab"));
  f.Finish();
  auto d = f.Next(100, 100, &fresh);
  ASSERT_TRUE(d);
  f.OnAcked(0, 2, false);
  f.OnLost(2, 0, true);
  auto fin_only = f.Next(100, 100, &fresh);
  ASSERT_TRUE(fin_only);
  EXPECT_TRUE(fin_only->fin && fin_only->data.empty());
  EXPECT_EQ(fin_only->offset, 2u);
  EXPECT_FALSE(f.AllAcked());
  f.OnAcked(2, 0, true);
  EXPECT_TRUE(f.AllAcked());
}

// A sender and a receiver joined by a seeded channel that loses a fifth of the chunks and
// delivers the rest out of order; losses are reported late, as loss detection would.
TEST(StreamState, LossyReorderingExchangeDeliversEveryByteOnce) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::string payload(20000, '\0');
    for (auto& ch : payload) ch = static_cast<char>('a' + rng() % 26);
    SendState s(4096);
    ReceiveState r(4096);
    ReceiveCredit conn_in(8192);
    uint64_t conn_limit = 8192, conn_sent = 0;
    size_t written = 0;
    std::vector<Chunk> in_flight;
    std::string got;
    for (int round = 0; round < 100000 && !s.AllAcked(); ++round) {
      if (written < payload.size()) {
        size_t n = std::min<size_t>(1 + rng() % 3000, payload.size() - written);
        s.Write(B(std::string_view(payload).substr(written, n)));
        written += n;
        if (written == payload.size()) s.Finish();
      }
      uint64_t fresh = 0;
      while (auto c = s.Next(1 + rng() % 1200, conn_limit - conn_sent, &fresh)) {
        conn_sent += fresh;
        in_flight.push_back(std::move(*c));
        if (in_flight.size() > 20) break;
      }
      std::shuffle(in_flight.begin(), in_flight.end(), rng);
      size_t deliver = in_flight.empty() ? 0 : rng() % (in_flight.size() + 1);
      for (size_t i = 0; i < deliver; ++i) {
        Chunk c = std::move(in_flight.back());
        in_flight.pop_back();
        if (rng() % 5 == 0) {
          s.OnLost(c.offset, c.data.size(), c.fin);
          continue;
        }
        auto grown = r.OnFrame(c.offset, c.data, c.fin);
        ASSERT_TRUE(grown) << grown.error().Text();
        ASSERT_TRUE(conn_in.OnReceived(*grown));
        s.OnAcked(c.offset, c.data.size(), c.fin);
      }
      uint8_t buf[700];
      size_t n = r.Read(std::span(buf, 1 + rng() % sizeof buf));
      got.append(reinterpret_cast<char*>(buf), n);
      conn_in.OnConsumed(n);
      if (auto m = r.Credit().Update()) s.OnMaxStreamData(*m);
      if (auto m = conn_in.Update()) conn_limit = *m;
    }
    got += ReadAll(r);
    EXPECT_TRUE(s.AllAcked());
    EXPECT_TRUE(r.AtEnd());
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
  }
}

}  // namespace
}  // namespace orvane::transport::quic::stream
