#include "component/slowdown/slowdown.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/net/net_testing.h"

namespace orvane::component::slowdown {
namespace {

using namespace std::chrono_literals;
using net::nettest::RunCo;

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
  SlowDown s;  // the slow-down's own settings: 10ms..1s, factor 2, jitter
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

// A slow-down on manual time: waits are recorded, never slept.
struct ManualSlowDown {
  SlowDown s;
  std::vector<Duration> waits;
  ManualSlowDown() {
    s.backoff().Rand = [] { return 0.999999999; };  // the top of each jitter range
    s.SetSleeper([this](const context::Context& ctx, Duration d) -> Task<Status> {
      waits.push_back(d);
      if (auto e = ctx.Err()) co_return Fail(e);
      co_return Ok();
    });
  }
  Task<bool> Run(bool ok, const context::Context& ctx = context::Background()) {
    bool ran = false;
    auto r = co_await s.Do<int>(ctx, [&]() -> Task<Result<int>> {
      ran = true;
      if (ok) co_return 1;
      co_return Fail(Error::New("dial failed"));
    });
    (void)r;
    co_return ran;
  }
};

TEST(SlowDown, ElevenFailuresMakeTheTwelfthCallWaitAndOneSuccessEndsIt) {
  ManualSlowDown m;
  RunCo([&]() -> Task<void> {
    for (int i = 0; i < 11; ++i) co_await m.Run(false);
    EXPECT_TRUE(m.waits.empty()) << "ten or eleven failures cause no wait";
    EXPECT_EQ(m.s.ErrTimes(), 11);
    co_await m.Run(false);  // 12th call waits
    co_await m.Run(false);
    co_await m.Run(false);
    EXPECT_EQ(m.waits.size(), 3u);
    co_await m.Run(true);  // waits once more, then succeeds
    EXPECT_EQ(m.s.ErrTimes(), 0);
    EXPECT_EQ(m.s.backoff().Attempt(), 0);
    co_await m.Run(false);
    co_await m.Run(true);
  });
  // Jitter draws from [10,10], [10,20], [10,40], [10,80] ms: the top of each range is taken.
  ASSERT_EQ(m.waits.size(), 4u);
  EXPECT_EQ(m.waits[0], 10ms);
  EXPECT_NEAR(m.waits[1].count(), Duration(20ms).count(), 1);
  EXPECT_NEAR(m.waits[2].count(), Duration(40ms).count(), 1);
  EXPECT_NEAR(m.waits[3].count(), Duration(80ms).count(), 1);
}

TEST(SlowDown, ContextEndingDuringTheWaitSkipsTheOperation) {
  ManualSlowDown m;
  auto ctx_cancel = context::WithCancel(context::Background());
  auto& ctx = std::get<0>(ctx_cancel);
  auto& cancel = std::get<1>(ctx_cancel);
  cancel();
  RunCo([&]() -> Task<void> {
    for (int i = 0; i < 11; ++i) co_await m.Run(false);
    bool ran = co_await m.Run(true, ctx);
    EXPECT_FALSE(ran);
  });
  EXPECT_EQ(m.s.ErrTimes(), 11) << "failure count unchanged";
  EXPECT_EQ(m.s.backoff().Attempt(), 1) << "the wait still advanced the back-off";
}

TEST(SlowDown, RealWaitEndsWithTheContextsError) {
  SlowDown s;
  s.backoff().Min = 10s;
  s.backoff().Max = 20s;
  RunCo([&]() -> Task<void> {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 20ms);
    auto start = std::chrono::steady_clock::now();
    auto st = co_await s.Wait(ctx);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    CO_ASSERT(!st);
    EXPECT_TRUE(Is(st.error(), context::DeadlineExceeded()));
  });
  SlowDown quick;
  quick.backoff().Min = 1ms;
  quick.backoff().Max = 2ms;
  RunCo([&]() -> Task<void> { EXPECT_TRUE((co_await quick.Wait(context::Background()))); });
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
  auto s = SlowDown::New();
  std::vector<Duration> waits;
  s->SetSleeper([&](const context::Context&, Duration w) -> Task<Status> {
    waits.push_back(w);
    co_return Ok();
  });
  SlowDownDialer sd(d, s);
  RunCo([&]() -> Task<void> {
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
  EXPECT_EQ(waits.size(), 1u);  // only the 12th operation waited
}

}  // namespace
}  // namespace orvane::component::slowdown
