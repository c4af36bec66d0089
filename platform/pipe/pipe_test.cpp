#include "platform/pipe/pipe.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velora::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string UniquePath(const char* tag) {
  return std::string("\\\\.\\pipe\\VeloraTest_") + tag + "_" + std::to_string(::getpid());
}

TEST(Pipe, DialReachesListenerAndCarriesBytesBothWays) {
  auto path = UniquePath("echo");
  auto ln = ListenPipe(path);
  ASSERT_TRUE(ln) << ln.error().Text();
  std::thread server([&] {
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c);
    uint8_t buf[5];
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n);
    ASSERT_TRUE((*c)->Write(std::span<const uint8_t>(buf, *n)));
  });
  auto c = DialPipe(path);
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
  auto c = DialPipe(UniquePath("missing"));
  ASSERT_FALSE(c);
  EXPECT_LT(Clock::now() - start, 500ms) << "a missing pipe is not retried";
}

TEST(Pipe, BusyPipeIsRetriedThenGivesUp) {
  auto path = UniquePath("busy");
  auto ln = ListenPipe(path, 0);
  ASSERT_TRUE(ln);
  // Fill the accept queue without accepting.
  std::vector<PipeConnPtr> held;
  for (int i = 0; i < 8; ++i) {
    auto c = DialPipe(path, 0ms);
    if (!c) break;
    held.push_back(*c);
  }
  auto start = Clock::now();
  auto c = DialPipe(path, 200ms, 10ms);
  auto took = Clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_TRUE(orvane::Is(c.error(), ErrPipeBusy())) << c.error().Text();
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1s);
}

TEST(Pipe, WriteDeadlineTimesOutAndCanBeMovedOn) {
  auto [a, b] = PipePair(4096);
  std::vector<uint8_t> big(1 << 20, 'x');
  ASSERT_TRUE(a->SetWriteDeadline(Clock::now() + 100ms));
  size_t sent = 0;
  Result<size_t> r;
  for (;;) {
    r = a->Write(std::span<const uint8_t>(big).subspan(sent));
    if (!r) break;
    sent += *r;
  }
  EXPECT_TRUE(r.error().Timeout());
  EXPECT_GT(sent, 0u);
  // A later deadline lets the write go on once the reader drains.
  ASSERT_TRUE(a->SetWriteDeadline(Clock::now() + 5s));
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
  auto [a, b] = PipePair();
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
