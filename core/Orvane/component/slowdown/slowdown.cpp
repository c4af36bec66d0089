#include "component/slowdown/slowdown.h"

#include <cmath>
#include <limits>
#include <random>

namespace orvane::component::slowdown {

namespace {

double RandomFraction() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return static_cast<double>(rng() >> 11) / static_cast<double>(uint64_t{1} << 53);
}

}  // namespace

std::chrono::nanoseconds Backoff::ForAttempt(double attempt) const {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  std::chrono::nanoseconds min = Min > std::chrono::nanoseconds::zero() ? Min : milliseconds(100);
  std::chrono::nanoseconds max = Max > std::chrono::nanoseconds::zero() ? Max : seconds(10);
  if (min >= max) return max;
  double factor = Factor > 0 ? Factor : 2;
  double minf = static_cast<double>(min.count());
  double d = minf * std::pow(factor, attempt);
  if (Jitter) d = minf + (Rand ? Rand() : RandomFraction()) * (d - minf);
  // 2^63 is the first double beyond the largest signed 64-bit value.
  if (!(d < 9223372036854775808.0)) return max;
  std::chrono::nanoseconds r(static_cast<int64_t>(d));
  if (r < min) return min;
  if (r > max) return max;
  return r;
}

std::unique_ptr<Backoff> Backoff::Copy() const {
  auto b = std::make_unique<Backoff>();
  b->Factor = Factor;
  b->Jitter = Jitter;
  b->Min = Min;
  b->Max = Max;
  b->Rand = Rand;
  return b;
}

SlowDown::SlowDown(clock::ClockPtr clock) : clock_(clock::Require(std::move(clock), "slow-down")) {
  backoff_.Min = std::chrono::milliseconds(10);
  backoff_.Max = std::chrono::seconds(1);
  backoff_.Factor = 2;
  backoff_.Jitter = true;
}

Task<Status> SlowDown::Wait(const context::Context& ctx) {
  const clock::TimePoint until = clock_->Now() + backoff_.Duration();
  // A wait cut short is reported by context::Run as the context's error.
  co_return co_await context::Run<void>(ctx, clock_->SleepUntil(until));
}

Task<Result<net::ConnPtr>> SlowDownDialer::DialContext(const context::Context& ctx,
                                                       const std::string& network,
                                                       const netip::Destination& dest) {
  co_return co_await slow_->Do<net::ConnPtr>(
      ctx, [&]() { return dialer_->DialContext(ctx, network, dest); });
}

Task<Result<net::PacketConnPtr>> SlowDownDialer::ListenPacket(const context::Context& ctx,
                                                              const std::string& network,
                                                              const std::string& address,
                                                              const netip::AddrPort& raddr) {
  co_return co_await slow_->Do<net::PacketConnPtr>(
      ctx, [&]() { return dialer_->ListenPacket(ctx, network, address, raddr); });
}

}  // namespace orvane::component::slowdown
