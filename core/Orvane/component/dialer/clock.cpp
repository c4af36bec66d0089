#include "component/dialer/clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvane::component::dialer {

namespace {
class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<Status> SleepUntil(TimePoint t) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(Error::FromCode(ec));
    co_return Ok();
  }
};
}  // namespace

ClockPtr SystemClock() {
  static const ClockPtr c = std::make_shared<SteadyClock>();
  return c;
}

TimePoint ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

size_t ManualClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_.size();
}

asio::awaitable<Status> ManualClock::SleepUntil(TimePoint t) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, TimePoint::max());
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    if (now_ >= t) co_return Ok();
    id = ++next_id_;
    sleepers_.push_back({id, t, &timer, ex});
  }
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lk(mu_);
  sleepers_.remove_if([id](const Sleeper& s) { return s.id == id; });
  if (now_ >= t) co_return Ok();
  co_return Fail(Error::FromCode(std::error_code(ECANCELED, std::generic_category())));
}

void ManualClock::Wake(uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto& s : sleepers_) {
    if (s.id == id) s.timer->cancel();
  }
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lk(mu_);
  now_ += d;
  for (auto& s : sleepers_) {
    if (s.at <= now_) {
      // The timer belongs to its executor's thread: cancel it there, if it still waits.
      asio::post(s.ex, [w = std::weak_ptr<ManualClock*>(self_), id = s.id] {
        if (auto p = w.lock()) (*p)->Wake(id);
      });
    }
  }
}

}  // namespace orvane::component::dialer
