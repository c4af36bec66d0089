#include "platform/pipe/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velora::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvane::clock::ManualClock;

const ClockPtr& Sys() { return orvane::clock::System(); }

std::string UniquePath(const char* tag) {
  return std::string("\\\\.\\pipe\\VeloraTest_") + tag + "_" + std::to_string(::getpid());
}

TEST(Pipe, DialReachesListenerAndCarriesBytesBothWays) {
  auto path = UniquePath("echo");
  auto ln = ListenPipe(Sys(), path);
  ASSERT_TRUE(ln) << ln.error().Text();
  std::thread server([&] {
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c);
    uint8_t buf[5];
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n);
    ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(buf, *n)));
  });
  auto c = DialPipe(Sys(), path);
  ASSERT_TRUE(c) << c.error().Text();
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_TRUE((*c)->Write(hello));
  uint8_t got[5];
  size_t have = 0;
  while (have < 5) {
    auto n = (*c)->Read(std::span<uint8_t>(got + have, 5 - have));
    ASSERT_TRUE(n);
    have += *n;
  }
  EXPECT_EQ(std::string(got, got + 5), "hello");
  server.join();
  auto eof = (*c)->Read(got);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(orvane::Is(eof.error(), ErrPipeEOF()));
}

TEST(Pipe, MissingPipeFailsAtOnce) {
  auto start = Clock::now();
  auto c = DialPipe(Sys(), UniquePath("missing"));
  ASSERT_FALSE(c);
  EXPECT_LT(Clock::now() - start, 500ms) << "a missing pipe is not retried";
}

// The retry pauses and the budget are read on the clock the dial was given: on a manual clock the
// dial tries again each time the clock has moved by `retry`, and gives up exactly when the next try
// would pass the budget, however much real time went by.
TEST(Pipe, BusyPipeIsRetriedOnTheGivenClockThenGivesUp) {
  auto path = UniquePath("busy");
  auto ln = ListenPipe(Sys(), path, 0);
  ASSERT_TRUE(ln);
  // Fill the accept queue without accepting.
  std::vector<PipeConnPtr> held;
  for (int i = 0; i < 8; ++i) {
    auto c = DialPipe(Sys(), path, 0ms);
    if (!c) break;
    held.push_back(*c);
  }
  auto clock = std::make_shared<ManualClock>();
  const auto t0 = clock->Now();
  std::optional<Result<PipeConnPtr>> out;
  std::atomic<bool> done{false};
  std::thread dialer([&] {
    out = DialPipe(clock, path, 200ms, 10ms);
    done = true;
  });
  int pauses = 0;
  while (!done) {
    if (clock->Sleepers() == 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    // A pause on the clock holds the dial however long it lasts in real time.
    if (pauses == 0) {
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(done);
    }
    ++pauses;
    clock->Advance(10ms);
  }
  dialer.join();
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_TRUE(orvane::Is(out->error(), ErrPipeBusy())) << out->error().Text();
  // Tries at 0, 10, ..., 200 ms with a pause after each but the last: one more pause would pass
  // the budget.
  EXPECT_EQ(pauses, 20);
  EXPECT_EQ(clock->Now() - t0, 200ms);

  // The same on the system clock: real pauses, a real budget.
  auto start = Clock::now();
  auto c = DialPipe(Sys(), path, 200ms, 10ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_TRUE(orvane::Is(c.error(), ErrPipeBusy())) << c.error().Text();
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1s);
}

// A connection without a clock is a programming error, refused when it is built.
TEST(Pipe, RefusesToBeBuiltWithoutAClock) {
  EXPECT_THROW((void)DialPipe(nullptr, UniquePath("noclock")), std::invalid_argument);
  EXPECT_THROW((void)ListenPipe(nullptr, UniquePath("noclock")), std::invalid_argument);
  EXPECT_THROW((void)PipePair(nullptr), std::invalid_argument);
}

// The write deadline is read on the connection's clock: a stalled write on a manual clock goes on
// waiting in real time until the clock passes the deadline, then times out; a later deadline lets
// the write go on once the reader drains.
TEST(Pipe, WriteDeadlineOnTheConnectionsClockTimesOutAndCanBeMovedOn) {
  auto clock = std::make_shared<ManualClock>();
  auto [a, b] = PipePair(clock, 4096);
  std::vector<uint8_t> big(1 << 20, 'x');
  ASSERT_TRUE(a->SetWriteDeadline(clock->Now() + 100ms));
  std::atomic<size_t> sent{0};
  std::atomic<bool> failed{false};
  Result<size_t> r;
  std::thread writer([&, a = a] {
    for (;;) {
      r = a->Write(std::span<const uint8_t>(big).subspan(sent));
      if (!r) break;
      sent += *r;
    }
    failed = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(failed) << "timed out before the clock reached the deadline";
  EXPECT_GT(sent.load(), 0u);
  EXPECT_LT(sent.load(), big.size());
  clock->Advance(100ms);
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Timeout()) << r.error().Text();
  ASSERT_TRUE(a->SetWriteDeadline(clock->Now() + 5s));
  std::thread reader([&, b = b] {
    std::vector<uint8_t> buf(65536);
    size_t total = 0;
    while (total < big.size()) {
      auto n = b->Read(buf);
      if (!n) break;
      total += *n;
    }
    EXPECT_EQ(total, big.size());
  });
  while (sent < big.size()) {
    auto w = a->Write(std::span<const uint8_t>(big).subspan(sent));
    ASSERT_TRUE(w) << w.error().Text();
    sent += *w;
  }
  reader.join();
}

TEST(Pipe, CloseWakesABlockedReader) {
  auto [a, b] = PipePair(Sys());
  std::thread t([&, b = b] {
    uint8_t buf[1];
    auto r = b->Read(buf);
    EXPECT_FALSE(r);
  });
  std::this_thread::sleep_for(50ms);
  b->Close();
  t.join();
}

}  // namespace
}  // namespace velora::platform
