#include "component/slowdown/slowdown.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <vector>

#include "common/net/net_testing.h"

namespace orvane::component::slowdown {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, ForAttempt) {
  struct Case {
    const char* name;
    Duration min, max;
    double factor;
    std::vector<Duration> want;  // attempts 0, 1, 2, ...
  };
  const Case cases[] = {
      {"defaults double from 100ms and stop at 10s", 0ns, 0ns, 0,
       {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 10s, 10s}},
      {"min above max gives max", 2s, 1s, 2, {1s, 1s, 1s}},
      {"min equal to max gives max", 1s, 1s, 2, {1s, 1s}},
      {"factor 3", 10ms, 1s, 3, {10ms, 30ms, 90ms, 270ms, 810ms, 1s}},
  };
  for (const auto& c : cases) {
    Backoff b;
    b.Min = c.min;
    b.Max = c.max;
    b.Factor = c.factor;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(b.ForAttempt(static_cast<double>(i)), c.want[i]) << c.name << " attempt " << i;
    }
  }
  // A huge attempt overflows the 64-bit range and is capped.
  Backoff b;
  EXPECT_EQ(b.ForAttempt(1e6), 10s);
}

TEST(Backoff, JitterStaysWithinMinAndTheExponentialDelay) {
  SlowDown s(std::make_shared<clock::ManualClock>());  // its own settings: 10ms..1s, factor 2, jitter
  auto& b = s.backoff();
  for (double r : {0.0, 0.5, 0.999999}) {
    b.Rand = [r] { return r; };
    EXPECT_EQ(b.ForAttempt(0), 10ms);
    EXPECT_EQ(b.ForAttempt(2), Duration(static_cast<int64_t>(10e6 + r * 30e6)));
    EXPECT_LE(b.ForAttempt(20), 1s);
  }
  b.Rand = nullptr;  // real randomness stays in range
  for (int i = 0; i < 100; ++i) {
    auto d = b.ForAttempt(3);
    EXPECT_GE(d, 10ms);
    EXPECT_LE(d, 80ms);
  }
}

TEST(Backoff, DurationAdvancesAndCopyStartsAtZero) {
  Backoff b;
  EXPECT_EQ(b.Duration(), 100ms);
  EXPECT_EQ(b.Duration(), 200ms);
  EXPECT_EQ(b.Attempt(), 2);
  b.AddAttempt();
  auto c = b.Copy();
  EXPECT_EQ(c->Attempt(), 0);
  EXPECT_EQ(c->Duration(), 100ms);
  EXPECT_EQ(b.Duration(), 800ms);
  b.Reset();
  EXPECT_EQ(b.Attempt(), 0);
}

// Runs op on a loop of its own with a manual clock, passing each wait by moving the clock on in
// 1 ms steps; returns how much manual time went by before op finished.
Duration Drive(clock::ManualClock& clk, const std::function<Task<void>()>& op) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await op();
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  const auto start = clk.Now();
  for (io.poll(); !done; io.poll()) {
    if (clk.Sleepers() == 0 || clk.Now() - start > 1h) {
      ADD_FAILURE() << "the operation neither finished nor waits on the clock";
      break;
    }
    clk.Advance(1ms);
    io.restart();
  }
  return clk.Now() - start;
}

// A slow-down on manual time that records how long each call waited before its operation.
struct ManualSlowDown {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  SlowDown s{clk};
  std::vector<Duration> waits;
  ManualSlowDown() {
    s.backoff().Rand = [] { return 0.5; };  // the middle of each jitter range
  }
  bool Run(bool ok, const context::Context& ctx = context::Background()) {
    bool ran = false;
    Duration waited = Drive(*clk, [&]() -> Task<void> {
      auto r = co_await s.Do<int>(ctx, [&]() -> Task<Result<int>> {
        ran = true;
        if (ok) co_return 1;
        co_return Fail(Error::New("dial failed"));
      });
      (void)r;
    });
    if (waited > 0ns) waits.push_back(waited);
    return ran;
  }
};

TEST(SlowDown, ElevenFailuresMakeTheTwelfthCallWaitAndOneSuccessEndsIt) {
  ManualSlowDown m;
  for (int i = 0; i < 11; ++i) m.Run(false);
  EXPECT_TRUE(m.waits.empty()) << "ten or eleven failures cause no wait";
  EXPECT_EQ(m.s.ErrTimes(), 11);
  m.Run(false);  // 12th call waits
  m.Run(false);
  m.Run(false);
  EXPECT_EQ(m.waits.size(), 3u);
  m.Run(true);  // waits once more, then succeeds
  EXPECT_EQ(m.s.ErrTimes(), 0);
  EXPECT_EQ(m.s.backoff().Attempt(), 0);
  m.Run(false);
  m.Run(true);
  // Jitter draws from [10,10], [10,20], [10,40], [10,80] ms: the middle of each range is taken.
  EXPECT_EQ(m.waits, (std::vector<Duration>{10ms, 15ms, 25ms, 45ms}));
}

TEST(SlowDown, ContextEndingDuringTheWaitSkipsTheOperation) {
  ManualSlowDown m;
  auto ctx_cancel = context::WithCancel(context::Background());
  auto& ctx = std::get<0>(ctx_cancel);
  auto& cancel = std::get<1>(ctx_cancel);
  cancel();
  for (int i = 0; i < 11; ++i) m.Run(false);
  EXPECT_FALSE(m.Run(true, ctx));
  EXPECT_TRUE(m.waits.empty()) << "an ended context is not waited for";
  EXPECT_EQ(m.s.ErrTimes(), 11) << "failure count unchanged";
  EXPECT_EQ(m.s.backoff().Attempt(), 1) << "the wait still advanced the back-off";
}

TEST(SlowDown, WaitEndsWithTheContextsError) {
  auto clk = std::make_shared<clock::ManualClock>();
  SlowDown s(clk);
  s.backoff().Min = 10s;
  s.backoff().Max = 20s;
  auto timed = context::WithTimeout(context::WithClock(context::Background(), clk), 20ms);
  const context::Context& ctx = timed.first;
  Status st;
  EXPECT_EQ(Drive(*clk, [&]() -> Task<void> { st = co_await s.Wait(ctx); }), 20ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), context::DeadlineExceeded()));

  SlowDown quick(clk);
  quick.backoff().Min = 1ms;
  quick.backoff().Max = 2ms;
  quick.backoff().Rand = [] { return 0.0; };
  EXPECT_EQ(Drive(*clk, [&]() -> Task<void> { st = co_await quick.Wait(context::Background()); }),
            1ms);
  EXPECT_TRUE(st);
  EXPECT_THROW(SlowDown(nullptr), std::invalid_argument);
}

class FailingDialer final : public constant::Dialer {
 public:
  int dials = 0, listens = 0;
  Task<Result<net::ConnPtr>> DialContext(const context::Context&, const std::string&,
                                         const netip::Destination&) override {
    ++dials;
    co_return Fail(Error::New("refused"));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context&, const std::string&,
                                                const std::string&,
                                                const netip::AddrPort&) override {
    ++listens;
    co_return Fail(Error::New("refused"));
  }
};

TEST(SlowDownDialer, DialsAndListensShareOneFailureCount) {
  auto d = std::make_shared<FailingDialer>();
  auto clk = std::make_shared<clock::ManualClock>();
  auto s = SlowDown::New(clk);
  SlowDownDialer sd(d, s);
  const Duration waited = Drive(*clk, [&]() -> Task<void> {
    for (int i = 0; i < 6; ++i) {
      auto r = co_await sd.DialContext(context::Background(), "tcp",
                                       netip::Destination::FromHost("127.0.0.1", 1));
      EXPECT_FALSE(r);
      auto p = co_await sd.ListenPacket(context::Background(), "udp", "", {});
      EXPECT_FALSE(p);
    }
  });
  EXPECT_EQ(d->dials, 6);
  EXPECT_EQ(d->listens, 6);
  EXPECT_EQ(s->ErrTimes(), 12);
  // Only the 12th operation waited: one first back-off delay (10 ms, whatever the jitter).
  EXPECT_EQ(waited, 10ms);
}

}  // namespace
}  // namespace orvane::component::slowdown
