// Failure back-off: after a run of failed operations, each further attempt first waits a delay
// that grows exponentially (with jitter) up to a cap; one success removes all waiting.
//
// Backoff computes the delays; SlowDown counts consecutive failures and waits before an operation
// once more than ten failed in a row; SlowDownDialer puts a SlowDown in front of a dialer. A
// SlowDown is shared by all concurrent dials of its owner: its two counters are atomic and
// nothing else is shared.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/error.h"
#include "constant/tunnel.h"

namespace orvane::component::slowdown {

using Duration = std::chrono::nanoseconds;
template <class T>
using Task = boost::asio::awaitable<T>;

class Backoff {
 public:
  double Factor = 0;
  bool Jitter = false;
  std::chrono::nanoseconds Min{0};
  std::chrono::nanoseconds Max{0};
  // A uniform fraction in [0, 1) for the jitter; 53 random bits when unset.
  std::function<double()> Rand;

  Backoff() = default;
  Backoff(const Backoff&) = delete;
  Backoff& operator=(const Backoff&) = delete;

  // The delay for the current count; then the count goes up by one.
  std::chrono::nanoseconds Duration() {
    return ForAttempt(static_cast<double>(attempt_.fetch_add(1)));
  }
  std::chrono::nanoseconds ForAttempt(double attempt) const;
  double Attempt() const { return static_cast<double>(attempt_.load()); }
  void AddAttempt() { attempt_.fetch_add(1); }
  void Reset() { attempt_.store(0); }
  // The same settings with a count of 0.
  std::unique_ptr<Backoff> Copy() const;

 private:
  std::atomic<uint64_t> attempt_{0};
};

class SlowDown {
 public:
  // Min 10 ms, Max 1 s, Factor 2, jitter on; the delays are waited on clock (required).
  explicit SlowDown(clock::ClockPtr clock);
  static std::shared_ptr<SlowDown> New(clock::ClockPtr clock) {
    return std::make_shared<SlowDown>(std::move(clock));
  }

  Backoff& backoff() { return backoff_; }
  int64_t ErrTimes() const { return err_times_.load(); }

  // Waits the next back-off delay (advancing the back-off count), or until ctx ends (then ctx's
  // error).
  Task<Status> Wait(const context::Context& ctx);

  // Runs op, first waiting when more than ten runs in a row failed. A failure counts one more; a
  // success resets both counts.
  template <class T>
  Task<Result<T>> Do(const context::Context& ctx, std::function<Task<Result<T>>()> op) {
    if (err_times_.load() > 10) {
      if (auto w = co_await Wait(ctx); !w) co_return Fail(w.error());
    }
    auto r = co_await op();
    if (!r) {
      err_times_.fetch_add(1);
    } else {
      err_times_.store(0);
      backoff_.Reset();
    }
    co_return r;
  }

 private:
  std::atomic<int64_t> err_times_{0};
  Backoff backoff_;
  clock::ClockPtr clock_;
};
using SlowDownPtr = std::shared_ptr<SlowDown>;

// A dialer whose dials and listens go through a shared SlowDown.
class SlowDownDialer final : public constant::Dialer {
 public:
  SlowDownDialer(constant::DialerPtr d, SlowDownPtr s) : dialer_(std::move(d)), slow_(std::move(s)) {}

  // constant::Dialer
  Task<Result<net::ConnPtr>> DialContext(const context::Context& ctx, const std::string& network,
                                         const netip::Destination& dest) override;
  Task<Result<net::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                const std::string& network,
                                                const std::string& address,
                                                const netip::AddrPort& raddr) override;

 private:
  constant::DialerPtr dialer_;
  SlowDownPtr slow_;
};

}  // namespace orvane::component::slowdown
