/*
 * Drives the in-memory pipe and the stream wrapper with coroutines on a local io_context, then
 * checks what they recorded once the loop has stopped. A typical test keeps its results in
 * optionals outside the coroutine, so an operation that did not finish shows up as an empty
 * optional. Writes are spawned rather than awaited where the same coroutine does the reading,
 * because a pipe write finishes only when its bytes are taken. Where a deadline has to pass in
 * mid-read, the clock is manual: Settle lets the other coroutine block first, and Advance then
 * moves time by an exact amount.
 */
#include "common/net/deadline/deadline.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/net_testing.h"

namespace orvane::net::deadline {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using nettest::Settle;

// The span points into s, so s must outlive the write. A temporary string in the co_await
// expression does, since it lives until the whole expression has finished.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Returns when no work is left or after five seconds of real time, so a read that never completes
// ends in a failed check instead of a hang. By then f may have finished or still be suspended, so
// callers read results only from their own locals.
void RunOn(asio::io_context& ioc, std::function<Task<void>()> f) {
  asio::co_spawn(ioc, f, asio::detached);
  ioc.run_for(5s);
}

// Ten bytes through a 4-byte buffer: reads of 4 and 4 leave 2 for the third.
TEST(Pipe, SmallReadsTakeOneWriteInPieces) {
  asio::io_context ioc;
  auto a_b = Pipe(ioc.get_executor(), orvane::clock::System());
  auto& a = std::get<0>(a_b);
  auto& b = std::get<1>(a_b);
  std::vector<size_t> reads;
  std::optional<Result<size_t>> wrote;
  bool wrote_before_last_read = false;
  RunOn(ioc, [&]() -> Task<void> {
    asio::co_spawn(ioc, [&]() -> Task<void> { wrote = co_await a->Write(Bytes("0123456789")); },
                   asio::detached);
    uint8_t buf[4];
    for (int i = 0; i < 3; ++i) {
      // Sampled with 8 of the 10 bytes taken: the write must still be pending, as it reports only
      // once the last byte has gone.
      if (i == 2) wrote_before_last_read = wrote.has_value();
      auto n = co_await b->Read(buf);
      // 999 cannot be a size here, so a failed read stands out from a short one.
      reads.push_back(n ? *n : 999);
    }
    co_await Settle();
  });
  EXPECT_EQ(reads, (std::vector<size_t>{4, 4, 2}));
  EXPECT_FALSE(wrote_before_last_read);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(**wrote, 10u);
}

// An empty write still meets a reader: it stays blocked until a read arrives, and that read
// succeeds with 0 bytes. Zero bytes is therefore not the end of the stream, which is reported as
// the error "EOF".
TEST(Pipe, ZeroLengthWriteNeedsARead) {
  asio::io_context ioc;
  auto a_b = Pipe(ioc.get_executor(), orvane::clock::System());
  auto& a = std::get<0>(a_b);
  auto& b = std::get<1>(a_b);
  std::optional<Result<size_t>> wrote, read;
  RunOn(ioc, [&]() -> Task<void> {
    asio::co_spawn(ioc, [&]() -> Task<void> { wrote = co_await a->Write({}); }, asio::detached);
    co_await Settle();
    EXPECT_FALSE(wrote.has_value());
    uint8_t buf[4];
    read = co_await b->Read(buf);
    co_await Settle();
  });
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, 0u);
  ASSERT_TRUE(wrote && *wrote);
  EXPECT_EQ(**wrote, 0u);
}

// Only a is closed. Its own operations fail as closed, while b learns of it differently by
// direction: its read sees the end of the stream and its write fails.
TEST(Pipe, CloseTable) {
  asio::io_context ioc;
  auto a_b = Pipe(ioc.get_executor(), orvane::clock::System());
  auto& a = std::get<0>(a_b);
  auto& b = std::get<1>(a_b);
  ASSERT_TRUE(a->Close());
  std::vector<std::string> got;
  RunOn(ioc, [&]() -> Task<void> {
    uint8_t buf[4];
    auto ra = co_await a->Read(buf);
    auto wa = co_await a->Write(Bytes("x"));
    auto rb = co_await b->Read(buf);
    auto wb = co_await b->Write(Bytes("x"));
    for (auto* r : {&ra, &wa, &rb, &wb}) got.push_back(*r ? "ok" : r->error().Text());
  });
  EXPECT_EQ(got, (std::vector<std::string>{"io: read/write on closed pipe",
                                           "io: read/write on closed pipe", "EOF",
                                           "io: read/write on closed pipe"}));
  // After the close neither end accepts a deadline, not even b, which was not closed itself.
  // Closing a again still succeeds.
  EXPECT_FALSE(a->SetDeadline(clock::System()->Now()));
  EXPECT_FALSE(b->SetReadDeadline(clock::System()->Now()));
  EXPECT_TRUE(a->Close());
  EXPECT_EQ(a->LocalAddr()->Network(), "pipe");
  EXPECT_EQ(b->RemoteAddr()->String(), "pipe");
}

// Time on this clock, counted from t0: the read blocks at 0 with a deadline at 30 ms, which is
// moved to 110 ms when the clock shows 10. At 100 ms the read must still wait, and at 110 ms it
// must fail.
TEST(Pipe, Deadlines) {
  asio::io_context ioc;
  auto clk = std::make_shared<clock::ManualClock>();
  auto a_b = Pipe(ioc.get_executor(), clk);
  auto& a = std::get<0>(a_b);  // the end that stays open while b waits
  (void)a;
  auto& b = std::get<1>(a_b);
  std::optional<Result<size_t>> past, waited;
  const auto t0 = clk->Now();
  TimePoint waited_until{};
  RunOn(ioc, [&]() -> Task<void> {
    uint8_t buf[4];
    (void)b->SetReadDeadline(t0 - 1s);
    // The deadline already lies in the past, so this read fails without the clock moving.
    past = co_await b->Read(buf);
    // Cleared: the next read waits again; extended while it waits, it waits for the new time.
    (void)b->SetReadDeadline({});
    (void)b->SetReadDeadline(t0 + 30ms);
    asio::co_spawn(
        ioc,
        [&]() -> Task<void> {
          waited = co_await b->Read(buf);
          // Taken as the read returns, so the check below sees the moment of the timeout.
          waited_until = clk->Now();
        },
        asio::detached);
    // The read has to be blocked before the deadline moves, or the test would not show that a
    // waiter follows the new time.
    co_await Settle();
    clk->Advance(10ms);
    (void)b->SetReadDeadline(t0 + 110ms);
    co_await Settle();
    clk->Advance(90ms);  // past the first deadline
    co_await Settle();
    EXPECT_FALSE(waited);
    clk->Advance(10ms);
    co_await Settle();
  });
  ASSERT_TRUE(past && !*past);
  EXPECT_TRUE(past->error().Timeout());
  EXPECT_EQ(past->error().Text(), "read pipe: i/o timeout");
  ASSERT_TRUE(waited && !*waited);
  EXPECT_TRUE(waited->error().Timeout());
  EXPECT_EQ(waited_until - t0, 110ms);
}

TEST(Pipe, WaitReadBufferHeadroom) {
  asio::io_context ioc;
  auto a_b = Pipe(ioc.get_executor(), orvane::clock::System());
  auto& a = std::get<0>(a_b);
  auto& b = std::get<1>(a_b);
  // Front headroom 10, rear headroom 0, mtu 100. The call returns false, yet the options are
  // stored and shape the buffer of WaitReadBuffer: the 7 bytes start at offset 10.
  b->InitializeReadWaiter({10, 0, 100});
  std::optional<Result<buf::Buffer>> got;
  RunOn(ioc, [&]() -> Task<void> {
    asio::co_spawn(ioc, [&]() -> Task<void> { (void)co_await a->Write(Bytes("payload")); },
                   asio::detached);
    got = co_await b->WaitReadBuffer();
  });
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Start(), 10u);
  ASSERT_EQ((*got)->Len(), 7u);
  ASSERT_GT((*got)->Cap(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>((*got)->data()), (*got)->Len()), "payload");
}

// A connection whose reads wait for bytes the test feeds.
TEST(DeadlineConn, LateResultIsKeptForTheNextRead) {
  asio::io_context ioc;
  auto clk = std::make_shared<clock::ManualClock>();
  // The pipe runs on the system clock and only the wrapper on the manual one, so Advance touches
  // nothing but the wrapper's deadline.
  auto peer_inner = Pipe(ioc.get_executor(), orvane::clock::System());
  auto& peer = std::get<0>(peer_inner);
  auto& inner = std::get<1>(peer_inner);
  auto c = std::make_shared<Conn>(inner, clk);
  EXPECT_TRUE(c->ReaderReplaceable());
  std::optional<Result<size_t>> first, second;
  std::string second_text;
  bool replaceable_in_flight = true;
  RunOn(ioc, [&]() -> Task<void> {
    uint8_t buf[16];
    (void)c->SetReadDeadline(clk->Now() + 50ms);
    asio::co_spawn(
        ioc,
        [&]() -> Task<void> {
          // Without this pause the deadline could pass before the read below has begun, and no
          // background read would be left behind to deliver late.
          co_await Settle();
          clk->Advance(50ms);
        },
        asio::detached);
    first = co_await c->Read(buf);  // nothing arrives in time
    replaceable_in_flight = c->ReaderReplaceable();
    (void)c->SetReadDeadline({});  // cleared: the in-flight read's result still comes first
    asio::co_spawn(ioc, [&]() -> Task<void> { (void)co_await peer->Write(Bytes("late")); },
                   asio::detached);
    // The read that timed out is still running underneath, so this one waits for its result
    // instead of starting another that would compete for the same bytes.
    second = co_await c->Read(buf);
    if (*second) second_text.assign(reinterpret_cast<char*>(buf), **second);
  });
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().Text(), "i/o timeout");
  EXPECT_FALSE(replaceable_in_flight);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(second_text, "late");
  // Taking the result emptied the slot and the deadline is cleared, so both conditions for
  // replacing the reader hold again.
  EXPECT_TRUE(c->ReaderReplaceable());
}

TEST(DeadlineConn, StoredResultDeliveredInPieces) {
  asio::io_context ioc;
  // Nothing advances this clock, so the one-second deadline stays in force without passing and
  // keeps reads off the direct path.
  auto clk = std::make_shared<clock::ManualClock>();
  auto peer_inner = Pipe(ioc.get_executor(), clk);
  auto& peer = std::get<0>(peer_inner);
  auto& inner = std::get<1>(peer_inner);
  auto c = std::make_shared<Conn>(inner, clk);
  std::vector<size_t> sizes;
  RunOn(ioc, [&]() -> Task<void> {
    std::string hundred(100, 'z');
    // The string is captured by value because the write's span points into it, and the writer may
    // outlive the coroutine that made it.
    asio::co_spawn(ioc, [&, hundred]() -> Task<void> { (void)co_await peer->Write(Bytes(hundred)); },
                   asio::detached);
    (void)c->SetReadDeadline(clk->Now() + 1s);
    std::vector<uint8_t> big(100);
    // The background read takes all 100 bytes; 30-byte reads then drain them.
    uint8_t buf[30];
    auto n = co_await c->Read(std::span<uint8_t>(buf, 30));
    sizes.push_back(n ? *n : 0);
    for (int i = 0; i < 3; ++i) {
      auto m = co_await c->Read(buf);
      sizes.push_back(m ? *m : 0);
    }
  });
  // Three full reads leave 100 - 90 = 10 bytes, and the last read returns those without waiting
  // for more.
  EXPECT_EQ(sizes, (std::vector<size_t>{30, 30, 30, 10}));
}

TEST(DeadlineConn, DeadlineDuringDirectReadDisablesThePipe) {
  asio::io_context ioc;
  // The pipe and the wrapper share this clock, so a deadline passed on to the pipe end still
  // follows Advance.
  auto clk = std::make_shared<clock::ManualClock>();
  auto [peer, inner] = Pipe(ioc.get_executor(), clk);
  auto c = std::make_shared<Conn>(inner, clk);
  std::optional<Result<size_t>> r;
  RunOn(ioc, [&]() -> Task<void> {
    asio::co_spawn(
        ioc,
        [&]() -> Task<void> {
          co_await Settle();
          // Reaches the pipe end itself, which ends the blocked read.
          (void)c->SetReadDeadline(clk->Now() + 20ms);
          co_await Settle();
          EXPECT_FALSE(r);
          clk->Advance(20ms);
        },
        asio::detached);
    uint8_t buf[4];
    // No deadline is set yet, so this read goes straight to the pipe end. That is what makes the
    // later SetReadDeadline go there too.
    r = co_await c->Read(buf);
  });
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().Text(), "read pipe: i/o timeout");  // the pipe's own error
  // Once the wrapper has stepped aside, an idle slot is enough; the deadline now belongs to the
  // pipe end and does not count.
  EXPECT_TRUE(c->ReaderReplaceable());
}

// A connection that already has working read deadlines comes back as the same pointer, so the
// checks compare pointers.
TEST(DeadlineConn, NewDeadlineConnLooksThroughWrappers) {
  asio::io_context ioc;
  auto [a, b] = Pipe(ioc.get_executor(), orvane::clock::System());
  EXPECT_EQ(NewDeadlineConn(a, orvane::clock::System()), a);
  auto dc = std::make_shared<Conn>(a, orvane::clock::System());
  EXPECT_EQ(NewDeadlineConn(dc, orvane::clock::System()), dc);
  // Declaring the reader replaceable is what lets the search pass through to the pipe end below.
  // The wrapper itself is returned, not the pipe end.
  class Transparent final : public ForwardingConn {
   public:
    using ForwardingConn::ForwardingConn;
    bool ReaderReplaceable() const override { return true; }
  };
  auto t = std::make_shared<Transparent>(a);
  EXPECT_EQ(NewDeadlineConn(t, orvane::clock::System()), t);
  // Without that override the search stops here, and the same pipe end underneath does not save it
  // from being wrapped.
  auto opaque = std::make_shared<ForwardingConn>(a);
  auto wrapped = NewDeadlineConn(opaque, orvane::clock::System());
  EXPECT_NE(wrapped, opaque);
  EXPECT_NE(dynamic_cast<Conn*>(wrapped.get()), nullptr);
}

}  // namespace
}  // namespace orvane::net::deadline
